#include "engine/SelfCollision.h"

#include "engine/Assert.h"
#include "engine/Projection.h"
#include "engine/SlotScan.h"
#include "engine/Spread.h"
#include "engine/SpatialHash.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace Velor {

namespace {

// Lists found again in every pass pay on a team, whose members find them
// while the leader waits for nothing else; on one thread finding them costs
// more than a pass of queries, and pays only when they hold for several
// passes. Lists that end before serving kMinListServed passes (one on a
// team; a pass is served when they answer at least half its queries) did
// not pay, and are not found again for 2, 4, ... up to kMaxListPause passes.
constexpr int kMinListServed = 3;
// The weight of a pass of searches in their running mean (what lists are
// weighed against on one thread).
constexpr double kSearchEase = 0.25;
// ... and how much less than a pass of searches a pass of lists must have
// cost on average to have paid (lists that merely break even do not: trying
// them again costs a finding).
constexpr double kPaidShare = 0.8;
constexpr int kMaxListPause = 64;
// Lists checked before a later pass are kept while no particle has moved
// more than this share of the way to a far mover since they were found (the
// rest is left for the moves of the pass's own contacts), and while at most
// this share of the particles have left their list's box.
constexpr double kKeptMoveShare = 0.8;
constexpr double kKeptEscapes = 0.03;
// A list's box is its particle's query box, or one reaching kWideReach
// thicknesses each way where more than kWidenAbove of a pass's queries left
// the query box since the lists were found (until fewer than kNarrowBelow
// would): a wider box costs the team about 2.5 times the cells to find.
constexpr double kWideReach = 1.25;
constexpr double kWidenAbove = 0.02;
constexpr double kNarrowBelow = 0.005;
constexpr int kEscapeSample = 8;
// A list's radius leaves room for kMoveRoom times the largest move a contact
// made in the last pass (between kMinListRadius and kListRadius
// thicknesses); it comes down by at most kRadiusEase thicknesses a pass.
constexpr double kMoveRoom = 3.0;
constexpr double kMinListRadius = 1.25;
constexpr double kRadiusEase = 0.05;
// Lists checked before later passes hold while the moves since they were
// found stay below a fifth of their room (kKeptMoveShare of half the
// limit): room for kDriftRoom times the drift of a pass lets them serve
// about six.
constexpr double kDriftRoom = 15.0;
// Particles per chunk of the team's stages before the pass (spread: dense
// parts of a cloth have longer lists), and their cost in units of a
// particle of the prediction (for the team's measurements).
constexpr int kListGrain = 128;
constexpr double kSlotWeight = 0.5;
constexpr double kCheckWeight = 1.5;
constexpr double kListWeight = 20.0;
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

// A bound of the distance between a and b (the sum of the moves along the
// axes); infinite when either is not finite.
inline double moveBound(const Vector3d& a, const Vector3d& b) {
    const double d = (std::abs(a.x() - b.x()) + std::abs(a.y() - b.y())) + std::abs(a.z() - b.z());
    return d == d ? d : std::numeric_limits<double>::infinity();
}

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

int SelfCollision::runsOf(int i, const Box& box, const SpatialHash& hash, bool cursors, int* runs,
                          std::size_t& room) {
    const int* entries = hash.getSortedEntries().data();
    const int* starts = hash.getBucketStarts().data();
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
    if (cursors && m_lastRunCount >= 0 && box == m_lastBox) {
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
    int buckets[kBoxCells];
    int count = 0;
    for (std::int64_t x = box.low[0]; x <= box.high[0]; ++x) {
        for (std::int64_t y = box.low[1]; y <= box.high[1]; ++y) {
            for (std::int64_t z = box.low[2]; z <= box.high[2]; ++z) {
                buckets[count++] = hash.bucketOfCell(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                     static_cast<std::int32_t>(z));
            }
        }
    }
    for (int k = 0; k < count; ++k) {
        const int b = buckets[k];
        const int end = starts[b + 1];
        int s;
        if (cursors) {
            s = m_cursors[b];
            while (s < end && entries[s] <= i) ++s;
            m_cursors[b] = s;
        } else {
            s = static_cast<int>(firstAbove(entries + starts[b], entries + end, i) - entries);
        }
        keep(s, end);
    }
    if (cursors) {
        m_lastBox = box;
        remember();
    }
    return runCount;
}

void SelfCollision::collect(int i, const Vector3d& point, const Box& box, double radius, const SpatialHash& hash,
                            const CompactParticleAccess& particles, bool slots, IndexList& out) {
    const double r2 = radius * radius;
    if (m_slotted && slots && SpatialHash::boxCells(box.low, box.high, kBoxCells) <= kBoxCells) {
        int runs[2 * kBoxCells];
        std::size_t room = 0;
        const int runCount = runsOf(i, box, hash, true, runs, room);
        if (runCount == 0) return;
        out.extendTo(scanSlots(m_slotX.data(), m_slotY.data(), m_slotZ.data(), hash.getSortedEntries().data(), runs,
                               runCount, point.x(), point.y(), point.z(), r2, out.room(room)));
        return;
    }
    const int* entries = hash.getSortedEntries().data();
    const int* starts = hash.getBucketStarts().data();
    for (std::int64_t x = box.low[0]; x <= box.high[0]; ++x) {
        for (std::int64_t y = box.low[1]; y <= box.high[1]; ++y) {
            for (std::int64_t z = box.low[2]; z <= box.high[2]; ++z) {
                const int b = hash.bucketOfCell(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                static_cast<std::int32_t>(z));
                const int* last = entries + starts[b + 1];
                for (const int* e = firstAbove(entries + starts[b], last, i); e < last; ++e) {
                    if (SpatialHash::within(particles.position(*e), point, r2)) out.push_back(*e);
                }
            }
        }
    }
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
               thickness > 0.0 && listsWanted()) {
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

void SelfCollision::startLists(double thickness) {
    m_listThickness = thickness;
    m_listRadius = m_nextRadius * thickness;
    m_listReach = m_nextReach;
    // Two moves of less than (radius - thickness) together keep a left-out
    // entry beyond the thickness; a 64th is left for the rounding of the
    // distances and the moves.
    m_moveLimit = (m_listRadius - thickness) * (63.0 / 64.0);
    m_listReach2 = m_listRadius * m_listRadius;
    // A distance below the radius spans at most floor(radius / cell size) + 1
    // cells per axis; one more for the rounding of the cells.
    m_nearCells = static_cast<int>(std::min(512.0, std::floor(m_listRadius / m_cellSize) + 2.0));
    m_listServed = 0;
    m_listPasses = 0;
    m_listSeconds = 0.0;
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
    const int* starts = hash.getBucketStarts().data();
    int span[3];
    std::uint32_t hx[kListSpan], hy[kListSpan], hz[kListSpan];
    for (int axis = 0; axis < 3; ++axis) span[axis] = box.high[axis] - box.low[axis] + 1;
    for (int k = 0; k < span[0]; ++k) hx[k] = static_cast<std::uint32_t>(box.low[0] + k) * SpatialHash::kPrimeX;
    for (int k = 0; k < span[1]; ++k) hy[k] = static_cast<std::uint32_t>(box.low[1] + k) * SpatialHash::kPrimeY;
    for (int k = 0; k < span[2]; ++k) hz[k] = static_cast<std::uint32_t>(box.low[2] + k) * SpatialHash::kPrimeZ;
    int runs[2 * kListSpan * kListSpan * kListSpan];
    int tags[kListSpan * kListSpan * kListSpan];
    int cells = 0;
    std::size_t room = 0;
    for (int x = 0; x < span[0]; ++x) {
        for (int y = 0; y < span[1]; ++y) {
            const std::uint32_t hxy = hx[x] ^ hy[y];
            for (int z = 0; z < span[2]; ++z) {
                const int b = hash.bucketOfHash(hxy ^ hz[z]);
                runs[2 * cells] = starts[b];
                runs[2 * cells + 1] = starts[b + 1];
                tags[cells] = (x * kListSpan + y) * kListSpan + z;
                room += static_cast<std::size_t>(starts[b + 1] - starts[b]);
                ++cells;
            }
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
    if (particles.inverseMass(i) == 0.0) {
        m_look[i] = 0;
        return;
    }
    const Vector3d& point = particles.position(i);
    const double moved = moveBound(point, m_listPositions[i]);
    tally.moved = std::max(tally.moved, moved);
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
    m_drift = moved / std::max(m_listPasses, 1);
    if (moved < kKeptMoveShare * 0.5 * m_moveLimit && escaped <= kKeptEscapes * m_count) {
        setListState(ListState::Use);
        m_skipped = skipped;
        return;
    }
    endLists();
    if (!listsWanted()) return;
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
        m_listTeam = team.size();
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
    // What the lists cost, to weigh them against searching (endLists).
    m_listSeconds += std::chrono::duration<double>(Clock::now() - started).count();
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
        // own box (reach 1)? One particle in kEscapeSample is asked.
        if (usable && (look[i] & kMoved) != 0 && i % kEscapeSample == 0) {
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
    if (team != nullptr) {
        m_lastRunSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (m_listState == ListState::Use) {
            m_listSeconds += m_lastRunSeconds;
            ++m_listPasses;
        } else if (!listedAtStart) {
            m_searchSeconds = m_searchSeconds > 0.0 ? m_searchSeconds + kSearchEase * (m_lastRunSeconds - m_searchSeconds)
                                                    : m_lastRunSeconds;
        }
    }

    // The reach of the next lists: wider where contacts move particles out
    // of their boxes often enough (the reach of the lists in use bounds what
    // was seen, so a narrower one comes back only when it would rarely fail).
    // Their radius: room for a few times the largest move a contact of this
    // pass made, at once when moves grow, slowly when they shrink.
    if (m_listState == ListState::Use) {
        // On one thread, where finding lists costs about a pass of searches,
        // also room for the drift between passes over a few of them.
        const double room = std::max(kMoveRoom * farthest, m_listTeam > 1 ? 0.0 : kDriftRoom * m_drift);
        const double wanted = farCount > 0 || !listed
                                  ? kListRadius
                                  : std::clamp(1.0 + room / thickness, kMinListRadius, kListRadius);
        m_nextRadius = wanted >= m_nextRadius ? wanted : std::max(wanted, m_nextRadius - kRadiusEase);
    }
    if (listed && queries > 0) {
        const double share = kEscapeSample * static_cast<double>(escapes) / static_cast<double>(queries);
        // (On one thread a wider box costs the leader itself the finding:
        // its lists search where they fail instead.)
        if (share > kWidenAbove && m_listTeam > 1) {
            m_nextReach = kWideReach;
        } else if (share < kNarrowBelow) {
            m_nextReach = 1.0;
        }
    }
    // Keep the lists while they hold and serve.
    if (m_listState == ListState::Use) {
        const bool served = 2 * answered >= queries;
        if (served) ++m_listServed;
        if (!served || !listed) endLists();
    }
}

bool SelfCollision::listsWanted() {
    if (m_listPause == 0) return true;
    --m_listPause;
    return false;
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
    // On a team, lists that served their own pass paid for themselves. On
    // one thread, where finding them costs about a pass of searches, they
    // paid when the passes they served (their finding and checks included)
    // took less on average than the recent passes of searches; before any
    // such pass, when they served a few passes.
    bool paid = m_listServed >= kMinListServed;
    if (m_listTeam > 1) {
        paid = m_listServed >= 1;
    } else if (m_searchSeconds > 0.0 && m_listPasses > 0) {
        paid = m_listSeconds / m_listPasses < kPaidShare * m_searchSeconds;
    }
    if (!paid) {
        m_listFailures = std::min(m_listFailures + 1, 6);
        m_listPause = std::min(kMaxListPause, 1 << m_listFailures);
    } else {
        m_listFailures = 0;
    }
    setListState(ListState::None);
}

void SelfCollision::dropLists() {
    m_listServed = 0;
    m_listPasses = 0;
    endLists();
}

} // namespace Velor
