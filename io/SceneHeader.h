#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "engine/Particle.h"

namespace Velor {

// What a scene document holds, read without building anything: fabric and
// mesh files are named by their stems, collider shapes are one line of text.
struct SceneHeader {
    struct FabricInfo {
        std::string name;
        std::string type;
        std::int32_t rows;
        std::int32_t cols;
        float spacing;
        Vector3d translation;
        Eigen::Quaterniond rotation; // coefficients x, y, z, w
        std::string source;          // mesh file stem
        std::string material;        // preset stem, "custom_material" or "default_material"
        std::string pin_mode;
    };

    struct ColliderInfo {
        std::string name;
        std::string type;
        std::string summary;
    };

    float version;
    std::string name;
    std::string physics_preset;
    std::vector<FabricInfo> fabrics;
    std::vector<ColliderInfo> colliders;
};

} // namespace Velor
