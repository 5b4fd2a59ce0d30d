// Fuzzes the OBJ reader, OBJLoader::load, and the two engine paths that take
// its result: a mesh collider read from the file (as World::addMeshCollider
// does for a scene's mesh collider) and a cloth built from the mesh (as a
// scene's mesh fabric is).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/OBJLoader.h"
#include "tests/fuzz/FuzzInput.h"

using namespace Velor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    VelorFuzz::ScratchFile file(data, size, ".obj");

    std::vector<Vector3d> vertices;
    std::vector<int> indices;
    bool ok = false;
    VelorFuzz::expectOnlyReaderErrors([&] { ok = OBJLoader::load(file.path(), vertices, indices); });
    if (!ok) {
        // A failed read leaves the caller's lists as they were.
        if (!vertices.empty() || !indices.empty()) std::abort();
        return 0;
    }
    for (int index : indices) {
        if (index < 0 || static_cast<std::size_t>(index) >= vertices.size()) std::abort();
    }
    if (indices.size() % 3 != 0) std::abort();

    World world;
    Solver solver;
    VelorFuzz::expectOnlyReaderErrors([&] {
        world.addMeshCollider(file.path(), 0.2, "mesh");
        auto material = std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, 1e-6, 1e-4});
        auto cloth = std::make_shared<Cloth>("cloth", material);
        ClothMesh builder;
        builder.buildFromMesh(vertices, indices, *cloth, solver, file.path());
        world.addCloth(cloth);
        solver.update(world, 1.0 / 60.0);
    });
    return 0;
}
