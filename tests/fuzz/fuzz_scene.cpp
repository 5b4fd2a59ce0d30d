// Fuzzes the scene reader: SceneLoader::loadScene into a fresh solver and
// world, and SceneLoader::getSceneHeader, on the same document. A scene that
// loads is advanced by one frame, as a program would do next. Run from the
// repository root: fabrics without a material read the default preset
// relative to the working directory, and the seeds name files under tests/.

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
    bool loaded = false;
    VelorFuzz::expectOnlyReaderErrors([&] {
        SceneLoader::loadScene(file.path(), solver, world);
        loaded = true;
    });
    if (loaded) {
        VelorFuzz::expectOnlyReaderErrors([&] { solver.update(world, 1.0 / 60.0); });
    }
    return 0;
}
