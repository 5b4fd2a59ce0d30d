#include "engine/SelfCollision.h"

#include "engine/Assert.h"
#include "engine/Projection.h"
#include "engine/SlotScan.h"
#include "engine/SpatialHash.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

namespace Velor {

namespace {

// Neighbour lists reach this far beyond the thickness (the skin, as a
// fraction of it), and hold while no particle has moved by a quarter of the
// skin (as the sum of the moves along the axes, which bounds the distance
// moved): an entry left out was at least thickness + skin away, and two
// moves of less than skin / 4 each keep it beyond the thickness, with room
// for rounding.
constexpr double kSkin = 1.0;
constexpr double kSkinMoveFraction = 0.25;
// Building the lists costs about a pass and a half of queries, answering
// from them about a third of a pass: lists that end before serving this
// many passes (a pass is served when they answer at least half its queries)
// did not pay, and are not built again for 2, 4, ... up to kMaxListPause
// passes.
constexpr int kMinListServed = 3;
constexpr int kMaxListPause = 64;
// Particles per block of the list building, and their cost in units of a
// particle of the prediction (for the team's measurements).
constexpr int kListGrain = 128;
// The pass looks at the clock every kWakeCheck particles, and wakes a team
// when less than kWakeLead seconds of it seem left (a core that slept takes
// about that long to come back up to speed where cores sleep deeply).
// A pass that took less than the lead last time does not send the team to
// sleep at all: its helpers wait through it.
constexpr int kWakeCheck = 1024;
constexpr double kWakeLead = 1e-3;
constexpr double kListWeight = 20.0;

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

int SelfCollision::runsOf(int i, const Box& box, const SpatialHash& hash, bool cursors, int* runs,
                          std::size_t& room) {
    const int* entries = hash.getSortedEntries().data();
    const int* starts = hash.getBucketStarts().data();
    int runCount = 0;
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
    if (cursors && m_lastRunCount >= 0 && box == m_lastBox) {
        // The box of the last query of the pass: its runs, each already cut
        // above that earlier particle, need only be cut above this one.
        for (int r = 0; r < m_lastRunCount; ++r) {
            int s = m_lastRuns[2 * r];
            const int end = m_lastRuns[2 * r + 1];
            while (s < end && entries[s] <= i) ++s;
            keep(s, end);
        }
        remember();
        return runCount;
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
    for (int k = 0; k < count; ++k) {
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
    return runCount;
}

void SelfCollision::collect(int i, const Vector3d& point, const Box& box, double radius, const SpatialHash& hash,
                            const CompactParticleAccess& particles, IndexList& out) {
    const double r2 = radius * radius;
    if (m_slotted && SpatialHash::boxCells(box.low, box.high, kBoxCells) <= kBoxCells) {
        int runs[2 * kBoxCells];
        std::size_t room = 0;
        const int runCount = runsOf(i, box, hash, true, runs, room);
        if (runCount == 0) return;
        out.extendTo(scanSlots(m_slotX.data(), m_slotY.data(), m_slotZ.data(), hash.getSortedEntries().data(), runs,
                               runCount, point.x(), point.y(), point.z(), r2, out.room(room)));
        return;
    }
    const int* entries = hash.getSortedEntries().data();
    const int* starts = hash.getBucketStarts().data();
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

void SelfCollision::prepare(int count, const SpatialHash& hash, const std::vector<std::vector<int>>& adjacency,
                            std::uint64_t adjacencyVersion) {
    const std::size_t n = static_cast<std::size_t>(std::max(count, 0));
    m_slotX.resize(n);
    m_slotY.resize(n);
    m_slotZ.resize(n);
    m_cursors.resize(static_cast<std::size_t>(hash.getTableSize()));
    m_adjacent.resize(n, 0);
    if (adjacencyVersion != m_joinedVersion || m_joinedStarts.size() != n + 1) {
        std::size_t joined = 0;
        for (std::size_t k = 0; k < n; ++k) joined += adjacency[k].size();
        std::vector<int> starts(n + 1, 0);
        std::vector<int> flat;
        flat.reserve(joined);
        for (std::size_t k = 0; k < n; ++k) {
            flat.insert(flat.end(), adjacency[k].begin(), adjacency[k].end());
            starts[k + 1] = static_cast<int>(flat.size());
        }
        m_joinedStarts.swap(starts);
        m_joined.swap(flat);
        m_joinedVersion = adjacencyVersion;
    }
}

bool SelfCollision::begin(const CompactParticleAccess& particles, int count, const SpatialHash& hash,
                          double thickness) {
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

    VELOR_ASSERT(m_slotX.size() == static_cast<std::size_t>(n) && m_adjacent.size() == static_cast<std::size_t>(n) &&
                     m_joinedStarts.size() == static_cast<std::size_t>(n) + 1 &&
                     m_cursors.size() == static_cast<std::size_t>(hash.getTableSize()),
                 "the pass was prepared for these particles and this hash");
    m_count = n;
    m_firstMovable = firstMovable;
    m_thickness = thickness;
    m_cellSize = hash.getCellSize();
    if (n != m_listCount || m_cellSize != m_listCellSize) {
        setListState(ListState::None);
        m_listCount = n;
        m_listCellSize = m_cellSize;
    }

    m_slotted = built == n;
    if (m_slotted) {
        const int* entries = hash.getSortedEntries().data();
        for (int s = 0; s < n; ++s) {
            const Vector3d& p = particles.position(entries[s]);
            m_slotX[s] = p.x();
            m_slotY[s] = p.y();
            m_slotZ[s] = p.z();
        }
        std::copy(hash.getBucketStarts().begin(), hash.getBucketStarts().end() - 1, m_cursors.begin());
    }

    // Neighbour lists: keep them while they hold, else build them again
    // unless they have been failing.
    if (m_listState == ListState::Use && (!m_slotted || thickness != m_listThickness)) endLists();
    if (m_listState == ListState::Use) {
        // What moved since the lists were built (a NaN ends them too).
        const double limit = kSkinMoveFraction * (m_listRadius - m_listThickness);
        for (int k = 0; k < n; ++k) {
            if (!(moveBound(particles.position(k), m_listPositions[k]) < limit)) {
                endLists();
                break;
            }
        }
    }
    if (m_listState == ListState::None && m_slotted) {
        if (m_listPause > 0) {
            --m_listPause;
        } else if (std::isfinite(thickness) && thickness > 0.0) {
            try {
                m_listPositions.resize(n);
                m_lists.resize(n);
                setListState(ListState::Build);
                m_listThickness = thickness;
                m_listRadius = thickness * (1.0 + kSkin);
                m_listServed = 0;
            } catch (const std::bad_alloc&) {
                dropLists();
            }
        }
    }
    return true;
}

void SelfCollision::buildLists(const CompactParticleAccess& particles, const SpatialHash& hash, Team& team) {
    if (m_listState != ListState::Build) return;
    VELOR_ASSERT(m_slotted && hash.getBuildCount() == m_count && m_lists.size() == static_cast<std::size_t>(m_count) &&
                     m_listPositions.size() == static_cast<std::size_t>(m_count),
                 "neighbour lists are built over a hash built for exactly the particles begin saw");
    // The budget, and a chunk per member beside it: each member fills
    // chunks of its own, and its last one only in part.
    const std::size_t budget = static_cast<std::size_t>(kListEntriesPerParticle) * static_cast<std::size_t>(m_count);
    const int maxChunks = static_cast<int>(std::max<std::size_t>(1, budget / kChunkEntries) +
                                           static_cast<std::size_t>(team.capacity()));
    try {
        m_listChunks.resize(static_cast<std::size_t>(maxChunks));
        m_chunkCursors.assign(static_cast<std::size_t>(team.capacity()), ChunkCursor{-1, 0});
    } catch (const std::bad_alloc&) {
        dropLists();
        return;
    }
    m_nextChunk.store(0, std::memory_order_relaxed);
    m_listOverflow.store(false, std::memory_order_relaxed);
    const double r2 = m_listRadius * m_listRadius;
    const int* entries = hash.getSortedEntries().data();

    // The lists of particles [begin, end), into the chunks of `cursor`.
    const auto buildRange = [&](int begin, int end, ChunkCursor& cursor) {
        for (int i = begin; i < end; ++i) {
            const Vector3d& point = particles.position(i);
            m_listPositions[i] = point;
            NeighbourList& list = m_lists[i];
            list.box = Box{{0, 0, 0}, {-1, -1, -1}}; // matches no query: answered by a search
            list.chunk = list.begin = list.end = 0;
            if (particles.inverseMass(i) == 0.0 || m_listOverflow.load(std::memory_order_relaxed)) continue;
            // The buckets of the query's own box, the test with the wider radius.
            Box box;
            if (!boxOf(point, m_thickness, box) || SpatialHash::boxCells(box.low, box.high, kBoxCells) > kBoxCells) {
                continue;
            }
            int runs[2 * kBoxCells];
            std::size_t room = 0;
            const int runCount = runsOf(i, box, hash, false, runs, room);
            if (room > static_cast<std::size_t>(kChunkEntries)) continue; // too long for a list
            if (cursor.chunk < 0 || cursor.fill + static_cast<int>(room) > kChunkEntries) {
                const int chunk = m_nextChunk.fetch_add(1, std::memory_order_relaxed);
                if (chunk >= maxChunks) {
                    m_listOverflow.store(true, std::memory_order_relaxed);
                    continue;
                }
                if (!m_listChunks[chunk]) {
                    m_listChunks[chunk].reset(new (std::nothrow) int[kChunkEntries]);
                    if (!m_listChunks[chunk]) {
                        m_listOverflow.store(true, std::memory_order_relaxed);
                        continue;
                    }
                }
                cursor = ChunkCursor{chunk, 0};
            }
            int* out = m_listChunks[cursor.chunk].get() + cursor.fill;
            const int* last = runCount == 0 ? out
                                            : scanSlots(m_slotX.data(), m_slotY.data(), m_slotZ.data(), entries, runs,
                                                        runCount, point.x(), point.y(), point.z(), r2, out);
            list.box = box;
            list.chunk = cursor.chunk;
            list.begin = cursor.fill;
            list.end = cursor.fill + static_cast<int>(last - out);
            cursor.fill += static_cast<int>(last - out);
        }
    };
    // Dense parts of a cloth have longer lists: spread.
    const Spread spread(m_count, kListGrain);
    team.forEach(spread.chunks(), 1, kListWeight * kListGrain, [&](int firstChunk, int lastChunk, int worker) {
        spread.forChunks(firstChunk, lastChunk,
                         [&](int begin, int end) { buildRange(begin, end, m_chunkCursors[worker]); });
    });
    if (m_listOverflow.load(std::memory_order_relaxed)) {
        // More than the lists may hold: the passes go on without them for a while.
        dropLists();
        return;
    }
    setListState(ListState::Use);
}

void SelfCollision::run(const CompactParticleAccess& particles, const SpatialHash& hash,
                        const ContactParameters& contact, Team* team) {
    const int n = m_count;
    const double thickness = m_thickness;
    const double r2 = thickness * thickness;
    const double alphaTilde = alphaTildeOf(contact.compliance, contact.dt);
    const int* slotOf = hash.getSlotOfParticle().data();
    // Lists begin decided to build but nobody built are not used.
    if (m_listState == ListState::Build) setListState(ListState::None);
    VELOR_ASSERT(!m_slotted || hash.getBuildCount() == n, "the pass queries the hash that begin checked");
    VELOR_ASSERT(m_listState != ListState::Use ||
                     (m_slotted && m_lists.size() == static_cast<std::size_t>(n) &&
                      m_listPositions.size() == static_cast<std::size_t>(n) && m_listThickness == thickness),
                 "the neighbour lists in use were built for these particles and this thickness");
    bool listed = m_listState == ListState::Use;
    const double limit = kSkinMoveFraction * (m_listRadius - m_listThickness);
    int queries = 0;
    int answered = 0;
    m_lastRunCount = -1;

    // The team's helpers sleep through a long pass, and are woken when the
    // rest of it looks shorter than the lead, so that they are awake when it
    // ends; through a short one they wait awake.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = team != nullptr ? Clock::now() : Clock::time_point{};
    bool woken = team == nullptr || m_lastRunSeconds < kWakeLead;
    if (team != nullptr) {
        if (woken) {
            team->wakeSoon();
        } else {
            team->rest();
        }
    }
    for (int i = m_firstMovable; i < n; ++i) {
        if (!woken && ((i - m_firstMovable) & (kWakeCheck - 1)) == kWakeCheck - 1) {
            const double spent = std::chrono::duration<double>(Clock::now() - started).count();
            const double left = spent / (i - m_firstMovable + 1) * (n - i);
            if (left < kWakeLead) {
                team->wakeSoon();
                woken = true;
            }
        }
        if (particles.inverseMass(i) == 0.0) continue;
        const Vector3d point = particles.position(i);
        Box box;
        if (!boxOf(point, thickness, box)) continue;
        m_candidates.clear();
        ++queries;
        const NeighbourList* list = listed ? &m_lists[i] : nullptr;
        if (list != nullptr && list->box == box) {
            // The list holds the query's entries in its order, and more:
            // the query's own test picks them out.
            ++answered;
            const int* found = m_listChunks[list->chunk].get();
            for (int k = list->begin; k < list->end; ++k) {
                const int j = found[k];
                if (SpatialHash::within(particles.position(j), point, r2)) m_candidates.push_back(j);
            }
        } else {
            collect(i, point, box, thickness, hash, particles, m_candidates);
        }
        if (m_candidates.empty()) continue;

        const int* joined = m_joined.data() + m_joinedStarts[i];
        const int* joinedEnd = m_joined.data() + m_joinedStarts[i + 1];
        for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 1;
        for (int j : m_candidates) {
            if (m_adjacent[j]) continue;
            projectContact(particles, i, j, thickness, alphaTilde, contact.staticFriction, contact.kineticFriction,
                           contact.dt);
            if (m_slotted) {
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
            if (listed) {
                listed = moveBound(particles.position(i), m_listPositions[i]) < limit &&
                         moveBound(particles.position(j), m_listPositions[j]) < limit;
            }
        }
        for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 0;
    }

    m_queryCount += queries;
    m_listedCount += answered;
    if (team != nullptr) m_lastRunSeconds = std::chrono::duration<double>(Clock::now() - started).count();

    // Keep the lists while they hold and serve.
    if (m_listState == ListState::Use) {
        const bool served = 2 * answered >= queries;
        if (served) ++m_listServed;
        if (!served || !listed) endLists();
    }
}

void SelfCollision::setListState(ListState next) {
    VELOR_ASSERT(next == ListState::None || (m_listState == ListState::None && next == ListState::Build) ||
                     (m_listState == ListState::Build && next == ListState::Use),
                 "the neighbour lists move from None to Build to Use, and back to None from any state");
    m_listState = next;
}

void SelfCollision::endLists() {
    if (m_listServed < kMinListServed) {
        m_listFailures = std::min(m_listFailures + 1, 6);
        m_listPause = std::min(kMaxListPause, 1 << m_listFailures);
    } else {
        m_listFailures = 0;
    }
    setListState(ListState::None);
}

void SelfCollision::dropLists() {
    m_listServed = 0;
    endLists();
}

} // namespace Velor
