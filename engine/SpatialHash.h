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
    // when the search box has more than kMaxBoxCells cells or its cells'
    // buckets hold more than kMaxScannedEntries entries.
    void query(const std::vector<Particle>& particles, const Vector3d& point, double radius,
               std::vector<int>& out) const;

    // A query walks at most this many cells, whatever the table size: the
    // limit keeps every walk short (a box may span up to 2^32 cells per
    // axis); it does not judge the table. Walking that many cells of empty
    // buckets takes about a millisecond while the bucket starts stay in
    // cache, a few for a table of a million buckets; the entries of the
    // buckets scanned are bounded by kMaxScannedEntries. 101^3 cells fit,
    // 102^3 do not.
    static constexpr std::int64_t kMaxBoxCells = std::int64_t{1} << 20;
    // A query reads at most this many bucket entries, each bucket counted
    // once per cell of the box that maps to it. A small table maps many cells
    // to one bucket, so the entries read, and the result with them, grow as
    // cells times particles; this caps one result at 128 MiB of indices and
    // its scan at a fraction of a second. 32 particles in a one-bucket table
    // still answer a box of the full kMaxBoxCells; a table of 10007 buckets
    // and a radius of one cell (at most 125 cells) answers every build of up
    // to 268,435 particles.
    static constexpr std::int64_t kMaxScannedEntries = std::int64_t{1} << 25;
    // True when the search box of this radius around any point, finite or
    // not, has at most kMaxBoxCells cells; conservative (it may say false
    // for a radius whose boxes would all fit). It says true for a radius
    // that is not positive, and for one below 49.5 cell sizes when both lie
    // below kMaxBoxExtent. With the radius equal to the cell size a box
    // spans at most 5 cells per axis.
    bool boxesFit(double radius) const;
    static constexpr double kMaxBoxExtent = 0x1p992;

    int getTableSize() const { return m_tableSize; }
    double getCellSize() const { return m_cellSize; }
    // The cell size of the next build (the solver sets its world's thickness
    // before each build); build refuses one that is not positive and finite.
    void setCellSize(double cellSize) { m_cellSize = cellSize; }

    // The last build, read by the solver's self-collision pass.
    const std::vector<int>& getBucketStarts() const { return m_bucketStarts; }
    const std::vector<int>& getSortedEntries() const { return m_sortedEntries; }
    // Entry slot of each particle at the last build: sortedEntries[slot] == i.
    const std::vector<int>& getSlotOfParticle() const { return m_slotOfParticle; }
    // Whether the last build put the same particles into the same buckets,
    // with the same cell size, as the build before it (its lists are the
    // same).
    bool lastBuildRepeated() const { return m_repeated; }
    // The particle count of the last build; -1 before any build.
    int getBuildCount() const { return m_bucketStarts.empty() ? -1 : static_cast<int>(m_sortedEntries.size()); }

    // The cells [low, high] per axis of the search box of radius around
    // point; false (and the later axes unset) when an axis is empty.
    static bool searchBox(const Vector3d& point, double radius, double cellSize, std::int32_t low[3],
                          std::int32_t high[3]) {
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = cellCoordinate(point[axis] - radius, cellSize);
            high[axis] = cellCoordinate(point[axis] + radius, cellSize);
            if (low[axis] > high[axis]) return false;
        }
        return true;
    }
    // The number of cells of a non-empty box, or limit + 1 when it has more
    // than limit (a span is at most 2^32 cells, so the product is built with
    // checks instead of being formed).
    static std::int64_t boxCells(const std::int32_t low[3], const std::int32_t high[3], std::int64_t limit) {
        std::int64_t cells = 1;
        for (int axis = 0; axis < 3; ++axis) {
            const std::int64_t span = static_cast<std::int64_t>(high[axis]) - low[axis] + 1;
            if (span > limit / cells) return limit + 1;
            cells *= span;
        }
        return cells;
    }
    // The distance test of every query: q strictly within the radius of
    // point, r2 being the radius squared.
    static bool within(const Vector3d& q, const Vector3d& point, double r2) {
        const double dx = q.x() - point.x();
        const double dy = q.y() - point.y();
        const double dz = q.z() - point.z();
        return (dx * dx + dy * dy) + dz * dz < r2;
    }

    // floor(v / cellSize) as int32, saturating; NaN goes to the lowest cell.
    static std::int32_t cellCoordinate(double v, double cellSize) {
        const double q = v / cellSize;
        // Inside the int32 range the truncation, stepped down for a negative
        // fraction, is the floor; outside it (and for NaN) the saturated ends.
        if (q >= -2147483648.0 && q < 2147483648.0) {
            const std::int32_t t = static_cast<std::int32_t>(q);
            return static_cast<double>(t) > q ? t - 1 : t;
        }
        return q >= 2147483648.0 ? INT32_MAX : INT32_MIN;
    }
    // The bucket of a cell: the three products wrap around in 32 bits, the
    // bucket is their XOR read unsigned, modulo the table size.
    int bucketOfCell(std::int32_t ix, std::int32_t iy, std::int32_t iz) const {
        const std::uint32_t h = (static_cast<std::uint32_t>(ix) * kPrimeX) ^ (static_cast<std::uint32_t>(iy) * kPrimeY) ^
                                (static_cast<std::uint32_t>(iz) * kPrimeZ);
        return bucketOfHash(h);
    }
    // h % tableSize as two multiplications: ((magic * h) * tableSize) >> 64
    // with magic = floor((2^64 - 1) / tableSize) + 1, exact for every 32-bit
    // h and table size.
    int bucketOfHash(std::uint32_t h) const {
        const std::uint64_t low = m_modMagic * h;
        return static_cast<int>((static_cast<unsigned __int128>(low) * static_cast<std::uint32_t>(m_tableSize)) >> 64);
    }

    static constexpr std::uint32_t kPrimeX = 73856093u;
    static constexpr std::uint32_t kPrimeY = 19349663u;
    static constexpr std::uint32_t kPrimeZ = 83492791u;

    // The sorted entries [first, last) of one bucket of the last build.
    struct BucketRun {
        int bucket;
        int first;
        int last;
    };
    // The walk of a box, the one every query and list goes through: calls
    // visit(run) with the bucket run of every cell of the non-empty box
    // [low, high], x outermost, z innermost, until visit returns false. A
    // bucket that two cells of the box share is visited once for each.
    // Each product of the bucket's hash is formed once per row of the walk
    // (they wrap around, so the XOR is that of bucketOfCell).
    template <class Visit>
    void forEachRun(const std::int32_t low[3], const std::int32_t high[3], Visit visit) const {
        const int* starts = m_bucketStarts.data();
        // 64-bit counters: a saturated upper bound must not overflow the loop.
        for (std::int64_t x = low[0]; x <= high[0]; ++x) {
            const std::uint32_t hx = static_cast<std::uint32_t>(static_cast<std::int32_t>(x)) * kPrimeX;
            for (std::int64_t y = low[1]; y <= high[1]; ++y) {
                const std::uint32_t hxy = hx ^ (static_cast<std::uint32_t>(static_cast<std::int32_t>(y)) * kPrimeY);
                for (std::int64_t z = low[2]; z <= high[2]; ++z) {
                    const std::uint32_t hz = static_cast<std::uint32_t>(static_cast<std::int32_t>(z)) * kPrimeZ;
                    const int b = bucketOfHash(hxy ^ hz);
                    if (!visit(BucketRun{b, starts[b], starts[b + 1]})) return;
                }
            }
        }
    }

private:
    // The entries the buckets of the non-empty box [low, high] hold, each
    // bucket once per cell, or limit + 1 when they pass limit (the sum stops
    // there, so it walks no more cells than the box has).
    std::int64_t boxEntries(const std::int32_t low[3], const std::int32_t high[3], std::int64_t limit) const;
    int m_tableSize;
    double m_cellSize;
    std::vector<int> m_bucketStarts;     // tableSize + 1 entries after a build
    std::vector<int> m_sortedEntries;    // particle indices grouped by bucket
    std::vector<int> m_bucketOfParticle; // bucket of each particle at the last build
    std::vector<int> m_insertCursors;    // build scratch
    std::vector<int> m_slotOfParticle;   // entry slot of each particle at the last build
    std::uint64_t m_modMagic;            // for bucketOfHash
    double m_lastCellSize = 0.0;         // the cell size of the last build
    bool m_repeated = false;             // see lastBuildRepeated

};

} // namespace Velor
