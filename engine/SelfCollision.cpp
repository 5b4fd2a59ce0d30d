#include "engine/SelfCollision.h"

#include "engine/Assert.h"
#include "engine/NeighbourListPolicy.h"
#include "engine/Projection.h"
#include "engine/SlotScan.h"
#include "engine/SpatialHash.h"
#include "engine/Team.h"

#include <algorithm>
#include <chrono>
#include <cmath>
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

// The first entry of [first, last) above i; a bucket's entries ascend.
inline const int* firstAbove(const int* first, const int* last, int i) {
    if (last - first > 8) return std::upper_bound(first, last, i);
    while (first < last && *first <= i) ++first;
    return first;
}

} // namespace

int SelfCollision::runsOf(int i, const CellBox& box, const SpatialHash& hash, int* runs, std::size_t& room) {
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

void SelfCollision::collect(int i, const Vector3d& point, const CellBox& box, double radius, const SpatialHash& hash,
                            const CompactParticleAccess& particles, bool slots, IndexList& out) {
    const double r2 = radius * radius;
    if (m_slotted && slots && SpatialHash::boxCells(box.low, box.high, kBoxCells) <= kBoxCells) {
        int runs[2 * kBoxCells];
        std::size_t room = 0;
        const int runCount = runsOf(i, box, hash, runs, room);
        if (runCount == 0) return;
        out.extendTo(scanSlots(m_slots.x.data(), m_slots.y.data(), m_slots.z.data(), hash.getSortedEntries().data(),
                               runs, runCount, point.x(), point.y(), point.z(), r2, out.room(room + kSlotScanSlack)));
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
    m_slots.resize(n);
    m_cursors.resize(static_cast<std::size_t>(hash.getTableSize()));
    m_adjacent.resize(n, 0);
    if (adjacencyVersion != m_joined.version || m_joined.starts.size() != n + 1) {
        std::size_t joined = 0;
        for (std::size_t k = 0; k < n; ++k) joined += adjacency[k].size();
        std::vector<int> starts(n + 1, 0);
        std::vector<int> flat;
        flat.reserve(joined);
        for (std::size_t k = 0; k < n; ++k) {
            flat.insert(flat.end(), adjacency[k].begin(), adjacency[k].end());
            starts[k + 1] = static_cast<int>(flat.size());
        }
        m_joined.starts.swap(starts);
        m_joined.joined.swap(flat);
        m_joined.version = adjacencyVersion;
        // The lists left the pairs joined before out.
        m_lists.forget();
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

    VELOR_ASSERT(m_slots.x.size() == static_cast<std::size_t>(n) && m_adjacent.size() == static_cast<std::size_t>(n) &&
                     m_joined.starts.size() == static_cast<std::size_t>(n) + 1 &&
                     m_cursors.size() == static_cast<std::size_t>(hash.getTableSize()),
                 "the pass was prepared for these particles and this hash");
    m_count = n;
    m_firstMovable = firstMovable;
    m_thickness = thickness;
    m_cellSize = hash.getCellSize();
    m_slotted = built == n;
    if (m_slotted) std::copy(hash.getBucketStarts().begin(), hash.getBucketStarts().end() - 1, m_cursors.begin());
    m_lists.begin(n, m_cellSize, thickness, m_slotted);
    return true;
}

void SelfCollision::findCandidates(const CompactParticleAccess& particles, const SpatialHash& hash, Team& team) {
    m_lists.prepare(particles, hash, m_joined, m_slots, team, m_slotted);
}

void SelfCollision::prefetchLook(const CompactParticleAccess& particles, int i) const {
    if (i >= m_count) return;
    particles.prefetch(i);
    m_lists.prefetch(i);
}

void SelfCollision::run(const CompactParticleAccess& particles, const SpatialHash& hash,
                        const ContactParameters& contact, Team* team) {
    const int n = m_count;
    const double thickness = m_thickness;
    m_lists.settle();
    VELOR_ASSERT(!m_slotted || hash.getBuildCount() == n, "the pass queries the hash that begin checked");
    VELOR_ASSERT(!m_lists.inUse() || (m_slotted && m_lists.foundFor(n, thickness)),
                 "the neighbour lists in use were found for these particles and this thickness");
    Pass pass{particles, &hash, hash.getSlotOfParticle().data(), contact, alphaTildeOf(contact.compliance, contact.dt),
              thickness * thickness, m_lists.inUse(), false, 0, 0, 0};
    const bool listedAtStart = pass.listed;
    // The particles the lists let the pass skip count as answered queries.
    if (pass.listed) pass.queries = pass.answered = m_lists.skipped();
    m_lastRunCount = -1;
    m_lists.startPass();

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
    if (pass.listed) {
        for (int k = 0; k < kLookAhead; ++k) prefetchLook(particles, ahead = m_lists.nextLook(ahead + 1, n));
    }
    for (int i = m_firstMovable; i < n; ++i) {
        // With lists, a particle without the look flags has an empty list
        // that answers its query, and no contact has moved it.
        if (pass.listed && i >= m_lists.lookAllBelow()) {
            if ((i = m_lists.nextLook(i, n)) == n) break;
            if (ahead < n) prefetchLook(particles, ahead = m_lists.nextLook(ahead + 1, n));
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
        solveParticle(i, pass);
    }

    m_queryCount += pass.queries;
    m_listedCount += pass.answered;
    double seconds = 0.0;
    if (team != nullptr) {
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
        m_lastRunSeconds = seconds;
    }
    m_lists.passEnded(NeighbourListPolicy::Pass{m_lists.inUse(), listedAtStart, pass.listed, m_lists.farMovers(),
                                                m_lists.farthest(), thickness, pass.escapes, pass.queries,
                                                pass.answered, team != nullptr, seconds});
}

inline void SelfCollision::solveParticle(int i, Pass& pass) {
    const CompactParticleAccess& particles = pass.particles;
    if (particles.inverseMass(i) == 0.0) return;
    // A particle the lists let skip, met again because a contact moved it
    // or a far mover lies above it.
    const bool counted = pass.listed && (m_lists.look()[i] & NeighbourLists::kLook) == 0;
    const Vector3d point = particles.position(i);
    CellBox box;
    if (!CellBox::of(point, m_thickness, m_cellSize, box)) {
        if (counted) {
            --pass.queries;
            --pass.answered;
        }
        return;
    }
    if (!counted) ++pass.queries;
    const bool fromList = query(i, point, box, counted, pass);
    if (m_candidates.empty()) return;

    // Joined pairs: left out of the lists, marked for a search.
    const int* joined = m_joined.begin(i);
    const int* joinedEnd = fromList ? joined : m_joined.end(i);
    for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 1;
    for (int j : m_candidates) {
        if (m_adjacent[j]) continue;
        projectContact(particles, i, j, m_thickness, pass.alphaTilde, pass.contact.staticFriction,
                       pass.contact.kineticFriction, pass.contact.dt);
        afterContact(i, j, pass);
    }
    for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 0;
}

inline bool SelfCollision::query(int i, const Vector3d& point, const CellBox& box, bool counted, Pass& pass) {
    m_candidates.clear();
    const bool usable = pass.listed && m_lists.mayAnswer(i, point, pass.particles, pass.r2);
    const bool fromList = usable && m_lists.list(i).box.holds(box);
    // A contact moved i: would its box have left a list of the query's own
    // box (reach 1)? One particle in kEscapeSample is asked.
    if (usable && (m_lists.look()[i] & NeighbourLists::kMoved) != 0 &&
        i % NeighbourListPolicy::kEscapeSample == 0) {
        CellBox own;
        pass.escapes += !(CellBox::of(m_lists.listPosition(i), m_thickness, m_cellSize, own) && own.holds(box));
    }
    if (fromList) {
        if (!counted) ++pass.answered;
        const NeighbourLists::List& list = m_lists.list(i);
        if (list.end == list.begin) return true;
        int* out = m_candidates.room(static_cast<std::size_t>(list.end - list.begin));
        m_candidates.extendTo(m_lists.answer(list, box, point, pass.r2, pass.particles, out));
        return true;
    }
    if (counted) --pass.answered;
    collect(i, point, box, m_thickness, *pass.hash, pass.particles, !pass.slotsBehind, m_candidates);
    return false;
}

inline void SelfCollision::afterContact(int i, int j, Pass& pass) {
    const CompactParticleAccess& particles = pass.particles;
    if (!pass.listed) {
        if (m_slotted) {
            m_slots.set(pass.slotOf[i], particles.position(i));
            m_slots.set(pass.slotOf[j], particles.position(j));
        }
        return;
    }
    // While the lists answer, the slots are left behind (a search reads the
    // positions themselves) and brought up to date when the lists are given
    // up. j (above i) is looked at again when its turn comes; i, below every
    // later particle, is no later one's candidate.
    pass.slotsBehind = true;
    if (m_lists.noteMove(j, particles.position(j))) return;
    // Too many far movers: the rest of the pass searches, and the particles
    // after i counted as skipped are queried after all.
    pass.listed = false;
    m_slots.copy(particles, pass.hash->getSortedEntries().data(), 0, m_count);
    pass.slotsBehind = false;
    const unsigned char* look = m_lists.look();
    for (int k = i + 1; k < m_count; ++k) {
        if ((look[k] & NeighbourLists::kLook) == 0 && particles.inverseMass(k) != 0.0) {
            --pass.queries;
            --pass.answered;
        }
    }
}

} // namespace Velor
