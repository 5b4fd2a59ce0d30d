#include <gtest/gtest.h>

#include "engine/SlotScan.h"
#include "engine/SpatialHash.h"

#include <algorithm>
#include <cmath>
#include <iterator>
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
        std::vector<int> out(x.size() * 2 + kSlotScanSlack);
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

namespace {

// The lists' scan over particles about a point, with cells of 0.01: near
// ones (some across cell edges, one exactly at the radius), far ones, ones
// a multiple of 1024 cells away (whose keys match the point's), NaN and
// infinite ones; slots in a shuffled order, runs of every length up to 40,
// one of them repeated, each with its tag.
struct TaggedSlots {
    static constexpr double kCell = 0.01;
    static constexpr double kRadius = 0.02;
    std::vector<double> positions;
    std::vector<int> entries, runs, tags;
    std::vector<std::uint32_t> keys;
    Vector3d point{0.0013, -0.0021, 0.0004};

    TaggedSlots() {
        std::mt19937 random(11);
        std::uniform_real_distribution<double> near(-0.03, 0.03);
        const int count = 600;
        for (int j = 0; j < count; ++j) {
            Vector3d p(point.x() + near(random), point.y() + near(random), point.z() + 0.2 * near(random));
            if (j % 7 == 3) p.x() += 1024 * kCell * (j % 2 == 0 ? 1 : -3); // same key, far away
            if (j % 11 == 5) p.y() += 0.5;                                 // plainly far
            positions.insert(positions.end(), {p.x(), p.y(), p.z()});
        }
        const auto set = [&](int j, const Vector3d& p) {
            positions[3 * j] = p.x(), positions[3 * j + 1] = p.y(), positions[3 * j + 2] = p.z();
        };
        set(10, point + Vector3d(kRadius, 0, 0));                              // at the radius: not a hit
        set(12, point + Vector3d(std::nextafter(kRadius, 0.0), 0, 0));         // just inside
        set(14, Vector3d(std::nan(""), point.y(), point.z()));
        set(16, Vector3d(point.x(), std::numeric_limits<double>::infinity(), point.z()));
        entries.resize(count);
        for (int s = 0; s < count; ++s) entries[s] = s;
        std::shuffle(entries.begin(), entries.end(), random);
        for (int s = 0; s < count; ++s) keys.push_back(keyOf(entries[s]));
        for (int length = 0; length <= 40; ++length) {
            const int begin = (length * 37) % (count - 41);
            runs.insert(runs.end(), {begin, begin + length});
            tags.push_back(length % 64);
        }
        runs.insert(runs.end(), {0, 17});
        tags.push_back(63);
    }

    std::uint32_t keyOf(int j) const {
        return cellKey(SpatialHash::cellCoordinate(positions[3 * j], kCell),
                       SpatialHash::cellCoordinate(positions[3 * j + 1], kCell),
                       SpatialHash::cellCoordinate(positions[3 * j + 2], kCell));
    }

    std::vector<std::uint32_t> hits(TaggedSlotScan scan, int above) const {
        std::vector<std::uint32_t> out(entries.size() * 2 + kTaggedScanSlack);
        const TaggedScan what{positions.data(), entries.data(), keys.data(), point.x(), point.y(), point.z(),
                              kRadius * kRadius, cellKey(SpatialHash::cellCoordinate(point.x(), kCell),
                                                         SpatialHash::cellCoordinate(point.y(), kCell),
                                                         SpatialHash::cellCoordinate(point.z(), kCell)),
                              static_cast<int>(std::floor(kRadius / kCell)) + 2, above, 6};
        const std::uint32_t* end = scan(what, runs.data(), tags.data(), static_cast<int>(tags.size()), out.data());
        out.resize(static_cast<std::size_t>(end - out.data()));
        return out;
    }

    // What the scan must give: the test alone, without the keys.
    std::vector<std::uint32_t> expected(int above) const {
        std::vector<std::uint32_t> out;
        for (std::size_t k = 0; k < tags.size(); ++k) {
            for (int s = runs[2 * k]; s < runs[2 * k + 1]; ++s) {
                const int j = entries[s];
                const double dx = positions[3 * j] - point.x();
                const double dy = positions[3 * j + 1] - point.y();
                const double dz = positions[3 * j + 2] - point.z();
                if (j > above && (dx * dx + dy * dy) + dz * dz < kRadius * kRadius) {
                    out.push_back(static_cast<std::uint32_t>(j) << 6 | static_cast<std::uint32_t>(tags[k]));
                }
            }
        }
        return out;
    }
};

} // namespace

// The keys pass over far particles only: every form gives the test's own
// hits, tagged, in run order, for every bound on the entries.
TEST(TaggedSlotScan, EveryFormGivesTheTestsHits) {
    const TaggedSlots slots;
    const TaggedSlotScan forms[] = {scanTaggedSlotsScalar, taggedSlotScanAvx2(), taggedSlotScanAvx512(),
                                    scanTaggedSlots};
    for (int above : {-1, 150, 599}) {
        const std::vector<std::uint32_t> expected = slots.expected(above);
        if (above < 0) {
            ASSERT_GT(expected.size(), 20u);
        }
        for (std::size_t f = 0; f < std::size(forms); ++f) {
            if (forms[f] == nullptr) continue; // the processor lacks the vector form
            EXPECT_EQ(slots.hits(forms[f], above), expected) << "form " << f << ", above " << above;
        }
    }
}
