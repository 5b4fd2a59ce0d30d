#pragma once

#include "engine/NeighbourLists.h"
#include "engine/ParticleAccess.h"
#include "engine/TaskGraph.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Velor {

class SpatialHash;
class Team;

// The solver's self-collision pass: every movable particle i in ascending
// order queries the spatial hash for the particles above it within the
// thickness (every distance test of the query sees the positions before any
// of i's contacts), then solves one contact with each candidate that is not
// joined to it by a constraint, in the order of the query.
//
// The result is the one of the plain loop (SpatialHash::query, dropping the
// entries up to i, a binary search in the adjacency list, a ContactConstraint
// per pair); what differs is the work:
// - the positions are kept in a copy ordered like the hash's entries, one
//   array per axis, so that a bucket's run is read from contiguous memory and
//   tested as many entries at a time as the processor's vectors hold;
// - every bucket keeps a cursor on its first entry above the particle being
//   handled (particles come in ascending order, so a cursor only moves on),
//   and a query of the same box as the one before it starts from that
//   query's runs (neighbouring particles mostly share their box);
// - adjacency is read from one flat list and marked in a flag array instead
//   of being searched;
// - neighbour lists (NeighbourLists), found by the whole team before the
//   pass, from the positions at its start: for every movable particle i,
//   the entries above it that are not joined to it and lie within the
//   lists' radius (at most NeighbourListPolicy::kMaxRadius thicknesses), from the
//   buckets of its query box (or, where contacts move particles out of
//   their boxes, of a box a quarter of a thickness wider each way), each
//   tagged with its cell. A query whose box lies inside i's list box takes
//   the list's entries of its own cells, in the list's order (which is the
//   query's: cells in (x, y, z) order, a bucket's entries in the hash's
//   order, a bucket reached by two cells twice), and the query's own test
//   picks them out.
//   Why that is the query's result: an entry left out was at least the
//   radius R from i when the lists were found; to come within the thickness
//   t, i and it must have moved R - t together since (the move limit, less
//   a 64th for rounding). The pass keeps the particles above the current
//   one that its contacts moved half the limit or more (far movers): a
//   particle that has not moved far answers from its list unless a far
//   mover lies within its thickness, and a far mover itself searches.
//   Particles whose list is empty and that nothing moved are skipped
//   without a look (while no far mover lies above them). The lists of a
//   frame serve its later passes while no particle has moved a share of
//   half the limit since they were found. Where they keep failing, none are
//   found for a while; where they would hold more than
//   NeighbourLists::kEntriesPerParticle entries per particle on average,
//   the pass goes on without them (NeighbourListPolicy decides the rest).
//   The moves this rule follows are all there are. Between passes (and
//   frames: lists outlive a build that repeats the last one) the check
//   before each pass compares every particle's position, a fixed one's too,
//   with the one its list was found at: it sees whatever moved it, the
//   prediction, the projections, the colliders (which move a particle
//   whatever its inverse mass), the caller's writes between frames (a
//   position set, a snapshot restored). Inside a pass only its own contacts
//   move particles, and each of their moves is followed as it is made.
//   Where too many particles move far, the rest of the pass searches.
//
// A particle's work (solveParticle: its query, answered by its list or
// searched, the joined pairs dropped, its contacts) reads and writes, of
// the particles, only i and its candidates; the lists give i's entries.
// Where the lists answer a long pass, the team runs it over a graph of those
// sets (runOnTeam), with the leader's result, and gives it up for the
// leader's pass where that would search or make a far mover.
class SelfCollision {
public:
    // What every contact of a pass is solved with.
    struct ContactParameters {
        double dt;
        double thickness;
        double compliance;
        double staticFriction;
        double kineticFriction;
    };

    // The hash was built again: the neighbour lists belong to the old build.
    void onHashBuilt() { m_lists.forget(); }

