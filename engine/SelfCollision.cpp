#include "engine/SelfCollision.h"

#include "engine/Projection.h"
#include "engine/SpatialHash.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Velor {

namespace {

// Boxes of at most this many cells are kept per particle: a radius equal to
// the cell size (the solver's own case) spans 2 or 3 cells per axis.
constexpr std::int64_t kKeptCells = 27;

std::int64_t cellCount(const std::int32_t low[3], const std::int32_t high[3]) {
    return (static_cast<std::int64_t>(high[0]) - low[0] + 1) * (static_cast<std::int64_t>(high[1]) - low[1] + 1) *
           (static_cast<std::int64_t>(high[2]) - low[2] + 1);
}

// The first entry of [first, last) above i; a bucket's entries ascend.
inline const int* firstAbove(const int* first, const int* last, int i) {
    if (last - first > 8) return std::upper_bound(first, last, i);
    while (first < last && *first <= i) ++first;
    return first;
}

} // namespace

void SelfCollision::onHashBuilt() {
    // Stamp 0 marks a box that was never kept.
    if (++m_stamp == 0) {
        m_stamp = 1;
        for (KeptBox& k : m_kept) k.stamp = 0;
    }
    m_ranges.clear();
}

void SelfCollision::queryKept(int i, const Vector3d& point, const Box& box, const SpatialHash& hash) {
    KeptBox& kept = m_kept[i];
    if (kept.stamp != m_stamp || !(kept.box == box)) {
        // The ranges of every kept box are rebuilt now and then, so that a
        // frame in which many boxes change does not grow the list without end.
        if (m_ranges.size() > static_cast<std::size_t>(kKeptCells) * m_kept.size()) onHashBuilt();
        const int* entries = hash.getSortedEntries().data();
        const int* starts = hash.getBucketStarts().data();
        kept.box = box;
        kept.stamp = m_stamp;
        kept.first = static_cast<int>(m_ranges.size());
        for (std::int64_t x = box.low[0]; x <= box.high[0]; ++x) {
            for (std::int64_t y = box.low[1]; y <= box.high[1]; ++y) {
                for (std::int64_t z = box.low[2]; z <= box.high[2]; ++z) {
                    const int b = hash.bucketOfCell(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                    static_cast<std::int32_t>(z));
                    const int* last = entries + starts[b + 1];
                    const int* first = firstAbove(entries + starts[b], last, i);
                    if (first < last) {
                        m_ranges.push_back(Range{static_cast<int>(first - entries), static_cast<int>(last - entries)});
                    }
                }
            }
        }
        kept.count = static_cast<int>(m_ranges.size()) - kept.first;
    }

    const double r2 = m_keptRadius * m_keptRadius;
    const int* entries = hash.getSortedEntries().data();
    const Vector3d* slots = m_slotPositions.data();
    const double px = point.x();
    const double py = point.y();
    const double pz = point.z();
    const Range* range = m_ranges.data() + kept.first;
    for (int r = 0; r < kept.count; ++r) {
        for (int s = range[r].begin; s < range[r].end; ++s) {
            const Vector3d& q = slots[s];
            const double dx = q.x() - px;
            const double dy = q.y() - py;
            const double dz = q.z() - pz;
            if ((dx * dx + dy * dy) + dz * dz < r2) m_candidates.push_back(entries[s]);
        }
    }
}

void SelfCollision::queryWalk(int i, const Vector3d& point, const Box& box, const SpatialHash& hash,
                              const CompactParticleAccess& particles, bool slots) {
    const double r2 = m_keptRadius * m_keptRadius;
    const int* entries = hash.getSortedEntries().data();
    const int* starts = hash.getBucketStarts().data();
    for (std::int64_t x = box.low[0]; x <= box.high[0]; ++x) {
        for (std::int64_t y = box.low[1]; y <= box.high[1]; ++y) {
            for (std::int64_t z = box.low[2]; z <= box.high[2]; ++z) {
                const int b = hash.bucketOfCell(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                static_cast<std::int32_t>(z));
                const int* last = entries + starts[b + 1];
                for (const int* e = firstAbove(entries + starts[b], last, i); e < last; ++e) {
                    const Vector3d& q = slots ? m_slotPositions[e - entries] : particles.position(*e);
                    const double dx = q.x() - point.x();
                    const double dy = q.y() - point.y();
                    const double dz = q.z() - point.z();
                    if ((dx * dx + dy * dy) + dz * dz < r2) m_candidates.push_back(*e);
                }
            }
        }
    }
}

void SelfCollision::run(const CompactParticleAccess& particles, int count, const SpatialHash& hash,
                        const std::vector<std::vector<int>>& adjacency, const Parameters& parameters) {
    const int n = count;
    int firstMovable = 0;
    while (firstMovable < n && particles.inverseMass(firstMovable) == 0.0) ++firstMovable;
    if (firstMovable == n) return;
    const int built = hash.getBuildCount();
    if (built < 0) throw std::out_of_range("SpatialHash: query before any build");
    if (n < built) {
        throw std::out_of_range("SpatialHash: query with " + std::to_string(n) + " particles, but the last build had " +
                                std::to_string(built));
    }

    const double thickness = parameters.thickness;
    const double cellSize = hash.getCellSize();
    if (thickness != m_keptRadius || cellSize != m_keptCellSize) {
        onHashBuilt();
        m_keptRadius = thickness;
        m_keptCellSize = cellSize;
    }
    const double alphaTilde = alphaTildeOf(parameters.compliance, parameters.dt);

    // Every particle has a slot when the build covered exactly these.
    const bool slots = built == n;
    const int* slotOf = hash.getSlotOfParticle().data();
    if (slots) {
        m_slotPositions.resize(n);
        const int* entries = hash.getSortedEntries().data();
        for (int s = 0; s < n; ++s) m_slotPositions[s] = particles.position(entries[s]);
        if (m_kept.size() != static_cast<std::size_t>(n)) {
            m_kept.assign(n, KeptBox{});
            m_ranges.clear();
        }
    }
    m_adjacent.resize(n, 0);

    for (int i = firstMovable; i < n; ++i) {
        if (particles.inverseMass(i) == 0.0) continue;
        const Vector3d point = particles.position(i);
        m_candidates.clear();
        Box box;
        bool empty = false;
        for (int axis = 0; axis < 3 && !empty; ++axis) {
            box.low[axis] = SpatialHash::cellCoordinate(point[axis] - thickness, cellSize);
            box.high[axis] = SpatialHash::cellCoordinate(point[axis] + thickness, cellSize);
            empty = box.low[axis] > box.high[axis];
        }
        if (empty) continue;
        if (slots && cellCount(box.low, box.high) <= kKeptCells) {
            queryKept(i, point, box, hash);
        } else {
            queryWalk(i, point, box, hash, particles, slots);
        }
        if (m_candidates.empty()) continue;

        const std::vector<int>& joined = adjacency[i];
        for (int k : joined) m_adjacent[k] = 1;
        for (int j : m_candidates) {
            if (m_adjacent[j]) continue;
            projectContact(particles, i, j, thickness, alphaTilde, parameters.staticFriction,
                           parameters.kineticFriction, parameters.dt);
            if (slots) {
                m_slotPositions[slotOf[i]] = particles.position(i);
                m_slotPositions[slotOf[j]] = particles.position(j);
            }
        }
        for (int k : joined) m_adjacent[k] = 0;
    }
}

} // namespace Velor
