/*
 * Rebuilds a scene document into a solver and world, and separately summarises one without
 * building anything. loadScene reads and checks the file and applies physics. For each fabric it
 * then creates a cloth with its own material, lets loadFabric fill that material and build
 * particles into the solver, and adds the cloth to the world. Finally it passes each collider
 * element to loadCollider. getSceneHeader walks the same document into a SceneHeader of names,
 * stems, sizes and one-line collider summaries, with defaults of its own. Both require a "fabrics"
 * member; "physics" and "colliders" are optional.
 */
#include "io/SceneLoader.h"

#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/MessageText.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/ConfigLoader.h"
#include "io/OBJLoader.h"

namespace Velor {

using json = nlohmann::json;

namespace {

// Material preset used for a fabric that names none, relative to the
// working directory.
const char* const kDefaultMaterialPath = "data/configs/materials/silk.json";

// The most particles a scene's grids may bring a solver to, counting those it
// already holds: a 1024 x 1024 cloth, about 1 GB with its constraints. A
// few bytes of JSON must not ask for more than the machine can build.
constexpr std::int64_t kMaxGridParticles = std::int64_t(1) << 20;

// The document must be an object whose "type" is the string "scene". Uses the
// mutable subscript on purpose: a null document then counts as an empty
// object, while an array, string, number or boolean gets the library's
// type_error 305.
void checkScene(json& document) {
    // On an object without "type" the subscript inserts a null member, which is unequal to
    // "scene", so such a document is rejected as well.
    if (document["type"] != "scene") {
        throw std::invalid_argument("The given JSON is not a valid scene.");
    }
}

std::string stemOf(const std::string& path) {
    // Final path component without its last extension: "data/meshes/flag.obj" gives "flag".
    return std::filesystem::path(path).stem().string();
}

// Components 0, 1 and 2 read by index from a working copy: a short array or
// null fails as a number (type_error 302), any other kind with type_error 305.
Vector3d readPoint(const json& value) {
    json copy = JsonFile::indexedCopy(value, 3);
    const double x = copy[0].get<double>();
    const double y = copy[1].get<double>();
    const double z = copy[2].get<double>();
    return Vector3d(x, y, z);
}

void printPoint(std::ostringstream& out, const Vector3d& p) {
    // Uses the stream's current format; getSceneHeader sets two fixed decimals, so (0, 1, 0)
    // prints as (0.00, 1.00, 0.00).
    out << "(" << p.x() << ", " << p.y() << ", " << p.z() << ")";
}

} // namespace

// --- Loading --------------------------------------------------------------------

void SceneLoader::loadScene(const std::string& path, Solver& solver, World& world) {
    // Kept non-const because checkScene uses the mutable subscript.
    json document = JsonFile::read(path);
    checkScene(document);

    // Stage 1: physics, inline or as a preset file (relative to the working
    // directory, not to the scene); any other kind is ignored.
    const auto physics = document.find("physics");
    if (physics != document.end()) {
        if (physics->is_object()) {
            ConfigLoader::loadPhysicsFromJson(*physics, solver, world);
        } else if (physics->is_string()) {
            ConfigLoader::loadPhysics(physics->get_ref<const std::string&>(), solver, world);
        }
    }

    // Stage 2: fabrics. Each cloth gets a material of its own, which the
    // fabric's "material" then overwrites in place.
    const json& fabrics = document.at("fabrics");
    // The at call above throws when "fabrics" is absent, so such a scene is rejected, while an
    // empty array simply loads no cloth.
    for (const json& element : fabrics) {
        const std::string name = element.value("name", std::string("cloth"));
        // These values survive only when "material" is present but neither a string nor an object;
        // in every other case loadFabric overwrites them.
        auto material = std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, 1e-6, 0.01});
        auto cloth = std::make_shared<Cloth>(name, material);
        loadFabric(element, *cloth, solver);
        // The cloth is added only after loadFabric returns, so a fabric that throws adds no cloth
        // to the world, while cloths added earlier stay.
        world.addCloth(cloth);
    }

    // Stage 3: colliders.
    const auto colliders = document.find("colliders");
    if (colliders != document.end()) {
        // Elements are handled in document order; an unknown type throws and leaves the colliders
        // added before it in the world.
        for (const json& element : *colliders) {
            loadCollider(element, world);
        }
    }
}

