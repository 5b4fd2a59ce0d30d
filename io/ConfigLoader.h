#pragma once

#include <cstddef>
#include <string>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "engine/Particle.h"
#include "engine/Records.h"

namespace Velor {

class Solver;
class World;

// Material and physics presets as JSON documents.
//
// Readers work on nlohmann's sorted json type and use the library's own
// accessors, so a value of the wrong kind surfaces as the library's error
// (type_error 302/304/306, out_of_range 403) unchanged. Writers build the
// insertion-ordered type so members appear in a fixed order.
class ConfigLoader {
public:
    using json = nlohmann::json;

    ConfigLoader() = delete;

    static void loadMaterial(const std::string& path, ClothMaterial& material);
    static void loadMaterialFromJson(const json& document, ClothMaterial& material);
    static void loadPhysics(const std::string& path, Solver& solver, World& world);
    static void loadPhysicsFromJson(const json& document, Solver& solver, World& world);

    static void saveMaterial(const std::string& path, const ClothMaterial& material, const std::string& name);
    static void savePhysics(const std::string& path, const Solver& solver, const World& world,
                            const std::string& name);

    // An array of exactly three numbers gives (x, y, z); any other value the
    // zero vector. A non-numeric element throws the library's type error.
    static Vector3d jsonToVector(const json& value);
    static json vectorToJson(const Vector3d& v);
};

// Shared by the preset, scene and summary readers and writers.
namespace JsonFile {

// Opens and parses a whole file holding exactly one JSON value (no comments),
// reading it as the parser goes: parsing stops at the first byte that cannot
// belong to the document, with only a small buffer of the file in memory.
// Throws std::runtime_error "Could not open file: <path>" (also for anything
// that is not a regular file: a directory, device, FIFO or socket) or
// "Invalid JSON in <path>: <parser message>", and std::invalid_argument for a
// path with a NUL byte.
nlohmann::json read(const std::string& path);

// Serialises with an indent of four and no trailing newline, then writes the
// text. The document is serialised before the file is opened, so a document
// that cannot be serialised leaves an existing file alone. Throws
// std::invalid_argument for a path with a NUL byte (before anything else),
// std::runtime_error "Could not open file: <path>" or
// "Could not write file: <path>".
void write(const std::string& path, const nlohmann::ordered_json& document);

// The value of `key` in `object` as an int, `fallback` when absent. Follows
// the library's conversion (numbers truncated toward zero, booleans as 0/1,
// anything else type_error 302; a non-object type_error 306), but a value
// outside the int range throws std::invalid_argument naming the key instead
// of wrapping.
int readInt(const nlohmann::json& object, const char* key, int fallback);

// The value of `key` in `object` as a float, `fallback` when absent. Same
// kinds as the library's conversion (numbers and booleans; anything else
// type_error 302, a non-object type_error 306); a double beyond the float
// range becomes the float that IEEE rounding to nearest gives (the largest
// float or an infinity) instead of the library's undefined cast.
float readFloat(const nlohmann::json& object, const char* key, float fallback);

// `value` as a float by the same rule.
float toFloat(const nlohmann::json& value);

// A copy of `value` good for reading its first `count` elements by index as
// the library would on a full copy (same results, same errors), without
// copying nested content.
nlohmann::json indexedCopy(const nlohmann::json& value, std::size_t count);

// Reads a quaternion stored as [x, y, z, w] from a working copy of `value`,
// element 3 first. Fewer than four elements or null fail with type_error 302,
// other kinds with type_error 305; later elements are ignored.
Eigen::Quaterniond readRotation(const nlohmann::json& value);

// Appends "substeps", "iterations", "gravity", "collision" and
// "environment", in that order: the physics preset without its header.
void addPhysicsMembers(nlohmann::ordered_json& document, const Solver& solver, const World& world);

} // namespace JsonFile

} // namespace Velor
