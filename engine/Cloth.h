#pragma once

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/Particle.h"
#include "engine/Records.h"
#include "engine/Rotation.h"

namespace Velor {

// Bookkeeping of one piece of cloth inside a solver. The particles and
// constraints live in the Solver; a Cloth only stores their indices, so a
// cloth is meaningful only together with the solver it was built into.
// ClothMesh fills it; the world, the file layer and Python read it.
class Cloth {
public:
    Cloth(const std::string& name, std::shared_ptr<ClothMaterial> material);

    void setName(const std::string& name) { m_name = name; }
    void setMaterial(std::shared_ptr<ClothMaterial> material) { m_material = std::move(material); }
    void setGridDimensions(int rows, int cols) { m_rows = rows; m_cols = cols; }
    void setTopology(ClothTopology topology) { m_topology = topology; }

    void addParticleId(int id) { m_particleIndices.push_back(id); }
    void addTriangle(const Triangle& triangle) { m_triangles.push_back(triangle); }
    // Appends a then b; duplicates are kept.
    void addVisualEdge(unsigned a, unsigned b);

    // True when every undirected edge of the triangles is used exactly twice
    // (a cloth without triangles counts as closed).
    bool isClosed() const;

    // Empties the particle indices, triangles, visual edges and aero faces;
    // every setting and construction parameter keeps its value.
    void clear();

    const std::string& getName() const { return m_name; }
    // Particle index of grid point (row, col), i.e. entry row * cols + col.
    // Throws std::out_of_range when that entry does not exist.
    int getParticleId(int row, int col) const;
    std::shared_ptr<ClothMaterial> getMaterial() const { return m_material; }
    double getRestVolume() const { return m_restVolume; }
    void setRestVolume(double volume) { m_restVolume = volume; }
    const Pin& getPin() const { return m_pin; }
    void setPin(const Pin& pin) { m_pin = pin; }
    const std::vector<int>& getParticleIndices() const { return m_particleIndices; }
    const std::vector<AeroFace>& getAeroFaces() const { return m_aeroFaces; }

    // Read access to the construction record.
    const std::vector<Triangle>& getTriangles() const { return m_triangles; }
    const std::vector<unsigned>& getVisualEdges() const { return m_visualEdges; }
    ClothTopology getTopology() const { return m_topology; }
    const std::string& getMeshPath() const { return m_meshPath; }
    int getRows() const { return m_rows; }
    int getCols() const { return m_cols; }
    double getSpacing() const { return m_spacing; }
    const Vector3d& getTranslation() const { return m_translation; }
    const Quaterniond& getRotation() const { return m_rotation; }

private:
    friend class ClothMesh; // fills the construction record

    std::string m_name;
    ClothTopology m_topology = ClothTopology::MESH;
    std::string m_meshPath;
    std::shared_ptr<ClothMaterial> m_material;
    std::vector<int> m_particleIndices;
    std::vector<Triangle> m_triangles;
    // Flat pairs: entries 2k and 2k + 1 are the particles of edge k.
    std::vector<unsigned> m_visualEdges;
    std::vector<AeroFace> m_aeroFaces;
    int m_rows = 0;
    int m_cols = 0;
    double m_restVolume = std::numeric_limits<double>::infinity();
    double m_spacing = 0.0;
    Vector3d m_translation = Vector3d::Zero();
    Quaterniond m_rotation = Quaterniond::Identity();
    Pin m_pin{NONE, 0.0, 0.1};
};

} // namespace Velor
