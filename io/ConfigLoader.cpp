#include "io/ConfigLoader.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/Solver.h"
#include "engine/World.h"
#include "io/FileAccess.h"
#include "io/FloatNarrowing.h"

namespace Velor {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// --- Shared file and value helpers -------------------------------------------

namespace JsonFile {

json read(const std::string& path) {
    FileAccess::InputFile file(path);
    const auto cannotOpen = [&] { return std::runtime_error("Could not open file: " + path); };
    if (file.status() != FileAccess::ReadStatus::Read) throw cannotOpen();
    // Parsed as it is read, so a file that is not JSON fails at its first bad
    // byte without being held whole. A read that failed midway ended the
    // stream early: what the parser made of that is not the file's content.
    json document;
    try {
        document = json::parse(file.stream(), /*cb=*/nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const json::parse_error& e) {
        if (file.readFailed()) throw cannotOpen();
        throw std::runtime_error("Invalid JSON in " + path + ": " + e.what());
    }
    if (file.readFailed()) throw cannotOpen();
    return document;
}

void write(const std::string& path, const ordered_json& document) {
    FileAccess::requireNoNul(path);
    // Serialise first: a serialisation failure (invalid UTF-8 in a name) must
    // not truncate a good file that is already there.
    const std::string text = document.dump(4);

    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw std::runtime_error("Could not open file: " + path);
    }
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        throw std::runtime_error("Could not open file: " + path);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    const bool written = !out.fail();
    out.close();
    if (!written || out.fail()) {
        throw std::runtime_error("Could not write file: " + path);
    }
}

[[noreturn]] static void throwIntRange(const char* key, const std::string& shown) {
    throw std::invalid_argument(std::string("Value of \"") + key +
                                "\" is outside the range of a 32-bit integer: " + shown);
}

int readInt(const json& object, const char* key, int fallback) {
    if (!object.is_object()) {
        return object.value(key, fallback); // the library's type_error 306
    }
    const auto it = object.find(key);
    if (it == object.end()) {
        return fallback;
    }
    const json& v = *it;
    constexpr std::int64_t lo = std::numeric_limits<int>::min();
    constexpr std::int64_t hi = std::numeric_limits<int>::max();
    switch (v.type()) {
    case json::value_t::number_integer: {
        const std::int64_t n = v.get<std::int64_t>();
        if (n < lo || n > hi) throwIntRange(key, v.dump());
        return static_cast<int>(n);
    }
    case json::value_t::number_unsigned: {
        const std::uint64_t n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(hi)) throwIntRange(key, v.dump());
        return static_cast<int>(n);
    }
    case json::value_t::number_float: {
        // Truncation toward zero keeps every value in (lo - 1, hi + 1).
        const double d = v.get<double>();
        if (!std::isfinite(d) || !(d > static_cast<double>(lo) - 1.0) || !(d < static_cast<double>(hi) + 1.0)) {
            std::ostringstream shown;
            shown.precision(17);
            shown << d;
            throwIntRange(key, shown.str());
        }
        return static_cast<int>(d);
    }
    default:
        return v.get<int>(); // booleans as 0/1, everything else type_error 302
    }
}

float toFloat(const json& value) {
    if (value.is_number_float()) {
        return narrowToFloat(value.get<double>());
    }
    return value.get<float>(); // integers exactly as the library converts them; booleans as 0/1; else type_error 302
}

float readFloat(const json& object, const char* key, float fallback) {
    if (!object.is_object()) {
        return object.value(key, fallback); // the library's type_error 306
    }
    const auto it = object.find(key);
    return it == object.end() ? fallback : toFloat(*it);
}

json indexedCopy(const json& value, std::size_t count) {
    // Only the kind of a structured element matters to a number read, so an
    // empty one of the same kind stands in for it: a deeply nested document
    // then costs nothing to copy (and cannot exhaust the stack doing so).
    const auto shallow = [](const json& v) -> json {
        if (v.is_array()) return json::array();
        if (v.is_object()) return json::object();
        return v;
    };
    if (!value.is_array()) {
        return shallow(value);
    }
    json copy = json::array();
    for (std::size_t i = 0; i < value.size() && i < count; ++i) {
        copy.push_back(shallow(value[i]));
    }
    return copy;
}

Eigen::Quaterniond readRotation(const json& value) {
    // Indexing a non-const copy extends a short array (or null) with nulls,
    // which then fail as numbers; the caller's document stays untouched.
    json copy = indexedCopy(value, 4);
    const double w = copy[3].get<double>();
    const double x = copy[0].get<double>();
    const double y = copy[1].get<double>();
    const double z = copy[2].get<double>();
    return Eigen::Quaterniond(w, x, y, z);
}

void addPhysicsMembers(ordered_json& document, const Solver& solver, const World& world) {
    document["substeps"] = solver.getSubsteps();
    document["iterations"] = solver.getIterations();
    document["gravity"] = ordered_json(ConfigLoader::vectorToJson(world.getGravity()));
    ordered_json collision = ordered_json::object();
    collision["thickness"] = world.getThickness();
    document["collision"] = std::move(collision);
    ordered_json environment = ordered_json::object();
    environment["wind"] = ordered_json(ConfigLoader::vectorToJson(world.getWind()));
    environment["air_density"] = world.getAirDensity();
    document["environment"] = std::move(environment);
}

} // namespace JsonFile

