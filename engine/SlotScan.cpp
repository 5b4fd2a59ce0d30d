#include "engine/SlotScan.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Velor {

namespace {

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

// The shuffle that packs the 32-bit lanes a 4-bit mask selects to the
// front, lowest lane first.
struct PackTable {
    alignas(16) std::uint8_t control[16][16];
    constexpr PackTable() : control() {
        for (int mask = 0; mask < 16; ++mask) {
            int to = 0;
            for (int lane = 0; lane < 4; ++lane) {
                if ((mask >> lane & 1) == 0) continue;
                for (int byte = 0; byte < 4; ++byte) {
                    control[mask][4 * to + byte] = static_cast<std::uint8_t>(4 * lane + byte);
                }
                ++to;
            }
            for (int k = 4 * to; k < 16; ++k) control[mask][k] = 0x80; // zeros
        }
    }
};
constexpr PackTable kPack;

// Runs are mostly a bucket of a few entries, and where a test passes is
// anybody's guess: every step takes four lanes (the last ones of a run's
// tail masked off: they load nothing and count for nothing) and stores all
// four entries packed, the hits first, moving on by the hits. No branch
// depends on a test.
__attribute__((target("avx2,popcnt"))) int* scanAvx2(const double* sx, const double* sy, const double* sz,
                                                      const int* entries, const int* runs, int runCount, double px,
                                                      double py, double pz, double r2, int* out) {
    const __m256d vx = _mm256_set1_pd(px);
    const __m256d vy = _mm256_set1_pd(py);
    const __m256d vz = _mm256_set1_pd(pz);
    const __m256d vr = _mm256_set1_pd(r2);
    const __m256i laneIndex = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m128i entryIndex = _mm_setr_epi32(0, 1, 2, 3);
    for (int run = 0; run < runCount; ++run) {
        const int end = runs[2 * run + 1];
        for (int s = runs[2 * run]; s < end; s += 4) {
            const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(end - s), laneIndex);
            const __m256d dx = _mm256_sub_pd(_mm256_maskload_pd(sx + s, lanes), vx);
            const __m256d dy = _mm256_sub_pd(_mm256_maskload_pd(sy + s, lanes), vy);
            const __m256d dz = _mm256_sub_pd(_mm256_maskload_pd(sz + s, lanes), vz);
            const __m256d d2 =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            const __m256d hit = _mm256_and_pd(_mm256_cmp_pd(d2, vr, _CMP_LT_OQ), _mm256_castsi256_pd(lanes));
            const unsigned mask = static_cast<unsigned>(_mm256_movemask_pd(hit));
            const __m128i e = _mm_maskload_epi32(entries + s, _mm_cmpgt_epi32(_mm_set1_epi32(end - s), entryIndex));
            const __m128i packed =
                _mm_shuffle_epi8(e, _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.control[mask])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
            out += __builtin_popcount(mask);
        }
    }
    return out;
}

// Of the tagged entries [out, near) that the keys left, the ones that pass
// the test, kept in place and in order; returns their end.
inline std::uint32_t* keepWithin(const TaggedScan& scan, std::uint32_t* out, const std::uint32_t* near) {
    for (const std::uint32_t* v = out; v != near; ++v) {
        const double* q = scan.positions + 3 * static_cast<std::ptrdiff_t>(*v >> scan.tagBits);
        const double dx = q[0] - scan.px;
        const double dy = q[1] - scan.py;
        const double dz = q[2] - scan.pz;
        *out = *v;
        out += (dx * dx + dy * dy) + dz * dz < scan.r2 ? 1 : 0;
    }
    return out;
}

