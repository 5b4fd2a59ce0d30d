#pragma once

#include "engine/ParticleAccess.h"
#include "engine/Team.h"

#include <algorithm>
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
// - lists found ahead: while few contacts act (and so little moves within a
//   pass), each particle's query is answered from a list found before the
//   pass, by the whole team, with a wider radius: the entries of its box
//   above it within thickness + margin. As long as every particle has moved
//   less than a quarter of the margin since the lists were found, an entry
//   left out lies farther than the thickness, so filtering the list with the
//   exact test gives the query's own result in its order. Where the lists
//   keep failing, none are found for a while.
class SelfCollision {
public:
    struct Parameters {
        double dt;
        double thickness;
        double compliance;
        double staticFriction;
        double kineticFriction;
    };

    // The hash was built again: lists found ahead belong to the old build.
    void onHashBuilt() { m_aheadState = AheadState::None; }

    // On one thread, before the pass: checks the hash (std::out_of_range
    // when a movable particle would query a hash never built or built over
    // more particles than count), refreshes the working copies and decides
    // whether lists are to be found ahead. Returns false when there is
    // nothing to do (no movable particle).
    bool begin(const CompactParticleAccess& particles, int count, const SpatialHash& hash,
               const Parameters& parameters);
    // Every thread of the team, between begin and run: finds the lists ahead
    // when begin decided so. In step at return.
    void findAhead(const CompactParticleAccess& particles, const SpatialHash& hash, const Team& team);
    // The pass itself, on one thread, after begin (and findAhead). The
    // adjacency lists are read through a flat copy, made again whenever
    // `adjacencyVersion` differs from the last pass's.
    void run(const CompactParticleAccess& particles, const SpatialHash& hash,
             const std::vector<std::vector<int>>& adjacency, std::uint64_t adjacencyVersion);

    // Queries made so far, and how many of them a list found ahead answered.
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
    struct AheadList {
        Box box;   // the query box it was found for
        int pool;  // the finding thread's pool
        int begin; // entries [begin, end) of that pool
        int end;
    };
    enum class AheadState { None, Find, Use };
    // A box of at most this many cells takes the vector scan: a radius equal
    // to the cell size (the solver's own case) spans 2 or 3 cells per axis.
    static constexpr int kBoxCells = 27;

    // The current lists end; judged by the passes they served.
    void endLists();
    // False when the box is empty (a negative or NaN radius).
    bool boxOf(const Vector3d& point, double radius, Box& box) const;
    // The query of particle i at point with the given radius, appended to out.
    void collect(int i, const Vector3d& point, const Box& box, double radius, const SpatialHash& hash,
                 const CompactParticleAccess& particles, bool cursors, IndexList& out);

    // Set by begin.
    int m_count = 0;
    int m_firstMovable = 0;
    bool m_slots = false; // every particle has a slot: the build covered exactly these
    Parameters m_parameters{};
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

    AheadState m_aheadState = AheadState::None;
    int m_aheadCount = -1;               // the particles and cell size the lists were found for
    double m_aheadCellSize = -1.0;
    double m_aheadRadius = 0.0;          // thickness + margin of the lists
    double m_aheadThickness = 0.0;       // the thickness they were found for
    std::vector<Vector3d> m_aheadPositions; // positions when the lists were found
    std::vector<AheadList> m_ahead;      // per particle, into its thread's pool
    std::vector<IndexList> m_aheadPools;
    int m_aheadPause = 0;                // passes to run without lists
    int m_aheadFailures = 0;             // lists in a row that ended before they paid
    int m_aheadServed = 0;               // passes the current lists served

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
