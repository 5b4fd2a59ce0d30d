#pragma once

#include "engine/Particle.h"

#include <cstdint>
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
    // entries than the last build, and std::invalid_argument (out unchanged)
    // when the search box has more than maxBoxCells() cells.
    void query(const std::vector<Particle>& particles, const Vector3d& point, double radius,
               std::vector<int>& out) const;

    int getTableSize() const { return m_tableSize; }
    double getCellSize() const { return m_cellSize; }

    // A query walks at most this many cells per bucket: a larger box would
    // scan every bucket that many times over, and list each particle found
    // about as often, so that time and result would grow with the radius
    // instead of with the particles and buckets.
    static constexpr std::int64_t kBoxCellsPerBucket = 64;
    std::int64_t maxBoxCells() const { return kBoxCellsPerBucket * m_tableSize; }
    // True when the search box of this radius around any point, finite or
    // not, has at most maxBoxCells() cells; conservative (it may say false
    // for a radius whose boxes would all fit). With the radius equal to a
    // cell size below kMaxBoxExtent a box spans at most 5 cells per axis.
    bool boxesFit(double radius) const;
    static constexpr double kMaxBoxExtent = 0x1p992;

private:
    friend class Solver;

    // query restricted to indices above `after`; the same entries in the same
    // order as query with the others dropped, without their distance tests.
    void queryAbove(const std::vector<Particle>& particles, const Vector3d& point, double radius, int after,
                    std::vector<int>& out) const;
    template <bool kAbove>
    void scan(const std::vector<Particle>& particles, const Vector3d& point, double radius, int after,
              std::vector<int>& out) const;
    // queryAbove reading positions from a compact copy in entry order:
    // slotPositions[s] is the position of sortedEntries[s]. Each bucket's run
    // is ascending, so the entries up to `after` are skipped by a binary
    // search. Requires a build and a table size unchanged since.
    void queryAboveCompact(const std::vector<Vector3d>& slotPositions, const Vector3d& point, double radius,
                           int after, std::vector<int>& out) const;
    // The same scan appending to out. A box of more than maxBoxCells() cells is
    // not walked (nothing is appended): the solver queries only with radii
    // whose boxes fit (boxesFit), and this walk also runs inside parallel
    // loops, where it must not throw.
    void appendAboveCompact(const std::vector<Vector3d>& slotPositions, const Vector3d& point, double radius,
                            int after, std::vector<int>& out) const;
    // The buckets of the query box's cells in scan order, at most capacity
    // of them; false when the box has more cells.
    bool boxBuckets(const Vector3d& point, double radius, int* buckets, int capacity, int& count) const;
    int bucketOf(std::uint32_t h) const;

    friend class StateSerializer;
    friend class SceneLoader;
    friend class SceneExporter;

    int m_tableSize;
    double m_cellSize;
    std::vector<int> m_bucketStarts;     // tableSize + 1 entries after a build
    std::vector<int> m_sortedEntries;    // particle indices grouped by bucket
    std::vector<int> m_bucketOfParticle; // bucket of each particle at the last build
    std::vector<int> m_insertCursors;    // build scratch
    // Entry slot of each particle at the last build (sortedEntries[slot] == i).
    std::vector<int> m_slotOfParticle;
    // h % tableSize as two multiplications: ((magic * h) * tableSize) >> 64
    // with magic = floor((2^64 - 1) / tableSize) + 1, exact for every 32-bit
    // h and table size. Set by build.
    std::uint64_t m_modMagic = 0;
};

} // namespace Velor