// A run is mostly a bucket of a few entries, nearly all of them far, and
// their number is anybody's guess: one masked step of sixteen lanes per run
// (more only for a long one) tests the keys and packs the near entries,
// tagged, into out; a second loop tests those few one by one, from the
// particles' positions (near the point's in memory too, for a cloth's
// neighbours). No branch depends on what a run holds.
__attribute__((target("avx512f"))) std::uint32_t* scanTaggedAvx512(const TaggedScan& scan, const int* runs,
                                                                   const int* tags, int runCount,
                                                                   std::uint32_t* out) {
    const __m512i vabove = _mm512_set1_epi32(scan.above);
    // Per coordinate: ((key - point's key + near) mod 1024) <= 2 near.
    const std::uint32_t n = static_cast<std::uint32_t>(scan.near);
    const __m512i lowField = _mm512_set1_epi32(static_cast<int>(kCellKeyField));
    const __m512i span = _mm512_set1_epi32(static_cast<int>(2 * n));
    const __m512i px = _mm512_set1_epi32(static_cast<int>((scan.key & kCellKeyField) - n));
    const __m512i py = _mm512_set1_epi32(static_cast<int>(((scan.key >> kCellKeyBits) & kCellKeyField) - n));
    const __m512i pz = _mm512_set1_epi32(static_cast<int>((scan.key >> (2 * kCellKeyBits)) - n));
    const __m128i shift = _mm_cvtsi32_si128(scan.tagBits);
    std::uint32_t* near = out;
    for (int run = 0; run < runCount; ++run) {
        const int end = runs[2 * run + 1];
        const __m512i tag = _mm512_set1_epi32(tags[run]);
        int s = runs[2 * run];
        if (s >= end) continue; // an empty bucket: most of a sparse table's
        do {
            const int left = end - s;
            const __mmask16 lanes =
                static_cast<__mmask16>(left >= 16 ? 0xFFFFu : (1u << (left > 0 ? left : 0)) - 1u);
            const __m512i e = _mm512_maskz_loadu_epi32(lanes, scan.entries + s);
            const __m512i k = _mm512_maskz_loadu_epi32(lanes, scan.keys + s);
            const __m512i kx = _mm512_and_si512(_mm512_sub_epi32(_mm512_and_si512(k, lowField), px), lowField);
            const __m512i ky = _mm512_and_si512(
                _mm512_sub_epi32(_mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, k, kCellKeyBits), lowField), py),
                lowField);
            const __m512i kz = _mm512_and_si512(
                _mm512_sub_epi32(_mm512_maskz_srli_epi32(0xFFFF, k, 2 * kCellKeyBits), pz), lowField);
            __mmask16 m = _mm512_mask_cmpgt_epi32_mask(lanes, e, vabove);
            m = _mm512_mask_cmple_epu32_mask(m, kx, span);
            m = _mm512_mask_cmple_epu32_mask(m, ky, span);
            m = _mm512_mask_cmple_epu32_mask(m, kz, span);
            const __m512i tagged = _mm512_or_si512(_mm512_maskz_sll_epi32(0xFFFF, e, shift), tag);
            _mm512_storeu_si512(near, _mm512_maskz_compress_epi32(m, tagged));
            near += __builtin_popcount(m);
            s += 16;
        } while (s < end);
    }
    return keepWithin(scan, out, near);
}

// The lanes an 8-bit mask selects, lowest first, then the others: the
// permutation that packs the selected 32-bit lanes to the front.
struct PackEight {
    std::uint8_t lanes[256][8];
    constexpr PackEight() : lanes() {
        for (int mask = 0; mask < 256; ++mask) {
            int to = 0;
            for (int lane = 0; lane < 8; ++lane) {
                if ((mask >> lane & 1) != 0) lanes[mask][to++] = static_cast<std::uint8_t>(lane);
            }
            for (int lane = 0; lane < 8; ++lane) {
                if ((mask >> lane & 1) == 0) lanes[mask][to++] = static_cast<std::uint8_t>(lane);
            }
        }
    }
};
constexpr PackEight kPackEight;

