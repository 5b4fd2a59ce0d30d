// Fuzzes the snapshot reader: StateSerializer::load into a scene whose
// particle, constraint and collider counts match the seed files, plus
// validate and getStateInfo on the same bytes. Each input is read twice: as
// it is, and with its checksum repaired, so that mutations reach the sections
// behind the CRC check. A restored state is advanced by one frame, as a
// program would do after a restore.
//
// VELOR_FUZZ_WRITE_SEEDS=<dir> writes the seed snapshots of this scene and
// exits.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/Collider.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/StateSerializer.h"
#include "tests/fuzz/FuzzInput.h"

using namespace Velor;

namespace {

// A 3 x 3 grid with a pin, gravity, and one collider of each kind.
struct Scene {
    Solver solver;
    World world;

    Scene() {
        auto material = std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, 1e-6, 1e-4});
        auto cloth = std::make_shared<Cloth>("sheet", material);
        ClothMesh builder;
        builder.initGrid(3, 3, 0.1, *cloth, solver, Vector3d(0.0, 1.0, 0.0));
        world.addCloth(cloth);
        solver.addPin(cloth->getParticleId(2, 0), solver.getParticles()[cloth->getParticleId(2, 0)].getPosition(),
                      0.0);
        world.addForce(std::make_shared<GravityForce>(Vector3d(0.0, -9.81, 0.0)));
        world.addSphereCollider(Vector3d(0.1, 0.5, 0.0), 0.2, 0.3, "ball");
        world.addPlaneCollider(Vector3d::Zero(), Vector3d(0.0, 1.0, 0.0), 0.5, "floor");
        world.addCapsuleCollider(Vector3d(-1.0, 0.2, 0.0), Vector3d(1.0, 0.2, 0.0), 0.05, 0.1, "rail");
        const std::vector<Vector3d> vertices{{-1, 0.1, -1}, {1, 0.1, -1}, {1, 0.1, 1}, {-1, 0.1, 1}};
        const std::vector<std::array<int, 3>> triangles{{0, 1, 2}, {0, 2, 3}};
        auto mesh = std::make_shared<MeshCollider>(vertices, triangles, 0.2);
        mesh->setName("tray");
        world.addCollider(mesh);
    }
};

uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The stored checksum replaced by the one computed with the field zeroed.
std::vector<uint8_t> withRepairedCrc(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() >= 32) {
        std::memset(bytes.data() + 24, 0, 4);
        const uint32_t crc = StateSerializer::computeCRC32(bytes.data(), bytes.size());
        for (int k = 0; k < 4; ++k) bytes[24 + k] = static_cast<uint8_t>(crc >> (8 * k));
    }
    return bytes;
}

void readOnce(const uint8_t* data, std::size_t size) {
    VelorFuzz::ScratchFile file(data, size, ".vstate");
    const bool intact = StateSerializer::validate(file.path());
    VelorFuzz::expectOnlyReaderErrors([&] { StateSerializer::getStateInfo(file.path()); });

    Scene scene;
    bool restored = false;
    VelorFuzz::expectOnlyReaderErrors(
        [&] { restored = StateSerializer::load(file.path(), scene.solver, scene.world); });
    // load accepts exactly what validate accepts, and more checks on top.
    if (restored && !intact) std::abort();
    if (size >= 32 && !intact && std::memcmp(data, StateSerializer::MAGIC, 6) == 0 &&
        data[6] == StateSerializer::VERSION) {
        // Only the checksum can have failed.
        std::vector<uint8_t> copy(data, data + size);
        std::memset(copy.data() + 24, 0, 4);
        if (StateSerializer::computeCRC32(copy.data(), copy.size()) == readU32(data + 24)) std::abort();
    }
    if (restored) {
        VelorFuzz::expectOnlyReaderErrors([&] { scene.solver.update(scene.world, 1.0 / 60.0); });
    }
}

void writeSeeds(const std::string& dir) {
    Scene fresh;
    StateSerializer::save(dir + "/scene_frame0.vstate", fresh.solver, fresh.world);
    Scene running;
    for (int frame = 0; frame < 5; ++frame) {
        running.world.moveCollider(0, Vector3d(0.02 * frame, 0.5, 0.0),
                                   Quaterniond(Eigen::AngleAxisd(0.1 * frame, Vector3d::UnitY())));
        running.world.moveCollider(3, Vector3d(0.0, -0.01 * frame, 0.0), Quaterniond::Identity());
        running.solver.update(running.world, 1.0 / 60.0);
    }
    StateSerializer::save(dir + "/scene_frame5.vstate", running.solver, running.world);
    Solver emptySolver;
    World emptyWorld;
    StateSerializer::save(dir + "/empty.vstate", emptySolver, emptyWorld);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("VELOR_FUZZ_WRITE_SEEDS")) {
        writeSeeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    readOnce(data, size);
    const std::vector<uint8_t> repaired = withRepairedCrc(data, size);
    if (size >= 32 && std::memcmp(repaired.data() + 24, data + 24, 4) != 0) {
        readOnce(repaired.data(), repaired.size());
    }
    return 0;
}
