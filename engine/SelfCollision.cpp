#include "engine/SelfCollision.h"

#include "engine/Assert.h"
#include "engine/NeighbourListPolicy.h"
#include "engine/Projection.h"
#include "engine/SlotScan.h"
#include "engine/SpatialHash.h"
#include "engine/Team.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace Velor {

namespace {

// In checked builds the answers of the particles whose index is a multiple
// of this are held against the plain query.
constexpr int kCheckedAnswerSample = 16;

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

SelfCollision::Pass SelfCollision::start(const CompactParticleAccess& particles, const SpatialHash& hash,
                                         const ContactParameters& contact) {
    const double thickness = m_thickness;
    m_lists.settle();
    VELOR_ASSERT(!m_slotted || hash.getBuildCount() == m_count, "the pass queries the hash that begin checked");
    VELOR_ASSERT(!m_lists.inUse() || (m_slotted && m_lists.foundFor(m_count, thickness)),
                 "the neighbour lists in use were found for these particles and this thickness");
    const bool listed = m_lists.inUse();
    // The particles the lists let the pass skip count as answered queries.
    const long long skipped = listed ? m_lists.skipped() : 0;
    Pass pass{particles,
              &hash,
              hash.getSlotOfParticle().data(),
              contact,
              alphaTildeOf(contact.compliance, contact.dt),
              thickness * thickness,
              listed,
              false,
              skipped,
              skipped,
              0,
              m_firstMovable,
              m_firstMovable - 1};
    m_lastRunCount = -1;
    m_passTeam = 1;
    m_lists.startPass();
    // The particles to look at were found by other members: their records
    // come from other caches. A cursor a few looks ahead fetches them early
    // (the loop itself may look at more: those a contact moved).
    if (listed) {
        for (int k = 0; k < kLookAhead; ++k) {
            prefetchLook(particles, pass.ahead = m_lists.nextLook(pass.ahead + 1, m_count));
        }
    }
    return pass;
}

void SelfCollision::runTo(Pass& pass, int end) {
    const int n = m_count;
    int i = pass.next;
    for (; i < end; ++i) {
        // With lists, a particle without the look flags has an empty list
        // that answers its query, and no contact has moved it.
        if (pass.listed && i >= m_lists.lookAllBelow()) {
            const int from = i;
            i = m_lists.nextLook(i, n);
            if constexpr (kAssertionsOn) checkSkipped(from, i, pass);
            if (i >= end) break;
            if (pass.ahead < n) prefetchLook(pass.particles, pass.ahead = m_lists.nextLook(pass.ahead + 1, n));
        }
        solveParticle(i, pass);
    }
    pass.next = i;
}

void SelfCollision::finish(const Pass& pass, bool timed, double seconds) {
    m_queryCount += pass.queries;
    m_listedCount += pass.answered;
    if (timed) m_lastPassSeconds = m_passTeam > 1 ? m_passWork : seconds;
    m_lists.passEnded(NeighbourListPolicy::Pass{m_lists.inUse(), pass.listed, m_lists.farMovers(),
                                                m_lists.farthest(), m_thickness, pass.escapes, pass.queries,
                                                pass.answered, timed, seconds});
}

void SelfCollision::run(const CompactParticleAccess& particles, const SpatialHash& hash,
                        const ContactParameters& contact) {
    Pass pass = start(particles, hash, contact);
    runTo(pass, m_count);
    finish(pass, false, 0.0);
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
        if constexpr (kAssertionsOn) {
            VELOR_ASSERT(i % kCheckedAnswerSample != 0 || answeredAsThePlainQuery(i, point, box, pass),
                         "a neighbour list answers as the plain query");
        }
        return true;
    }
    if (counted) --pass.answered;
    collect(i, point, box, m_thickness, *pass.hash, pass.particles, !pass.slotsBehind, m_candidates);
    return false;
}

