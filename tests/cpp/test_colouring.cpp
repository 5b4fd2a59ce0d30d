/*
 * Checks how ConstraintGraph links constraints that share a particle and splits them into batches.
 * buildFrom computes neighbour lists, an edge count and a seeded priority per constraint;
 * colorBatches then repeatedly takes every uncoloured constraint that no uncoloured neighbour
 * strictly outranks. Small hand-worked lists pin down exact batches. A grid checks that
 * constraints sharing a particle never share a batch, and that results match across OpenMP team
 * sizes. A plain reference build and pass loop must agree with the graph exactly on many generated
 * lists, and ConstraintGraphTestAccess lets a test overwrite the priorities between the two calls
 * to force ties.
 */
#include <gtest/gtest.h>

#include "engine/Constraint.h"
#include "engine/ConstraintGraph.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Velor {

// Write access to the priorities, so that a test can colour with ties.
class ConstraintGraphTestAccess {
public:
    // Hands back the graph's own priority vector by reference, so values written here after
    // buildFrom are the ones colorBatches reads.
    static std::vector<double>& priorities(ConstraintGraph& graph) { return graph.m_priorities; }
};

} // namespace Velor

using Velor::BendingConstraint;
using Velor::Constraint;
using Velor::ConstraintGraph;
using Velor::ConstraintGraphTestAccess;
using Velor::DistanceConstraint;
using Velor::Particle;
using Velor::PinConstraint;
using Velor::Triangle;
using Velor::Vector3d;
using Velor::VolumeConstraint;

