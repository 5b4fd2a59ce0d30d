#include <gtest/gtest.h>

#include "engine/SpatialHash.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using Velor::Particle;
using Velor::SpatialHash;
using Velor::Vector3d;

namespace {

std::vector<Particle> particlesAt(const std::vector<Vector3d>& positions) {
    std::vector<Particle> particles;
    for (const Vector3d& p : positions) particles.emplace_back(p);
    return particles;
}

std::vector<int> query(const SpatialHash& hash, const std::vector<Particle>& particles, const Vector3d& point,
                       double radius) {
    std::vector<int> out{-7}; // stale content must be replaced
    hash.query(particles, point, radius, out);
    return out;
}

// Expects the query to be refused with std::invalid_argument whose text holds
// every one of phrases, leaving a stale out list as it was.
void expectRefused(const SpatialHash& hash, const std::vector<Particle>& particles, const Vector3d& point,
                   double radius, const char* name, std::initializer_list<const char*> phrases) {
    std::vector<int> out{-7};
    try {
        hash.query(particles, point, radius, out);
        ADD_FAILURE() << name << ": not refused";
    } catch (const std::invalid_argument& e) {
        const std::string text = e.what();
        for (const char* phrase : phrases) EXPECT_NE(text.find(phrase), std::string::npos) << text;
    }
    EXPECT_EQ(out, std::vector<int>{-7}) << name;
}

} // namespace

TEST(SpatialHash, EmptyBuildFindsNothing) {
    SpatialHash hash(10007, 0.1);
    const std::vector<Particle> none;
    hash.build(none);
    EXPECT_TRUE(query(hash, none, Vector3d::Zero(), 1.0).empty());
}

TEST(SpatialHash, CellsOnBothSidesOfZeroAreSearched) {
    SpatialHash hash(10007, 0.1);
    const auto particles = particlesAt({{0.05, 0, 0}, {-0.05, 0, 0}, {0.2, 0, 0}});
    hash.build(particles);
    auto found = query(hash, particles, Vector3d::Zero(), 0.06);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{0, 1}));
}

TEST(SpatialHash, SingleBucketListsParticleOncePerCoveredCell) {
    // Table size 1: every cell shares bucket 0, and a box of 2 x 2 x 2 cells
    // scans it eight times.
    SpatialHash hash(1, 1.0);
    const auto particles = particlesAt({{0.1, 0.1, 0.1}, {5, 5, 5}});
    hash.build(particles);
    EXPECT_EQ(query(hash, particles, Vector3d::Zero(), 0.5), std::vector<int>(8, 0));
}

TEST(SpatialHash, ParticlesOfOneBucketComeInAscendingOrder) {
    SpatialHash hash(1, 1.0);
    const auto particles = particlesAt({{0.3, 0.5, 0.5}, {0.6, 0.5, 0.5}, {0.5, 0.4, 0.5}, {0.5, 0.5, 0.3}});
    hash.build(particles);
    // The box stays inside cell (0, 0, 0): one scan of the bucket.
    EXPECT_EQ(query(hash, particles, Vector3d(0.5, 0.5, 0.5), 0.25), (std::vector<int>{0, 1, 2, 3}));
}

TEST(SpatialHash, CellHashWrapsAroundIn32Bits) {
    // 58 * 73856093 and 59 * 73856093 differ by the multiplier, but the second
    // passes 2^32: with wrap-around both cells land in one of 17 buckets, so a
    // box over cells x = 58 and 59 scans that bucket twice.
    SpatialHash hash(17, 1.0);
    const auto particles = particlesAt({{58.9, 0.5, 0.5}});
    hash.build(particles);
    EXPECT_EQ(query(hash, particles, Vector3d(59.0, 0.5, 0.5), 0.3), (std::vector<int>{0, 0}));
}

