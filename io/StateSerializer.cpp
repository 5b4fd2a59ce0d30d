#include "io/StateSerializer.h"

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "engine/MessageText.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/FileAccess.h"
#include "io/Logger.h"

namespace Velor {

namespace {

// Layout of the fixed part of a snapshot (all values little-endian, packed).
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kVersionOffset = 6;
constexpr std::size_t kFrameOffset = 8;
constexpr std::size_t kTimeOffset = 12;
constexpr std::size_t kParticleCountOffset = 20;
constexpr std::size_t kCrcOffset = 24;
constexpr std::size_t kEnvironmentEnd = 96;   // gravity, wind, air density, thickness
constexpr std::size_t kSaveReserve = 1u << 20;
// How far from 1 the squared length of a plane's normal may be for rounding
// alone: the constructor normalises it (a unit or two in the last place off)
// and every turn moves it by about as much again (5e-13 after 200,000 turns
// by random rotations of unit length), so a long run stays far inside this
// bound; a normal of any other length is normalised when it is restored.
constexpr double kUnitNormalRounding = 1e-9;

// The kind byte of a collider record: the file's own numbering, not ColliderKind's.
enum ColliderCode : uint8_t { kSphere = 0, kPlane = 1, kCapsule = 2, kMesh = 3 };
// The collider kind of each kind byte, in that order.
constexpr ColliderKind kKindOfCode[] = {ColliderKind::Sphere, ColliderKind::Plane, ColliderKind::Capsule,
                                        ColliderKind::Mesh};

// ---------------------------------------------------------------------------
// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320)

using CrcTable = std::array<uint32_t, 256>;

CrcTable buildCrcTable() {
    CrcTable table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}

// Built once, on first use; a function-local static is initialised exactly
// once even when two threads reach it together.
const CrcTable& crcTable() {
    static const CrcTable table = buildCrcTable();
    return table;
}

// Runs bytes through the CRC register (neither pre- nor post-inverted).
uint32_t crcFeed(uint32_t reg, const uint8_t* data, std::size_t length) {
    const CrcTable& table = crcTable();
    for (std::size_t i = 0; i < length; ++i) reg = table[(reg ^ data[i]) & 0xFFu] ^ (reg >> 8);
    return reg;
}

uint32_t decodeU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int32_t decodeI32(const uint8_t* p) {
    const uint32_t bits = decodeU32(p);
    int32_t v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double decodeF64(const uint8_t* p) {
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= static_cast<uint64_t>(p[k]) << (8 * k);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Reads a whole regular file. False when it cannot be opened; a directory,
// device, FIFO or socket counts as a file that cannot be opened.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& out) {
    return FileAccess::readRegularFile(path, out) == FileAccess::ReadStatus::Read;
}

bool hasMagic(const std::vector<uint8_t>& data) {
    return std::memcmp(data.data(), StateSerializer::MAGIC, sizeof StateSerializer::MAGIC) == 0;
}

// The CRC of the whole file with its own four bytes taken as zero.
bool crcMatches(const std::vector<uint8_t>& data) {
    static constexpr uint8_t zeros[4] = {0, 0, 0, 0};
    uint32_t reg = 0xFFFFFFFFu;
    reg = crcFeed(reg, data.data(), kCrcOffset);
    reg = crcFeed(reg, zeros, 4);
    reg = crcFeed(reg, data.data() + kCrcOffset + 4, data.size() - kCrcOffset - 4);
    return (reg ^ 0xFFFFFFFFu) == decodeU32(&data[kCrcOffset]);
}

// The kind byte of a collider's record; false for a kind the file does not know.
bool codeOf(ColliderKind kind, uint8_t& code) {
    for (uint8_t k = kSphere; k <= kMesh; ++k) {
        if (kKindOfCode[k] == kind) {
            code = k;
            return true;
        }
    }
    return false;
}

// Refuses a record that the collider in its slot cannot take.
bool missingSlot(const char* shape) {
    Logger::error(std::string("Missing collider slot for ") + shape + ".");
    return false;
}

// Refuses a section whose count differs from what the scene holds.
bool countMismatch(const char* what, std::size_t inFile, std::size_t held) {
    Logger::error(std::string(what) + ": '" + std::to_string(inFile) + "' rather than '" + std::to_string(held) +
                  "'");
    return false;
}

// Writes the bytes to path, replacing the file.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("Invalid directory.");
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Judge the stream only after flush and close: a full disk may surface
    // only when the buffered bytes reach the file.
    out.flush();
    out.close();
    return !out.fail();
}

} // namespace

// ---------------------------------------------------------------------------
// Little-endian encoding, independent of the host's byte order. Doubles move
// through their bit pattern with memcpy, never through a cast pointer.

class StateSerializer::ByteWriter {
public:
    ByteWriter() { m_bytes.reserve(kSaveReserve); }

