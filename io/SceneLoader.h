#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "io/SceneHeader.h"

namespace Velor {

class Cloth;
class Solver;
class World;

// Builds scene documents into a caller's solver and world, and summarises
// them without building.
//
// Loading adds to what the solver and world already hold and is not
// transactional: the physics block is applied first, then each fabric (built
// into the solver, then added to the world), then each collider; a failure
// stops the load and keeps everything done before it.
class SceneLoader {
public:
    using json = nlohmann::json;

    SceneLoader() = delete;

    static void loadScene(const std::string& path, Solver& solver, World& world);
    // Names, equips and builds one cloth from a fabric object.
    static void loadFabric(const json& fabric, Cloth& cloth, Solver& solver);
    // Adds one collider to the world.
    static void loadCollider(const json& collider, World& world);

    // Reads the document and summarises it; touches no engine object and
    // opens no file the scene names.
    static SceneHeader getSceneHeader(const std::string& path);
};

} // namespace Velor
