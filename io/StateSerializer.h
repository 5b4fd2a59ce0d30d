#pragma once

// Binary snapshots of a running simulation: the solver's frame and time, the
// world's environment and collider poses, every particle and the multiplier
// of every general constraint, guarded by a CRC-32 over the whole file.
// A snapshot carries no structure; restoring overwrites values in place in a
// solver and world that already hold the same scene.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velor {

class Collider;
class Solver;
class World;

// The 32-byte header of a snapshot file, as read by getStateInfo.
struct StateInfo {
    uint8_t version = 0;
    uint32_t frame = 0;
    double timestamp = 0.0;
    int32_t particle_count = 0;
};

class StateSerializer {
public:
    static constexpr char MAGIC[6] = {'V', 'E', 'L', 'O', 'R', '\0'};
    static constexpr uint8_t VERSION = 2;
    static constexpr uint8_t FLAGS = 0;

    // Writes a snapshot of solver and world to path, replacing the file.
    // Throws std::runtime_error "Invalid directory." when the file cannot be
    // created; false when the stream fails while writing or closing.
    //
    // Every function taking a path throws std::invalid_argument for a path
    // with a NUL byte (validate: false), before anything is read or written.
    static bool save(const std::string& path, Solver& solver, World& world);

    // Restores a snapshot into a solver and world holding the same scene.
    // Throws std::runtime_error "File not found." when the file cannot be
    // opened or is not a regular file; a failed content check returns false,
    // keeping what was restored before it.
    static bool load(const std::string& path, Solver& solver, World& world);

    // True for an intact snapshot of this version. Never throws, never logs.
    static bool validate(const std::string& path);

    // The header fields; checks neither magic, checksum nor version.
    static StateInfo getStateInfo(const std::string& path);

    // Standard reflected CRC-32 (zlib, PNG); 0 for an empty range.
    static uint32_t computeCRC32(const uint8_t* data, std::size_t length);
    static void initCrcTable();

private:
    // Little-endian encoding and bounds-checked decoding (StateSerializer.cpp).
    class ByteWriter;
    class ByteReader;

    // The sections of a snapshot, in file order. A restore applies each one
    // as soon as it is read and checked, and returns false at the first that
    // fails.
    static void saveHeader(ByteWriter& w, const Solver& solver);
    static void saveEnvironment(ByteWriter& w, const World& world);
    static void saveColliders(ByteWriter& w, const World& world);
    static void saveParticles(ByteWriter& w, const Solver& solver);
    static void saveMultipliers(ByteWriter& w, const Solver& solver);
    static bool restoreHeader(const std::vector<uint8_t>& data, Solver& solver);
    static void restoreEnvironment(ByteReader& r, World& world);
    static bool restoreColliders(ByteReader& r, World& world);
    static bool restoreCollider(ByteReader& r, Collider& c);
    static bool restoreShape(ByteReader& r, uint8_t code, Collider& c);
    static bool restoreParticles(ByteReader& r, uint32_t particleCount, Solver& solver);
    static bool restoreMultipliers(ByteReader& r, Solver& solver);
};

} // namespace Velor