    void u8(uint8_t v) { m_bytes.push_back(v); }
    void u32(uint32_t v) {
        for (int k = 0; k < 4; ++k) m_bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    void i32(int32_t v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int k = 0; k < 8; ++k) m_bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    }
    void vec3(const Vector3d& v) {
        f64(v.x());
        f64(v.y());
        f64(v.z());
    }
    // Coefficients in the order x, y, z, w.
    void quat(const Quaterniond& q) {
        f64(q.x());
        f64(q.y());
        f64(q.z());
        f64(q.w());
    }
    void bytes(const void* data, std::size_t length) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + length);
    }
    void patchU32(std::size_t offset, uint32_t v) {
        for (int k = 0; k < 4; ++k) m_bytes[offset + k] = static_cast<uint8_t>(v >> (8 * k));
    }

    std::vector<uint8_t>& data() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// Sequential reads, each checked against the end of the data; a read that
// would pass the end returns false and leaves the cursor where it was.
class StateSerializer::ByteReader {
public:
    ByteReader(const std::vector<uint8_t>& data, std::size_t cursor) : m_data(data), m_cursor(cursor) {}

    bool u8(uint8_t& v) {
        if (!has(1)) return false;
        v = m_data[m_cursor++];
        return true;
    }
    bool u32(uint32_t& v) {
        if (!has(4)) return false;
        v = decodeU32(&m_data[m_cursor]);
        m_cursor += 4;
        return true;
    }
    bool f64(double& v) {
        if (!has(8)) return false;
        v = decodeF64(&m_data[m_cursor]);
        m_cursor += 8;
        return true;
    }
    bool vec3(Vector3d& v) {
        if (!has(24)) return false;
        const uint8_t* p = &m_data[m_cursor];
        v = Vector3d(decodeF64(p), decodeF64(p + 8), decodeF64(p + 16));
        m_cursor += 24;
        return true;
    }
    // Coefficients in the order x, y, z, w.
    bool quat(Quaterniond& q) {
        if (!has(32)) return false;
        const uint8_t* p = &m_data[m_cursor];
        q = Quaterniond(decodeF64(p + 24), decodeF64(p), decodeF64(p + 8), decodeF64(p + 16));
        m_cursor += 32;
        return true;
    }
    // The length is checked against the remaining bytes before the string is
    // allocated, so a corrupt length never sizes an allocation.
    bool text(std::string& s, std::size_t length) {
        if (!has(length)) return false;
        s.assign(reinterpret_cast<const char*>(m_data.data() + m_cursor), length);
        m_cursor += length;
        return true;
    }

private:
    bool has(std::size_t n) const { return m_cursor <= m_data.size() && m_data.size() - m_cursor >= n; }

    const std::vector<uint8_t>& m_data;
    std::size_t m_cursor;
};

// ---------------------------------------------------------------------------

void StateSerializer::initCrcTable() { crcTable(); }