bool SelfCollision::answeredAsThePlainQuery(int i, const Vector3d& point, const CellBox& box, const Pass& pass) {
    const SpatialHash& hash = *pass.hash;
    const int* entries = hash.getSortedEntries().data();
    m_plainAnswer.clear();
    hash.forEachRun(box.low, box.high, [&](const SpatialHash::BucketRun& run) {
        for (int s = run.first; s < run.last; ++s) {
            const int j = entries[s];
            if (j > i && SpatialHash::within(pass.particles.position(j), point, pass.r2) &&
                !std::binary_search(m_joined.begin(i), m_joined.end(i), j)) {
                m_plainAnswer.push_back(j);
            }
        }
        return true;
    });
    return std::equal(m_plainAnswer.begin(), m_plainAnswer.end(), m_candidates.begin(), m_candidates.end());
}

void SelfCollision::checkSkipped(int from, int to, const Pass& pass) {
    const int first = from + (kCheckedAnswerSample - from % kCheckedAnswerSample) % kCheckedAnswerSample;
    for (int k = first; k < to; k += kCheckedAnswerSample) {
        const Vector3d point = pass.particles.position(k);
        CellBox box;
        if (pass.particles.inverseMass(k) == 0.0 || !CellBox::of(point, m_thickness, m_cellSize, box)) continue;
        m_candidates.clear();
        VELOR_ASSERT(answeredAsThePlainQuery(k, point, box, pass), "a particle the lists skip has no candidate");
    }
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

// --- The pass on the team ---------------------------------------------------------------
//
// Why its result is the leader's pass's, bit for bit. While the lists answer
// a pass (in use at its start, no far mover yet), particle i's work in the
// leader's pass (runTo, solveParticle) reads and writes, of what the pass
// shares, only: the position, old position and inverse mass of i and of the
// entries of i's list (its candidates come from the list, its contacts move
// only i and them); the look flags of i (whether it is looked at, counted,
// moved) and of its entries (noteMove marks a moved one); and the pass's
// tallies (queries, answered, escapes: sums; the largest move: a max; the
// slots left behind: an or). The joined pairs are not marked on the list's
// path, the runs and cursors of a search are not used, and the skipping by
// look flags reads, for a particle, its own flags. Two particles whose sets
// ({i} and its list's entries) do not meet therefore commute exactly, and the
// TaskGraph over nodes of consecutive particles, each touching its particles
// and their lists' entries, orders every pair that meets as the leader's
// pass does: its run gives the leader's positions and flags, whichever member
// runs a node, and its members' tallies, summed in a fixed order, the
// leader's tallies (integers; the max is order-free). The graph touches
// groups of kTeamGroup consecutive particles, not particles: more pairs are
// ordered than need be, none fewer.
// That holds only while every particle the pass looks at is answered by its
// list and no contact makes a far mover (a far mover changes what the later
// particles' lists may answer, outside their sets). Everything else the
// leader's pass would do (a list that may not answer, a query box its list's
// box does not hold: a search of the hash; a far mover) makes the member give
// up before it reads or writes anything outside its node's set: a flag tells
// the nodes that follow to return, and the leader restores the positions,
// old positions and look flags of every group a node touched (each saved by
// the first node to touch it, before any other could write it) and runs the
// leader's pass from the pass's start, as if the team's had never been. In checked builds the
// sampled comparison of a list's answer with the plain query (it reads
// outside the set) is left to a rerun of the leader's pass after each team's
// pass, which must give the same bits.

bool SelfCollision::teamPassFits(const Pass& pass, Team& team) {
    // A particle without a list would search: the team's pass would give up.
    if (team.size() <= 1 || !pass.listed || m_lists.farMovers() != 0 || m_lists.unlisted() != 0 ||
        m_lastPassSeconds < m_teamPassAbove) {
        return false;
    }
    if (m_teamBackOff && m_teamPause > 0) {
        --m_teamPause;
        return false;
    }
    // Everything the members use is allocated here, on the leader: a
    // helper allocates nothing (its first allocation may be the one that
    // fails). Without the memory, the leader's pass.
    try {
        if (m_graphGeneration != m_lists.generation() || m_graphCount != m_count ||
            m_graphCapacity != team.capacity()) {
            m_graphGeneration = 0;
            buildTeamGraph(pass, team);
        }
        m_savedPositions.resize(static_cast<std::size_t>(m_count));
        m_savedOldPositions.resize(static_cast<std::size_t>(m_count));
        m_savedLook.resize(static_cast<std::size_t>(m_count));
        for (Member& m : m_members) m.candidates.room(static_cast<std::size_t>(m_longestList));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !m_graphSearches;
}

void SelfCollision::buildTeamGraph(const Pass& pass, Team& team) {
    constexpr int block = kTeamBlock;
    constexpr int group = kTeamGroup;
    const int capacity = team.capacity();
    const int n = m_count;
    const int nodes = (n + block - 1) / block;
    const int groups = (n + group - 1) / group;
    const int lanes = std::max(1, std::min({TaskGraph::kMaxLanes, capacity * kTeamLanesPerMember, nodes}));
    ensureMembers(capacity);
    // The groups each node touches (its particles' and their lists'
    // entries'), once each, found by the team, each node's at most one per
    // particle and entry from its own offset; a member's marks name the node
    // that last took a group.
    for (Member& m : m_members) {
        m.marks.assign(static_cast<std::size_t>(groups), -1);
        m.searches = false;
    }
    m_nodeTouches.resize(static_cast<std::size_t>(nodes));
    std::size_t room = 0;
    int longest = 0;
    for (int b = 0; b < nodes; ++b) {
        m_nodeTouches[static_cast<std::size_t>(b)].begin = room;
        const int end = std::min(b * block + block, n);
        for (int i = b * block; i < end; ++i) {
            const NeighbourLists::List& l = m_lists.list(i);
            room += 1 + static_cast<std::size_t>(l.end - l.begin);
            longest = std::max(longest, l.end - l.begin);
        }
    }
    m_touchBuffer.resize(room);
    const CompactParticleAccess particles = pass.particles;
    team.forEach(nodes, 16, 64.0, [this, particles, n](int first, int last, int worker) {
        Member& m = m_members[static_cast<std::size_t>(worker)];
        int* marks = m.marks.data();
        for (int b = first; b < last; ++b) {
            NodeTouches& record = m_nodeTouches[static_cast<std::size_t>(b)];
            int* out = m_touchBuffer.data() + record.begin;
            double weight = 0.0;
            const auto take = [&](int j) {
                const int g = j / group;
                if (marks[g] == b) return;
                marks[g] = b;
                *out++ = g;
            };
            const int end = std::min(b * block + block, n);
            for (int i = b * block; i < end; ++i) {
                take(i);
                weight += 1.0;
                if (i < m_firstMovable || particles.inverseMass(i) == 0.0) continue;
                const NeighbourLists::List& l = m_lists.list(i);
                if (l.box.low[0] > l.box.high[0]) {
                    // No list: a movable particle without one always searches.
                    m.searches = true;
                    continue;
                }
                weight += l.end - l.begin;
                m_lists.forEachEntry(i, take);
            }
            record.end = static_cast<std::size_t>(out - m_touchBuffer.data());
            record.weight = weight;
        }
    });
    bool searches = false;
    for (const Member& m : m_members) searches = searches || m.searches;
    // The graph over the groups, in node order; each group's first node
    // saves it at the start of each team's pass.
    TaskGraph::Builder builder(groups, lanes);
    std::vector<char> taken(static_cast<std::size_t>(groups), 0);
    m_firstStart.assign(1, 0);
    m_firstGroups.clear();
    for (int b = 0; b < nodes; ++b) {
        const NodeTouches& record = m_nodeTouches[static_cast<std::size_t>(b)];
        builder.beginNode(b % lanes, record.weight);
        for (std::size_t k = record.begin; k < record.end; ++k) {
            const int g = m_touchBuffer[k];
            builder.touch(g);
            if (!taken[g]) {
                taken[g] = 1;
                m_firstGroups.push_back(g);
            }
        }
        m_firstStart.push_back(static_cast<int>(m_firstGroups.size()));
    }
    m_teamGraph = builder.build();
    m_graphSearches = searches;
    m_longestList = longest;
    m_graphGeneration = m_lists.generation();
    m_graphCount = n;
    m_graphCapacity = capacity;
}

void SelfCollision::ensureMembers(int capacity) {
    if (m_members.size() < static_cast<std::size_t>(capacity)) {
        m_members = std::vector<Member>(static_cast<std::size_t>(capacity));
    }
}

void SelfCollision::saveGroup(int g, const CompactParticleAccess& particles) {
    const unsigned char* look = m_lists.look();
    const int end = std::min(g * kTeamGroup + kTeamGroup, m_count);
    for (int i = g * kTeamGroup; i < end; ++i) {
        m_savedPositions[i] = particles.position(i);
        m_savedOldPositions[i] = particles.oldPosition(i);
        m_savedLook[i] = look[i];
    }
}

void SelfCollision::restoreSaved(const CompactParticleAccess& particles) {
    // The groups no node touched were neither read nor written.
    unsigned char* look = m_lists.look();
    for (int g : m_firstGroups) {
        const int end = std::min(g * kTeamGroup + kTeamGroup, m_count);
        for (int i = g * kTeamGroup; i < end; ++i) {
            particles.setPosition(i, m_savedPositions[i]);
            particles.setOldPosition(i, m_savedOldPositions[i]);
            look[i] = m_savedLook[i];
        }
    }
}

bool SelfCollision::runOnTeam(Pass& pass, Team& team) {
    const CompactParticleAccess particles = pass.particles;
    const int n = m_count;
    const std::size_t lookSize = m_lists.lookSize();
    VELOR_ASSERT(m_savedPositions.size() == static_cast<std::size_t>(n) && m_members.size() >= static_cast<std::size_t>(team.capacity()),
                 "teamPassFits allocated what the team's pass uses");
    for (Member& m : m_members) {
        m.queries = m.answered = m.escapes = 0;
        m.farthest = 0.0;
        m.busy = 0.0;
        m.moved = false;
    }
    m_teamGaveUp.store(false, std::memory_order_relaxed);
    SelfCollision* self = this;
    const Pass* shared = &pass;
    team.runGraph(m_teamGraph, 1, [self, shared](int node, int, int worker) { self->runTeamNode(node, worker, *shared); });
    ++m_teamPasses;
    if (m_teamGaveUp.load(std::memory_order_relaxed)) {
        ++m_teamAborts;
        m_teamFailures = std::min(m_teamFailures + 1, kTeamGiveUpsAllowed + kMaxTeamBackOff);
        if (m_teamFailures > kTeamGiveUpsAllowed) m_teamPause = 1 << (m_teamFailures - kTeamGiveUpsAllowed);
        restoreSaved(particles);
        pass = start(particles, *pass.hash, pass.contact);
        return false;
    }
    m_teamFailures = 0;
    // The members' tallies in member order.
    double farthest = 0.0;
    double work = 0.0;
    for (const Member& m : m_members) {
        work += m.busy;
        pass.queries += m.queries;
        pass.answered += m.answered;
        pass.escapes += m.escapes;
        farthest = std::max(farthest, m.farthest);
        pass.slotsBehind = pass.slotsBehind || m.moved;
    }
    m_lists.setFarthest(farthest);
    pass.next = n;
    if constexpr (kAssertionsOn) {
        // The leader's pass again from the saved state: the same bits.
        std::vector<Vector3d> positions(static_cast<std::size_t>(n));
        std::vector<Vector3d> oldPositions(static_cast<std::size_t>(n));
        std::vector<unsigned char> look(m_lists.look(), m_lists.look() + lookSize);
        for (int i = 0; i < n; ++i) {
            positions[i] = particles.position(i);
            oldPositions[i] = particles.oldPosition(i);
        }
        restoreSaved(particles);
        Pass alone = start(particles, *pass.hash, pass.contact);
        runTo(alone, n);
        bool same = alone.listed && m_lists.farMovers() == 0 && alone.queries == pass.queries &&
                    alone.answered == pass.answered && alone.escapes == pass.escapes &&
                    alone.slotsBehind == pass.slotsBehind && m_lists.farthest() == farthest &&
                    std::memcmp(look.data(), m_lists.look(), lookSize) == 0;
        for (int i = 0; i < n && same; ++i) {
            same = std::memcmp(positions[i].data(), particles.position(i).data(), sizeof(double) * 3) == 0 &&
                   std::memcmp(oldPositions[i].data(), particles.oldPosition(i).data(), sizeof(double) * 3) == 0;
        }
        VELOR_ASSERT(same, "the team's pass gives the leader's pass's positions, flags and tallies");
    }
    m_passTeam = team.size();
    m_passWork = work;
    return true;
}

void SelfCollision::runTeamNode(int node, int worker, const Pass& pass) {
    // The groups this node is the first to touch, before anything writes
    // them (every later node that touches one follows this one); saved also
    // when a member gave up, so that every group a node touched is saved.
    for (int k = m_firstStart[node]; k < m_firstStart[node + 1]; ++k) saveGroup(m_firstGroups[k], pass.particles);
    // A member gave up: the pass is run again on the leader.
    if (m_teamGaveUp.load(std::memory_order_relaxed)) return;
    Member& member = m_members[static_cast<std::size_t>(worker)];
    const unsigned char* look = m_lists.look();
    const int begin = std::max(node * kTeamBlock, m_firstMovable);
    const int end = std::min(node * kTeamBlock + kTeamBlock, m_count);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    for (int i = begin; i < end; ++i) {
        // A particle without look flags: skipped, as runTo skips it.
        if (look[i] == 0) continue;
        if (!solveInTeam(i, pass, member)) {
            m_teamGaveUp.store(true, std::memory_order_relaxed);
            return;
        }
    }
    member.busy += std::chrono::duration<double>(Clock::now() - started).count();
}

bool SelfCollision::solveInTeam(int i, const Pass& pass, Member& member) {
    // As solveParticle and query on the list's path; the comments there say why.
    const CompactParticleAccess& particles = pass.particles;
    if (particles.inverseMass(i) == 0.0) return true;
    unsigned char* look = m_lists.look();
    const bool counted = (look[i] & NeighbourLists::kLook) == 0;
    const Vector3d point = particles.position(i);
    CellBox box;
    if (!CellBox::of(point, m_thickness, m_cellSize, box)) {
        if (counted) {
            --member.queries;
            --member.answered;
        }
        return true;
    }
    if (!counted) ++member.queries;
    const NeighbourLists::List& list = m_lists.list(i);
    // The leader's pass would search the hash.
    if (!m_lists.mayAnswer(i, point, particles, pass.r2) || !list.box.holds(box)) return false;
    if ((look[i] & NeighbourLists::kMoved) != 0 && i % NeighbourListPolicy::kEscapeSample == 0) {
        CellBox own;
        member.escapes += !(CellBox::of(m_lists.listPosition(i), m_thickness, m_cellSize, own) && own.holds(box));
    }
    if (!counted) ++member.answered;
    if (list.end == list.begin) return true;
    IndexList& candidates = member.candidates;
    candidates.clear();
    int* out = candidates.room(static_cast<std::size_t>(list.end - list.begin));
    candidates.extendTo(m_lists.answer(list, box, point, pass.r2, particles, out));
    for (int j : candidates) {
        // Never marked while the lists answer (the list left the joined pairs out).
        if (m_adjacent[j]) continue;
        projectContact(particles, i, j, m_thickness, pass.alphaTilde, pass.contact.staticFriction,
                       pass.contact.kineticFriction, pass.contact.dt);
        member.moved = true;
        // A far mover: the leader's pass would record it.
        if (!m_lists.noteNearMove(j, particles.position(j), member.farthest)) return false;
    }
    return true;
}

} // namespace Velor
