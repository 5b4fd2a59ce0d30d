#pragma once

#include <cstdint>

namespace Velor {

// The distance test of the self-collision pass over runs of hash slots:
// for each run [runs[2k], runs[2k + 1]), in order, every slot s with
//   (dx * dx + dy * dy) + dz * dz < r2,  d = (sx[s], sy[s], sz[s]) - (px, py, pz)
// appends entries[s] at out. `out` has room for every slot of the runs and
// kSlotScanSlack more (a vector form stores whole vectors); the end of what
// was written is returned.
//
// The vector forms evaluate the same operations lane by lane (the build
// fuses no multiply-add), so every lane gives the scalar result; scanSlots
// takes the widest the processor has.
constexpr int kSlotScanSlack = 4;
using SlotScan = int* (*)(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
                          int runCount, double px, double py, double pz, double r2, int* out);

int* scanSlotsScalar(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
                     int runCount, double px, double py, double pz, double r2, int* out);
// Null where the processor (or the build's target) lacks the instructions.
SlotScan slotScanAvx2();
SlotScan slotScanAvx512();

int* scanSlots(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
               int runCount, double px, double py, double pz, double r2, int* out);

// The same test for the neighbour lists, over the particles' own arrays,
// with every run tagged and a cheap test first: for each run k, in order,
// every slot s of it with j = entries[s] > above whose cell key keys[s] is
// near the point's and whose position positions[3 j .. 3 j + 2] passes the
// test appends (j << tagBits) | tags[k] at out. A cell key holds the cell
// coordinates modulo 1024 in 10 bits each (cellKey); a key is near when
// every coordinate lies within `near` of the point's (modulo 1024): with near
// at least the cells a distance below the radius can span, plus one for
// rounding, no particle that passes the test fails it. Entries must be below
// 2^(31 - tagBits), tags below 2^tagBits, near at most kNearEveryKey (which
// passes every key). `out` has room for every slot of the runs and kTaggedScanSlack
// more (a vector form stores whole vectors); the end of what was written is
// returned.
struct TaggedScan {
    const double* positions;   // x, y, z of each particle
    const int* entries;        // by slot
    const std::uint32_t* keys; // by slot
    double px, py, pz, r2;
    std::uint32_t key;
    int near;
    int above;
    int tagBits;
};
using TaggedSlotScan = std::uint32_t* (*)(const TaggedScan& scan, const int* runs, const int* tags, int runCount,
                                          std::uint32_t* out);
constexpr int kTaggedScanSlack = 16;

// A cell key's field per coordinate, and the `near` that passes every key
// (half the field's range: every difference modulo 1024 lies within it).
constexpr int kCellKeyBits = 10;
constexpr std::uint32_t kCellKeyField = (1u << kCellKeyBits) - 1;
constexpr int kNearEveryKey = 1 << (kCellKeyBits - 1);

inline std::uint32_t cellKey(std::int32_t x, std::int32_t y, std::int32_t z) {
    return (static_cast<std::uint32_t>(x) & kCellKeyField) |
           (static_cast<std::uint32_t>(y) & kCellKeyField) << kCellKeyBits |
           (static_cast<std::uint32_t>(z) & kCellKeyField) << (2 * kCellKeyBits);
}
// Every coordinate of key a within near of b's (modulo 1024).
inline bool nearKeys(std::uint32_t a, std::uint32_t b, int near) {
    const std::uint32_t n = static_cast<std::uint32_t>(near);
    constexpr int kY = kCellKeyBits;
    constexpr int kZ = 2 * kCellKeyBits;
    return (((a - b + n) & kCellKeyField) <= 2 * n) && ((((a >> kY) - (b >> kY) + n) & kCellKeyField) <= 2 * n) &&
           ((((a >> kZ) - (b >> kZ) + n) & kCellKeyField) <= 2 * n);
}

std::uint32_t* scanTaggedSlotsScalar(const TaggedScan& scan, const int* runs, const int* tags, int runCount,
                                     std::uint32_t* out);
// Null where the processor (or the build's target) lacks the instructions.
TaggedSlotScan taggedSlotScanAvx2();
TaggedSlotScan taggedSlotScanAvx512();

std::uint32_t* scanTaggedSlots(const TaggedScan& scan, const int* runs, const int* tags, int runCount,
                               std::uint32_t* out);

} // namespace Velor
