// The self-collision pass's neighbour lists: the team's part before the
// pass (SelfCollision.h says what they hold and why they answer exactly).

#include "engine/SelfCollision.h"

#include "engine/Assert.h"
#include "engine/SlotScan.h"
#include "engine/SpatialHash.h"
#include "engine/Spread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

void SelfCollision::startLists(double thickness) {
    m_listThickness = thickness;
    m_listRadius = m_policy.radius() * thickness;
    m_listReach = m_policy.reach();
    // Two moves of less than (radius - thickness) together keep a left-out
    // entry beyond the thickness; a 64th is left for the rounding of the
    // distances and the moves.
    m_moveLimit = (m_listRadius - thickness) * (63.0 / 64.0);
    m_listReach2 = m_listRadius * m_listRadius;
    // A distance below the radius spans at most floor(radius / cell size) + 1
    // cells per axis; one more for the rounding of the cells.
    m_nearCells = static_cast<int>(std::min(512.0, std::floor(m_listRadius / m_cellSize) + 2.0));
    m_policy.listsStarted();
}

void SelfCollision::copySlots(const CompactParticleAccess& particles, const SpatialHash& hash, int begin, int end) {
    const int* entries = hash.getSortedEntries().data();
    for (int s = begin; s < end; ++s) {
        const Vector3d& p = particles.position(entries[s]);
        m_slotX[s] = p.x();
        m_slotY[s] = p.y();
        m_slotZ[s] = p.z();
    }
}

void SelfCollision::copyKeys(int begin, int end) {
    // The cells of the positions now (not those of the build): the lists'
    // scan passes over far entries by them.
    const double cs = m_cellSize;
    for (int s = begin; s < end; ++s) {
        m_slotKeys[s] = cellKey(SpatialHash::cellCoordinate(m_slotX[s], cs),
                                SpatialHash::cellCoordinate(m_slotY[s], cs),
                                SpatialHash::cellCoordinate(m_slotZ[s], cs));
    }
}

std::uint64_t SelfCollision::cellMask(const Box& list, const Box& query) {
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

void SelfCollision::findList(int i, const CompactParticleAccess& particles, const SpatialHash& hash, int worker) {
    ChunkCursor& cursor = m_chunkCursors[static_cast<std::size_t>(worker)];
    Tally& tally = m_tallies[static_cast<std::size_t>(worker)];
    const Vector3d& point = particles.position(i);
    m_listPositions[i] = point;
    NeighbourList& list = m_lists[i];
    list.box = Box{{0, 0, 0}, {-1, -1, -1}}; // holds no query box: answered by a search
    list.chunk = list.begin = list.end = 0;
    m_slack[i] = 0.0;
    if (particles.inverseMass(i) == 0.0) {
        m_look[i] = 0; // never queried
        return;
    }
    m_look[i] = kLook;
    Box query;
    Box box;
    if (m_listOverflow.load(std::memory_order_relaxed) || !boxOf(point, m_thickness, query)) return;
    if (m_listReach == 1.0) {
        box = query;
    } else if (!boxOf(point, m_listReach * m_thickness, box)) {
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
    hash.forEachRun(box.low, box.high, [&](const SpatialHash::BucketRun& run) {
        runs[2 * cells] = run.first;
        runs[2 * cells + 1] = run.last;
        room += static_cast<std::size_t>(run.last - run.first);
        ++cells;
        return true;
    });
    // The same cells' numbers, in the same order.
    int* tag = tags;
    for (int x = 0; x <= box.high[0] - box.low[0]; ++x) {
        for (int y = 0; y <= box.high[1] - box.low[1]; ++y) {
            for (int z = 0; z <= box.high[2] - box.low[2]; ++z) *tag++ = (x * kListSpan + y) * kListSpan + z;
        }
    }
    room += kTaggedScanSlack;
    if (room > static_cast<std::size_t>(kChunkEntries)) return; // too long for a list
    if (cursor.chunk < 0 || cursor.fill + static_cast<int>(room) > kChunkEntries) {
        const int chunk = m_nextChunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= m_maxChunks) {
            m_listOverflow.store(true, std::memory_order_relaxed);
            return;
        }
        if (!m_listChunks[chunk]) {
            // malloc, not new: a failure here is a null pointer, with no
            // exception thrown on a helper.
            m_listChunks[chunk].reset(static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * kChunkEntries)));
            if (!m_listChunks[chunk]) {
                m_listOverflow.store(true, std::memory_order_relaxed);
                return;
            }
        }
        cursor = ChunkCursor{chunk, 0};
    }
    std::uint32_t* const first = m_listChunks[cursor.chunk].get() + cursor.fill;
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
    const int* joined = std::upper_bound(m_joined.data() + m_joinedStarts[i], m_joined.data() + m_joinedStarts[i + 1], i);
    const int* const joinedEnd = m_joined.data() + m_joinedStarts[i + 1];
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

