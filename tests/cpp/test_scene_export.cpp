/*
 * Checks that the scene exporter and loader refuse an absent material, fabric or collider with
 * std::invalid_argument. Each refusal must leave nothing behind: no file on disk and no particles
 * in the solver.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/Cloth.h"
#include "engine/Collider.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/SceneExporter.h"
#include "io/SceneLoader.h"

using namespace Velor;

namespace {

// Joins the name to the system temporary directory, so the same name always gives the same path.
std::string tempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

} // namespace

// Entries the native interface can hand over but Python cannot: the writer
// must refuse them before it opens the file.
TEST(SceneExport, RefusesAbsentEntriesBeforeOpeningTheFile) {
    const std::string path = tempPath("velor_scene_export_refused.json");
    // Removes any file left by an earlier run, so the exists check below can only see a file this
    // saveScene created.
    std::remove(path.c_str());
    Solver solver;

    World noMaterial;
    // The cloth is built with a null material, which saveScene must refuse.
    noMaterial.addCloth(std::make_shared<Cloth>("bare", nullptr));
    EXPECT_THROW(SceneExporter::saveScene(path, "s", solver, noMaterial), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(path));

    nlohmann::ordered_json document;
    // A list holding one null entry goes straight to each section writer, with no scene around it.
    EXPECT_THROW(SceneExporter::saveFabrics(document, {nullptr}), std::invalid_argument);
    EXPECT_THROW(SceneExporter::saveColliders(document, {nullptr}), std::invalid_argument);
}

TEST(SceneLoad, FabricIntoClothWithoutMaterialIsRefused) {
    Solver solver;
    Cloth cloth("bare", nullptr);
    // A 2 by 2 fabric with a material entry whose compliance is an empty object; the cloth it
    // loads into has a null material.
    const nlohmann::json fabric = {{"rows", 2}, {"cols", 2}, {"material", {{"compliance", nlohmann::json::object()}}}};
    EXPECT_THROW(SceneLoader::loadFabric(fabric, cloth, solver), std::invalid_argument);
    // The refusal must come before any particle reaches the solver.
    EXPECT_TRUE(solver.getParticles().empty());
}
