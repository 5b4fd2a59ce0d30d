#include <gtest/gtest.h>

#include "engine/SlotScan.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace Velor;

// Every vector form of the self-collision distance test the processor has
// gives the scalar form's hits, in its order, slot for slot.
TEST(SlotScan, VectorFormsGiveTheScalarHits) {
    std::vector<std::pair<const char*, SlotScan>> forms{{"avx2", slotScanAvx2()}, {"avx512", slotScanAvx512()}};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-0.05, 0.05);
    const int slots = 512;
    std::vector<double> x(slots), y(slots), z(slots);
    std::vector<int> entries(slots);
    const double px = 0.001, py = -0.002, pz = 0.0, r = 0.02, r2 = r * r;
    for (int s = 0; s < slots; ++s) {
        x[s] = coordinate(random);
        y[s] = coordinate(random);
        z[s] = coordinate(random) * 0.1;
        entries[s] = 1000 + s;
    }
    // Slots on the edge of the test and beyond numbers.
    x[3] = px + r, y[3] = py, z[3] = pz;   // exactly at the radius: not a hit
    x[4] = px, y[4] = py, z[4] = -0.0;      // at the point
    x[5] = std::nan("");
    y[6] = std::numeric_limits<double>::infinity();
    x[7] = -std::numeric_limits<double>::infinity();
    x[8] = px + std::nextafter(r, 0.0), y[8] = py, z[8] = pz; // just inside

    // Runs of every length up to 40 at every alignment, one of them repeated.
    std::vector<int> runs;
    for (int length = 0; length <= 40; ++length) {
        const int begin = (length * 37) % (slots - 41);
        runs.push_back(begin);
        runs.push_back(begin + length);
    }
    runs.push_back(0);
    runs.push_back(17);
    const int runCount = static_cast<int>(runs.size() / 2);

    std::vector<int> expected(slots * 2);
    const int* expectedEnd =
        scanSlotsScalar(x.data(), y.data(), z.data(), entries.data(), runs.data(), runCount, px, py, pz, r2,
                        expected.data());
    expected.resize(static_cast<std::size_t>(expectedEnd - expected.data()));
    ASSERT_GT(expected.size(), 20u);

    for (const auto& [name, scan] : forms) {
        if (scan == nullptr) continue; // not on this processor
        std::vector<int> actual(slots * 2);
        const int* actualEnd =
            scan(x.data(), y.data(), z.data(), entries.data(), runs.data(), runCount, px, py, pz, r2, actual.data());
        actual.resize(static_cast<std::size_t>(actualEnd - actual.data()));
        EXPECT_EQ(actual, expected) << name;
    }
    // The form the pass uses is one of them.
    std::vector<int> used(slots * 2);
    const int* usedEnd =
        scanSlots(x.data(), y.data(), z.data(), entries.data(), runs.data(), runCount, px, py, pz, r2, used.data());
    used.resize(static_cast<std::size_t>(usedEnd - used.data()));
    EXPECT_EQ(used, expected);
}
