// Fuzzes the preset readers: ConfigLoader::loadMaterial and
// ConfigLoader::loadPhysics on the same document.

#include <cstdint>

#include "engine/Records.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/ConfigLoader.h"
#include "tests/fuzz/FuzzInput.h"

using namespace Velor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    VelorFuzz::ScratchFile file(data, size, ".json");

    // loadMaterial fills an existing record, so it starts from the same values the other harnesses
    // use.
    ClothMaterial material{0.1, 1e-6, 1e-6, 1e-4};
    VelorFuzz::expectOnlyReaderErrors([&] { ConfigLoader::loadMaterial(file.path(), material); });

    Solver solver;
    World world;
    // Runs even when loadMaterial threw on this input, so both readers see every document.
    VelorFuzz::expectOnlyReaderErrors([&] { ConfigLoader::loadPhysics(file.path(), solver, world); });
    return 0;
}
