#include "engine/SelfCollision.h"

#include "engine/Projection.h"
#include "engine/SpatialHash.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Velor {

namespace {

// Lists found ahead reach this far beyond the thickness (as a fraction of
// it), and hold while no particle has moved by a quarter of that (as the sum
// of the moves along the axes, which bounds the distance moved): an entry
// left out was at least thickness + margin away, and two moves of less than
// margin / 4 each keep it beyond the thickness, with room for rounding.
constexpr double kAheadMargin = 0.5;
constexpr double kAheadMoveLimit = 0.25;
// Lists that served fewer than half the queries of a pass are not found
// again for 2, 4, ... up to this many passes.
constexpr int kMaxAheadPause = 64;

std::int64_t cellCount(const std::int32_t low[3], const std::int32_t high[3]) {
    return (static_cast<std::int64_t>(high[0]) - low[0] + 1) * (static_cast<std::int64_t>(high[1]) - low[1] + 1) *
           (static_cast<std::int64_t>(high[2]) - low[2] + 1);
}

// The first entry of [first, last) above i; a bucket's entries ascend.
inline const int* firstAbove(const int* first, const int* last, int i) {
    if (last - first > 8) return std::upper_bound(first, last, i);
    while (first < last && *first <= i) ++first;
    return first;
}

// A bound of the distance between a and b (NaN when either is not finite).
inline double moveBound(const Vector3d& a, const Vector3d& b) {
    return (std::abs(a.x() - b.x()) + std::abs(a.y() - b.y())) + std::abs(a.z() - b.z());
}

// The distance test of a run of slots, (dx * dx + dy * dy) + dz * dz < r2,
// evaluated lane by lane with the same operations as the scalar form (the
// build fuses no multiply-add), so every lane gives the scalar result; the
// widest vectors the processor has are used. Appends the entries that pass.
// `out` has room for every entry of the runs; the functions return the end
// of what they wrote.
inline int* scanScalarRun(const double* sx, const double* sy, const double* sz, const int* entries, int s, int end,
                          double px, double py, double pz, double r2, int* out) {
    for (; s < end; ++s) {
        const double dx = sx[s] - px;
        const double dy = sy[s] - py;
        const double dz = sz[s] - pz;
        if ((dx * dx + dy * dy) + dz * dz < r2) *out++ = entries[s];
    }
    return out;
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) int* scanAvx512(const double* sx, const double* sy, const double* sz,
                                                   const int* entries, const int* runs, int runCount, double px,
                                                   double py, double pz, double r2, int* out) {
    const __m512d vx = _mm512_set1_pd(px);
    const __m512d vy = _mm512_set1_pd(py);
    const __m512d vz = _mm512_set1_pd(pz);
    const __m512d vr = _mm512_set1_pd(r2);
    for (int run = 0; run < runCount; ++run) {
        const int end = runs[2 * run + 1];
        for (int s = runs[2 * run]; s < end; s += 8) {
            // The last lanes of a run's tail load nothing and count for nothing.
            const __mmask8 lanes = static_cast<__mmask8>(end - s >= 8 ? 0xFF : (1u << (end - s)) - 1u);
            const __m512d dx = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, sx + s), vx);
            const __m512d dy = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, sy + s), vy);
            const __m512d dz = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, sz + s), vz);
            const __m512d d2 =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
            unsigned mask = _mm512_mask_cmp_pd_mask(lanes, d2, vr, _CMP_LT_OQ);
            while (mask != 0) {
                *out++ = entries[s + __builtin_ctz(mask)];
                mask &= mask - 1;
            }
        }
    }
    return out;
}

