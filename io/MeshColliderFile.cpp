// The two engine members that read a mesh from a file live in the file
// layer, so that the engine depends on nothing of it.

#include "engine/Collider.h"
#include "engine/World.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/OBJLoader.h"

namespace Velor {

namespace {

// The vertices and whole triangles of an OBJ file (one or two trailing
// indices are dropped); throws "Could not load mesh: " + path.
std::pair<std::vector<Vector3d>, std::vector<std::array<int, 3>>> readMesh(const std::string& path) {
    std::vector<Vector3d> vertices;
    std::vector<int> indices;
    if (!OBJLoader::load(path, vertices, indices)) throw std::runtime_error("Could not load mesh: " + path);
    std::vector<std::array<int, 3>> triangles;
    triangles.reserve(indices.size() / 3);
    for (std::size_t k = 0; 3 * k + 2 < indices.size(); ++k) {
        triangles.push_back({indices[3 * k], indices[3 * k + 1], indices[3 * k + 2]});
    }
    return {std::move(vertices), std::move(triangles)};
}

} // namespace

MeshCollider::MeshCollider(const std::string& meshPath, double friction)
    : MeshCollider(readMesh(meshPath), friction) {
    m_meshPath = meshPath;
}

MeshCollider::MeshCollider(std::pair<std::vector<Vector3d>, std::vector<std::array<int, 3>>>&& mesh,
                           double friction)
    : MeshCollider(mesh.first, mesh.second, friction) {}

void World::addMeshCollider(const std::string& path, double friction, const std::string& name) {
    // The path constructor reads the OBJ file, groups its indices into whole
    // triangles, records the path and throws "Could not load mesh: " + path
    // before anything is appended.
    auto collider = std::make_shared<MeshCollider>(path, friction);
    collider->setName(name);
    m_colliders.push_back(std::move(collider));
}

} // namespace Velor
