#pragma once

#include "engine/NeighbourListPolicy.h"
#include "engine/ParticleAccess.h"
#include "engine/SlotScan.h"
#include "engine/SpatialHash.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace Velor {

class Team;

// The cells [low, high] per axis of a search box.
struct CellBox {
    std::int32_t low[3];
    std::int32_t high[3];

    // The box of radius around point; false when it is empty (a negative or
    // NaN radius).
    static bool of(const Vector3d& point, double radius, double cellSize, CellBox& box) {
        return SpatialHash::searchBox(point, radius, cellSize, box.low, box.high);
    }
    bool operator==(const CellBox& o) const {
        return low[0] == o.low[0] && low[1] == o.low[1] && low[2] == o.low[2] && high[0] == o.high[0] &&
               high[1] == o.high[1] && high[2] == o.high[2];
    }
    // Every cell of `inner` is a cell of this box.
    bool holds(const CellBox& inner) const {
        return low[0] <= inner.low[0] && inner.high[0] <= high[0] && low[1] <= inner.low[1] &&
               inner.high[1] <= high[1] && low[2] <= inner.low[2] && inner.high[2] <= high[2];
    }
};

// The positions in the hash's entry order, one array per axis: a bucket's
// run is read from contiguous memory by the pass's vector scan.
struct SlotPositions {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> z;

    void resize(std::size_t n) {
        x.resize(n);
        y.resize(n);
        z.resize(n);
    }
    void set(int slot, const Vector3d& p) {
        x[slot] = p.x();
        y[slot] = p.y();
        z[slot] = p.z();
    }
    // Slots [begin, end) from the particles they hold.
    void copy(const CompactParticleAccess& particles, const int* entries, int begin, int end) {
        for (int s = begin; s < end; ++s) set(s, particles.position(entries[s]));
    }
};

// The adjacency lists one after another: particle i's joined particles are
// [begin(i), end(i)), ascending.
struct JoinedPairs {
    std::vector<int> starts;
    std::vector<int> joined;
    std::uint64_t version = 0;

    const int* begin(int i) const { return joined.data() + starts[i]; }
    const int* end(int i) const { return joined.data() + starts[i + 1]; }
};

// The self-collision pass's neighbour lists, found by the whole team before
// a pass from the positions at its start (SelfCollision.h says what they
// hold and why they answer exactly): their store, the team's stages that
// check and find them, and the soundness bookkeeping (the positions they
// were found at, the far movers of the pass).
class NeighbourLists {
public:
    // The memory the lists may hold, in entries per particle (on average; 4
    // bytes each), beside one chunk per team member (the last one each
    // fills; of the team that found the lists while they are kept) and
    // their bookkeeping: about 70 bytes per particle, and one byte per
    // particle for each team member.
    static constexpr int kEntriesPerParticle = 48;

    // What the pass must look at, per particle, and why.
    enum LookFlag : unsigned char {
        kLook = 1,  // the list does not answer alone: entries, no list, or the query box left the list's box
        kMoved = 2, // a contact of this pass moved it
        kFar = 4,   // ... by half the limit or more: a far mover
    };
    // The flags are read a word at a time (nextLook): this many zeros follow
    // the last particle's.
    static constexpr int kLookPadding = sizeof(std::uint64_t);
    // A particle's list: entries [begin, end) of a chunk of the store, found
    // over the cells of `box` (at most kListSpan per axis). An entry is the
    // particle's index shifted by kCellBits over the cell it came from,
    // numbered (x, y, z) within the box. A box that holds no cell (low above
    // high) marks a particle without a list.
    struct List {
        CellBox box;
        int chunk;
        int begin;
        int end;
    };
    static constexpr int kListSpan = 4;
    static constexpr int kCellBits = 6;
    static_assert(kListSpan * kListSpan * kListSpan <= (1 << kCellBits), "a cell number fits its bits");
    static_assert(kListSpan * kListSpan * kListSpan <= 64, "a box's cells fit the bits of a cell mask");
    // Particles beyond this count get no lists (their entries would not fit).
    static constexpr int kMaxListedParticles = 1 << (31 - kCellBits);
    // Thicknesses the lists serve. The lists' soundness takes a squared
    // distance computed to within a rounding of the true one: inside this
    // range the squares of the thickness and of the lists' radius (at most
    // NeighbourListPolicy::kMaxRadius thicknesses) are normal numbers, far
    // from overflow and underflow. Beyond it a distance far below the radius
    // can square to infinity (an entry left out that may still come within
    // the thickness), or squares lose their precision to underflow: the pass
    // searches.
    static constexpr double kMinListThickness = 0x1p-500;
    static constexpr double kMaxListThickness = 0x1p500;
    static_assert(NeighbourListPolicy::kMaxRadius <= 4.0, "the lists' radius squares below 2^1004");
    // Far movers a pass keeps track of before it gives its lists up.
    static constexpr int kMaxFarMovers = 64;