double SelfCollision::slackOf(const Vector3d& point, const Box& list) const {
    // Along each axis, the move that keeps the query box's low cell at or
    // above the list box's and its high cell at or below it: the distances
    // to the box's edges, a little less, confirmed with the query's own
    // arithmetic at points just beyond (the cell of a point only grows with
    // it, so every point between is held too).
    const double t = m_thickness;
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

void SelfCollision::checkList(int i, const CompactParticleAccess& particles, Tally& tally) {
    // Every particle's move counts, a fixed one's too: it is an entry of the
    // lists of the particles below it, and colliders and callers move it.
    const Vector3d& point = particles.position(i);
    const double moved = moveBound(point, m_listPositions[i]);
    tally.moved = std::max(tally.moved, moved);
    if (particles.inverseMass(i) == 0.0) {
        m_look[i] = 0; // never queried
        return;
    }
    const NeighbourList& list = m_lists[i];
    Box query;
    // Within its slack the box is held without a look at its cells (the
    // computed bound, raised a little, bounds the move along each axis).
    const bool held = moved * (1.0 + 0x1p-40) < m_slack[i] || (boxOf(point, m_thickness, query) && list.box.holds(query));
    tally.escaped += held ? 0 : 1;
    if (list.end == list.begin && held) {
        m_look[i] = 0;
        ++tally.skipped;
    } else {
        m_look[i] = kLook;
    }
}

void SelfCollision::judgeCheck() {
    VELOR_ASSERT(m_listState == ListState::Check, "only checked lists are judged");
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
        setListState(ListState::Use);
        m_skipped = skipped;
        return;
    }
    endLists();
    if (!m_policy.wanted()) return;
    // Found again in this pass, into the same store.
    setListState(ListState::Find);
    startLists(m_thickness);
    m_nextChunk.store(0, std::memory_order_relaxed);
    for (ChunkCursor& cursor : m_chunkCursors) cursor = ChunkCursor{-1, 0};
    for (Tally& t : m_tallies) t = Tally{0.0, 0, 0};
}

