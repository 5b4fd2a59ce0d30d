#include "engine/NeighbourLists.h"

#include "engine/Assert.h"
#include "engine/SlotScan.h"
#include "engine/SpatialHash.h"
#include "engine/Spread.h"
#include "engine/Team.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace Velor {

namespace {

// Particles per chunk of the team's stages before the pass (spread: dense
// parts of a cloth have longer lists), and their cost in units of a
// particle of the prediction (for the team's measurements).
constexpr int kListGrain = 128;
constexpr double kSlotWeight = 0.5;
constexpr double kCheckWeight = 1.5;
constexpr double kListWeight = 20.0;
// The next double past a finite x in the direction of `sign` (std::nextafter
// without the library call).
inline double beyond(double x, double sign) {
    if (x == 0.0) return sign * std::numeric_limits<double>::denorm_min();
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits += (x > 0.0) == (sign > 0.0) ? 1 : -1; // away from zero, or towards it
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

} // namespace

void NeighbourLists::startLists(double thickness) {
    m_listThickness = thickness;
    const double radius = m_policy.radius() * thickness; // the lists' entries lie within it
    m_listReach = m_policy.reach();
    // Two moves of less than (radius - thickness) together keep a left-out
    // entry beyond the thickness; a 64th is left for the rounding of the
    // distances and the moves.
    m_moveLimit = (radius - thickness) * (63.0 / 64.0);
    m_listReach2 = radius * radius;
    // A distance below the radius spans at most floor(radius / cell size) + 1
    // cells per axis; one more for the rounding of the cells.
    m_nearCells =
        static_cast<int>(std::min(static_cast<double>(kNearEveryKey), std::floor(radius / m_cellSize) + 2.0));
    m_policy.listsStarted();
}

void NeighbourLists::copyKeys(const SlotPositions& slots, int begin, int end) {
    // The cells of the positions now (not those of the build): the lists'
    // scan passes over far entries by them.
    const double cs = m_cellSize;
    for (int s = begin; s < end; ++s) {
        m_slotKeys[s] = cellKey(SpatialHash::cellCoordinate(slots.x[s], cs),
                                SpatialHash::cellCoordinate(slots.y[s], cs),
                                SpatialHash::cellCoordinate(slots.z[s], cs));
    }
}

std::uint64_t NeighbourLists::cellMask(const CellBox& list, const CellBox& query) {
    // The cells of the query's z range in one column of the list box, then
    // that column over its y range, then that layer over its x range.
    const int z0 = query.low[2] - list.low[2];
    const int zn = query.high[2] - query.low[2] + 1;
    const std::uint64_t column = ((std::uint64_t{1} << zn) - 1) << z0;
    std::uint64_t layer = 0;
    for (int y = query.low[1] - list.low[1]; y <= query.high[1] - list.low[1]; ++y) layer |= column << (kListSpan * y);
    std::uint64_t mask = 0;
    for (int x = query.low[0] - list.low[0]; x <= query.high[0] - list.low[0]; ++x) {
        mask |= layer << (kListSpan * kListSpan * x);
    }
    return mask;
}

void NeighbourLists::findList(int i, const StageInput& in, int worker) {
    const CompactParticleAccess& particles = in.particles;
    const SpatialHash& hash = *in.hash;
    ChunkCursor& cursor = m_chunkCursors[static_cast<std::size_t>(worker)];
    Tally& tally = m_tallies[static_cast<std::size_t>(worker)];
    const Vector3d& point = particles.position(i);
    m_positions[i] = point;
    List& list = m_lists[i];
    list.box = CellBox{{0, 0, 0}, {-1, -1, -1}}; // holds no query box: answered by a search
    list.chunk = list.begin = list.end = 0;
    m_slack[i] = 0.0;
    if (particles.inverseMass(i) == 0.0) {
        m_look[i] = 0; // never queried
        return;
    }
    m_look[i] = kLook;
    ++tally.unlisted; // until its list is found
    CellBox query;
    CellBox box;
    if (m_overflow.load(std::memory_order_relaxed) || !CellBox::of(point, m_listThickness, m_cellSize, query)) return;
    if (m_listReach == 1.0) {
        box = query;
    } else if (!CellBox::of(point, m_listReach * m_listThickness, m_cellSize, box)) {
        return;
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (static_cast<std::int64_t>(box.high[axis]) - box.low[axis] >= kListSpan) return;
    }
    // The runs of the box's cells in (x, y, z) order (whole buckets: the
    // scan keeps the entries above i), each tagged with its cell's number
    // (x * kListSpan + y) * kListSpan + z, counted from the box's low corner.
    const int* entries = hash.getSortedEntries().data();
    int runs[2 * kListSpan * kListSpan * kListSpan];
    int tags[kListSpan * kListSpan * kListSpan];
    int cells = 0;
    std::size_t room = 0;
    // The walk's cell, counted from the box's low corner (z fastest).
    const int spanY = box.high[1] - box.low[1] + 1;
    const int spanZ = box.high[2] - box.low[2] + 1;
    int x = 0, y = 0, z = 0;
    hash.forEachRun(box.low, box.high, [&](const SpatialHash::BucketRun& run) {
        runs[2 * cells] = run.first;
        runs[2 * cells + 1] = run.last;
        tags[cells] = (x * kListSpan + y) * kListSpan + z;
        room += static_cast<std::size_t>(run.last - run.first);
        ++cells;
        if (++z == spanZ) {
            z = 0;
            if (++y == spanY) {
                y = 0;
                ++x;
            }
        }
        return true;
    });
    room += kTaggedScanSlack;
    if (room > static_cast<std::size_t>(kChunkEntries)) return; // too long for a list
    if (cursor.chunk < 0 || cursor.fill + static_cast<int>(room) > kChunkEntries) {
        const int chunk = m_nextChunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= m_maxChunks) {
            m_overflow.store(true, std::memory_order_relaxed);
            return;
        }
        if (!m_chunks[chunk]) {
            // malloc, not new: a failure here is a null pointer, with no
            // exception thrown on a helper.
            m_chunks[chunk].reset(static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * kChunkEntries)));
            if (!m_chunks[chunk]) {
                m_overflow.store(true, std::memory_order_relaxed);
                return;
            }
        }
        cursor = ChunkCursor{chunk, 0};
    }
    std::uint32_t* const first = m_chunks[cursor.chunk].get() + cursor.fill;
    const TaggedScan scan{particles.position(0).data(),
                          entries,
                          m_slotKeys.data(),
                          point.x(),
                          point.y(),
                          point.z(),
                          m_listReach2,
                          m_slotKeys[static_cast<std::size_t>(hash.getSlotOfParticle()[i])],
                          m_nearCells,
                          i,
                          kCellBits};
    std::uint32_t* out = scanTaggedSlots(scan, runs, tags, cells, first);
    // The pairs joined by a constraint go: marked in the member's flags.
    const int* joined = std::upper_bound(in.joined->begin(i), in.joined->end(i), i);
    const int* const joinedEnd = in.joined->end(i);
    if (joined != joinedEnd && out != first) {
        unsigned char* const marks = m_joinMarks[static_cast<std::size_t>(worker)].data();
        for (const int* k = joined; k != joinedEnd; ++k) marks[*k] = 1;
        std::uint32_t* kept = first;
        for (const std::uint32_t* e = first; e != out; ++e) {
            *kept = *e;
            kept += marks[*e >> kCellBits] ? 0 : 1;
        }
        for (const int* k = joined; k != joinedEnd; ++k) marks[*k] = 0;
        out = kept;
    }
    const int found = static_cast<int>(out - first);
    --tally.unlisted;
    list.box = box;
    list.chunk = cursor.chunk;
    list.begin = cursor.fill;
    list.end = cursor.fill + found;
    cursor.fill += found;
    m_slack[i] = slackOf(point, box);
    if (found == 0 && box.holds(query)) {
        m_look[i] = 0;
        ++tally.skipped;
    }
}