    // Before the frame's first pass (on the leader): sizes the working copies
    // for `count` particles and this hash, and flattens the adjacency when
    // `adjacencyVersion` differs from the last one seen, so that the passes
    // allocate nothing of their own (only the neighbour lists, which are
    // given up when memory runs out).
    void prepare(int count, const SpatialHash& hash, const std::vector<std::vector<int>>& adjacency,
                 std::uint64_t adjacencyVersion);
    // On the leader, before each pass: checks the hash (std::out_of_range
    // when a movable particle would query a hash never built or built over
    // more particles than count) and decides what the team does before the
    // pass (findCandidates) for this thickness: the lists that hold are
    // checked, new ones are found where lists pay (NeighbourListPolicy).
    // Returns false when there is nothing to do (no movable particle).
    bool begin(const CompactParticleAccess& particles, int count, const SpatialHash& hash, double thickness);
    // The team, between begin and start (or run): the positions in the hash's order,
    // then the neighbour lists checked or found as begin decided.
    void findCandidates(const CompactParticleAccess& particles, const SpatialHash& hash, Team& team);
    // What a pass works with and counts as it goes.
    struct Pass {
        CompactParticleAccess particles;
        const SpatialHash* hash;
        const int* slotOf;
        ContactParameters contact;
        double alphaTilde;
        double r2;          // the thickness squared
        bool listed;        // the lists answer (until too many far movers)
        bool slotsBehind;   // contacts moved particles since the slots were copied
        long long queries;
        long long answered; // ... of them by a list
        long long escapes;  // sampled moved particles whose query box left their own
        int next;           // the next particle to look at
        int ahead;          // the last particle whose records were fetched
    };
    // The pass itself, on the leader, after begin and findCandidates, with
    // the thickness given to begin, in steps, so that its caller can tell
    // the team what comes meanwhile: start; runTo for ascending ends up to
    // the count, each solving the particles below `end` not solved yet, in
    // ascending order; then finish, with the pass's time when it was timed
    // (the lists' policy weighs it).
    Pass start(const CompactParticleAccess& particles, const SpatialHash& hash, const ContactParameters& contact);
    void runTo(Pass& pass, int end);
    void finish(const Pass& pass, bool timed, double seconds);
    // The whole pass at once, untimed.
    void run(const CompactParticleAccess& particles, const SpatialHash& hash, const ContactParameters& contact);
    // The time of the last timed pass (of a pass on the team: the time its
    // members spent in its work, summed: about what it would have taken the
    // leader alone).
    double lastPassSeconds() const { return m_lastPassSeconds; }

    // The pass on the team (SelfCollision.cpp says why its result is the
    // leader's pass's, bit for bit), in place of runTo, right after start:
    // whether it fits this pass (a team, lists in use at the pass's start
    // with no far movers, lists where no particle always searches, a last
    // pass long enough, kTeamPassAbove, and no pause after give-ups).
    bool teamPassFits(const Pass& pass, Team& team);
    // Runs the whole pass on the team; true when it did (then finish). False
    // when it gave up (a search, a far mover): every position, old position
    // and look flag is as at the pass's start again and `pass` is started
    // afresh, for the leader's pass (runTo).
    bool runOnTeam(Pass& pass, Team& team);
    // Passes of the team, and of them those it gave up.
    long long getTeamPassCount() const { return m_teamPasses; }
    long long getTeamAbortCount() const { return m_teamAborts; }
    // A pass whose work took at least this long (on the leader, or summed
    // over the team's members) is worth the team's. Below it the team gains
    // little and pays for a graph for every set of lists (about 0.5 ms at
    // 16,000 particles on 16 threads; a set serves 2 or 3 passes where lists
    // are found again often) and for the members' hand-offs: the pile's 0.6
    // ms of work took 0.55 ms on 16 threads, the hanging cloth's 5 ms took 2.
    static constexpr double kTeamPassAbove = 1e-3;
    // A pass the team gave up cost its attempt (and a graph, where the lists
    // were new) beside the leader's pass. After kTeamGiveUpsAllowed give-ups
    // in a row the team's pass waits 2, 4, ... passes it would fit, each
    // further one doubling the pause up to 2^kMaxTeamBackOff; a pass it runs
    // through ends the pauses. Where nearly every pass gives up (a drape
    // sliding over a ball at N = 256: 9 in 10, its lists new at each pass)
    // that leaves about one attempt in 64 passes; where one in eight does,
    // mostly alone (the hanging cloth at N = 128), the team tries every
    // pass (a pause after each give-up cost that cloth most of its gain).
    static constexpr int kTeamGiveUpsAllowed = 2;
    static constexpr int kMaxTeamBackOff = 6;
    // For the tests: the team's pass wherever it fits, whatever the last
    // passes took or gave up.
    void forceTeamPass() {
        m_teamPassAbove = 0.0;
        m_teamBackOff = false;
    }

