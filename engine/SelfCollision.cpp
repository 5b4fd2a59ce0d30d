#include "engine/SelfCollision.h"

#include "engine/Assert.h"
#include "engine/NeighbourListPolicy.h"
#include "engine/Projection.h"
#include "engine/SlotScan.h"
#include "engine/SpatialHash.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace Velor {

namespace {

// The pass looks at the clock every kWakeCheck particles, and wakes a team
// when less than kWakeLead seconds of it seem left (a core that slept takes
// about that long to come back up to speed where cores sleep deeply).
// A pass that took less than the lead last time does not send the team to
// sleep at all: its helpers wait through it.
constexpr int kWakeCheck = 1024;
constexpr double kWakeLead = 1e-3;
// How many looks ahead of the pass its particles' records are fetched.
constexpr int kLookAhead = 8;

// The first entry of [first, last) above i; a bucket's entries ascend.
inline const int* firstAbove(const int* first, const int* last, int i) {
    if (last - first > 8) return std::upper_bound(first, last, i);
    while (first < last && *first <= i) ++first;
    return first;
}

// The first particle from i on whose look flags are set, or n; the flags
// hold 8 zeros past the last particle.
inline int nextLook(const unsigned char* look, int i, int n) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first set byte of a word is its lowest");
    while (i < n) {
        std::uint64_t word;
        std::memcpy(&word, look + i, sizeof word);
        if (word != 0) return i + __builtin_ctzll(word) / 8;
        i += 8;
    }
    return n;
}

} // namespace

bool SelfCollision::boxOf(const Vector3d& point, double radius, Box& box) const {
    return SpatialHash::searchBox(point, radius, m_cellSize, box.low, box.high);
}