__attribute__((target("avx2"))) int* scanAvx2(const double* sx, const double* sy, const double* sz,
                                               const int* entries, const int* runs, int runCount, double px,
                                               double py, double pz, double r2, int* out) {
    const __m256d vx = _mm256_set1_pd(px);
    const __m256d vy = _mm256_set1_pd(py);
    const __m256d vz = _mm256_set1_pd(pz);
    const __m256d vr = _mm256_set1_pd(r2);
    for (int run = 0; run < runCount; ++run) {
        int s = runs[2 * run];
        const int end = runs[2 * run + 1];
        for (; s + 4 <= end; s += 4) {
            const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(sx + s), vx);
            const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(sy + s), vy);
            const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(sz + s), vz);
            const __m256d d2 =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            unsigned mask = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d2, vr, _CMP_LT_OQ)));
            while (mask != 0) {
                *out++ = entries[s + __builtin_ctz(mask)];
                mask &= mask - 1;
            }
        }
        out = scanScalarRun(sx, sy, sz, entries, s, end, px, py, pz, r2, out);
    }
    return out;
}
#endif

int* scanPortable(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
                  int runCount, double px, double py, double pz, double r2, int* out) {
    for (int run = 0; run < runCount; ++run) {
        out = scanScalarRun(sx, sy, sz, entries, runs[2 * run], runs[2 * run + 1], px, py, pz, r2, out);
    }
    return out;
}

using ScanRuns = int* (*)(const double*, const double*, const double*, const int*, const int*, int, double, double,
                          double, double, int*);
#if defined(__x86_64__)
const ScanRuns kScanRuns = __builtin_cpu_supports("avx512f") ? scanAvx512
                           : __builtin_cpu_supports("avx2") ? scanAvx2
                                                            : scanPortable;
#else
const ScanRuns kScanRuns = scanPortable;
#endif

} // namespace

bool SelfCollision::boxOf(const Vector3d& point, double radius, Box& box) const {
    for (int axis = 0; axis < 3; ++axis) {
        box.low[axis] = SpatialHash::cellCoordinate(point[axis] - radius, m_cellSize);
        box.high[axis] = SpatialHash::cellCoordinate(point[axis] + radius, m_cellSize);
        if (box.low[axis] > box.high[axis]) return false;
    }
    return true;
}

