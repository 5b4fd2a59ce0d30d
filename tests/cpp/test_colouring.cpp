#include <gtest/gtest.h>

#include "engine/Constraint.h"
#include "engine/ConstraintGraph.h"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

using Velor::Constraint;
using Velor::ConstraintGraph;
using Velor::DistanceConstraint;
using Velor::Particle;
using Velor::Triangle;
using Velor::Vector3d;
using Velor::VolumeConstraint;

namespace {

using ConstraintList = std::vector<std::unique_ptr<Constraint>>;
using Batches = std::vector<std::vector<int>>;

ConstraintList distances(const std::vector<std::pair<int, int>>& pairs) {
    ConstraintList list;
    for (const auto& p : pairs) list.push_back(std::make_unique<DistanceConstraint>(p.first, p.second, 1.0, 0.0));
    return list;
}

Batches colour(const ConstraintList& list, unsigned seed) {
    ConstraintGraph graph;
    graph.buildFrom(list, seed);
    return graph.colorBatches();
}

std::vector<std::set<int>> members(const Batches& batches) {
    std::vector<std::set<int>> out;
    for (const auto& b : batches) out.emplace_back(b.begin(), b.end());
    return out;
}

} // namespace

TEST(ConstraintGraph, SmallListsColourAsExpected) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> pairs;
        std::vector<std::set<int>> expected;
    };
    const Case cases[] = {
        {"no constraints", {}, {{}}},
        {"one constraint", {{0, 1}}, {{0}}},
        {"disjoint pair", {{0, 1}, {2, 3}}, {{0, 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(members(colour(distances(c.pairs), 42)), c.expected) << c.name;
}

TEST(ConstraintGraph, PrioritiesAreTwoMersenneDrawsLowWordFirst) {
    const auto list = distances({{0, 1}, {1, 2}, {5, 6}});
    ConstraintGraph graph;
    graph.buildFrom(list, 42);
    std::mt19937 generator(42);
    ASSERT_EQ(graph.getPriorities().size(), 3u);
    for (double priority : graph.getPriorities()) {
        const double lo = generator();
        const double hi = generator();
        EXPECT_EQ(priority, (hi * 4294967296.0 + lo) * 0x1p-64);
    }
}

TEST(ConstraintGraph, NeighbourPairsAreCountedOnce) {
    // 0 and 1 share both particles; 2 shares one with each.
    const auto list = distances({{0, 1}, {1, 0}, {1, 2}});
    ConstraintGraph graph;
    graph.buildFrom(list, 1);
    EXPECT_EQ(graph.getConstraintCount(), 3);
    EXPECT_EQ(graph.getEdgeCount(), 3);
    for (const auto& n : graph.getNeighbours()) EXPECT_EQ(n.size(), 2u);
}

TEST(ConstraintGraph, ChainColoursByPriorityOrder) {
    // 0-1, 1-2, 2-3: the middle constraint neighbours both ends.
    const auto list = distances({{0, 1}, {1, 2}, {2, 3}});
    std::set<int> seenShapes;
    for (unsigned seed = 0; seed < 40; ++seed) {
        ConstraintGraph graph;
        graph.buildFrom(list, seed);
        const auto& p = graph.getPriorities();
        const auto batches = members(graph.colorBatches());

        std::vector<std::set<int>> expected;
        if (p[1] > p[0] && p[1] > p[2]) {
            expected = {{1}, {0, 2}};
            seenShapes.insert(0);
        } else if (p[1] < p[0] && p[1] < p[2]) {
            expected = {{0, 2}, {1}};
            seenShapes.insert(1);
        } else if (p[0] > p[2]) {
            expected = {{0}, {1}, {2}};
            seenShapes.insert(2);
        } else {
            expected = {{2}, {1}, {0}};
            seenShapes.insert(2);
        }
        EXPECT_EQ(batches, expected) << "seed " << seed;
    }
    EXPECT_EQ(seenShapes.size(), 3u); // every case met at least once
}

TEST(ConstraintGraph, ConstraintsWithoutOrWithRepeatedParticles) {
    ConstraintList list;
    list.push_back(std::make_unique<DistanceConstraint>(0, 1, 1.0, 0.0));
    list.push_back(std::make_unique<DistanceConstraint>(1, 1, 0.0, 0.0)); // its own neighbour
    const std::vector<Particle> none;
    list.push_back(std::make_unique<VolumeConstraint>(std::vector<Triangle>{}, none, 0.0)); // lists nothing
    for (unsigned seed : {1u, 2u, 3u, 42u}) {
        ConstraintGraph graph;
        graph.buildFrom(list, seed);
        const auto& self = graph.getNeighbours()[1];
        EXPECT_EQ(std::count(self.begin(), self.end(), 1), 2);
        const auto batches = colour(list, seed);
        ASSERT_FALSE(batches.empty());
        EXPECT_TRUE(std::count(batches[0].begin(), batches[0].end(), 2) == 1) << seed;
        // Constraint 1 is coloured apart from constraint 0 although it neighbours itself.
        const auto& p = graph.getPriorities();
        EXPECT_EQ(batches.size(), 2u);
        const int first = p[0] > p[1] ? 0 : 1;
        EXPECT_TRUE(std::count(batches[0].begin(), batches[0].end(), first) == 1) << seed;
    }
}

TEST(ConstraintGraph, GridColouringIsAProperPartitionIndependentOfThreads) {
    // Structural and shear edges of a 20 x 20 grid: enough constraints for the
    // passes to run on a team of threads.
    const int side = 20;
    std::vector<std::pair<int, int>> pairs;
    auto id = [&](int r, int c) { return r * side + c; };
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            if (c + 1 < side) pairs.emplace_back(id(r, c), id(r, c + 1));
            if (r + 1 < side) pairs.emplace_back(id(r, c), id(r + 1, c));
            if (r + 1 < side && c + 1 < side) pairs.emplace_back(id(r, c), id(r + 1, c + 1));
        }
    }
    const auto list = distances(pairs);

    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const Batches serial = colour(list, 42);
    omp_set_num_threads(8);
    const Batches parallel = colour(list, 42);
    const Batches again = colour(list, 42);
    omp_set_num_threads(threads);

    EXPECT_EQ(members(serial), members(parallel));
    EXPECT_EQ(members(parallel), members(again));

    std::vector<int> batchOf(list.size(), -1);
    for (std::size_t b = 0; b < parallel.size(); ++b) {
        EXPECT_FALSE(parallel[b].empty());
        for (int k : parallel[b]) {
            EXPECT_EQ(batchOf[k], -1) << "constraint " << k << " in two batches";
            batchOf[k] = static_cast<int>(b);
        }
    }
    for (std::size_t k = 0; k < list.size(); ++k) EXPECT_NE(batchOf[k], -1);
    for (std::size_t u = 0; u < pairs.size(); ++u) {
        for (std::size_t v = u + 1; v < pairs.size(); ++v) {
            const bool share = pairs[u].first == pairs[v].first || pairs[u].first == pairs[v].second ||
                               pairs[u].second == pairs[v].first || pairs[u].second == pairs[v].second;
            if (share) {
                EXPECT_NE(batchOf[u], batchOf[v]) << u << " and " << v;
            }
        }
    }
}