double NeighbourLists::slackOf(const Vector3d& point, const CellBox& list) const {
    // Along each axis, the move that keeps the query box's low cell at or
    // above the list box's and its high cell at or below it: the distances
    // to the box's edges, a little less, confirmed with the query's own
    // arithmetic at points just beyond (the cell of a point only grows with
    // it, so every point between is held too).
    const double t = m_listThickness;
    const double cs = m_cellSize;
    double slack = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
        const double p = point[axis];
        const double room = std::min((p - t) - list.low[axis] * cs, (list.high[axis] + 1.0) * cs - (p + t));
        const double d = room * (1.0 - 0x1p-20);
        if (!(d > 0.0)) return 0.0; // also NaN
        const double low = beyond(p - d, -1.0);
        const double high = beyond(p + d, 1.0);
        if (SpatialHash::cellCoordinate(low - t, cs) < list.low[axis] ||
            SpatialHash::cellCoordinate(high + t, cs) > list.high[axis]) {
            return 0.0;
        }
        slack = std::min(slack, d);
    }
    return slack;
}

void NeighbourLists::checkList(int i, const CompactParticleAccess& particles, Tally& tally) {
    // Every particle's move counts, a fixed one's too: it is an entry of the
    // lists of the particles below it, and colliders and callers move it.
    const Vector3d& point = particles.position(i);
    const double moved = moveBound(point, m_positions[i]);
    tally.moved = std::max(tally.moved, moved);
    if (particles.inverseMass(i) == 0.0) {
        m_look[i] = 0; // never queried
        return;
    }
    const List& list = m_lists[i];
    CellBox query;
    // Within its slack the box is held without a look at its cells (the
    // computed bound, raised a little, bounds the move along each axis).
    const bool held = moved * (1.0 + 0x1p-40) < m_slack[i] ||
                      (CellBox::of(point, m_listThickness, m_cellSize, query) && list.box.holds(query));
    tally.escaped += held ? 0 : 1;
    if (list.end == list.begin && held) {
        m_look[i] = 0;
        ++tally.skipped;
    } else {
        m_look[i] = kLook;
    }
}