    // Queries made so far, and how many of them a neighbour list answered
    // (a particle skipped for its empty list counts as both).
    long long getQueryCount() const { return m_queryCount; }
    long long getListedCount() const { return m_listedCount; }

    // A list of particle indices that grows without zeroing what it makes
    // room for: a scan writes its hits straight into the room it asked for.
    class IndexList {
    public:
        void clear() { m_size = 0; }
        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        const int* begin() const { return m_data.get(); }
        const int* end() const { return m_data.get() + m_size; }
        const int* data() const { return m_data.get(); }
        void push_back(int v) { *room(1) = v; ++m_size; }
        // Room for n more entries after the current end.
        int* room(std::size_t n) {
            if (m_size + n > m_capacity) {
                const std::size_t capacity = std::max(m_size + n, 2 * m_capacity + 64);
                std::unique_ptr<int[]> grown(new int[capacity]);
                std::copy(m_data.get(), m_data.get() + m_size, grown.get());
                m_data = std::move(grown);
                m_capacity = capacity;
            }
            return m_data.get() + m_size;
        }
        // The entries written into the room end at `last`.
        void extendTo(const int* last) { m_size = static_cast<std::size_t>(last - m_data.get()); }

    private:
        std::unique_ptr<int[]> m_data;
        std::size_t m_size = 0;
        std::size_t m_capacity = 0;
    };

private:
    // A box of at most this many cells takes the vector scan: a radius equal
    // to the cell size (the solver's own case) spans 2 or 3 cells per axis.
    static constexpr int kBoxCells = 27;
    // How many looks ahead of the pass its particles' records are fetched.
    static constexpr int kLookAhead = 8;

    // A particle's work: its query, answered from its list or searched, the
    // joined pairs dropped, its contacts solved.
    void solveParticle(int i, Pass& pass);
    // The candidates of i's query into m_candidates; whether its list
    // answered (its joined pairs are left out already).
    bool query(int i, const Vector3d& point, const CellBox& box, bool counted, Pass& pass);
    // After a contact of i moved j: the slots kept up to date, or the move
    // noted for the lists (the serial fallback when they can no longer answer).
    void afterContact(int i, int j, Pass& pass);

    // The runs of slots above i in the buckets of a box of at most kBoxCells
    // cells, into runs (2 ints each); returns their number and adds their
    // lengths to room. The buckets' cursors move on to i (the pass's own
    // queries, in ascending i).
    int runsOf(int i, const CellBox& box, const SpatialHash& hash, int* runs, std::size_t& room);
    // The query of particle i at point with the given radius, appended to
    // out; from the slots' copies of the positions when `slots` (they are
    // up to date), else from the positions.
    void collect(int i, const Vector3d& point, const CellBox& box, double radius, const SpatialHash& hash,
                 const CompactParticleAccess& particles, bool slots, IndexList& out);
    // In checked builds: whether the candidates a list gave i are the plain
    // query's (its entries above i that are not joined to i, in its order).
    bool answeredAsThePlainQuery(int i, const Vector3d& point, const CellBox& box, const Pass& pass);
    // ... and that the sampled particles of [from, to), which the lists let
    // the pass skip, have no candidate.
    void checkSkipped(int from, int to, const Pass& pass);
    // Brings the records the pass reads of particle i into the cache (i may be the count: nothing).
    void prefetchLook(const CompactParticleAccess& particles, int i) const;

