#pragma once

#include "engine/ParticleAccess.h"
#include "engine/Team.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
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
// - Verlet neighbour lists: while few contacts act (and so little moves
//   within a pass), each particle's query is answered from a list built
//   before the pass, by the whole team, with a skin: the entries of its box
//   above it within thickness + skin. As long as every particle has moved
//   less than a quarter of the skin since the lists were built, an entry
//   left out lies farther than the thickness, so filtering the list with the
//   exact test gives the query's own result in its order. Where the lists
//   keep failing, none are built for a while; where they would hold more
//   than kListEntriesPerParticle entries per particle on average, the pass
//   goes on without them.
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
    // each fills) and about 60 bytes per particle of their bookkeeping.
    static constexpr int kListEntriesPerParticle = 32;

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
    // more particles than count), refreshes the working copies and decides
    // whether neighbour lists are to be built for this thickness. Returns
    // false when there is nothing to do (no movable particle).
    bool begin(const CompactParticleAccess& particles, int count, const SpatialHash& hash, double thickness);
    // The team, between begin and run: builds the neighbour lists when begin
    // decided so.
    void buildLists(const CompactParticleAccess& particles, const SpatialHash& hash, Team& team);
    // The pass itself, on the leader, after begin (and buildLists), with the
    // thickness given to begin. A long pass sends the team's helpers to
    // sleep (Team::rest) and wakes them shortly before it ends
    // (Team::wakeSoon).
    void run(const CompactParticleAccess& particles, const SpatialHash& hash, const ContactParameters& contact,
             Team* team = nullptr);

    // Queries made so far, and how many of them a neighbour list answered.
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
    };
    // A particle's neighbour list: entries [begin, end) of a chunk of the
    // list store, found for the query box `box`.
    struct NeighbourList {
        Box box;
        int chunk;
        int begin;
        int end;
    };
    // The neighbour lists: none, to be built by the team before the pass
    // (begin decided so), or built and in use. Every change goes through
    // setListState: None -> Build -> Use, and back to None from any state.
    enum class ListState { None, Build, Use };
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
    // False when the box is empty (a negative or NaN radius).
    bool boxOf(const Vector3d& point, double radius, Box& box) const;
    // The runs of slots above i in the buckets of a box of at most kBoxCells
    // cells, into runs (2 ints each); returns their number and adds their
    // lengths to room. With `cursors` the buckets' cursors move on to i (the
    // pass's own queries, in ascending i).
    int runsOf(int i, const Box& box, const SpatialHash& hash, bool cursors, int* runs, std::size_t& room);
    // The query of particle i at point with the given radius, appended to out.
    void collect(int i, const Vector3d& point, const Box& box, double radius, const SpatialHash& hash,
                 const CompactParticleAccess& particles, IndexList& out);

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
    int m_listCount = -1;                 // the particles and cell size the lists were built for
    double m_listCellSize = -1.0;
    double m_listRadius = 0.0;            // thickness + skin
    double m_listThickness = 0.0;         // the thickness they were built for
    std::vector<Vector3d> m_listPositions; // positions when the lists were built
    std::vector<NeighbourList> m_lists;   // per particle
    std::vector<std::unique_ptr<int[]>> m_listChunks; // the list store; kept for the next build
    std::atomic<int> m_nextChunk{0};
    std::atomic<bool> m_listOverflow{false};
    struct ChunkCursor {
        int chunk;
        int fill;
    };
    std::vector<ChunkCursor> m_chunkCursors; // per team member
    int m_listPause = 0;                  // passes to run without lists
    int m_listFailures = 0;               // lists in a row that ended before they paid
    int m_listServed = 0;                 // passes the current lists served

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