void NeighbourLists::judgeCheck() {
    VELOR_ASSERT(m_state == State::Check, "only checked lists are judged");
    double moved = 0.0;
    long long skipped = 0;
    long long escaped = 0;
    for (const Tally& t : m_tallies) {
        moved = std::max(moved, t.moved);
        skipped += t.skipped;
        escaped += t.escaped;
    }
    // No particle may have moved far yet (the pass counts the far movers
    // only from its own contacts), and few may have left their list's box
    // (they search).
    if (m_policy.keep(moved, 0.5 * m_moveLimit, escaped, m_count)) {
        setState(State::Use);
        m_skipped = skipped;
        return;
    }
    endLists();
    if (!m_policy.wanted()) return;
    // Found again in this pass, into the same store.
    setState(State::Find);
    startLists(m_listThickness);
    m_nextChunk.store(0, std::memory_order_relaxed);
    for (ChunkCursor& cursor : m_chunkCursors) cursor = ChunkCursor{-1, 0};
    for (Tally& t : m_tallies) t = Tally{0.0, 0, 0, 0};
}

void NeighbourLists::runStage(Stage stage, const StageInput& in, int begin, int end, int worker) {
    // Where checked lists are found again is known after the judgement.
    const bool finding = m_state == State::Find;
    switch (stage) {
    case Stage::SlotsAndKeys:
        in.slots->copy(in.particles, in.hash->getSortedEntries().data(), begin, end);
        copyKeys(*in.slots, begin, end);
        break;
    case Stage::Slots:
        in.slots->copy(in.particles, in.hash->getSortedEntries().data(), begin, end);
        break;
    case Stage::Check:
        for (int i = begin; i < end; ++i) checkList(i, in.particles, m_tallies[static_cast<std::size_t>(worker)]);
        break;
    case Stage::Keys:
        if (finding) copyKeys(*in.slots, begin, end);
        break;
    case Stage::Find:
        if (finding) {
            for (int i = begin; i < end; ++i) findList(i, in, worker);
        }
        break;
    }
}