void SceneLoader::loadFabric(const json& fabric, Cloth& cloth, Solver& solver) {
    // The name defaults to "default" and replaces the name loadScene gave the cloth, so an unnamed
    // fabric ends up "default", not "cloth".
    const std::string type = fabric.value("type", std::string("grid"));
    const std::string name = fabric.value("name", std::string("default"));

    // The material object the cloth holds is filled, not replaced, so whoever
    // shares it sees the preset.
    const auto material = fabric.find("material");
    // When "material" is absent, a string or an object, a material is about to be filled, so a
    // null one throws first. Any other kind of value skips both the check and the loading.
    const bool fromFile = material == fabric.end() || material->is_string();
    if ((fromFile || material->is_object()) && !cloth.getMaterial()) {
        throw std::invalid_argument("SceneLoader: cloth '" + printable(cloth.getName()) +
                                    "' has no material");
    }
    if (material == fabric.end()) {
        ConfigLoader::loadMaterial(kDefaultMaterialPath, *cloth.getMaterial());
    } else if (material->is_string()) {
        ConfigLoader::loadMaterial(material->get_ref<const std::string&>(), *cloth.getMaterial());
    } else if (material->is_object()) {
        ConfigLoader::loadMaterialFromJson(*material, *cloth.getMaterial());
    }

    // The rename comes after the material loads, so the no-material message above still uses the
    // cloth's earlier name.
    cloth.setName(name);

    const auto translationValue = fabric.find("translation");
    // An absent translation is zero and an absent rotation is identity, so the fabric is then
    // built untransformed.
    const Vector3d translation =
        translationValue != fabric.end() ? ConfigLoader::jsonToVector(*translationValue) : Vector3d::Zero();
    const auto rotationValue = fabric.find("rotation");
    const Quaterniond rotation =
        rotationValue != fabric.end() ? JsonFile::readRotation(*rotationValue) : Quaterniond::Identity();

    ClothMesh builder;
    if (type == "grid") {
        const int rows = JsonFile::readInt(fabric, "rows", 10);
        const int cols = JsonFile::readInt(fabric, "cols", 10);
        const double spacing = fabric.value("spacing", 0.1);
        // held counts the particles earlier fabrics already put in the solver, so the limit covers
        // the whole scene. With 1,000,000 held, a 300 x 300 grid gives 1,090,000, which exceeds
        // 1,048,576 and throws.
        const std::int64_t held = static_cast<std::int64_t>(solver.getParticles().size());
        // The product is taken in 64 bits, so 65536 x 65536 cannot overflow int. A grid with a
        // zero or negative dimension skips the limit and reaches initGrid as given.
        if (rows > 0 && cols > 0 && held + std::int64_t(rows) * cols > kMaxGridParticles) {
            throw std::invalid_argument("SceneLoader: grid of \"rows\" " + std::to_string(rows) + " x \"cols\" " +
                                        std::to_string(cols) + " on " + std::to_string(held) +
                                        " particles exceeds " + std::to_string(kMaxGridParticles) + " particles");
        }
        builder.initGrid(rows, cols, spacing, cloth, solver, translation, rotation);
    } else if (type == "mesh") {
        const std::string path = fabric.value("path", std::string());
        std::vector<Vector3d> vertices;
        std::vector<int> indices;
        // load leaves both lists unchanged when it fails, so nothing is built before the throw; on
        // success the path is also passed on to buildFromMesh.
        if (!OBJLoader::load(path, vertices, indices)) {
            throw std::runtime_error("SceneLoader: could not load OBJ: " + path);
        }
        builder.buildFromMesh(vertices, indices, cloth, solver, path, translation, rotation);
    }
    // Any other type builds nothing; the cloth stays empty.

    // Pins are a setting of the cloth only: no pin constraint is created.
    const auto pins = fabric.find("pins");
    if (pins != fabric.end()) {
        // A block whose mode is absent, "none" or unrecognised sets no pin. Compliance defaults to
        // 0 and threshold to 0.1 for the two known modes.
        const std::string mode = pins->value("mode", std::string("none"));
        const double compliance = pins->value("compliance", 0.0);
        const double threshold = pins->value("threshold", 0.1);
        if (mode == "top_corners") {
            cloth.setPin(Pin{TOP_CORNERS, compliance, threshold});
        } else if (mode == "by_height") {
            cloth.setPin(Pin{BY_HEIGHT, compliance, threshold});
        }
    }
}

