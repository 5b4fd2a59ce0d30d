#pragma once

#include "engine/NeighbourListPolicy.h"
#include "engine/ParticleAccess.h"
#include "engine/SlotScan.h"
#include "engine/Team.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace Velor {

class SpatialHash;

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
// - neighbour lists, found by the whole team before the pass, from the
//   positions at its start: for every movable particle i, the entries above
//   it that are not joined to it and lie within kListRadius thicknesses, from
//   the buckets of its query box (or, where contacts move particles out of
//   their boxes, of a box a quarter of a thickness wider each way), each
//   tagged with its cell. A query whose box lies inside i's list box takes
//   the list's entries of its own cells, in the list's order (which is the
//   query's: cells in (x, y, z) order, a bucket's entries in the hash's
//   order, a bucket reached by two cells twice), and the query's own test
//   picks them out.
//   Why that is the query's result: an entry left out was at least
//   kListRadius thicknesses from i when the lists were found; to come within
//   the thickness, i and it must have moved (kListRadius - 1) thicknesses
//   together since. The pass keeps the particles above the current one that
//   its contacts moved half that far or more (far movers): a particle that
//   has not moved far answers from its list unless a far mover lies within
//   its thickness, and a far mover itself searches. Particles whose list is
//   empty and that nothing moved are skipped without a look (while no far
//   mover lies above them). The lists of a frame serve its later passes
//   while no particle has moved a quarter of that far. Where they keep
//   failing, none are found for a while (on one thread, where finding costs
//   about a pass of searches, lists that do not save more than that fail);
//   where they would hold more than kListEntriesPerParticle entries per
//   particle on average, the pass goes on without them.
//   The moves this rule follows are all there are. Between passes (and
//   frames: lists outlive a build that repeats the last one) the check
//   before each pass compares every particle's position, a fixed one's too,
//   with the one its list was found at: it sees whatever moved it, the
//   prediction, the projections, the colliders (which move a particle
//   whatever its inverse mass), the caller's writes between frames (a
//   position set, a snapshot restored). Inside a pass only its own contacts
//   move particles, and each of their moves is followed as it is made.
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

    // The memory the neighbour lists may hold, in entries per particle (on
    // average; 4 bytes each), beside one chunk per team member (the last one
    // each fills) and their bookkeeping: about 70 bytes per particle, and one
    // byte per particle for each team member.
    static constexpr int kListEntriesPerParticle = 48;
    // A list's entries lie within at most this many thicknesses of its particle.
    static constexpr double kListRadius = NeighbourListPolicy::kMaxRadius;

    // The hash was built again: the neighbour lists belong to the old build.
    void onHashBuilt() { setListState(ListState::None); }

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
    // checked, new ones are found where lists pay (on a team, in every pass
    // where the old ones do not hold; on one thread only while lists go on
    // holding for several passes). Returns false when there is nothing to do
    // (no movable particle).
    bool begin(const CompactParticleAccess& particles, int count, const SpatialHash& hash, double thickness);
    // The team, between begin and run: the positions in the hash's order,
    // then the neighbour lists checked or found as begin decided.
    void findCandidates(const CompactParticleAccess& particles, const SpatialHash& hash, Team& team);
    // The pass itself, on the leader, after begin and findCandidates, with
    // the thickness given to begin. A long pass sends the team's helpers to
    // sleep (Team::rest) and wakes them shortly before it ends
    // (Team::wakeSoon).
    void run(const CompactParticleAccess& particles, const SpatialHash& hash, const ContactParameters& contact,
             Team* team = nullptr);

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
    struct Box {
        std::int32_t low[3];
        std::int32_t high[3];
        bool operator==(const Box& o) const {
            return low[0] == o.low[0] && low[1] == o.low[1] && low[2] == o.low[2] && high[0] == o.high[0] &&
                   high[1] == o.high[1] && high[2] == o.high[2];
        }
        // Every cell of `inner` is a cell of this box.
        bool holds(const Box& inner) const {
            return low[0] <= inner.low[0] && inner.high[0] <= high[0] && low[1] <= inner.low[1] &&
                   inner.high[1] <= high[1] && low[2] <= inner.low[2] && inner.high[2] <= high[2];
        }
    };
    // A particle's neighbour list: entries [begin, end) of a chunk of the
    // list store, found over the cells of `box` (at most kListSpan per axis).
    // An entry is the particle's index shifted by kCellBits over the cell it
    // came from, numbered (x, y, z) within the box. A box that holds no cell
    // (low above high) marks a particle without a list.
    struct NeighbourList {
        Box box;
        int chunk;
        int begin;
        int end;
    };
    static constexpr int kListSpan = 4;
    static constexpr int kCellBits = 6;
    static_assert(kListSpan * kListSpan * kListSpan <= (1 << kCellBits), "a cell number fits its bits");
    // Particles beyond this count get no lists (their entries would not fit).
    static constexpr int kMaxListedParticles = 1 << (31 - kCellBits);
    // The neighbour lists: none; to be found by the team before the pass
    // (begin decided so); in use; or in use and to be checked by the team
    // before the pass, then kept or found again. Every change goes through
    // setListState: None -> Find -> Use -> Check -> Use or Find, and back to
    // None from any state.
    enum class ListState { None, Find, Use, Check };
    // What the pass must look at, per particle, and why.
    enum LookFlag : unsigned char {
        kLook = 1,    // the list does not answer alone: entries, no list, or the query box left the list's box
        kMoved = 2,   // a contact of this pass moved it
        kFar = 4,     // ... by half the limit or more: a far mover
    };
    // A box of at most this many cells takes the vector scan: a radius equal
    // to the cell size (the solver's own case) spans 2 or 3 cells per axis.
    static constexpr int kBoxCells = 27;
    // The list store is allocated in chunks of this many entries.
    static constexpr int kChunkEntries = 1 << 14;

    void setListState(ListState next);
    // The current lists end; judged by the passes they served.
    void endLists();
    // The lists are given up (memory): ended as a failure, store released.
    void dropLists();
    // A bound of the distance between a and b (the sum of the moves along
    // the axes); infinite when either is not finite.
    static double moveBound(const Vector3d& a, const Vector3d& b) {
        const double d = (std::abs(a.x() - b.x()) + std::abs(a.y() - b.y())) + std::abs(a.z() - b.z());
        return d == d ? d : std::numeric_limits<double>::infinity();
    }
    // False when the box is empty (a negative or NaN radius).
    bool boxOf(const Vector3d& point, double radius, Box& box) const;
    // The runs of slots above i in the buckets of a box of at most kBoxCells
    // cells, into runs (2 ints each); returns their number and adds their
    // lengths to room. The buckets' cursors move on to i (the pass's own
    // queries, in ascending i).
    int runsOf(int i, const Box& box, const SpatialHash& hash, int* runs, std::size_t& room);
    // The query of particle i at point with the given radius, appended to
    // out; from the slots' copies of the positions when `slots` (they are
    // up to date), else from the positions.
    void collect(int i, const Vector3d& point, const Box& box, double radius, const SpatialHash& hash,
                 const CompactParticleAccess& particles, bool slots, IndexList& out);


    // What each team member found before the pass.
    struct alignas(64) Tally {
        double moved;        // the largest move since the lists were found (a bound, as moveBound)
        long long skipped;   // particles the pass may skip (each a query answered by its empty list)
        long long escaped;   // particles whose query box left their list's box
    };
    // Each member's own cache line: it moves after every list.
    struct alignas(64) ChunkCursor {
        int chunk;
        int fill;
    };
    // The team's work before the pass (findCandidates), by stage.
    void copySlots(const CompactParticleAccess& particles, const SpatialHash& hash, int begin, int end);
    void copyKeys(int begin, int end);
    void findList(int i, const CompactParticleAccess& particles, const SpatialHash& hash, int worker);
    void checkList(int i, const CompactParticleAccess& particles, Tally& tally);
    // How far a particle at point may move along every axis with its query
    // box held by the list box (0 when that cannot be told cheaply).
    double slackOf(const Vector3d& point, const Box& list) const;
    // Brings the records the pass reads of particle i into the cache (i may be the count: nothing).
    void prefetchLook(const CompactParticleAccess& particles, int i) const;
    // The settings of lists about to be found for this thickness.
    void startLists(double thickness);
    // After the check (on the leader): keep the lists, find them again, or end them.
    void judgeCheck();
    // The cells of `query` (inside `list`) as bits by cell number.
    static std::uint64_t cellMask(const Box& list, const Box& query);

    // Set by begin.
    int m_count = 0;
    int m_firstMovable = 0;
    bool m_slotted = false; // every particle has a slot: the last build covered exactly these
    double m_thickness = 0.0;
    double m_cellSize = 0.0;

    // Positions in the hash's entry order, one array per axis.
    std::vector<double> m_slotX;
    std::vector<double> m_slotY;
    std::vector<double> m_slotZ;

    std::vector<int> m_cursors;
    // The runs of the pass's last query by cursor, and its box: a query of
    // the same box starts from them (-1: none this pass).
    Box m_lastBox{};
    int m_lastRuns[2 * kBoxCells];
    int m_lastRunCount = -1;
    double m_lastRunSeconds = 0.0; // the last pass with a team, on the clock

    ListState m_listState = ListState::None;
    int m_listCount = -1;                 // the particles and cell size the lists were found for
    double m_listCellSize = -1.0;
    double m_listThickness = 0.0;         // the thickness they were found for
    double m_moveLimit = 0.0;             // two moves must stay below it together
    double m_listRadius = 0.0;            // the lists' entries lie within it
    double m_listReach2 = 0.0;            // the square of the lists' radius
    double m_listReach = 1.0;             // the lists' boxes reach this many thicknesses each way
    int m_nearCells = 512;                // the cells a distance below it may span, with room
    std::vector<Vector3d> m_listPositions; // positions when the lists were found
    std::vector<double> m_slack;          // per particle: slackOf its position then
    std::vector<NeighbourList> m_lists;   // per particle
    std::vector<unsigned char> m_look;    // LookFlag bits, per particle (and 8 zeros past the last)
    std::vector<std::uint32_t> m_slotKeys; // by slot: the cell of its position at the pass's start (cellKey)
    struct FreeChunk {
        void operator()(std::uint32_t* chunk) const { std::free(chunk); }
    };
    std::vector<std::unique_ptr<std::uint32_t[], FreeChunk>> m_listChunks; // the list store; kept for the next lists
    int m_maxChunks = 0;
    std::atomic<int> m_nextChunk{0};
    std::atomic<bool> m_listOverflow{false};
    std::vector<ChunkCursor> m_chunkCursors; // per team member
    std::vector<Tally> m_tallies;            // per team member
    // Far movers a pass keeps track of before it gives its lists up.
    static constexpr int kMaxFarMovers = 64;
    int m_farMovers[kMaxFarMovers];          // of the pass, in the order they became far
    std::vector<std::vector<unsigned char>> m_joinMarks; // per team member: i's joined particles while its list is found
    long long m_skipped = 0;              // particles the pass may skip (the tallies' sum)
    NeighbourListPolicy m_policy;

    IndexList m_candidates;
    std::vector<char> m_adjacent;
    // The adjacency lists one after another: particle i's are entries
    // [m_joinedStarts[i], m_joinedStarts[i + 1]) of m_joined.
    std::vector<int> m_joinedStarts;
    std::vector<int> m_joined;
    std::uint64_t m_joinedVersion = 0;
    long long m_queryCount = 0;
    long long m_listedCount = 0;
};

} // namespace Velor