void NeighbourLists::prepare(const CompactParticleAccess& particles, const SpatialHash& hash,
                             const JoinedPairs& joined, SlotPositions& slots, Team& team, bool slotted) {
    if (!slotted) {
        // No slots, no lists: the pass searches the buckets as it goes.
        if (m_state != State::None) setState(State::None);
        return;
    }
    if (m_state == State::Find || m_state == State::Check) {
        VELOR_ASSERT(hash.getBuildCount() == m_count && foundFor(m_count, m_listThickness),
                     "neighbour lists are found over a hash built for exactly the particles begin saw");
        // The budget, and a chunk per member beside it: each member fills
        // chunks of its own, and its last one only in part.
        const std::size_t budget = static_cast<std::size_t>(kEntriesPerParticle) * static_cast<std::size_t>(m_count);
        m_maxChunks = static_cast<int>(std::max<std::size_t>(1, budget / kChunkEntries) +
                                       static_cast<std::size_t>(team.capacity()));
        try {
            // Lists being checked point into the store and may be kept: a
            // smaller team's budget must not free their chunks under them.
            if (m_state == State::Find || m_chunks.size() < static_cast<std::size_t>(m_maxChunks)) {
                m_chunks.resize(static_cast<std::size_t>(m_maxChunks));
            }
            m_chunkCursors.assign(static_cast<std::size_t>(team.capacity()), ChunkCursor{-1, 0});
            m_tallies.assign(static_cast<std::size_t>(team.capacity()), Tally{0.0, 0, 0, 0});
            // One flag per particle and member, all clear between lists.
            m_joinMarks.resize(static_cast<std::size_t>(team.capacity()));
            for (std::vector<unsigned char>& marks : m_joinMarks) marks.resize(static_cast<std::size_t>(m_count), 0);
        } catch (const std::bad_alloc&) {
            dropLists();
        }
        m_nextChunk.store(0, std::memory_order_relaxed);
        m_overflow.store(false, std::memory_order_relaxed);
        m_policy.setTeam(team.size());
    }
    const bool checking = m_state == State::Check;
    if (!checking && m_state != State::Find) {
        // The slots alone: a copy too short and memory-bound to pay for a
        // team stage (whose measurements would judge the team by it).
        slots.copy(particles, hash.getSortedEntries().data(), 0, m_count);
        return;
    }
    // The stages of fresh lists and of lists in use, in order; particles go
    // in spread chunks (dense parts of a cloth have longer lists).
    static constexpr Stage kFresh[] = {Stage::SlotsAndKeys, Stage::Find};
    static constexpr Stage kInUse[] = {Stage::Slots, Stage::Check, Stage::Keys, Stage::Find};
    struct Stages {
        NeighbourLists* self;
        StageInput in;
        Spread spread;
        const Stage* stages;

        int count(int) const { return spread.chunks(); }
        bool serial(int s) const { return stages[s] == Stage::Check; }
        double weight(int s) const {
            const Stage stage = stages[s];
            return kListGrain * (stage == Stage::Find    ? kListWeight
                                 : stage == Stage::Check ? kCheckWeight
                                                         : kSlotWeight);
        }
        void after(int) const { self->judgeCheck(); }
        void operator()(int firstChunk, int lastChunk, int worker, int s) const {
            spread.forChunks(firstChunk, lastChunk,
                             [&](int begin, int end) { self->runStage(stages[s], in, begin, end, worker); });
        }
    };
    const Stages stages{this, StageInput{particles, &hash, &joined, &slots}, Spread(m_count, kListGrain),
                        checking ? kInUse : kFresh};
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    team.runPass(checking ? static_cast<int>(std::size(kInUse)) : static_cast<int>(std::size(kFresh)), 1, stages);
    // What the lists cost, to weigh them against searching.
    m_policy.addListSeconds(std::chrono::duration<double>(Clock::now() - started).count());
    if (m_state != State::Find) return;
    if (m_overflow.load(std::memory_order_relaxed)) {
        // More than the lists may hold: the passes go on without them for a while.
        dropLists();
        return;
    }
    long long skipped = 0;
    long long unlisted = 0;
    for (const Tally& t : m_tallies) {
        skipped += t.skipped;
        unlisted += t.unlisted;
    }
    setState(State::Use);
    m_skipped = skipped;
    m_unlisted = unlisted;
    ++m_generation;
}

void NeighbourLists::begin(int count, double cellSize, double thickness, bool slotted) {
    if (count != m_count || cellSize != m_cellSize) {
        setState(State::None);
        m_count = count;
        m_cellSize = cellSize;
    }
    if (m_state == State::Use && (!slotted || thickness != m_listThickness)) endLists();
    if (m_state == State::Use) {
        setState(State::Check);
    } else if (m_state == State::None && slotted && count <= kMaxListedParticles && thickness >= kMinListThickness &&
               thickness <= kMaxListThickness && m_policy.wanted()) {
        try {
            const std::size_t n = static_cast<std::size_t>(count);
            m_positions.resize(n);
            m_lists.resize(n);
            m_look.assign(n + kLookPadding, 0);
            m_slotKeys.resize(n);
            m_slack.resize(n);
            setState(State::Find);
            startLists(thickness);
        } catch (const std::bad_alloc&) {
            dropLists();
        }
    }
}

void NeighbourLists::settle() {
    if (m_state == State::Find || m_state == State::Check) setState(State::None);
}

void NeighbourLists::passEnded(const NeighbourListPolicy::Pass& pass) {
    if (!m_policy.passEnded(pass) && pass.listsInUse) endLists();
}

void NeighbourLists::setState(State next) {
    VELOR_ASSERT(next == State::None || (m_state == State::None && next == State::Find) ||
                     (m_state == State::Find && next == State::Use) ||
                     (m_state == State::Use && next == State::Check) ||
                     (m_state == State::Check && (next == State::Use || next == State::Find)),
                 "the neighbour lists move None -> Find -> Use -> Check -> Use or Find, and back to None from any "
                 "state");
    m_state = next;
}

void NeighbourLists::endLists() {
    m_policy.ended();
    setState(State::None);
}

void NeighbourLists::dropLists() {
    m_policy.dropped();
    setState(State::None);
}

} // namespace Velor