    // The lists belong to a hash or adjacency that is gone.
    void forget() { setState(State::None); }
    // On the leader before each pass over `count` particles of a hash of
    // this cell size (`slotted`: every particle has a slot, the last build
    // covered exactly these): the lists that hold are to be checked, new
    // ones to be found where lists pay (the policy).
    void begin(int count, double cellSize, double thickness, bool slotted);
    // The team, between begin and the pass: the slots' positions, then the
    // lists checked or found as begin decided.
    void prepare(const CompactParticleAccess& particles, const SpatialHash& hash, const JoinedPairs& joined,
                 SlotPositions& slots, Team& team, bool slotted);
    // At the pass's start: lists begin decided to find or check but nobody
    // did are not used. Then whether lists answer the pass.
    void settle();
    bool inUse() const { return m_state == State::Use; }
    // Particles the lists let the pass skip (empty lists that answer).
    long long skipped() const { return m_skipped; }
    bool foundFor(int count, double thickness) const {
        return m_lists.size() == static_cast<std::size_t>(count) &&
               m_positions.size() == static_cast<std::size_t>(count) &&
               m_look.size() == static_cast<std::size_t>(count) + kLookPadding && m_listThickness == thickness;
    }

    // --- What the pass reads while the lists are in use ----------------------

    unsigned char* look() { return m_look.data(); }
    // The first particle from i on whose look flags are set, or n.
    int nextLook(int i, int n) const {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first set byte of a word is its lowest");
        const unsigned char* look = m_look.data();
        while (i < n) {
            std::uint64_t word;
            std::memcpy(&word, look + i, sizeof word);
            if (word != 0) return i + __builtin_ctzll(word) / 8;
            i += kLookPadding;
        }
        return n;
    }
    const List& list(int i) const { return m_lists[static_cast<std::size_t>(i)]; }
    void prefetch(int i) const {
        const List* list = &m_lists[static_cast<std::size_t>(i)];
        __builtin_prefetch(list);
        __builtin_prefetch(reinterpret_cast<const char*>(list + 1) - 1);
    }
    const Vector3d& listPosition(int i) const { return m_positions[static_cast<std::size_t>(i)]; }
    // The far-mover rule. A list answers while its particle has not moved
    // far, and no far mover above i lies within the thickness of its point
    // (an entry the list left out may be one): whether i's list may answer
    // now, r2 being the thickness squared.
    bool mayAnswer(int i, const Vector3d& point, const CompactParticleAccess& particles, double r2) const {
        const List& l = list(i);
        bool usable = (m_look[static_cast<std::size_t>(i)] & kFar) == 0 && l.box.low[0] <= l.box.high[0];
        for (int f = 0; usable && f < m_farCount; ++f) {
            const int j = m_farMovers[f];
            usable = !(j > i && SpatialHash::within(particles.position(j), point, r2));
        }
        return usable;
    }
    // The answer of i's list to a query of `query` (inside the list's box)
    // around point: the list's entries of the query's own cells, in the
    // list's order, which is the query's, that pass the query's own test;
    // written at out (room for every entry), their end returned. Every entry
    // is stored and kept where both tests pass: about a quarter do, so a
    // branch on them would mostly guess wrong.
    int* answer(const List& l, const CellBox& query, const Vector3d& point, double r2,
                const CompactParticleAccess& particles, int* out) const {
        const std::uint64_t cells = cellMask(l.box, query);
        const std::uint32_t* found = m_chunks[static_cast<std::size_t>(l.chunk)].get() + l.begin;
        const int entries = l.end - l.begin;
        for (int k = 0; k < entries; ++k) {
            const std::uint32_t e = found[k];
            const int j = static_cast<int>(e >> kCellBits);
            const bool inBox = ((cells >> (e & ((1u << kCellBits) - 1))) & 1u) != 0;
            *out = j;
            out += inBox & SpatialHash::within(particles.position(j), point, r2);
        }
        return out;
    }