// The same with eight lanes and no compress instruction: the lanes whose
// keys are near come out as a bit mask, and a permutation packs them to the
// front, lowest lane first, so the near entries keep the run's order; all
// eight lanes are stored, and the store moves on by the near ones.
__attribute__((target("avx2,popcnt"))) std::uint32_t* scanTaggedAvx2(const TaggedScan& scan, const int* runs,
                                                               const int* tags, int runCount, std::uint32_t* out) {
    const __m256i vabove = _mm256_set1_epi32(scan.above);
    const std::uint32_t n = static_cast<std::uint32_t>(scan.near);
    const __m256i lowField = _mm256_set1_epi32(static_cast<int>(kCellKeyField));
    // Fields of at most 1023 and a span of at most 1024: a signed compare.
    const __m256i span = _mm256_set1_epi32(static_cast<int>(2 * n));
    const __m256i px = _mm256_set1_epi32(static_cast<int>((scan.key & kCellKeyField) - n));
    const __m256i py = _mm256_set1_epi32(static_cast<int>(((scan.key >> kCellKeyBits) & kCellKeyField) - n));
    const __m256i pz = _mm256_set1_epi32(static_cast<int>((scan.key >> (2 * kCellKeyBits)) - n));
    const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i shift = _mm_cvtsi32_si128(scan.tagBits);
    std::uint32_t* near = out;
    for (int run = 0; run < runCount; ++run) {
        const int end = runs[2 * run + 1];
        const __m256i vtag = _mm256_set1_epi32(tags[run]);
        for (int s = runs[2 * run]; s < end; s += 8) {
            // The lanes past the run's end load nothing (a masked load does
            // not touch them) and count for nothing.
            const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(end - s), laneIndex);
            const __m256i e = _mm256_maskload_epi32(scan.entries + s, lanes);
            const __m256i k = _mm256_maskload_epi32(reinterpret_cast<const int*>(scan.keys + s), lanes);
            const __m256i kx = _mm256_and_si256(_mm256_sub_epi32(_mm256_and_si256(k, lowField), px), lowField);
            const __m256i ky = _mm256_and_si256(
                _mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(k, kCellKeyBits), lowField), py), lowField);
            const __m256i kz = _mm256_and_si256(_mm256_sub_epi32(_mm256_srli_epi32(k, 2 * kCellKeyBits), pz), lowField);
            const __m256i far = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(kx, span),
                                                                _mm256_cmpgt_epi32(ky, span)),
                                                _mm256_cmpgt_epi32(kz, span));
            const __m256i keep = _mm256_andnot_si256(far, _mm256_and_si256(lanes, _mm256_cmpgt_epi32(e, vabove)));
            const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(keep)));
            const __m256i tagged = _mm256_or_si256(_mm256_sll_epi32(e, shift), vtag);
            const __m256i order =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackEight.lanes[mask])));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(near), _mm256_permutevar8x32_epi32(tagged, order));
            near += __builtin_popcount(mask);
        }
    }
    return keepWithin(scan, out, near);
}
#endif

} // namespace

std::uint32_t* scanTaggedSlotsScalar(const TaggedScan& scan, const int* runs, const int* tags, int runCount,
                                     std::uint32_t* out) {
    for (int run = 0; run < runCount; ++run) {
        const std::uint32_t tag = static_cast<std::uint32_t>(tags[run]);
        const int end = runs[2 * run + 1];
        for (int s = runs[2 * run]; s < end; ++s) {
            const int j = scan.entries[s];
            if (j <= scan.above || !nearKeys(scan.keys[s], scan.key, scan.near)) continue;
            const double* q = scan.positions + 3 * static_cast<std::ptrdiff_t>(j);
            const double dx = q[0] - scan.px;
            const double dy = q[1] - scan.py;
            const double dz = q[2] - scan.pz;
            if ((dx * dx + dy * dy) + dz * dz < scan.r2) *out++ = (static_cast<std::uint32_t>(j) << scan.tagBits) | tag;
        }
    }
    return out;
}

TaggedSlotScan taggedSlotScanAvx2() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return scanTaggedAvx2;
#endif
    return nullptr;
}

TaggedSlotScan taggedSlotScanAvx512() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return scanTaggedAvx512;
#endif
    return nullptr;
}

int* scanSlotsScalar(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
                     int runCount, double px, double py, double pz, double r2, int* out) {
    for (int run = 0; run < runCount; ++run) {
        const int end = runs[2 * run + 1];
        for (int s = runs[2 * run]; s < end; ++s) {
            const double dx = sx[s] - px;
            const double dy = sy[s] - py;
            const double dz = sz[s] - pz;
            if ((dx * dx + dy * dy) + dz * dz < r2) *out++ = entries[s];
        }
    }
    return out;
}

SlotScan slotScanAvx2() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return scanAvx2;
#endif
    return nullptr;
}

SlotScan slotScanAvx512() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return scanAvx512;
#endif
    return nullptr;
}

namespace {

SlotScan widestSlotScan() {
    if (SlotScan scan = slotScanAvx512()) return scan;
    if (SlotScan scan = slotScanAvx2()) return scan;
    return scanSlotsScalar;
}

const SlotScan kSlotScan = widestSlotScan();

TaggedSlotScan widestTaggedSlotScan() {
    if (TaggedSlotScan scan = taggedSlotScanAvx512()) return scan;
    if (TaggedSlotScan scan = taggedSlotScanAvx2()) return scan;
    return scanTaggedSlotsScalar;
}

const TaggedSlotScan kTaggedSlotScan = widestTaggedSlotScan();

} // namespace

int* scanSlots(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
               int runCount, double px, double py, double pz, double r2, int* out) {
    return kSlotScan(sx, sy, sz, entries, runs, runCount, px, py, pz, r2, out);
}

std::uint32_t* scanTaggedSlots(const TaggedScan& scan, const int* runs, const int* tags, int runCount,
                               std::uint32_t* out) {
    return kTaggedSlotScan(scan, runs, tags, runCount, out);
}

} // namespace Velor
