/*
 * Implements Cloth's out-of-line members: storing visual edges, testing the triangle list for a
 * closed surface, emptying the built lists, and looking up particle ids by grid position. A Cloth
 * holds only solver particle indices. The lookup maps (row, col) through m_cols into
 * m_particleIndices, so it relies on the grid dimensions and row-major particle order that the
 * builder sets.
 */
#include "engine/Cloth.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace Velor {

Cloth::Cloth(const std::string& name, std::shared_ptr<ClothMaterial> material)
    : m_name(name), m_material(std::move(material)) {}

void Cloth::addVisualEdge(unsigned a, unsigned b) {
    m_visualEdges.push_back(a);
    m_visualEdges.push_back(b);
}

bool Cloth::isClosed() const {
    // A closed surface uses every undirected edge in exactly two triangles.
    std::map<std::pair<int, int>, int> edgeCount;
    // Keys are stored as (min, max), so a-b and b-a count as one edge; triangles (0,1,2) and
    // (2,1,0) give each of their three edges a count of 2.
    auto count = [&edgeCount](int i, int j) { ++edgeCount[{std::min(i, j), std::max(i, j)}]; };
    for (const Triangle& t : m_triangles) {
        count(t.a, t.b);
        count(t.b, t.c);
        count(t.c, t.a);
    }
    // With no triangles the map is empty, so nothing fails and the cloth counts as closed.
    for (const auto& entry : edgeCount) {
        if (entry.second != 2) {
            return false;
        }
    }
    return true;
}

void Cloth::clear() {
    m_particleIndices.clear();
    m_triangles.clear();
    m_visualEdges.clear();
    m_aeroFaces.clear();
}

int Cloth::getParticleId(int row, int col) const {
    // 64-bit arithmetic: a product that would wrap in int must not alias a
    // valid entry.
    const long long entry = static_cast<long long>(row) * m_cols + col;
    // With m_cols 4, (row 1, col 2) gives entry 1 * 4 + 2 = 6.
    if (entry < 0 || entry >= static_cast<long long>(m_particleIndices.size())) {
        throw std::out_of_range("Cloth::getParticleId: row " + std::to_string(row) + ", col " +
                                std::to_string(col) + " is outside the cloth's " +
                                std::to_string(m_particleIndices.size()) + " particles");
    }
    return m_particleIndices[static_cast<std::size_t>(entry)];
}

} // namespace Velor
