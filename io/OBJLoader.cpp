#include "io/OBJLoader.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <tiny_obj_loader.h>

namespace Velor {

bool OBJLoader::load(const std::string& path, std::vector<Vector3d>& vertices, std::vector<int>& indices) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn;
    std::string err;

    bool ok;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        // A directory opens as a stream that reads nothing; treat it as the
        // unopenable file it is rather than as an empty mesh.
        err = "Cannot open file [" + path + "]: it is a directory\n";
        ok = false;
    } else {
        ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str(), nullptr,
                              /*triangulate=*/true, /*default_vcols_fallback=*/true);
    }

    if (!warn.empty()) std::cout << "OBJ Warning: " << warn << std::endl;
    if (!err.empty()) std::cerr << "OBJ Error: " << err << std::endl;
    if (!ok) return false;

    const std::size_t k = attrib.vertices.size() / 3;

    // Every corner must name one of the file's own vertices. The reader keeps
    // out-of-range corners of triangles but silently drops polygons that have
    // one (it only warns), so both its warnings and the corners are checked,
    // before anything reaches the caller's lists.
    bool inRange = warn.find("Vertex indices out of bounds") == std::string::npos &&
                   warn.find("Face with invalid vertex index") == std::string::npos;
    for (const tinyobj::shape_t& shape : shapes) {
        for (const tinyobj::index_t& corner : shape.mesh.indices) {
            if (corner.vertex_index < 0 || static_cast<std::size_t>(corner.vertex_index) >= k) inRange = false;
        }
    }
    if (!inRange) {
        std::cerr << "OBJ Error: " << path << ": a face names a vertex outside the file's " << k << " vertices"
                  << std::endl;
        return false;
    }

    if (vertices.capacity() < k) vertices.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        vertices.emplace_back(static_cast<double>(attrib.vertices[3 * i + 0]),
                              static_cast<double>(attrib.vertices[3 * i + 1]),
                              static_cast<double>(attrib.vertices[3 * i + 2]));
    }
    for (const tinyobj::shape_t& shape : shapes) {
        for (const tinyobj::index_t& corner : shape.mesh.indices) {
            indices.push_back(corner.vertex_index);
        }
    }
    return true;
}

} // namespace Velor