void SceneLoader::loadCollider(const json& collider, World& world) {
    // Defaults: type "plane", friction 0.2, empty name.
    const std::string type = collider.value("type", std::string("plane"));
    const double friction = collider.value("friction", 0.2);
    const std::string name = collider.value("name", std::string());

    // An absent key yields the given fallback; a present one goes through
    // ConfigLoader::jsonToVector.
    const auto vectorOr = [&collider](const char* key, const Vector3d& fallback) {
        const auto it = collider.find(key);
        return it != collider.end() ? ConfigLoader::jsonToVector(*it) : fallback;
    };

    if (type == "plane") {
        const Vector3d origin = vectorOr("origin", Vector3d::Zero());
        const Vector3d normal = vectorOr("normal", Vector3d(0.0, 1.0, 0.0));
        world.addPlaneCollider(origin, normal, friction, name);
    } else if (type == "sphere") {
        const Vector3d center = vectorOr("center", Vector3d::Zero());
        const double radius = collider.value("radius", 1.0);
        world.addSphereCollider(center, radius, friction, name);
    } else if (type == "capsule") {
        const Vector3d start = vectorOr("start", Vector3d::Zero());
        // The default capsule runs from the origin to (0, 4, 0), the same end getSceneHeader
        // assumes.
        const Vector3d end = vectorOr("end", Vector3d(0.0, 4.0, 0.0));
        const double radius = collider.value("radius", 1.0);
        world.addCapsuleCollider(start, end, radius, friction, name);
    } else if (type == "mesh") {
        const std::string path = collider.value("path", std::string());
        // addMeshCollider reads the OBJ file and throws "Could not load mesh: " + path before
        // anything is appended.
        world.addMeshCollider(path, friction, name);
    } else {
        throw std::invalid_argument("Unknown collider " + printable(type));
    }
}

// --- Summary --------------------------------------------------------------------