void SelfCollision::findCandidates(const CompactParticleAccess& particles, const SpatialHash& hash, Team& team) {
    if (!m_slotted) {
        // No slots, no lists: the pass searches the buckets as it goes.
        if (m_listState != ListState::None) setListState(ListState::None);
        return;
    }
    const bool lists = m_listState == ListState::Find || m_listState == ListState::Check;
    if (lists) {
        VELOR_ASSERT(hash.getBuildCount() == m_count && m_lists.size() == static_cast<std::size_t>(m_count) &&
                         m_listPositions.size() == static_cast<std::size_t>(m_count) &&
                         m_look.size() == static_cast<std::size_t>(m_count) + 8,
                     "neighbour lists are found over a hash built for exactly the particles begin saw");
        // The budget, and a chunk per member beside it: each member fills
        // chunks of its own, and its last one only in part.
        const std::size_t budget = static_cast<std::size_t>(kListEntriesPerParticle) * static_cast<std::size_t>(m_count);
        m_maxChunks = static_cast<int>(std::max<std::size_t>(1, budget / kChunkEntries) +
                                       static_cast<std::size_t>(team.capacity()));
        try {
            m_listChunks.resize(static_cast<std::size_t>(m_maxChunks));
            m_chunkCursors.assign(static_cast<std::size_t>(team.capacity()), ChunkCursor{-1, 0});
            m_tallies.assign(static_cast<std::size_t>(team.capacity()), Tally{0.0, 0, 0});
            // One flag per particle and member, all clear between lists.
            m_joinMarks.resize(static_cast<std::size_t>(team.capacity()));
            for (std::vector<unsigned char>& marks : m_joinMarks) marks.resize(static_cast<std::size_t>(m_count), 0);
        } catch (const std::bad_alloc&) {
            dropLists();
        }
        m_nextChunk.store(0, std::memory_order_relaxed);
        m_listOverflow.store(false, std::memory_order_relaxed);
        m_policy.setTeam(team.size());
    }
    // Stage 0 copies the positions into the slots; stage 1 checks the lists
    // in use (then the leader judges them) or finds new ones; stage 2 finds
    // them again where the check gave them up. Particles go in spread chunks.
    struct Stages {
        SelfCollision* self;
        CompactParticleAccess particles;
        const SpatialHash* hash;
        Spread spread;
        bool checking;
        bool finding;

        // Fresh lists: 0 slots and keys, 1 finding. Lists in use: 0 slots,
        // 1 checking (then judged), and where they are found again, 2 keys
        // and 3 finding.
        int count(int s) const { return s <= 1 || checking ? spread.chunks() : 0; }
        bool serial(int s) const { return s == 1 && checking; }
        double weight(int s) const {
            const bool find = s == 3 || (s == 1 && !checking);
            return kListGrain * (find ? kListWeight : s == 1 ? kCheckWeight : kSlotWeight);
        }
        void after(int) const { self->judgeCheck(); }
        void operator()(int firstChunk, int lastChunk, int worker, int s) const {
            SelfCollision& c = *self;
            const bool again = c.m_listState == ListState::Find; // read after the judgement, for stages 2 and 3
            spread.forChunks(firstChunk, lastChunk, [&](int begin, int end) {
                if (s == 0) {
                    c.copySlots(particles, *hash, begin, end);
                    if (!checking) c.copyKeys(begin, end);
                } else if (s == 1 && checking) {
                    for (int i = begin; i < end; ++i) c.checkList(i, particles, c.m_tallies[worker]);
                } else if (s == 2) {
                    if (again) c.copyKeys(begin, end);
                } else if (s == 1 || again) {
                    for (int i = begin; i < end; ++i) c.findList(i, particles, *hash, worker);
                }
            });
        }
    };
    const bool checking = m_listState == ListState::Check;
    const bool finding = m_listState == ListState::Find;
    if (!checking && !finding) {
        // The slots alone: a copy too short and memory-bound to pay for a
        // team stage (whose measurements would judge the team by it).
        copySlots(particles, hash, 0, m_count);
        return;
    }
    const Stages stages{this, particles, &hash, Spread(m_count, kListGrain), checking, finding};
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    team.runPass(checking ? 4 : 2, 1, stages);
    // What the lists cost, to weigh them against searching.
    m_policy.addListSeconds(std::chrono::duration<double>(Clock::now() - started).count());
    if (m_listState != ListState::Find) return;
    if (m_listOverflow.load(std::memory_order_relaxed)) {
        // More than the lists may hold: the passes go on without them for a while.
        dropLists();
        return;
    }
    long long skipped = 0;
    for (const Tally& t : m_tallies) skipped += t.skipped;
    setListState(ListState::Use);
    m_skipped = skipped;
}

} // namespace Velor