namespace {

using ConstraintList = std::vector<std::unique_ptr<Constraint>>;
using Batches = std::vector<std::vector<int>>;

ConstraintList distances(const std::vector<std::pair<int, int>>& pairs) {
    ConstraintList list;
    // Every pair becomes a DistanceConstraint with the same trailing arguments, so the lists
    // differ only in which particles they share.
    for (const auto& p : pairs) list.push_back(std::make_unique<DistanceConstraint>(p.first, p.second, 1.0, 0.0));
    return list;
}

Batches colour(const ConstraintList& list, unsigned seed) {
    // A fresh graph per call, so the batches depend only on the list and the seed; the same seed
    // yields the same priorities as any other graph built from that list.
    ConstraintGraph graph;
    graph.buildFrom(list, seed);
    return graph.colorBatches();
}

std::vector<std::set<int>> members(const Batches& batches) {
    // Sets ignore the order inside a batch but keep the order of the batches themselves.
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
    // An empty list still yields one empty batch, and constraints that share no particle all fit
    // in the first batch.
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
        // Each constraint takes two draws in turn, the first as the low 32 bits and the second as
        // the high 32 bits, scaled by 2^-64; for example lo = 0 and hi = 2^31 give 0.5.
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
    // Particle 1 yields the pairs 0-1, 0-2 and 1-2, and particle 0 repeats 0-1, which is not
    // counted again: three edges, and two neighbours for each constraint.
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
        // Constraint 1 neighbours both ends, which do not touch each other. If it outranks both,
        // it goes alone first; if both outrank it, they share the first batch. Otherwise the
        // priorities run monotonically along the chain, e.g. p0 > p1 > p2: pass one takes only 0,
        // pass two takes 1, pass three takes 2.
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
            // Both monotone orders count as the same shape, so there are three shapes in all.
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
        // Particle 1 appears twice in constraint 1, so the pair (1, 1) adds one edge but pushes 1
        // onto its own list twice, as the reference build does.
        EXPECT_EQ(std::count(self.begin(), self.end(), 1), 2);
        const auto batches = colour(list, seed);
        ASSERT_FALSE(batches.empty());
        // Constraint 2 lists no particle and so has no neighbour, which puts it in the first batch
        // whatever the seed.
        EXPECT_TRUE(std::count(batches[0].begin(), batches[0].end(), 2) == 1) << seed;
        // Constraint 1 is coloured apart from constraint 0 although it neighbours itself.
        const auto& p = graph.getPriorities();
        EXPECT_EQ(batches.size(), 2u);
        // A constraint never strictly outranks itself, so the self-loop does not hold constraint 1
        // back; only the higher of constraints 0 and 1 takes the first batch.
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
    // One thread against a team of eight, then eight again: batch membership must depend neither
    // on the team size nor on the run. The caller's thread count is put back afterwards.
    omp_set_num_threads(1);
    const Batches serial = colour(list, 42);
    omp_set_num_threads(8);
    const Batches parallel = colour(list, 42);
    const Batches again = colour(list, 42);
    omp_set_num_threads(threads);

    EXPECT_EQ(members(serial), members(parallel));
    EXPECT_EQ(members(parallel), members(again));

    // Every constraint must sit in exactly one batch, and no batch may be empty.
    std::vector<int> batchOf(list.size(), -1);
    for (std::size_t b = 0; b < parallel.size(); ++b) {
        EXPECT_FALSE(parallel[b].empty());
        for (int k : parallel[b]) {
            EXPECT_EQ(batchOf[k], -1) << "constraint " << k << " in two batches";
            batchOf[k] = static_cast<int>(b);
        }
    }
    for (std::size_t k = 0; k < list.size(); ++k) EXPECT_NE(batchOf[k], -1);
    // Constraint indices follow the order of pairs, so any two constraints sharing a particle must
    // land in different batches; with 1121 constraints this checks 627,760 pairs.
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

namespace {

// The plain algorithms, as a reference: the particle map in ascending
// particle order with a linear search per pair, then colouring pass after
// pass.
struct ReferenceGraph {
    // Neighbours of each constraint in the order the build finds them; edges counts each unordered
    // pair once, a self pair included.
    std::vector<std::vector<int>> neighbours;
    int edges = 0;
};

ReferenceGraph referenceGraph(const ConstraintList& list) {
    // std::map walks particles in ascending order, and each particle's list holds constraint
    // indices in ascending order; this fixes the neighbour order the graph must reproduce exactly.
    std::map<int, std::vector<int>> byParticle;
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (int p : list[i]->getParticleIndices()) byParticle[p].push_back(static_cast<int>(i));
    }
    ReferenceGraph graph;
    graph.neighbours.resize(list.size());
    for (const auto& entry : byParticle) {
        const std::vector<int>& l = entry.second;
        for (std::size_t r = 0; r < l.size(); ++r) {
            for (std::size_t s = r + 1; s < l.size(); ++s) {
                std::vector<int>& nu = graph.neighbours[l[r]];
                // The linear search drops a pair already met at another shared particle. For a
                // constraint that lists a particle twice, r and s hold the same index, so it is
                // pushed onto its own list twice.
                if (std::find(nu.begin(), nu.end(), l[s]) != nu.end()) continue;
                nu.push_back(l[s]);
                graph.neighbours[l[s]].push_back(l[r]);
                ++graph.edges;
            }
        }
    }
    return graph;
}

Batches referencePasses(const std::vector<std::vector<int>>& neighbours, const std::vector<double>& priorities) {
    const std::size_t n = neighbours.size();
    // An empty graph still gives one empty batch, matching ConstraintGraph.
    if (n == 0) return {{}};
    std::vector<char> coloured(n, 0);
    Batches result;
    for (std::size_t done = 0; done < n;) {
        std::vector<int> batch;
        for (std::size_t i = 0; i < n; ++i) {
            // Only a strictly higher uncoloured neighbour blocks a constraint, so neither equal
            // priorities nor a self-loop ever block. The highest uncoloured priority is always
            // free, so each pass takes at least one constraint and the loop ends.
            const bool beaten = std::any_of(neighbours[i].begin(), neighbours[i].end(), [&](int k) {
                return !coloured[k] && priorities[k] > priorities[i];
            });
            if (!coloured[i] && !beaten) batch.push_back(static_cast<int>(i));
        }
        // Marking waits until the scan is over, so every constraint in a pass is judged against
        // the same uncoloured set and the result does not depend on scan order.
        for (int c : batch) coloured[c] = 1;
        done += batch.size();
        result.push_back(batch);
    }
    return result;
}

// The general constraints of a grid cloth in the order a grid build adds
// them: row edge, column edge, two shear edges, a bending hinge per quad.
ConstraintList gridCloth(int side) {
    // For side 3, each of the two upper rows adds 3 column edges plus, for each of its 2 quads, a
    // row edge, two shears and a hinge: 11 constraints per row. The last row adds 2 row edges,
    // giving 24 in all.
    ConstraintList list;
    auto id = [side](int r, int c) { return r * side + c; };
    for (int r = 0; r + 1 < side; ++r) {
        for (int c = 0; c < side; ++c) {
            const bool quad = c + 1 < side;
            if (quad) list.push_back(std::make_unique<DistanceConstraint>(id(r, c), id(r, c + 1), 1.0, 0.0));
            list.push_back(std::make_unique<DistanceConstraint>(id(r, c), id(r + 1, c), 1.0, 0.0));
            if (quad) {
                list.push_back(std::make_unique<DistanceConstraint>(id(r, c), id(r + 1, c + 1), 1.0, 0.0));
                list.push_back(std::make_unique<DistanceConstraint>(id(r, c + 1), id(r + 1, c), 1.0, 0.0));
                list.push_back(std::make_unique<BendingConstraint>(id(r, c), id(r + 1, c + 1), id(r, c + 1),
                                                                   id(r + 1, c), 0.0, 0.0));
            }
        }
    }
    for (int c = 0; c + 1 < side; ++c) {
        list.push_back(std::make_unique<DistanceConstraint>(id(side - 1, c), id(side - 1, c + 1), 1.0, 0.0));
    }
    return list;
}

// Random constraints of every kind on a small pool of particles, so that
// particles are shared widely and often listed twice by one constraint;
// particle(j) turns a pool slot into the index stored.
ConstraintList randomConstraints(int count, int pool, unsigned seed, const std::function<int(int)>& particle) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> slot(0, pool - 1);
    // The kind picks the type: 0-3 a distance between two random particles, 4 a distance from a
    // particle to itself, 5-6 a hinge on four random particles, 7 a hinge listing a and b twice, 8
    // a pin on one particle, 9 a volume constraint with no particles.
    std::uniform_int_distribution<int> kind(0, 9);
    // Each call draws a slot and passes it through particle, so the seed fixes the whole list.
    auto any = [&] { return particle(slot(generator)); };
    const std::vector<Particle> none;
    ConstraintList list;
    for (int i = 0; i < count; ++i) {
        const int k = kind(generator);
        if (k < 4) {
            list.push_back(std::make_unique<DistanceConstraint>(any(), any(), 1.0, 0.0));
        } else if (k == 4) {
            const int a = any();
            list.push_back(std::make_unique<DistanceConstraint>(a, a, 0.0, 0.0)); // its own neighbour
        } else if (k < 8) {
            const int a = any(), b = any();
            const bool twice = k == 7; // a hinge listing two of its particles twice
            list.push_back(std::make_unique<BendingConstraint>(a, b, twice ? a : any(), twice ? b : any(), 0.0, 0.0));
        } else if (k == 8) {
            list.push_back(std::make_unique<PinConstraint>(any(), Vector3d::Zero(), 0.0));
        } else {
            list.push_back(std::make_unique<VolumeConstraint>(std::vector<Triangle>{}, none, 0.0)); // lists nothing
        }
    }
    return list;
}

int itself(int j) { return j; }

// Far apart, negative and at the ends of the int range.
int scattered(int j) {
    if (j == 0) return INT_MIN;
    if (j == 1) return INT_MAX;
    // j = 0 and j = 1 give INT_MIN and INT_MAX. Other slots are spread 4000037 apart around 0 at j
    // = 250, so for a pool of 500 they run from -992009176 at j = 2 to 996009213 at j = 499,
    // inside the int range.
    return (j - 250) * 4000037;
}

struct GraphCase {
    std::string name;
    // A factory rather than a list, since a list of unique_ptr cannot be copied and each call
    // needs its own.
    std::function<ConstraintList()> make;
};

std::vector<GraphCase> graphCases() {
    return {
        {"no constraints", [] { return ConstraintList{}; }},
        {"only constraints without particles",
         [] {
             ConstraintList list;
             const std::vector<Particle> none;
             for (int i = 0; i < 3; ++i) {
                 list.push_back(std::make_unique<VolumeConstraint>(std::vector<Triangle>{}, none, 0.0));
             }
             return list;
         }},
        {"self constraints on one particle and a chain",
         [] {
             // Constraints 0 and 5 are the same self pair on particle 0, and the hinge lists
             // particle 2 three times.
             ConstraintList list = distances({{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {0, 0}});
             list.push_back(std::make_unique<BendingConstraint>(2, 2, 2, 3, 0.0, 0.0));
             return list;
         }},
        {"grid cloth 24 x 24", [] { return gridCloth(24); }},
        {"grid cloth 3 x 3", [] { return gridCloth(3); }},
        {"random, 300 on 25 particles", [] { return randomConstraints(300, 25, 7, itself); }},
        {"random, 4000 on 600 particles", [] { return randomConstraints(4000, 600, 8, itself); }},
        {"random, 2500 on 500 scattered indices", [] { return randomConstraints(2500, 500, 9, scattered); }},
    };
}

// Builds the graph and colours it at several thread counts; `adjust` may
// replace the priorities before the colouring.
void expectReferenceColouring(const GraphCase& c, unsigned seed,
                              const std::function<void(std::vector<double>&)>& adjust = nullptr) {
    // The reference is built once from the list, while the graph is rebuilt at each team size with
    // the same seed.
    const ConstraintList list = c.make();
    const ReferenceGraph reference = referenceGraph(list);
    const int threads = omp_get_max_threads();
    for (int team : {1, 3, 8}) {
        omp_set_num_threads(team);
        ConstraintGraph graph;
        graph.buildFrom(list, seed);
        if (adjust) adjust(ConstraintGraphTestAccess::priorities(graph));
        const Batches batches = graph.colorBatches();
        // The thread count is restored right after colouring, before any check runs.
        omp_set_num_threads(threads);
        const std::string where = c.name + ", seed " + std::to_string(seed) + ", " + std::to_string(team) + " threads";
        EXPECT_EQ(graph.getConstraintCount(), static_cast<int>(list.size())) << where;
        EXPECT_EQ(graph.getEdgeCount(), reference.edges) << where;
        // Neighbour lists must match element for element, order included.
        EXPECT_EQ(graph.getNeighbours(), reference.neighbours) << where;
        // The reference uses the graph's own priorities, adjusted ones included. Batches are
        // compared as ordered lists, so indices inside a batch must come out ascending, as the
        // reference's do.
        EXPECT_EQ(batches, referencePasses(reference.neighbours, graph.getPriorities())) << where;
    }
}

} // namespace

TEST(ConstraintGraph, GraphAndBatchesMatchThePlainPassAlgorithm) {
    for (const GraphCase& c : graphCases()) {
        for (unsigned seed : {42u, 5u}) expectReferenceColouring(c, seed);
    }
}

TEST(ConstraintGraph, EqualPrioritiesDoNotBlock) {
    // Ties are next to impossible from the generator, so the priorities are
    // replaced: all equal (one batch of everything), or rounded to a few
    // values (neighbours often tie, and tie with constraints that beat them).
    const std::function<void(std::vector<double>&)> adjustments[] = {
        [](std::vector<double>& p) { std::fill(p.begin(), p.end(), 0.5); },
        [](std::vector<double>& p) {
            // Rounding down to thirds leaves only 0, 1/3 and 2/3; for example, 0.5 becomes 1/3.
            for (double& v : p) v = std::floor(v * 3.0) / 3.0;
        },
        [](std::vector<double>& p) {
            // Eighths leave eight values, so ties are rarer than with thirds.
            for (double& v : p) v = std::floor(v * 8.0) / 8.0;
        },
    };
    for (const GraphCase& c : graphCases()) {
        for (const auto& adjust : adjustments) expectReferenceColouring(c, 42u, adjust);
    }

    const auto list = gridCloth(6);
    ConstraintGraph graph;
    graph.buildFrom(list, 42);
    std::vector<double>& p = ConstraintGraphTestAccess::priorities(graph);
    // With every priority equal, nothing is strictly outranked, so the first pass takes all 135
    // constraints of the side-6 cloth.
    std::fill(p.begin(), p.end(), 0.25);
    const Batches batches = graph.colorBatches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), list.size());
}
