#include "engine/SelfCollision.h"

#include "engine/Projection.h"
#include "engine/SlotScan.h"
#include "engine/SpatialHash.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>


namespace Velor {

namespace {

// Lists found ahead reach this far beyond the thickness (as a fraction of
// it), and hold while no particle has moved by a quarter of that (as the sum
// of the moves along the axes, which bounds the distance moved): an entry
// left out was at least thickness + margin away, and two moves of less than
// margin / 4 each keep it beyond the thickness, with room for rounding.
constexpr double kAheadMargin = 1.0;
constexpr double kAheadMoveLimit = 0.25;
// Finding the lists costs about a pass and a half of queries, answering from
// them about a third of a pass: lists that end before serving this many
// passes (a pass is served when they answer at least half its queries) did
// not pay, and are not found again for 2, 4, ... up to kMaxAheadPause passes.
constexpr int kMinAheadServed = 3;
constexpr int kMaxAheadPause = 64;

// The first entry of [first, last) above i; a bucket's entries ascend.
inline const int* firstAbove(const int* first, const int* last, int i) {
    if (last - first > 8) return std::upper_bound(first, last, i);
    while (first < last && *first <= i) ++first;
    return first;
}

// A bound of the distance between a and b (NaN when either is not finite).
inline double moveBound(const Vector3d& a, const Vector3d& b) {
    return (std::abs(a.x() - b.x()) + std::abs(a.y() - b.y())) + std::abs(a.z() - b.z());
}

} // namespace

bool SelfCollision::boxOf(const Vector3d& point, double radius, Box& box) const {
    return SpatialHash::searchBox(point, radius, m_cellSize, box.low, box.high);
}

void SelfCollision::collect(int i, const Vector3d& point, const Box& box, double radius, const SpatialHash& hash,
                            const CompactParticleAccess& particles, bool cursors, IndexList& out) {
    const double r2 = radius * radius;
    const int* entries = hash.getSortedEntries().data();
    const int* starts = hash.getBucketStarts().data();
    const std::int64_t cells = SpatialHash::boxCells(box.low, box.high, kBoxCells);

    if (m_slots && cells <= kBoxCells) {
        // The entries above i of each bucket of the box, as runs of slots.
        int runs[2 * kBoxCells];
        int runCount = 0;
        std::size_t room = 0;
        const auto keep = [&](int s, int end) {
            if (s >= end) return;
            runs[2 * runCount] = s;
            runs[2 * runCount + 1] = end;
            ++runCount;
            room += static_cast<std::size_t>(end - s);
        };
        const auto remember = [&] {
            std::copy(runs, runs + 2 * runCount, m_lastRuns);
            m_lastRunCount = runCount;
        };
        const auto scan = [&] {
            if (runCount == 0) return;
            out.extendTo(scanSlots(m_slotX.data(), m_slotY.data(), m_slotZ.data(), entries, runs, runCount,
                                   point.x(), point.y(), point.z(), r2, out.room(room)));
        };
        if (cursors && m_lastRunCount >= 0 && box == m_lastBox) {
            // The box of the last query of the pass: its runs, each already
            // cut above that earlier particle, need only be cut above this one.
            for (int r = 0; r < m_lastRunCount; ++r) {
                int s = m_lastRuns[2 * r];
                const int end = m_lastRuns[2 * r + 1];
                while (s < end && entries[s] <= i) ++s;
                keep(s, end);
            }
            remember();
            scan();
            return;
        }
        int buckets[kBoxCells];
        int count = 0;
        for (std::int64_t x = box.low[0]; x <= box.high[0]; ++x) {
            for (std::int64_t y = box.low[1]; y <= box.high[1]; ++y) {
                for (std::int64_t z = box.low[2]; z <= box.high[2]; ++z) {
                    buckets[count++] = hash.bucketOfCell(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                         static_cast<std::int32_t>(z));
                }
            }
        }
        for (int k = 0; k < cells; ++k) {
            const int b = buckets[k];
            const int end = starts[b + 1];
            int s;
            if (cursors) {
                s = m_cursors[b];
                while (s < end && entries[s] <= i) ++s;
                m_cursors[b] = s;
            } else {
                s = static_cast<int>(firstAbove(entries + starts[b], entries + end, i) - entries);
            }
            keep(s, end);
        }
        if (cursors) {
            m_lastBox = box;
            remember();
        }
        scan();
        return;
    }

    for (std::int64_t x = box.low[0]; x <= box.high[0]; ++x) {
        for (std::int64_t y = box.low[1]; y <= box.high[1]; ++y) {
            for (std::int64_t z = box.low[2]; z <= box.high[2]; ++z) {
                const int b = hash.bucketOfCell(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                static_cast<std::int32_t>(z));
                const int* last = entries + starts[b + 1];
                for (const int* e = firstAbove(entries + starts[b], last, i); e < last; ++e) {
                    if (SpatialHash::within(particles.position(*e), point, r2)) out.push_back(*e);
                }
            }
        }
    }
}

bool SelfCollision::begin(const CompactParticleAccess& particles, int count, const SpatialHash& hash,
                          const Parameters& parameters) {
    const int n = count;
    int firstMovable = 0;
    while (firstMovable < n && particles.inverseMass(firstMovable) == 0.0) ++firstMovable;
    if (firstMovable == n) return false;
    const int built = hash.getBuildCount();
    if (built < 0) throw std::out_of_range("SpatialHash: query before any build");
    if (n < built) {
        throw std::out_of_range("SpatialHash: query with " + std::to_string(n) + " particles, but the last build had " +
                                std::to_string(built));
    }

    m_count = n;
    m_firstMovable = firstMovable;
    m_parameters = parameters;
    m_cellSize = hash.getCellSize();
    if (n != m_aheadCount || m_cellSize != m_aheadCellSize) {
        m_aheadState = AheadState::None;
        m_aheadCount = n;
        m_aheadCellSize = m_cellSize;
    }

    m_slots = built == n;
    if (m_slots) {
        m_slotX.resize(n);
        m_slotY.resize(n);
        m_slotZ.resize(n);
        const int* entries = hash.getSortedEntries().data();
        for (int s = 0; s < n; ++s) {
            const Vector3d& p = particles.position(entries[s]);
            m_slotX[s] = p.x();
            m_slotY[s] = p.y();
            m_slotZ[s] = p.z();
        }
        m_cursors.assign(hash.getBucketStarts().begin(), hash.getBucketStarts().end() - 1);
    }
    m_adjacent.resize(n, 0);

    // Lists found ahead: keep them while they hold, else find them again
    // unless they have been failing.
    if (m_aheadState == AheadState::Use && (!m_slots || parameters.thickness != m_aheadThickness)) endLists();
    if (m_aheadState == AheadState::Use) {
        // What moved since the lists were found (a NaN ends them too).
        const double limit = kAheadMoveLimit * (m_aheadRadius - m_aheadThickness);
        for (int k = 0; k < n; ++k) {
            if (!(moveBound(particles.position(k), m_aheadPositions[k]) < limit)) {
                endLists();
                break;
            }
        }
    }
    if (m_aheadState == AheadState::None && m_slots) {
        if (m_aheadPause > 0) {
            --m_aheadPause;
        } else if (std::isfinite(parameters.thickness) && parameters.thickness > 0.0) {
            m_aheadState = AheadState::Find;
            m_aheadThickness = parameters.thickness;
            m_aheadRadius = parameters.thickness * (1.0 + kAheadMargin);
            m_aheadPositions.resize(n);
            m_ahead.resize(n);
            m_aheadServed = 0;
        }
    }
    return true;
}

void SelfCollision::findAhead(const CompactParticleAccess& particles, const SpatialHash& hash, const Team& team) {
    if (m_aheadState != AheadState::Find) return;
    if (team.leader() && m_aheadPools.size() < static_cast<std::size_t>(team.size)) m_aheadPools.resize(team.size);
    team.sync();
    int begin, end;
    team.share(m_count, begin, end);
    IndexList& pool = m_aheadPools[team.index];
    pool.clear();
    for (int i = begin; i < end; ++i) {
        const Vector3d& point = particles.position(i);
        m_aheadPositions[i] = point;
        AheadList& list = m_ahead[i];
        list.pool = team.index;
        list.begin = list.end = static_cast<int>(pool.size());
        list.box = Box{{0, 0, 0}, {-1, -1, -1}};
        if (particles.inverseMass(i) == 0.0) continue;
        // The buckets of the query's own box, the test with the wider radius.
        if (!boxOf(point, m_parameters.thickness, list.box)) continue;
        collect(i, point, list.box, m_aheadRadius, hash, particles, false, pool);
        list.end = static_cast<int>(pool.size());
    }
    team.sync();
    if (team.leader()) m_aheadState = AheadState::Use;
}

void SelfCollision::run(const CompactParticleAccess& particles, const SpatialHash& hash,
                        const std::vector<std::vector<int>>& adjacency, std::uint64_t adjacencyVersion) {
    const int n = m_count;
    const double thickness = m_parameters.thickness;
    const double r2 = thickness * thickness;
    const double alphaTilde = alphaTildeOf(m_parameters.compliance, m_parameters.dt);
    const int* slotOf = hash.getSlotOfParticle().data();
    // Lists begin decided to find but nobody found are not used.
    if (m_aheadState == AheadState::Find) m_aheadState = AheadState::None;
    bool ahead = m_aheadState == AheadState::Use;
    const double limit = kAheadMoveLimit * (m_aheadRadius - m_aheadThickness);
    int queries = 0;
    int answered = 0;
    m_lastRunCount = -1;
    if (adjacencyVersion != m_joinedVersion || m_joinedStarts.size() != static_cast<std::size_t>(n) + 1) {
        m_joinedStarts.assign(static_cast<std::size_t>(n) + 1, 0);
        m_joined.clear();
        for (int k = 0; k < n; ++k) {
            m_joined.insert(m_joined.end(), adjacency[k].begin(), adjacency[k].end());
            m_joinedStarts[k + 1] = static_cast<int>(m_joined.size());
        }
        m_joinedVersion = adjacencyVersion;
    }

    for (int i = m_firstMovable; i < n; ++i) {
        if (particles.inverseMass(i) == 0.0) continue;
        const Vector3d point = particles.position(i);
        Box box;
        if (!boxOf(point, thickness, box)) continue;
        m_candidates.clear();
        ++queries;
        const AheadList* list = ahead ? &m_ahead[i] : nullptr;
        if (list != nullptr && list->box == box) {
            // The list holds the query's entries in its order, and more:
            // the query's own test picks them out.
            ++answered;
            const int* found = m_aheadPools[list->pool].data();
            for (int k = list->begin; k < list->end; ++k) {
                const int j = found[k];
                if (SpatialHash::within(particles.position(j), point, r2)) m_candidates.push_back(j);
            }
        } else {
            collect(i, point, box, thickness, hash, particles, m_slots, m_candidates);
        }
        if (m_candidates.empty()) continue;

        const int* joined = m_joined.data() + m_joinedStarts[i];
        const int* joinedEnd = m_joined.data() + m_joinedStarts[i + 1];
        for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 1;
        for (int j : m_candidates) {
            if (m_adjacent[j]) continue;
            projectContact(particles, i, j, thickness, alphaTilde, m_parameters.staticFriction,
                           m_parameters.kineticFriction, m_parameters.dt);
            if (m_slots) {
                const Vector3d& pi = particles.position(i);
                const Vector3d& pj = particles.position(j);
                const int si = slotOf[i];
                const int sj = slotOf[j];
                m_slotX[si] = pi.x();
                m_slotY[si] = pi.y();
                m_slotZ[si] = pi.z();
                m_slotX[sj] = pj.x();
                m_slotY[sj] = pj.y();
                m_slotZ[sj] = pj.z();
            }
            // A contact moves both: the lists hold while both stay near.
            if (ahead) {
                ahead = moveBound(particles.position(i), m_aheadPositions[i]) < limit &&
                        moveBound(particles.position(j), m_aheadPositions[j]) < limit;
            }
        }
        for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 0;
    }

    m_queryCount += queries;
    m_listedCount += answered;

    // Keep the lists while they hold and serve.
    if (m_aheadState == AheadState::Use) {
        const bool served = 2 * answered >= queries;
        if (served) ++m_aheadServed;
        if (!served || !ahead) endLists();
    }
}

void SelfCollision::endLists() {
    if (m_aheadServed < kMinAheadServed) {
        m_aheadFailures = std::min(m_aheadFailures + 1, 6);
        m_aheadPause = std::min(kMaxAheadPause, 1 << m_aheadFailures);
    } else {
        m_aheadFailures = 0;
    }
    m_aheadState = AheadState::None;
}

} // namespace Velor
