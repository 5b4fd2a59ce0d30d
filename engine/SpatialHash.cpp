#include "engine/SpatialHash.h"

#include "engine/MessageText.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Velor {

SpatialHash::SpatialHash(int tableSize, double cellSize) : m_tableSize(tableSize), m_cellSize(cellSize) {
    if (tableSize < 1) {
        throw std::invalid_argument("SpatialHash: table size must be at least 1, got " + std::to_string(tableSize));
    }
    m_modMagic = UINT64_C(0xFFFFFFFFFFFFFFFF) / static_cast<std::uint32_t>(m_tableSize) + 1;
}

void SpatialHash::build(const std::vector<Particle>& particles) {
    if (!(m_cellSize > 0.0) || !std::isfinite(m_cellSize)) {
        throw std::invalid_argument("SpatialHash: cell size must be positive and finite");
    }
    const int n = static_cast<int>(particles.size());
    const double cs = m_cellSize;

    // The same particles in the same buckets as at the last build give the
    // same lists (the sort keeps index order): noted for the callers.
    bool repeated = !m_bucketStarts.empty() && static_cast<std::size_t>(n) == m_bucketOfParticle.size() &&
                    cs == m_lastCellSize;
    m_bucketStarts.assign(static_cast<std::size_t>(m_tableSize) + 1, 0);
    m_bucketOfParticle.resize(n);
    m_sortedEntries.resize(n);
    m_slotOfParticle.resize(n);

    // Count per bucket.
    for (int i = 0; i < n; ++i) {
        const Vector3d& p = particles[i].getPosition();
        const int b = bucketOfCell(cellCoordinate(p.x(), cs), cellCoordinate(p.y(), cs), cellCoordinate(p.z(), cs));
        repeated = repeated && m_bucketOfParticle[i] == b;
        m_bucketOfParticle[i] = b;
        ++m_bucketStarts[b];
    }
    m_repeated = repeated;
    m_lastCellSize = cs;

    // Exclusive prefix sums; the last entry becomes n.
    int sum = 0;
    for (int b = 0; b < m_tableSize; ++b) {
        const int c = m_bucketStarts[b];
        m_bucketStarts[b] = sum;
        sum += c;
    }
    m_bucketStarts[m_tableSize] = sum;

    // Scatter in ascending index order, so each bucket stays ascending.
    m_insertCursors.assign(m_bucketStarts.begin(), m_bucketStarts.end());
    for (int i = 0; i < n; ++i) {
        const int slot = m_insertCursors[m_bucketOfParticle[i]]++;
        m_sortedEntries[slot] = i;
        m_slotOfParticle[i] = slot;
    }
}

bool SpatialHash::boxesFit(double radius) const {
    // A zero, negative or NaN radius spans at most one cell per axis.
    if (!(radius > 0.0)) return true;
    const double cellSize = m_cellSize;
    if (!(cellSize > 0.0) || !(cellSize < kMaxBoxExtent) || !(radius < kMaxBoxExtent)) return false;
    const double ratio = radius / cellSize;
    // Around any point, finite or not, an axis spans at most this many cells
    // (derived beside the test BoxesFitHoldsForEveryPoint).
    const double perAxis = std::floor(2.0 * ratio) + 3.0;
    return perAxis * perAxis * perAxis <= static_cast<double>(kMaxBoxCells);
}

std::int64_t SpatialHash::boxEntries(const std::int32_t low[3], const std::int32_t high[3],
                                     std::int64_t limit) const {
    std::int64_t entries = 0;
    forEachRun(low, high, [&](const BucketRun& run) {
        entries += run.last - run.first;
        return entries <= limit;
    });
    return entries <= limit ? entries : limit + 1;
}

void SpatialHash::query(const std::vector<Particle>& particles, const Vector3d& point, double radius,
                        std::vector<int>& out) const {
    if (m_bucketStarts.empty()) throw std::out_of_range("SpatialHash: query before any build");
    if (particles.size() < m_bucketOfParticle.size()) {
        throw std::out_of_range("SpatialHash: query with " + std::to_string(particles.size()) +
                                " particles, but the last build had " + std::to_string(m_bucketOfParticle.size()));
    }

    std::int32_t low[3];
    std::int32_t high[3];
    const bool any = searchBox(point, radius, m_cellSize, low, high);
    const auto refuse = [&](const std::string& exceeded) {
        return std::invalid_argument("SpatialHash: a query of radius " + numberText(radius) + " with cell size " +
                                     numberText(m_cellSize) + exceeded);
    };
    if (any && boxCells(low, high, kMaxBoxCells) > kMaxBoxCells) {
        throw refuse(" spans more than " + std::to_string(kMaxBoxCells) +
                     " cells (the most one query walks, whatever the table size)");
    }
    // Summed only for a box within the cell limit: the sum walks no more cells than a scan.
    if (any && boxEntries(low, high, kMaxScannedEntries) > kMaxScannedEntries) {
        throw refuse(" and table size " + std::to_string(m_tableSize) + " reads more than " +
                     std::to_string(kMaxScannedEntries) +
                     " bucket entries (the most one query scans, each bucket counted once per cell)");
    }
    out.clear();
    if (!any) return;

    const double r2 = radius * radius;
    forEachRun(low, high, [&](const BucketRun& run) {
        for (int s = run.first; s < run.last; ++s) {
            const int j = m_sortedEntries[s];
            if (within(particles[j].getPosition(), point, r2)) out.push_back(j);
        }
        return true;
    });
}

} // namespace Velor