// --- Readers -------------------------------------------------------------------

// A present "type" must be exactly the given string; a document that is not
// an object is left for the readers below to refuse.
static void checkDocumentKind(const json& document, const char* kind, const char* message) {
    if (!document.is_object()) {
        return;
    }
    const auto it = document.find("type");
    if (it != document.end() && !(it->is_string() && it->get_ref<const std::string&>() == kind)) {
        throw std::invalid_argument(message);
    }
}

void ConfigLoader::loadMaterial(const std::string& path, ClothMaterial& material) {
    const json document = JsonFile::read(path);
    loadMaterialFromJson(document, material);
}

void ConfigLoader::loadMaterialFromJson(const json& document, ClothMaterial& material) {
    checkDocumentKind(document, "material", "The given JSON is not a material preset.");
    // Looked up before anything is stored, so a preset without it leaves the
    // material as it was.
    const json& compliance = document.at("compliance");
    material.setDensity(document.value("density", 0.1));
    material.setStructuralCompliance(compliance.value("structural", 1e-6));
    material.setShearCompliance(compliance.value("shear", 1e-6));
    material.setBendingCompliance(compliance.value("bending", 1e-4));
}

void ConfigLoader::loadPhysics(const std::string& path, Solver& solver, World& world) {
    const json document = JsonFile::read(path);
    loadPhysicsFromJson(document, solver, world);
}

void ConfigLoader::loadPhysicsFromJson(const json& document, Solver& solver, World& world) {
    checkDocumentKind(document, "physics", "The given JSON is not a physics preset.");
    // Each value is stored as soon as it is read: a later failure keeps it.
    solver.setSubsteps(JsonFile::readInt(document, "substeps", 10));
    solver.setIterations(JsonFile::readInt(document, "iterations", 2));

    const auto gravity = document.find("gravity");
    if (gravity != document.end()) {
        world.setGravity(jsonToVector(*gravity));
    }
    const auto collision = document.find("collision");
    if (collision != document.end()) {
        world.setThickness(collision->value("thickness", 0.02));
    }
    const auto environment = document.find("environment");
    if (environment != document.end() && environment->is_object()) {
        const auto wind = environment->find("wind");
        if (wind != environment->end()) {
            world.setWind(jsonToVector(*wind));
        }
        const auto airDensity = environment->find("air_density");
        if (airDensity != environment->end()) {
            world.setAirDensity(airDensity->get<double>());
        }
    }
}

Vector3d ConfigLoader::jsonToVector(const json& value) {
    if (!value.is_array() || value.size() != 3) {
        return Vector3d::Zero();
    }
    return Vector3d(value[0].get<double>(), value[1].get<double>(), value[2].get<double>());
}

json ConfigLoader::vectorToJson(const Vector3d& v) {
    return json::array({v.x(), v.y(), v.z()});
}

// --- Writers -------------------------------------------------------------------

void ConfigLoader::saveMaterial(const std::string& path, const ClothMaterial& material, const std::string& name) {
    ordered_json document = ordered_json::object();
    document["version"] = "2.0";
    document["type"] = "material";
    document["name"] = name;
    document["density"] = material.getDensity();
    ordered_json compliance = ordered_json::object();
    compliance["structural"] = material.getStructuralCompliance();
    compliance["shear"] = material.getShearCompliance();
    compliance["bending"] = material.getBendingCompliance();
    document["compliance"] = std::move(compliance);
    JsonFile::write(path, document);
}

void ConfigLoader::savePhysics(const std::string& path, const Solver& solver, const World& world,
                               const std::string& name) {
    ordered_json document = ordered_json::object();
    document["version"] = "2.0";
    document["type"] = "physics";
    document["name"] = name;
    JsonFile::addPhysicsMembers(document, solver, world);
    JsonFile::write(path, document);
}

} // namespace Velor