    // --- The pass's far movers ------------------------------------------------

    // A new pass: no far movers yet.
    void startPass() {
        m_farCount = 0;
        m_farthest = 0.0;
        m_lookAllBelow = -1;
    }
    // A contact of the pass moved j (above the particle being handled): j is
    // looked at again when its turn comes, and becomes a far mover once it
    // has moved half the limit from where its list was found. False when
    // there are too many far movers: the lists can no longer answer.
    bool noteMove(int j, const Vector3d& position) {
        unsigned char& flags = m_look[static_cast<std::size_t>(j)];
        flags |= kMoved;
        const double move = moveBound(position, listPosition(j));
        m_farthest = std::max(m_farthest, move);
        if ((flags & kFar) != 0 || move < 0.5 * m_moveLimit) return true;
        flags |= kFar;
        if (m_farCount == kMaxFarMovers) return false;
        m_farMovers[m_farCount++] = j;
        m_lookAllBelow = std::max(m_lookAllBelow, j);
        return true;
    }
    // The team's pass (SelfCollision::runOnTeam) follows a contact's move of
    // j as noteMove while j does not become a far mover: j is marked moved
    // and the move raises `farthest` (the member's own). False when j has
    // moved far: nothing of the far movers' record is written, the team's
    // pass gives up.
    bool noteNearMove(int j, const Vector3d& position, double& farthest) {
        unsigned char& flags = m_look[static_cast<std::size_t>(j)];
        flags |= kMoved;
        const double move = moveBound(position, listPosition(j));
        farthest = std::max(farthest, move);
        return (flags & kFar) != 0 || move < 0.5 * m_moveLimit;
    }
    // After the team's pass: the largest move its members saw.
    void setFarthest(double farthest) { m_farthest = farthest; }
    // Movable particles the lists in use were found without a list for
    // (each searches in every pass).
    long long unlisted() const { return m_unlisted; }
    // Every set of lists found has its own number (from 1; 0 names none): a
    // set checked and kept keeps its number.
    std::uint64_t generation() const { return m_generation; }
    // Calls f(j) for every entry of i's list, in its order.
    template <class F>
    void forEachEntry(int i, const F& f) const {
        const List& l = list(i);
        const std::uint32_t* found = m_chunks[static_cast<std::size_t>(l.chunk)].get() + l.begin;
        for (int k = 0; k < l.end - l.begin; ++k) f(static_cast<int>(found[k] >> kCellBits));
    }
    // The look flags of the particles (and the padding), to be saved and restored.
    std::size_t lookSize() const { return m_look.size(); }

    // While a far mover lies above the current particle, every particle is
    // looked at (a skipped one might have one within the thickness).
    int lookAllBelow() const { return m_lookAllBelow; }
    int farMovers() const { return m_farCount; }
    // The largest move of a particle a contact of the pass moved.
    double farthest() const { return m_farthest; }

    // After the pass: adapts the next lists to it and ends the lists in use
    // unless they go on.
    void passEnded(const NeighbourListPolicy::Pass& pass);

private:
    // None; to be found by the team before the pass (begin decided so); in
    // use; or in use and to be checked by the team before the pass, then
    // kept or found again. Every change goes through setState: None -> Find
    // -> Use -> Check -> Use or Find, and back to None from any state.
    enum class State { None, Find, Use, Check };
    // The team's stages before the pass, by what they do.
    enum class Stage {
        SlotsAndKeys, // fresh lists: the slots' positions and cells
        Slots,        // lists in use: the slots' positions
        Check,        // ... checked, then judged by the leader
        Keys,         // ... where found again: the slots' cells
        Find,         // the lists found, where they are to be
    };
    struct StageInput {
        CompactParticleAccess particles;
        const SpatialHash* hash;
        const JoinedPairs* joined;
        SlotPositions* slots;
    };
    void runStage(Stage stage, const StageInput& in, int begin, int end, int worker);