    // The team's pass. What a member works with and counts.
    struct alignas(64) Member {
        IndexList candidates;
        long long queries;
        long long answered;
        long long escapes;
        double farthest;
        double busy; // seconds in its nodes' work
        bool moved;
        // Building the graph: the node that last took each group.
        std::vector<int> marks;
        bool searches;
    };
    // A node's groups in m_touchBuffer, and its weight.
    struct NodeTouches {
        std::size_t begin;
        std::size_t end;
        double weight;
    };
    void ensureMembers(int capacity);
    // Group g's positions, old positions and look flags, as at the pass's start.
    void saveGroup(int g, const CompactParticleAccess& particles);
    // ... and back, for every group a node touched.
    void restoreSaved(const CompactParticleAccess& particles);
    // Particle i's work in the team's pass (as solveParticle while its list
    // answers); false where the leader's pass would do more (a search, a far
    // mover): the team's pass gives up.
    bool solveInTeam(int i, const Pass& pass, Member& member);
    // Node `node` of the team's graph: its particles in ascending order.
    void runTeamNode(int node, int worker, const Pass& pass);
    // The graph of the lists in use (nodes of kTeamBlock particles), for a
    // team of `capacity`.
    void buildTeamGraph(const Pass& pass, Team& team);
    static constexpr int kTeamBlock = 4;
    static constexpr int kTeamGroup = 4;
    static constexpr int kTeamLanesPerMember = 8;

    TaskGraph m_teamGraph;
    std::uint64_t m_graphGeneration = 0; // the lists it was built for (0: none)
    int m_graphCount = -1;
    int m_graphCapacity = -1;
    bool m_graphSearches = false;        // a movable particle has no list: it always searches
    std::vector<Member> m_members;
    std::vector<Vector3d> m_savedPositions;
    std::vector<Vector3d> m_savedOldPositions;
    std::vector<unsigned char> m_savedLook;
    std::atomic<bool> m_teamGaveUp{false};
    double m_teamPassAbove = kTeamPassAbove;
    bool m_teamBackOff = true;
    int m_teamPause = 0;    // passes the team's pass still waits
    int m_teamFailures = 0; // ... give-ups in a row
    long long m_teamPasses = 0;
    long long m_teamAborts = 0;
    std::vector<NodeTouches> m_nodeTouches;
    std::vector<int> m_touchBuffer;
    int m_longestList = 0; // entries, of the lists the graph was built for
    std::vector<int> m_firstStart;  // per node (and one more), into m_firstGroups
    std::vector<int> m_firstGroups; // the groups each node is the first to touch
    int m_passTeam = 1;     // the members that ran the pass under way
    double m_passWork = 0.0; // ... and the time its nodes took, summed over them

    // Set by begin.
    int m_count = 0;
    int m_firstMovable = 0;
    bool m_slotted = false; // every particle has a slot: the last build covered exactly these
    double m_thickness = 0.0;
    double m_cellSize = 0.0;

    SlotPositions m_slots;
    std::vector<int> m_cursors;
    // The runs of the pass's last query by cursor, and its box: a query of
    // the same box starts from them (-1: none this pass).
    CellBox m_lastBox{};
    int m_lastRuns[2 * kBoxCells];
    int m_lastRunCount = -1;
    double m_lastPassSeconds = 0.0; // the last timed pass, on the clock

    NeighbourLists m_lists;
    IndexList m_candidates;
    std::vector<int> m_plainAnswer; // checked builds: the plain query of a sampled list answer
    std::vector<char> m_adjacent;
    JoinedPairs m_joined;
    long long m_queryCount = 0;
    long long m_listedCount = 0;
};

} // namespace Velor
