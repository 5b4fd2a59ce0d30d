#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Velor {

class Cloth;
class Collider;
class Solver;
class World;

// Writes the set-up held by a solver and a world as a scene document that
// SceneLoader builds again: physics inline, each cloth by its construction
// parameters (not its particles), each collider by its shape.
class SceneExporter {
public:
    using ordered_json = nlohmann::ordered_json;

    SceneExporter() = delete;

    // Throws std::invalid_argument, before the file is opened, for an empty
    // cloth or collider entry or a cloth without material.
    static void saveScene(const std::string& path, const std::string& name, Solver& solver, World& world);
    static void saveFabrics(ordered_json& document, const std::vector<std::shared_ptr<Cloth>>& cloths);
    static void saveColliders(ordered_json& document, const std::vector<std::shared_ptr<Collider>>& colliders);
};

} // namespace Velor
