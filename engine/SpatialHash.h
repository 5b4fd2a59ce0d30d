#pragma once

#include "engine/Particle.h"

#include <vector>

namespace Velor {

// Uniform grid of cubic cells hashed into a fixed number of buckets. A build
// counting-sorts the particle indices by bucket; a query scans the buckets of
// the cells its search box covers and keeps the particles within the radius.
class SpatialHash {
public:
    // Throws std::invalid_argument when tableSize < 1.
    SpatialHash(int tableSize, double cellSize);

    // Throws std::invalid_argument when the cell size is not positive and finite.
    void build(const std::vector<Particle>& particles);

    // Replaces out with the particles strictly within radius of point. A bucket
    // shared by two cells of the box is scanned twice, so an index may repeat.
    // Throws std::out_of_range before any build, or when particles holds fewer
    // entries than the last build.
    void query(const std::vector<Particle>& particles, const Vector3d& point, double radius,
               std::vector<int>& out) const;

    int getTableSize() const { return m_tableSize; }
    double getCellSize() const { return m_cellSize; }

private:
    friend class Solver;

    // query restricted to indices above `after`; the same entries in the same
    // order as query with the others dropped, without their distance tests.
    void queryAbove(const std::vector<Particle>& particles, const Vector3d& point, double radius, int after,
                    std::vector<int>& out) const;
    template <bool kAbove>
    void scan(const std::vector<Particle>& particles, const Vector3d& point, double radius, int after,
              std::vector<int>& out) const;

    friend class StateSerializer;
    friend class SceneLoader;
    friend class SceneExporter;

    int m_tableSize;
    double m_cellSize;
    std::vector<int> m_bucketStarts;     // tableSize + 1 entries after a build
    std::vector<int> m_sortedEntries;    // particle indices grouped by bucket
    std::vector<int> m_bucketOfParticle; // bucket of each particle at the last build
    std::vector<int> m_insertCursors;    // build scratch
};

} // namespace Velor