TEST(SpatialHash, RadiusTestIsStrict) {
    SpatialHash hash(10007, 1.0);
    const auto particles = particlesAt({{0.5, 0.5, 0.5}, {0.75, 0.5, 0.5}});
    hash.build(particles);
    const Vector3d at0 = particles[0].getPosition();
    struct Case {
        double radius;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {0.25, {0}},      // particle 1 lies exactly at the radius
        {0.2500001, {0, 1}},
        {0.0, {}},        // radius 0 finds nothing, not even the particle itself
        {-0.6, {}},       // negative radius: empty box
    };
    for (const Case& c : cases) {
        auto found = query(hash, particles, at0, c.radius);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.expected) << "radius " << c.radius;
    }
}

TEST(SpatialHash, DistanceTestUsesPositionsGivenToQuery) {
    SpatialHash hash(10007, 1.0);
    auto particles = particlesAt({{0.5, 0.5, 0.5}, {0.6, 0.5, 0.5}});
    hash.build(particles);
    particles[1].setPosition(Vector3d(0.9, 0.5, 0.5)); // same cell, now outside the radius
    EXPECT_EQ(query(hash, particles, Vector3d(0.5, 0.5, 0.5), 0.2), (std::vector<int>{0}));
}

TEST(SpatialHash, HugeAndNonFiniteCoordinatesSaturate) {
    SpatialHash hash(101, 1.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto particles = particlesAt({{1e300, 0, 0}, {nan, 0, 0}, {-1e300, 0.5, 0.5}, {0.5, 0.5, 0.5}});
    hash.build(particles);
    EXPECT_EQ(query(hash, particles, Vector3d(1e300, 0, 0), 1.0), (std::vector<int>{0}));
    EXPECT_EQ(query(hash, particles, Vector3d(-1e300, 0.5, 0.5), 1.0), (std::vector<int>{2}));
    EXPECT_EQ(query(hash, particles, Vector3d(0.5, 0.5, 0.5), 0.4), (std::vector<int>{3}));
}

TEST(SpatialHash, RejectsInvalidSetUp) {
    for (int size : {0, -1, std::numeric_limits<int>::min()}) {
        EXPECT_THROW(SpatialHash(size, 1.0), std::invalid_argument) << size;
    }
    const auto particles = particlesAt({{0, 0, 0}});
    for (double cell : {0.0, -0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SpatialHash hash(7, cell);
        EXPECT_THROW(hash.build(particles), std::invalid_argument) << cell;
        // A cell size set after construction is checked by the build alike.
        SpatialHash reset(7, 1.0);
        reset.setCellSize(cell);
        EXPECT_THROW(reset.build(particles), std::invalid_argument) << cell;
    }
}

TEST(SpatialHash, RejectsQueriesThatWouldReadPastTheBuild) {
    SpatialHash hash(7, 1.0);
    const auto two = particlesAt({{0, 0, 0}, {0.1, 0, 0}});
    std::vector<int> out;
    EXPECT_THROW(hash.query(two, Vector3d::Zero(), 1.0, out), std::out_of_range);
    hash.build(two);
    const auto one = particlesAt({{0, 0, 0}});
    EXPECT_THROW(hash.query(one, Vector3d::Zero(), 1.0, out), std::out_of_range);
    // More particles than built is fine: the extra ones are simply not in any bucket.
    const auto three = particlesAt({{0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}});
    hash.query(three, Vector3d(0.05, 0, 0), 1.0, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    EXPECT_EQ(out, (std::vector<int>{0, 1}));
}

// A search box may span at most 2^20 cells, whatever the table size; a
// larger one is refused before the out list is touched, whatever its size
// (its cell count may not even fit in 64 bits).
TEST(SpatialHash, RefusesABoxOfMoreThan2To20Cells) {
    const double max = std::numeric_limits<double>::max();
    const struct {
        const char* name;
        int tableSize;
        double cellSize;
        Vector3d point;
        double radius;
        bool refused;
    } cases[] = {
        {"4 x 4 x 4 cells in one bucket", 1, 1.0, {0.5, 0.5, 0.5}, 1.5, false},
        {"101^3 cells in one bucket", 1, 1.0, {0.5, 0.5, 0.5}, 50.4999999, false},
        {"102^3 cells in one bucket", 1, 1.0, {0.5, 0.5, 0.5}, 50.5, true},
        {"11^3 cells in 7 buckets", 7, 0.1, {0, 0, 0}, 0.5, false},
        {"101^3 cells in 10007 buckets", 10007, 1.0, {0.5, 0.5, 0.5}, 50.4999999, false},
        {"102^3 cells in 10007 buckets", 10007, 1.0, {0.5, 0.5, 0.5}, 50.5, true},
        {"radius far above the cell size", 10007, 1.0, {0, 0, 0}, 1e10, true},
        {"saturated on every axis", 10007, 1.0, {0, 0, 0}, max, true},
        {"far end overflows, near end in range", 10007, 5e307, {1.7e308, 0, 0}, 5e307, true},
        {"both ends beyond the cell range", 10007, 1.0, {1e300, 1e300, 1e300}, 1e10, false},
    };
    for (const auto& c : cases) {
        SpatialHash hash(c.tableSize, c.cellSize);
        const auto particles = particlesAt({{0.5, 0.5, 0.5}});
        hash.build(particles);
        if (c.refused) {
            expectRefused(hash, particles, c.point, c.radius, c.name,
                          {"radius", "cell size", "spans more than 1048576 cells"});
        } else {
            std::vector<int> out;
            EXPECT_NO_THROW(hash.query(particles, c.point, c.radius, out)) << c.name;
        }
    }
}

// A small table maps many cells to one bucket, so the entries a query reads
// grow as cells times particles: beyond 2^25 entries, each bucket counted once
// per cell of the box and particles beyond the radius counted alike, a query
// is refused before the out list is touched. Up to it the result is the usual
// one: in a one-bucket table, the particles within the radius, ascending,
// once per cell of the box.
TEST(SpatialHash, RefusesAQueryReadingMoreThan2To25Entries) {
    const struct {
        const char* name;
        double cellSize;
        int inside;  // particles 0 .. inside - 1, within the radius
        int outside; // the next ones, far beyond it
        Vector3d point;
        double radius;
        std::int64_t cells; // of the search box
        bool refused;
    } cases[] = {
        {"2^25 entries: 1024 particles over 32^3 cells", 1.0, 2, 1022, {0, 0, 0}, 15.5, 32768, false},
        {"one particle more", 1.0, 2, 1023, {0, 0, 0}, 15.5, 32768, true},
        {"none within the radius", 1.0, 0, 1025, {0, 0, 0}, 15.5, 32768, true},
        {"10 particles over 99^3 cells", 0.01, 10, 0, {0.005, 0.005, 0.005}, 0.49, 970299, false},
        {"1122 particles over 101^3 cells", 0.01, 1122, 0, {0.005, 0.005, 0.005}, 0.5, 1030301, true},
    };
    for (const auto& c : cases) {
        std::vector<Vector3d> positions;
        for (int k = 0; k < c.inside; ++k) positions.push_back(c.point + Vector3d(1e-4 * k, 0, 0));
        for (int k = 0; k < c.outside; ++k) positions.push_back(Vector3d(1000.0 + k, 0, 0));
        const auto particles = particlesAt(positions);
        SpatialHash hash(1, c.cellSize);
        hash.build(particles);
        if (c.refused) {
            expectRefused(hash, particles, c.point, c.radius, c.name,
                          {"radius", "cell size", "table size 1", "reads more than 33554432 bucket entries"});
            continue;
        }
        std::vector<int> out{-7};
        ASSERT_NO_THROW(hash.query(particles, c.point, c.radius, out)) << c.name;
        ASSERT_EQ(static_cast<std::int64_t>(out.size()), c.cells * c.inside) << c.name;
        for (std::size_t k = 0; k < out.size(); ++k) {
            ASSERT_EQ(out[k], static_cast<int>(k % c.inside)) << c.name << ", entry " << k;
        }
    }
}

// boxesFit promises a walkable box around every point: checked on the points
// where rounding, saturation and overflow are worst. Why an axis of the box
// of radius r around x in cells of size c, both in (0, 2^992), spans at most
// floor(2 r / c) + 3 cells (the bound boxesFit cubes):
// - Both ends (x - r) / c and (x + r) / c within the 32-bit cell range: each
//   is off its exact value by two roundings of at most 2^-53 of 2^31 cells,
//   2^-21 of a cell, so the span floor(high) - floor(low) + 1 is below
//   2 r / c + 2 + 2^-20, and the computed ratio r / c is off by less than
//   the last cell wherever the cube can fit.
// - An end beyond that range saturates to the range's last cell, nearer the
//   other end than its own value: the span only shrinks.
// - x + r rounds to infinity only from 2^1024 - 2^970 up, and x is at most
//   2^1024 - 2^971, so r is at least 2^970; then x - r lies above
//   2^1024 - 2^970 - 2 r > 2^1023, more than 2^31 cells of at most 2^992
//   out, and both ends saturate to the same cell (x - r reaching minus
//   infinity likewise).
// - An infinite or NaN x puts both ends on one saturated cell.
TEST(SpatialHash, BoxesFitHoldsForEveryPoint) {
    const double max = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double belowExtent = std::nextafter(SpatialHash::kMaxBoxExtent, 0.0);
    const struct {
        double cellSize;
        double radius;
        bool fits;
    } cases[] = {
        {1.0, 1.0, true},
        {belowExtent, belowExtent, true},
        {1e-300, 1e-300, true},
        {1.0, 49.4999999, true},
        {1.0, 49.5, false},
        {1.0, 0.0, true},
        {1.0, -5.0, true},
        {1.0, nan, true},
        {SpatialHash::kMaxBoxExtent, SpatialHash::kMaxBoxExtent, false},
        {5e307, 5e307, false},
        {1.0, 1e300, false},
    };
    const double coordinates[] = {0.0, 0.5, -0.5, 2147483647.5, -2147483648.5, 1e300, 1.7e308, max, -max, inf, -inf, nan};
    for (const auto& c : cases) {
        SpatialHash hash(10007, c.cellSize);
        const auto particles = particlesAt({{0, 0, 0}});
        hash.build(particles);
        EXPECT_EQ(hash.boxesFit(c.radius), c.fits) << "cell " << c.cellSize << ", radius " << c.radius;
        if (!c.fits) continue;
        std::vector<int> out;
        for (double x : coordinates) {
            const double scaled = std::isfinite(x) && std::abs(x) < 1e10 ? x * c.cellSize : x;
            EXPECT_NO_THROW(hash.query(particles, Vector3d(scaled, -scaled, scaled), c.radius, out))
                << "cell " << c.cellSize << ", radius " << c.radius << ", at " << scaled;
        }
    }
}

TEST(SpatialHash, CellCoordinateIsTheSaturatedFloor) {
    // The fast floor against floor() with saturation to the int32 range.
    const auto reference = [](double v, double cell) {
        const double f = std::floor(v / cell);
        if (!(f >= -2147483648.0)) return std::numeric_limits<std::int32_t>::min();
        if (f > 2147483647.0) return std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(f);
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0,          -0.0,           0.5,           -0.5,          1.0,
                             -1.0,         0.0999999,      -1e-300,       1e-300,        2147483647.0,
                             2147483647.5, 2147483648.0,   -2147483648.0, -2147483648.5, -2147483647.5,
                             1e300,        -1e300,         inf,           -inf,          std::nan("")};
    for (double cell : {1.0, 0.1, 0.02, 3.0}) {
        for (double v : values) {
            for (double scaled : {v, v * cell}) {
                EXPECT_EQ(SpatialHash::cellCoordinate(scaled, cell), reference(scaled, cell))
                    << scaled << " / " << cell;
            }
        }
    }
}