void SelfCollision::collect(int i, const Vector3d& point, const Box& box, double radius, const SpatialHash& hash,
                            const CompactParticleAccess& particles, bool cursors, IndexList& out) {
    const double r2 = radius * radius;
    const int* entries = hash.getSortedEntries().data();
    const int* starts = hash.getBucketStarts().data();
    const std::int64_t cells = cellCount(box.low, box.high);

    if (m_slots && cells <= kBoxCells) {
        int runs[2 * kBoxCells];
        int runCount = 0;
        std::size_t room = 0;
        if (cursors && m_lastRunCount >= 0 && box == m_lastBox) {
            // The box of the last query of the pass: its runs, each already
            // cut above that earlier particle, need only be cut above this one.
            for (int r = 0; r < m_lastRunCount; ++r) {
                int s = m_lastRuns[2 * r];
                const int end = m_lastRuns[2 * r + 1];
                while (s < end && entries[s] <= i) ++s;
                if (s < end) {
                    runs[2 * runCount] = s;
                    runs[2 * runCount + 1] = end;
                    ++runCount;
                    room += static_cast<std::size_t>(end - s);
                }
            }
            std::copy(runs, runs + 2 * runCount, m_lastRuns);
            m_lastRunCount = runCount;
            if (runCount > 0) {
                out.extendTo(kScanRuns(m_slotX.data(), m_slotY.data(), m_slotZ.data(), entries, runs, runCount,
                                       point.x(), point.y(), point.z(), r2, out.room(room)));
            }
            return;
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
        for (int k = 0; k < cells; ++k) {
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
            if (s < end) {
                runs[2 * runCount] = s;
                runs[2 * runCount + 1] = end;
                ++runCount;
                room += static_cast<std::size_t>(end - s);
            }
        }
        if (cursors) {
            m_lastBox = box;
            std::copy(runs, runs + 2 * runCount, m_lastRuns);
            m_lastRunCount = runCount;
        }
        if (runCount > 0) {
            out.extendTo(kScanRuns(m_slotX.data(), m_slotY.data(), m_slotZ.data(), entries, runs, runCount,
                                   point.x(), point.y(), point.z(), r2, out.room(room)));
        }
        return;
    }

    for (std::int64_t x = box.low[0]; x <= box.high[0]; ++x) {
        for (std::int64_t y = box.low[1]; y <= box.high[1]; ++y) {
            for (std::int64_t z = box.low[2]; z <= box.high[2]; ++z) {
                const int b = hash.bucketOfCell(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                static_cast<std::int32_t>(z));
                const int* last = entries + starts[b + 1];
                for (const int* e = firstAbove(entries + starts[b], last, i); e < last; ++e) {
                    const Vector3d& q = particles.position(*e);
                    const double dx = q.x() - point.x();
                    const double dy = q.y() - point.y();
                    const double dz = q.z() - point.z();
                    if ((dx * dx + dy * dy) + dz * dz < r2) out.push_back(*e);
                }
            }
        }
    }
}

bool SelfCollision::begin(const CompactParticleAccess& particles, int count, const SpatialHash& hash,
                          const Parameters& parameters) {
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

    m_count = n;
    m_firstMovable = firstMovable;
    m_parameters = parameters;
    m_cellSize = hash.getCellSize();
    if (n != m_aheadCount || m_cellSize != m_aheadCellSize) {
        m_aheadState = AheadState::None;
        m_aheadCount = n;
        m_aheadCellSize = m_cellSize;
    }

    m_slots = built == n;
    if (m_slots) {
        m_slotX.resize(n);
        m_slotY.resize(n);
        m_slotZ.resize(n);
        const int* entries = hash.getSortedEntries().data();
        for (int s = 0; s < n; ++s) {
            const Vector3d& p = particles.position(entries[s]);
            m_slotX[s] = p.x();
            m_slotY[s] = p.y();
            m_slotZ[s] = p.z();
        }
        m_cursors.assign(hash.getBucketStarts().begin(), hash.getBucketStarts().end() - 1);
    }
    m_adjacent.resize(n, 0);

    // Lists found ahead: keep them while they hold, else find them again
    // unless they have been failing.
    if (!m_slots || parameters.thickness != m_aheadThickness) m_aheadState = AheadState::None;
    if (m_aheadState == AheadState::Use) {
        // What moved since the lists were found (a NaN ends them too).
        const double limit = kAheadMoveLimit * (m_aheadRadius - m_aheadThickness);
        for (int k = 0; k < n; ++k) {
            if (!(moveBound(particles.position(k), m_aheadPositions[k]) < limit)) {
                m_aheadState = AheadState::None;
                break;
            }
        }
    }
    if (m_aheadState == AheadState::None && m_slots) {
        if (m_aheadPause > 0) {
            --m_aheadPause;
        } else if (std::isfinite(parameters.thickness) && parameters.thickness > 0.0) {
            m_aheadState = AheadState::Find;
            m_aheadThickness = parameters.thickness;
            m_aheadRadius = parameters.thickness * (1.0 + kAheadMargin);
            m_aheadPositions.resize(n);
            m_ahead.resize(n);
        }
    }
    return true;
}

void SelfCollision::findAhead(const CompactParticleAccess& particles, const SpatialHash& hash, const Team& team) {
    if (m_aheadState != AheadState::Find) return;
    if (team.leader() && m_aheadPools.size() < static_cast<std::size_t>(team.size)) m_aheadPools.resize(team.size);
    team.sync();
    int begin, end;
    team.share(m_count, begin, end);
    IndexList& pool = m_aheadPools[team.index];
    pool.clear();
    for (int i = begin; i < end; ++i) {
        const Vector3d& point = particles.position(i);
        m_aheadPositions[i] = point;
        AheadList& list = m_ahead[i];
        list.pool = team.index;
        list.begin = list.end = static_cast<int>(pool.size());
        list.box = Box{{0, 0, 0}, {-1, -1, -1}};
        if (particles.inverseMass(i) == 0.0) continue;
        // The buckets of the query's own box, the test with the wider radius.
        if (!boxOf(point, m_parameters.thickness, list.box)) continue;
        collect(i, point, list.box, m_aheadRadius, hash, particles, false, pool);
        list.end = static_cast<int>(pool.size());
    }
    team.sync();
    if (team.leader()) m_aheadState = AheadState::Use;
}

void SelfCollision::run(const CompactParticleAccess& particles, const SpatialHash& hash,
                        const std::vector<std::vector<int>>& adjacency, std::uint64_t adjacencyVersion) {
    const int n = m_count;
    const double thickness = m_parameters.thickness;
    const double r2 = thickness * thickness;
    const double alphaTilde = alphaTildeOf(m_parameters.compliance, m_parameters.dt);
    const int* slotOf = hash.getSlotOfParticle().data();
    // Lists begin decided to find but nobody found are not used.
    if (m_aheadState == AheadState::Find) m_aheadState = AheadState::None;
    bool ahead = m_aheadState == AheadState::Use;
    const double limit = kAheadMoveLimit * (m_aheadRadius - m_aheadThickness);
    int queries = 0;
    int answered = 0;
    m_lastRunCount = -1;
    if (adjacencyVersion != m_joinedVersion || m_joinedStarts.size() != static_cast<std::size_t>(n) + 1) {
        m_joinedStarts.assign(static_cast<std::size_t>(n) + 1, 0);
        m_joined.clear();
        for (int k = 0; k < n; ++k) {
            m_joined.insert(m_joined.end(), adjacency[k].begin(), adjacency[k].end());
            m_joinedStarts[k + 1] = static_cast<int>(m_joined.size());
        }
        m_joinedVersion = adjacencyVersion;
    }

    for (int i = m_firstMovable; i < n; ++i) {
        if (particles.inverseMass(i) == 0.0) continue;
        const Vector3d point = particles.position(i);
        Box box;
        if (!boxOf(point, thickness, box)) continue;
        m_candidates.clear();
        ++queries;
        const AheadList* list = ahead ? &m_ahead[i] : nullptr;
        if (list != nullptr && list->box == box) {
            // The list holds the query's entries in its order, and more:
            // the query's own test picks them out.
            ++answered;
            const int* found = m_aheadPools[list->pool].data();
            for (int k = list->begin; k < list->end; ++k) {
                const int j = found[k];
                const Vector3d& q = particles.position(j);
                const double dx = q.x() - point.x();
                const double dy = q.y() - point.y();
                const double dz = q.z() - point.z();
                if ((dx * dx + dy * dy) + dz * dz < r2) m_candidates.push_back(j);
            }
        } else {
            collect(i, point, box, thickness, hash, particles, m_slots, m_candidates);
        }
        if (m_candidates.empty()) continue;

        const int* joined = m_joined.data() + m_joinedStarts[i];
        const int* joinedEnd = m_joined.data() + m_joinedStarts[i + 1];
        for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 1;
        for (int j : m_candidates) {
            if (m_adjacent[j]) continue;
            projectContact(particles, i, j, thickness, alphaTilde, m_parameters.staticFriction,
                           m_parameters.kineticFriction, m_parameters.dt);
            if (m_slots) {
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
            // A contact moves both: the lists hold while both stay near.
            if (ahead) {
                ahead = moveBound(particles.position(i), m_aheadPositions[i]) < limit &&
                        moveBound(particles.position(j), m_aheadPositions[j]) < limit;
            }
        }
        for (const int* k = joined; k != joinedEnd; ++k) m_adjacent[*k] = 0;
    }

    m_queryCount += queries;
    m_listedCount += answered;

    // Keep the lists while they hold and serve; pause them where they fail.
    if (m_aheadState != AheadState::None) {
        const bool holds = ahead;
        if (2 * answered < queries) {
            m_aheadFailures = std::min(m_aheadFailures + 1, 6);
            m_aheadPause = std::min(kMaxAheadPause, 1 << m_aheadFailures);
            m_aheadState = AheadState::None;
        } else {
            m_aheadFailures = 0;
            m_aheadState = holds ? AheadState::Use : AheadState::None;
        }
    }
}

} // namespace Velor
