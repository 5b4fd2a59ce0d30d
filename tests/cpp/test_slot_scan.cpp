#include <gtest/gtest.h>

#include "engine/SlotScan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace Velor;

namespace {

// Slots of random points about a query point, with slots on the edge of the
// test and beyond numbers, and runs of every length up to 40 at every
// alignment, one of them repeated.
struct Slots {
    std::vector<double> x, y, z;
    std::vector<int> entries, runs;
    double px = 0.001, py = -0.002, pz = 0.0, r2 = 0.02 * 0.02;

    Slots() {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> coordinate(-0.05, 0.05);
        const int slots = 512;
        const double r = 0.02;
        x.resize(slots), y.resize(slots), z.resize(slots), entries.resize(slots);
        for (int s = 0; s < slots; ++s) {
            x[s] = coordinate(random);
            y[s] = coordinate(random);
            z[s] = coordinate(random) * 0.1;
            entries[s] = 1000 + s;
        }
        x[3] = px + r, y[3] = py, z[3] = pz;   // exactly at the radius: not a hit
        x[4] = px, y[4] = py, z[4] = -0.0;      // at the point
        x[5] = std::nan("");
        y[6] = std::numeric_limits<double>::infinity();
        x[7] = -std::numeric_limits<double>::infinity();
        x[8] = px + std::nextafter(r, 0.0), y[8] = py, z[8] = pz; // just inside
        for (int length = 0; length <= 40; ++length) {
            const int begin = (length * 37) % (slots - 41);
            runs.push_back(begin);
            runs.push_back(begin + length);
        }
        runs.push_back(0);
        runs.push_back(17);
    }

    std::vector<int> hits(SlotScan scan) const {
        std::vector<int> out(x.size() * 2);
        const int* end = scan(x.data(), y.data(), z.data(), entries.data(), runs.data(),
                              static_cast<int>(runs.size() / 2), px, py, pz, r2, out.data());
        out.resize(static_cast<std::size_t>(end - out.data()));
        return out;
    }
};

struct VectorForm {
    const char* instructions;
    SlotScan (*get)();
};

} // namespace

// Every vector form of the self-collision distance test gives the scalar
// form's hits, in its order, slot for slot; a form the processor (or the
// build's target) lacks is reported as skipped.
class SlotScanForm : public testing::TestWithParam<VectorForm> {};

TEST_P(SlotScanForm, GivesTheScalarHits) {
    const SlotScan scan = GetParam().get();
    if (scan == nullptr) GTEST_SKIP() << "the processor (or the build's target) lacks " << GetParam().instructions;
    const Slots slots;
    const std::vector<int> expected = slots.hits(scanSlotsScalar);
    ASSERT_GT(expected.size(), 20u);
    EXPECT_EQ(slots.hits(scan), expected);
}

INSTANTIATE_TEST_SUITE_P(SlotScan, SlotScanForm,
                         testing::Values(VectorForm{"AVX2", slotScanAvx2}, VectorForm{"AVX-512F", slotScanAvx512}),
                         [](const testing::TestParamInfo<VectorForm>& info) {
                             std::string name = info.param.instructions;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// The form the pass uses, whichever the processor has, is one of them.
TEST(SlotScan, UsedFormGivesTheScalarHits) {
    const Slots slots;
    EXPECT_EQ(slots.hits(scanSlots), slots.hits(scanSlotsScalar));
}