    // What each team member found before the pass.
    struct alignas(64) Tally {
        double moved;      // the largest move since the lists were found (a bound, as moveBound)
        long long skipped; // particles the pass may skip (each a query answered by its empty list)
        long long escaped; // particles whose query box left their list's box
        long long unlisted; // movable particles left without a list (they search)
    };
    // Each member's own cache line: it moves after every list.
    struct alignas(64) ChunkCursor {
        int chunk;
        int fill;
    };
    // The list store is allocated in chunks of this many entries.
    static constexpr int kChunkEntries = 1 << 14;

    // A bound of the distance between a and b (the sum of the moves along
    // the axes); infinite when either is not finite.
    static double moveBound(const Vector3d& a, const Vector3d& b) {
        const double d = (std::abs(a.x() - b.x()) + std::abs(a.y() - b.y())) + std::abs(a.z() - b.z());
        return d == d ? d : std::numeric_limits<double>::infinity();
    }
    // The cells of `query` (inside `list`) as bits by cell number.
    static std::uint64_t cellMask(const CellBox& list, const CellBox& query);

    void setState(State next);
    // The settings of lists about to be found for this thickness.
    void startLists(double thickness);
    // The current lists end; judged by the passes they served.
    void endLists();
    // The lists are given up (memory): ended as a failure.
    void dropLists();
    void copyKeys(const SlotPositions& slots, int begin, int end);
    void findList(int i, const StageInput& in, int worker);
    void checkList(int i, const CompactParticleAccess& particles, Tally& tally);
    // After the check (on the leader): keep the lists, find them again, or end them.
    void judgeCheck();
    // How far a particle at point may move along every axis with its query
    // box held by the list box (0 when that cannot be told cheaply).
    double slackOf(const Vector3d& point, const CellBox& list) const;

    State m_state = State::None;
    int m_count = -1;              // the particles and cell size the lists were found for
    double m_cellSize = -1.0;
    // The thickness they were found for: the pass's wherever they are found
    // or checked (a pass of another thickness ends them first).
    double m_listThickness = 0.0;
    double m_moveLimit = 0.0;      // two moves must stay below it together
    double m_listReach2 = 0.0;     // the square of the lists' radius
    double m_listReach = 1.0;      // the lists' boxes reach this many thicknesses each way
    int m_nearCells = kNearEveryKey; // the cells a distance below the radius spans, with room
    std::vector<Vector3d> m_positions;     // positions when the lists were found
    std::vector<double> m_slack;           // per particle: slackOf its position then
    std::vector<List> m_lists;             // per particle
    std::vector<unsigned char> m_look;     // LookFlag bits, per particle, and kLookPadding zeros
    std::vector<std::uint32_t> m_slotKeys; // by slot: the cell of its position at the pass's start (cellKey)
    struct FreeChunk {
        void operator()(std::uint32_t* chunk) const { std::free(chunk); }
    };
    std::vector<std::unique_ptr<std::uint32_t[], FreeChunk>> m_chunks; // the store; kept for the next lists
    int m_maxChunks = 0;
    std::atomic<int> m_nextChunk{0};
    std::atomic<bool> m_overflow{false};
    std::vector<ChunkCursor> m_chunkCursors;             // per team member
    std::vector<Tally> m_tallies;                        // per team member
    // Per team member: i's joined particles, marked while its list is found.
    std::vector<std::vector<unsigned char>> m_joinMarks;
    long long m_skipped = 0;                             // the tallies' sum
    long long m_unlisted = 0;                            // ... of the lists in use, when found
    int m_farMovers[kMaxFarMovers];                      // of the pass, in the order they became far
    int m_farCount = 0;
    double m_farthest = 0.0;
    int m_lookAllBelow = -1;
    std::uint64_t m_generation = 0;                      // of the lists last found
    NeighbourListPolicy m_policy;
};

} // namespace Velor
