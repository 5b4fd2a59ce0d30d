#include "engine/SlotScan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Velor {

namespace {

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


} // namespace

int* scanSlotsScalar(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
                     int runCount, double px, double py, double pz, double r2, int* out) {
    for (int run = 0; run < runCount; ++run) {
        out = scanScalarRun(sx, sy, sz, entries, runs[2 * run], runs[2 * run + 1], px, py, pz, r2, out);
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

} // namespace

int* scanSlots(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
               int runCount, double px, double py, double pz, double r2, int* out) {
    return kSlotScan(sx, sy, sz, entries, runs, runCount, px, py, pz, r2, out);
}

} // namespace Velor
