#pragma once

namespace Velor {

// The distance test of the self-collision pass over runs of hash slots:
// for each run [runs[2k], runs[2k + 1]), in order, every slot s with
//   (dx * dx + dy * dy) + dz * dz < r2,  d = (sx[s], sy[s], sz[s]) - (px, py, pz)
// appends entries[s] at out. `out` has room for every slot of the runs; the
// end of what was written is returned.
//
// The vector forms evaluate the same operations lane by lane (the build
// fuses no multiply-add), so every lane gives the scalar result; scanSlots
// takes the widest the processor has.
using SlotScan = int* (*)(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
                          int runCount, double px, double py, double pz, double r2, int* out);

int* scanSlotsScalar(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
                     int runCount, double px, double py, double pz, double r2, int* out);
// Null where the processor (or the build's target) lacks the instructions.
SlotScan slotScanAvx2();
SlotScan slotScanAvx512();

int* scanSlots(const double* sx, const double* sy, const double* sz, const int* entries, const int* runs,
               int runCount, double px, double py, double pz, double r2, int* out);

} // namespace Velor