uint32_t StateSerializer::computeCRC32(const uint8_t* data, std::size_t length) {
    if (length == 0) return 0;
    return crcFeed(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

bool StateSerializer::save(const std::string& path, Solver& solver, World& world) {
    FileAccess::requireNoNul(path);
    ByteWriter w;
    saveHeader(w, solver);
    saveEnvironment(w, world);
    saveColliders(w, world);
    saveParticles(w, solver);
    saveMultipliers(w, solver);
    std::vector<uint8_t>& bytes = w.data();
    w.patchU32(kCrcOffset, computeCRC32(bytes.data(), bytes.size()));
    return writeFile(path, bytes);
}

void StateSerializer::saveHeader(ByteWriter& w, const Solver& solver) {
    // The CRC field stays zero until the whole buffer is known.
    w.bytes(MAGIC, sizeof MAGIC);
    w.u8(VERSION);
    w.u8(FLAGS);
    w.i32(solver.m_frame);
    w.f64(solver.m_time);
    w.u32(static_cast<uint32_t>(solver.m_particles.size()));
    w.u32(0); // CRC-32
    w.u32(0); // reserved
}

void StateSerializer::saveEnvironment(ByteWriter& w, const World& world) {
    w.vec3(world.m_gravity);
    w.vec3(world.m_wind);
    w.f64(world.m_airDensity);
    w.f64(world.m_thickness);
}

void StateSerializer::saveColliders(ByteWriter& w, const World& world) {
    // In world order: common part, kind and friction, shape.
    w.u32(static_cast<uint32_t>(world.m_colliders.size()));
    for (const std::shared_ptr<Collider>& collider : world.m_colliders) {
        const Collider& c = *collider;
        const ColliderKind kind = colliderKindOf(c);
        uint8_t code;
        if (!codeOf(kind, code)) {
            throw std::runtime_error("Cannot save collider '" + printable(c.m_name) + "': unknown collider type.");
        }

        w.vec3(c.m_position);
        w.quat(c.m_rotation);
        w.vec3(c.m_previousPosition);
        w.quat(c.m_previousRotation);
        w.u32(static_cast<uint32_t>(c.m_name.size()));
        w.bytes(c.m_name.data(), c.m_name.size());
        w.u8(code);
        w.f64(c.m_friction);
        switch (kind) {
        case ColliderKind::Sphere: {
            const auto& s = static_cast<const SphereCollider&>(c);
            w.vec3(s.m_center);
            w.f64(s.m_radius);
            break;
        }
        case ColliderKind::Plane: {
            const auto& p = static_cast<const PlaneCollider&>(c);
            w.vec3(p.m_origin);
            w.vec3(p.m_normal);
            break;
        }
        case ColliderKind::Capsule: {
            const auto& k = static_cast<const CapsuleCollider&>(c);
            w.vec3(k.m_start);
            w.vec3(k.m_end);
            w.f64(k.m_radius);
            break;
        }
        case ColliderKind::Mesh: // a mesh stores no shape: its vertices come from the scene
        case ColliderKind::Other:
            break;
        }
    }
}

void StateSerializer::saveParticles(ByteWriter& w, const Solver& solver) {
    for (const Particle& p : solver.m_particles) {
        w.vec3(p.getPosition());
        w.vec3(p.getOldPosition());
        w.f64(p.getInverseMass());
    }
}

void StateSerializer::saveMultipliers(ByteWriter& w, const Solver& solver) {
    w.u32(static_cast<uint32_t>(solver.m_constraints.size()));
    for (const std::unique_ptr<Constraint>& constraint : solver.m_constraints) w.f64(constraint->getLambda());
}

bool StateSerializer::load(const std::string& path, Solver& solver, World& world) {
    std::vector<uint8_t> data;
    if (!readWholeFile(path, data)) throw std::runtime_error("File not found.");

    // Sections are applied as soon as they are read and checked; a later
    // failure keeps what was restored before it.
    if (!restoreHeader(data, solver)) return false;
    if (data.size() < kEnvironmentEnd) return false;
    ByteReader r(data, kHeaderSize);
    restoreEnvironment(r, world);
    return restoreColliders(r, world) && restoreParticles(r, decodeU32(&data[kParticleCountOffset]), solver) &&
           restoreMultipliers(r, solver); // trailing bytes are ignored
}

bool StateSerializer::restoreHeader(const std::vector<uint8_t>& data, Solver& solver) {
    if (data.size() < kHeaderSize) return false;
    if (!hasMagic(data)) {
        Logger::error("Invalid magic number.");
        return false;
    }
    if (!crcMatches(data)) {
        Logger::error("CRC mismatch.");
        return false;
    }
    // Frame and time are restored before the version is checked.
    solver.m_frame = decodeI32(&data[kFrameOffset]);
    solver.m_time = decodeF64(&data[kTimeOffset]);
    if (data[kVersionOffset] != VERSION) {
        Logger::error("Version mismatch");
        return false;
    }
    return true;
}

void StateSerializer::restoreEnvironment(ByteReader& r, World& world) {
    // The caller has checked that the file reaches past the environment.
    r.vec3(world.m_gravity);
    r.vec3(world.m_wind);
    r.f64(world.m_airDensity);
    r.f64(world.m_thickness);
}

bool StateSerializer::restoreColliders(ByteReader& r, World& world) {
    uint32_t colliderCount = 0;
    if (!r.u32(colliderCount)) return false;
    if (colliderCount > world.m_colliders.size()) {
        return countMismatch("Not enough collider slots", colliderCount, world.m_colliders.size());
    }
    for (uint32_t i = 0; i < colliderCount; ++i) {
        if (!restoreCollider(r, *world.m_colliders[i])) return false;
    }
    return true;
}

bool StateSerializer::restoreCollider(ByteReader& r, Collider& c) {
    Vector3d position = Vector3d::Zero(), previousPosition = Vector3d::Zero();
    Quaterniond rotation = Quaterniond::Identity(), previousRotation = Quaterniond::Identity();
    uint32_t nameLength = 0;
    std::string name;
    uint8_t code = 0;
    double friction = 0.0;
    if (!r.vec3(position) || !r.quat(rotation) || !r.vec3(previousPosition) || !r.quat(previousRotation) ||
        !r.u32(nameLength) || !r.text(name, nameLength) || !r.u8(code) || !r.f64(friction))
        return false;

    c.m_position = position;
    c.m_rotation = rotation;
    c.m_previousPosition = previousPosition;
    c.m_previousRotation = previousRotation;
    c.m_name = name;
    c.m_friction = friction;
    c.endPendingMove(); // the file records no pending move
    return restoreShape(r, code, c);
}

bool StateSerializer::restoreShape(ByteReader& r, uint8_t code, Collider& c) {
    // The shape is read before the slot is checked against it.
    const ColliderKind slot = colliderKindOf(c);
    switch (code) {
    case kSphere: {
        Vector3d center = Vector3d::Zero();
        double radius = 0.0;
        if (!r.vec3(center) || !r.f64(radius)) return false;
        if (slot != ColliderKind::Sphere) return missingSlot("sphere");
        auto& s = static_cast<SphereCollider&>(c);
        s.m_center = center;
        s.m_radius = radius;
        return true;
    }
    case kPlane: {
        Vector3d origin = Vector3d::Zero(), normal = Vector3d::Zero();
        if (!r.vec3(origin) || !r.vec3(normal)) return false;
        if (slot != ColliderKind::Plane) return missingSlot("plane");
        auto& p = static_cast<PlaneCollider&>(c);
        p.m_origin = origin;
        // The normal the plane had is of unit length as far as rounding goes,
        // and comes back as it was: normalising it again would move its last
        // bits, and the restored run would not go on as the saved one. Any
        // other length is normalised; a zero normal stays zero.
        const double lengthSq = normal.squaredNorm();
        const bool unit = std::abs(lengthSq - 1.0) <= kUnitNormalRounding;
        p.m_normal = unit || lengthSq == 0.0 ? normal : Vector3d(normal / std::sqrt(lengthSq));
        return true;
    }
    case kCapsule: {
        Vector3d start = Vector3d::Zero(), end = Vector3d::Zero();
        double radius = 0.0;
        if (!r.vec3(start) || !r.vec3(end) || !r.f64(radius)) return false;
        if (slot != ColliderKind::Capsule) return missingSlot("capsule");
        auto& k = static_cast<CapsuleCollider&>(c);
        k.m_start = start;
        k.m_end = end;
        k.m_radius = radius;
        return true;
    }
    case kMesh: {
        if (slot != ColliderKind::Mesh) return missingSlot("mesh");
        // Rebuilds the world vertices and the BVH; transform first copies
        // the current pose, just restored, into the previous pose.
        auto& m = static_cast<MeshCollider&>(c);
        const Vector3d position = c.m_position;
        const Quaterniond rotation = c.m_rotation;
        m.transform(position, rotation);
        m.endPendingMove();
        return true;
    }
    default:
        Logger::error("Unknown collider type in save file: " + std::to_string(code));
        return false;
    }
}

bool StateSerializer::restoreParticles(ByteReader& r, uint32_t particleCount, Solver& solver) {
    if (particleCount != solver.m_particles.size()) {
        return countMismatch("Particles size mismatch", particleCount, solver.m_particles.size());
    }
    for (Particle& p : solver.m_particles) {
        Vector3d position = Vector3d::Zero(), oldPosition = Vector3d::Zero();
        double inverseMass = 0.0;
        if (!r.vec3(position) || !r.vec3(oldPosition) || !r.f64(inverseMass)) return false;
        p.setPosition(position);
        p.setOldPosition(oldPosition);
        p.setInverseMass(inverseMass);
    }
    return true;
}

bool StateSerializer::restoreMultipliers(ByteReader& r, Solver& solver) {
    uint32_t constraintCount = 0;
    if (!r.u32(constraintCount)) return false;
    if (constraintCount != solver.m_constraints.size()) {
        return countMismatch("Constraints size mismatch", constraintCount, solver.m_constraints.size());
    }
    for (const std::unique_ptr<Constraint>& constraint : solver.m_constraints) {
        double lambda = 0.0;
        if (!r.f64(lambda)) return false;
        constraint->setLambda(lambda);
    }
    return true;
}

bool StateSerializer::validate(const std::string& path) {
    try {
        std::vector<uint8_t> data;
        if (!readWholeFile(path, data)) return false;
        return data.size() >= kHeaderSize && hasMagic(data) && crcMatches(data) && data[kVersionOffset] == VERSION;
    } catch (...) {
        return false; // e.g. a file too large to hold in memory
    }
}

StateInfo StateSerializer::getStateInfo(const std::string& path) {
    std::vector<uint8_t> data;
    if (!readWholeFile(path, data)) throw std::runtime_error("File not found.");
    if (data.size() < kHeaderSize) throw std::runtime_error("File too small");
    StateInfo info;
    info.version = data[kVersionOffset];
    info.frame = decodeU32(&data[kFrameOffset]);
    info.timestamp = decodeF64(&data[kTimeOffset]);
    info.particle_count = decodeI32(&data[kParticleCountOffset]);
    return info;
}

} // namespace Velor