int SelfCollision::runsOf(int i, const Box& box, const SpatialHash& hash, int* runs, std::size_t& room) {
    const int* entries = hash.getSortedEntries().data();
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
    if (m_lastRunCount >= 0 && box == m_lastBox) {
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
    hash.forEachRun(box.low, box.high, [&](const SpatialHash::BucketRun& run) {
        int s = m_cursors[run.bucket];
        while (s < run.last && entries[s] <= i) ++s;
        m_cursors[run.bucket] = s;
        keep(s, run.last);
        return true;
    });
    m_lastBox = box;
    remember();
    return runCount;
}

void SelfCollision::collect(int i, const Vector3d& point, const Box& box, double radius, const SpatialHash& hash,
                            const CompactParticleAccess& particles, bool slots, IndexList& out) {
    const double r2 = radius * radius;
    if (m_slotted && slots && SpatialHash::boxCells(box.low, box.high, kBoxCells) <= kBoxCells) {
        int runs[2 * kBoxCells];
        std::size_t room = 0;
        const int runCount = runsOf(i, box, hash, runs, room);
        if (runCount == 0) return;
        out.extendTo(scanSlots(m_slotX.data(), m_slotY.data(), m_slotZ.data(), hash.getSortedEntries().data(), runs,
                               runCount, point.x(), point.y(), point.z(), r2, out.room(room + kSlotScanSlack)));
        return;
    }
    const int* entries = hash.getSortedEntries().data();
    hash.forEachRun(box.low, box.high, [&](const SpatialHash::BucketRun& run) {
        const int* last = entries + run.last;
        for (const int* e = firstAbove(entries + run.first, last, i); e < last; ++e) {
            if (SpatialHash::within(particles.position(*e), point, r2)) out.push_back(*e);
        }
        return true;
    });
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
        // The lists left the pairs joined before out.
        setListState(ListState::None);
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
    if (m_slotted) std::copy(hash.getBucketStarts().begin(), hash.getBucketStarts().end() - 1, m_cursors.begin());

    // Lists in use are checked by the team; new ones are found where they pay.
    if (m_listState == ListState::Use && (!m_slotted || thickness != m_listThickness)) endLists();
    if (m_listState == ListState::Use) {
        setListState(ListState::Check);
    } else if (m_listState == ListState::None && m_slotted && n <= kMaxListedParticles && std::isfinite(thickness) &&
               thickness > 0.0 && m_policy.wanted()) {
        try {
            m_listPositions.resize(static_cast<std::size_t>(n));
            m_lists.resize(static_cast<std::size_t>(n));
            m_look.assign(static_cast<std::size_t>(n) + 8, 0);
            m_slotKeys.resize(static_cast<std::size_t>(n));
            m_slack.resize(static_cast<std::size_t>(n));
            setListState(ListState::Find);
            startLists(thickness);
        } catch (const std::bad_alloc&) {
            dropLists();
        }
    }
    return true;
}

void SelfCollision::prefetchLook(const CompactParticleAccess& particles, int i) const {
    if (i >= m_count) return;
    particles.prefetch(i);
    const NeighbourList* list = &m_lists[static_cast<std::size_t>(i)];
    __builtin_prefetch(list);
    __builtin_prefetch(reinterpret_cast<const char*>(list + 1) - 1);
}

void SelfCollision::run(const CompactParticleAccess& particles, const SpatialHash& hash,
                        const ContactParameters& contact, Team* team) {
    const int n = m_count;
    const double thickness = m_thickness;
    const double r2 = thickness * thickness;
    const double alphaTilde = alphaTildeOf(contact.compliance, contact.dt);
    const int* slotOf = hash.getSlotOfParticle().data();
    // Lists begin decided to find or check but nobody did are not used.
    if (m_listState == ListState::Find || m_listState == ListState::Check) setListState(ListState::None);
    VELOR_ASSERT(!m_slotted || hash.getBuildCount() == n, "the pass queries the hash that begin checked");
    VELOR_ASSERT(m_listState != ListState::Use ||
                     (m_slotted && m_lists.size() == static_cast<std::size_t>(n) &&
                      m_listPositions.size() == static_cast<std::size_t>(n) &&
                      m_look.size() == static_cast<std::size_t>(n) + 8 && m_listThickness == thickness),
                 "the neighbour lists in use were found for these particles and this thickness");
    bool listed = m_listState == ListState::Use;
    const bool listedAtStart = listed;
    // The particles the lists let the pass skip count as answered queries.
    long long queries = listed ? m_skipped : 0;
    long long answered = queries;
    unsigned char* const look = m_look.data();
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
    int nextWakeCheck = m_firstMovable + kWakeCheck;
    // The particles to look at were found by other members: their records
    // come from other caches. A cursor a few looks ahead fetches them early
    // (the loop itself may look at more: those a contact moved).
    int ahead = m_firstMovable - 1;
    if (listed) {
        for (int k = 0; k < kLookAhead; ++k) prefetchLook(particles, ahead = nextLook(look, ahead + 1, n));
    }
    // Far movers: particles above the current one that a contact of the pass
    // took at least half the limit from where their lists were found. While
    // there are any above the current particle, every particle is looked at
    // (a skipped one might have one within the thickness).
    const double farMove = 0.5 * m_moveLimit;
    int farCount = 0;
    double farthest = 0.0; // the largest move of a particle a contact moved
    long long escapes = 0;
    bool slotsBehind = false;
    int lookAllBelow = -1;
    for (int i = m_firstMovable; i < n; ++i) {
        // With lists, a particle without the look flags has an empty list
        // that answers its query, and no contact has moved it.
        if (listed && i >= lookAllBelow) {
            if ((i = nextLook(look, i, n)) == n) break;
            if (ahead < n) prefetchLook(particles, ahead = nextLook(look, ahead + 1, n));
        }
        if (!woken && i >= nextWakeCheck) {
            nextWakeCheck = i + kWakeCheck;
            const double spent = std::chrono::duration<double>(Clock::now() - started).count();
            const double left = spent / (i - m_firstMovable + 1) * (n - i);
            if (left < kWakeLead) {
                team->wakeSoon();
                woken = true;
            }
        }
        if (particles.inverseMass(i) == 0.0) continue;
        // A particle the lists let skip, met again because a contact moved it
        // or a far mover lies above it.
        const bool counted = listed && (look[i] & kLook) == 0;
        const Vector3d point = particles.position(i);
        Box box;
        if (!boxOf(point, thickness, box)) {
            if (counted) {
                --queries;
                --answered;
            }
            continue;
        }
        m_candidates.clear();
        if (!counted) ++queries;
        const NeighbourList* list = listed ? &m_lists[i] : nullptr;
        // A list answers while i has not moved far, for the cells of the
        // query box it holds; an entry it left out then moved far, so a far
        // mover above i within the thickness sends i to a search.
        bool usable = list != nullptr && (look[i] & kFar) == 0 && list->box.low[0] <= list->box.high[0];
        for (int f = 0; usable && f < farCount; ++f) {
            const int j = m_farMovers[f];
            usable = !(j > i && SpatialHash::within(particles.position(j), point, r2));
        }
        const bool fromList = usable && list->box.holds(box);
        // A contact moved i: would its box have left a list of the query's
        // own box (reach 1)? One particle in NeighbourListPolicy::kEscapeSample is asked.
        if (usable && (look[i] & kMoved) != 0 && i % NeighbourListPolicy::kEscapeSample == 0) {
            Box own;
            escapes += !(boxOf(m_listPositions[i], thickness, own) && own.holds(box));
        }
        if (fromList) {
            if (!counted) ++answered;
            // The list's entries of the query's own cells, in the list's order,
            // which is the query's; the query's own test picks them out.
            if (list->end == list->begin) continue;
            // Every entry is stored and kept where both tests pass: about a
            // quarter do, so a branch on them would mostly guess wrong.
            const std::uint64_t cells = cellMask(list->box, box);
            const std::uint32_t* found = m_listChunks[list->chunk].get() + list->begin;
            const int entries = list->end - list->begin;
            int* out = m_candidates.room(static_cast<std::size_t>(entries));
            for (int k = 0; k < entries; ++k) {
                const std::uint32_t e = found[k];
                const int j = static_cast<int>(e >> kCellBits);
                const bool inBox = ((cells >> (e & ((1u << kCellBits) - 1))) & 1u) != 0;
                *out = j;
                out += inBox & SpatialHash::within(particles.position(j), point, r2);
            }
            m_candidates.extendTo(out);
        } else {
            if (counted) --answered;
            collect(i, point, box, thickness, hash, particles, !slotsBehind, m_candidates);
        }
        if (m_candidates.empty()) continue;

        // Joined pairs: left out of the lists, marked for a search.
        const int* joined = m_joined.data() + m_joinedStarts[i];
        const int* joinedEnd = fromList ? joined : m_joined.data() + m_joinedStarts[i + 1];
        for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 1;
        for (int j : m_candidates) {
            if (m_adjacent[j]) continue;
            projectContact(particles, i, j, thickness, alphaTilde, contact.staticFriction, contact.kineticFriction,
                           contact.dt);
            if (m_slotted && !listed) {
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
            // A contact moves both: j (above i) is looked at again when its
            // turn comes, and becomes a far mover once it has moved half the
            // limit (i, below every later particle, is no later one's
            // candidate).
            if (!listed) continue;
            // While the lists answer, the slots are left behind (a search
            // reads the positions themselves) and brought up to date when
            // the lists are given up.
            look[j] |= kMoved;
            slotsBehind = true;
            const double move = moveBound(particles.position(j), m_listPositions[j]);
            farthest = std::max(farthest, move);
            if ((look[j] & kFar) != 0 || move < farMove) continue;
            look[j] |= kFar;
            if (farCount < kMaxFarMovers) {
                m_farMovers[farCount++] = j;
                lookAllBelow = std::max(lookAllBelow, j);
                continue;
            }
            // Too many: the rest of the pass searches, and the particles
            // after i counted as skipped are queried after all.
            listed = false;
            copySlots(particles, hash, 0, n);
            slotsBehind = false;
            for (int k = i + 1; k < n; ++k) {
                if ((look[k] & kLook) == 0 && particles.inverseMass(k) != 0.0) {
                    --queries;
                    --answered;
                }
            }
        }
        for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 0;
    }

    m_queryCount += queries;
    m_listedCount += answered;
    double seconds = 0.0;
    if (team != nullptr) {
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
        m_lastRunSeconds = seconds;
    }
    const bool inUse = m_listState == ListState::Use;
    const bool goOn = m_policy.passEnded(NeighbourListPolicy::Pass{inUse, listedAtStart, listed, farCount, farthest,
                                                                  thickness, escapes, queries, answered,
                                                                  team != nullptr, seconds});
    if (inUse && !goOn) endLists();
}

void SelfCollision::setListState(ListState next) {
    VELOR_ASSERT(next == ListState::None || (m_listState == ListState::None && next == ListState::Find) ||
                     (m_listState == ListState::Find && next == ListState::Use) ||
                     (m_listState == ListState::Use && next == ListState::Check) ||
                     (m_listState == ListState::Check && (next == ListState::Use || next == ListState::Find)),
                 "the neighbour lists move None -> Find -> Use -> Check -> Use or Find, and back to None from any "
                 "state");
    m_listState = next;
}

void SelfCollision::endLists() {
    m_policy.ended();
    setListState(ListState::None);
}

void SelfCollision::dropLists() {
    m_policy.dropped();
    setListState(ListState::None);
}

} // namespace Velor
