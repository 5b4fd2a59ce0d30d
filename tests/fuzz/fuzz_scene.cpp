// Fuzzes the scene reader: SceneLoader::loadScene into a fresh solver and
// world, and SceneLoader::getSceneHeader, on the same document. Run from the
// repository root: fabrics without a material read the default preset
// relative to the working directory, and the seeds name files under tests/.
// The loaded scene is not stepped: a valid document may hold a grid of the
// largest size the loader accepts, whose frames take minutes under the
// sanitizers (the snapshot and OBJ harnesses step their small scenes).

#include <cstdint>

#include "engine/Solver.h"
#include "engine/World.h"
#include "io/SceneHeader.h"
#include "io/SceneLoader.h"
#include "tests/fuzz/FuzzInput.h"

using namespace Velor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    VelorFuzz::ScratchFile file(data, size, ".json");

    VelorFuzz::expectOnlyReaderErrors([&] { SceneLoader::getSceneHeader(file.path()); });

    Solver solver;
    World world;
    VelorFuzz::expectOnlyReaderErrors([&] { SceneLoader::loadScene(file.path(), solver, world); });
    return 0;
}