SceneHeader SceneLoader::getSceneHeader(const std::string& path) {
    json document = JsonFile::read(path);
    checkScene(document);

    SceneHeader header{};

    // A missing version reads as 1.0 and a number goes through JsonFile::toFloat. Anything else
    // must be a string stof can parse, so "2.0" gives 2.0f. A boolean or object fails in get with
    // type_error, and an unparsable string throws std::invalid_argument from stof.
    const auto version = document.find("version");
    if (version == document.end()) {
        header.version = 1.0f;
    } else if (version->is_number()) {
        header.version = JsonFile::toFloat(*version);
    } else {
        header.version = std::stof(version->get<std::string>());
    }

    header.name = document.value("name", std::string("Untitled Scene"));

    // An absent member reads "default", a preset string is kept whole (not its stem), and an
    // inline object or any other kind reads "custom".
    const auto physics = document.find("physics");
    if (physics == document.end()) {
        header.physics_preset = "default";
    } else if (physics->is_string()) {
        header.physics_preset = physics->get<std::string>();
    } else {
        header.physics_preset = "custom";
    }

    for (const json& element : document.at("fabrics")) {
        SceneHeader::FabricInfo info{};
        // Only grid fabrics read a size, so a mesh or unknown type reports 0 x 0 with spacing 0.
        info.rows = 0;
        info.cols = 0;
        info.spacing = 0.0f;
        info.name = element.value("name", std::string("cloth"));
        info.type = element.value("type", std::string("grid"));
        if (info.type == "mesh") {
            // Only the stem is kept: "meshes/shirt.obj" becomes "shirt", and a missing path gives
            // "unknown".
            info.source = stemOf(element.value("path", std::string("unknown")));
        } else if (info.type == "grid") {
            info.rows = JsonFile::readInt(element, "rows", 0);
            info.cols = JsonFile::readInt(element, "cols", 0);
            // These defaults are 0, unlike loadFabric's 10 x 10 and 0.1, so an absent size reads 0
            // here though the loaded cloth would be 10 x 10.
            info.spacing = JsonFile::readFloat(element, "spacing", 0.0f);
        }

        const auto material = element.find("material");
        if (material == element.end()) {
            info.material = "default_material";
        } else if (material->is_string()) {
            info.material = stemOf(material->get<std::string>());
        } else {
            info.material = "custom_material";
        }

        info.pin_mode = "none";
        const auto pins = element.find("pins");
        if (pins != element.end()) {
            // The mode text is copied as written, including modes the loader ignores.
            info.pin_mode = pins->value("mode", std::string("none"));
        }

        const auto translation = element.find("translation");
        info.translation =
            translation != element.end() ? ConfigLoader::jsonToVector(*translation) : Vector3d::Zero();
        const auto rotation = element.find("rotation");
        info.rotation = rotation != element.end() ? JsonFile::readRotation(*rotation) : Quaterniond::Identity();

        header.fabrics.push_back(std::move(info));
    }

    const auto collidersValue = document.find("colliders");
    // A missing colliders member iterates this empty array instead.
    const json noColliders = json::array();
    const json& colliders = collidersValue != document.end() ? *collidersValue : noColliders;
    for (const json& element : colliders) {
        SceneHeader::ColliderInfo info{};
        info.name = element.value("name", std::string("unknown"));
        info.type = element.value("type", std::string("unknown"));

        // Absent keys fall back to a JSON array, so both cases pass through readPoint and its type
        // checks.
        const auto pointOr = [&element](const char* key, const json& fallback) {
            const auto it = element.find(key);
            return readPoint(it != element.end() ? *it : fallback);
        };

        std::ostringstream out;
        // Two fixed decimals: a radius of 0.5 prints as 0.50.
        out << std::fixed << std::setprecision(2);
        if (info.type == "plane") {
            const Vector3d origin = pointOr("origin", json::array({0, 0, 0}));
            const Vector3d normal = pointOr("normal", json::array({0, 1, 0}));
            out << "origin: ";
            printPoint(out, origin);
            out << "  normal: ";
            printPoint(out, normal);
        } else if (info.type == "sphere") {
            const Vector3d center = pointOr("center", json::array({0, 0, 0}));
            // Radius defaults to 0 here, whereas loadCollider defaults it to 1.
            const double radius = element.value("radius", 0.0);
            out << "center: ";
            printPoint(out, center);
            out << "  radius: " << radius;
        } else if (info.type == "capsule") {
            const Vector3d start = pointOr("start", json::array({0, 0, 0}));
            const Vector3d end = pointOr("end", json::array({0, 4, 0}));
            const double radius = element.value("radius", 0.0);
            out << "start: ";
            printPoint(out, start);
            out << "  end: ";
            printPoint(out, end);
            out << "  radius: " << radius;
        } else if (info.type == "mesh") {
            // A mesh summary shows the full path, not its stem; an unknown type leaves the summary
            // empty.
            out << "path: " << element.value("path", std::string());
        }
        info.summary = out.str();

        header.colliders.push_back(std::move(info));
    }

    return header;
}

} // namespace Velor
