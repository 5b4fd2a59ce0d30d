#include <gtest/gtest.h>

#include "engine/TaskGraph.h"
#include "engine/Team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Velor;

// Graphs of nodes over particles run by a team: every particle must see the
// nodes that touch it in the plain program's order, whichever member runs
// which node.

namespace {

// Nodes in program order, each touching a few particles: mostly of its own
// lane's strip, sometimes across a border, now and then one anywhere (a
// stitch across the cloth), some touching a whole strip (a volume term).
struct Program {
    int particles;
    int lanes;
    std::vector<int> laneOf;
    std::vector<std::vector<int>> touches;
};

Program randomProgram(unsigned seed, int particles, int lanes, int nodes) {
    std::mt19937 random(seed);
    Program p{particles, lanes, {}, {}};
    const int strip = particles / lanes;
    for (int n = 0; n < nodes; ++n) {
        const int lane = static_cast<int>(random() % lanes);
        std::vector<int> touched;
        const int kind = static_cast<int>(random() % 20);
        if (kind == 0) {
            for (int q = lane * strip; q < (lane + 1) * strip; ++q) touched.push_back(q); // a whole strip
        } else {
            const int count = 1 + static_cast<int>(random() % 12);
            for (int k = 0; k < count; ++k) {
                int q = lane * strip + static_cast<int>(random() % strip);
                if (random() % 8 == 0) q += static_cast<int>(random() % (2 * strip)) - strip; // across a border
                if (random() % 32 == 0) q = static_cast<int>(random() % particles);        // anywhere
                touched.push_back(std::clamp(q, 0, particles - 1));
            }
        }
        p.laneOf.push_back(lane);
        p.touches.push_back(touched);
    }
    return p;
}

TaskGraph graphOf(const Program& p) {
    TaskGraph::Builder builder(p.particles, p.lanes);
    for (std::size_t n = 0; n < p.touches.size(); ++n) {
        builder.beginNode(p.laneOf[n], static_cast<double>(p.touches[n].size()));
        for (int q : p.touches[n]) builder.touch(q);
    }
    return builder.build();
}

// What node `node` of round `round` does to a particle's value: its result
// depends on the order of the nodes that touch the particle.
double stepped(double value, int node, int round) { return value * 1.000000119 + (node + 1) * 1e-3 + round; }

// A node's update of its particles, and a check that no two nodes touch one
// at once.
struct Effect {
    const Program* program;
    double* values;
    std::atomic<int>* busy;
    std::atomic<int>* clashes;

    void operator()(int node, int round, int) const {
        for (int q : program->touches[node]) {
            if (busy[q].exchange(1, std::memory_order_acquire) != 0) clashes->fetch_add(1);
            values[q] = stepped(values[q], node, round);
            busy[q].store(0, std::memory_order_release);
        }
    }
};

std::vector<double> serialRun(const Program& p, int runs, int rounds) {
    std::vector<double> values(static_cast<std::size_t>(p.particles), 1.0);
    for (int run = 0; run < runs; ++run) {
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t n = 0; n < p.touches.size(); ++n) {
                for (int q : p.touches[n]) values[q] = stepped(values[q], static_cast<int>(n), r);
            }
        }
    }
    return values;
}

} // namespace

TEST(TaskGraph, EveryParticleSeesItsNodesInProgramOrderOnEveryTeam) {
    // Programs of many lanes and of few, run several times each (the runs
    // of one graph count its rounds on), on teams larger and smaller than
    // the lanes and than the machine.
    const struct {
        int particles;
        int lanes;
        int nodes;
        int rounds;
    } cases[] = {{4096, 8, 600, 2}, {2000, 3, 300, 3}, {5000, 32, 1500, 1}, {64, 2, 50, 4}, {1000, 1, 40, 2}};
    for (const auto& c : cases) {
        const Program program = randomProgram(17u + static_cast<unsigned>(c.nodes), c.particles, c.lanes, c.nodes);
        const int runs = 3;
        const std::vector<double> expected = serialRun(program, runs, c.rounds);
        for (int size : {1, 2, 3, 8}) {
            std::vector<double> values(static_cast<std::size_t>(c.particles), 1.0);
            std::vector<std::atomic<int>> busy(static_cast<std::size_t>(c.particles));
            std::atomic<int> clashes{0};
            Team team(size);
            TaskGraph graph = graphOf(program);
            for (int run = 0; run < runs; ++run) {
                team.runGraph(graph, c.rounds, Effect{&program, values.data(), busy.data(), &clashes});
            }
            const std::string where = std::to_string(c.lanes) + " lanes, " + std::to_string(c.nodes) + " nodes, " +
                                      std::to_string(size) + " threads";
            EXPECT_EQ(clashes.load(), 0) << where;
            int mismatches = 0;
            for (int q = 0; q < c.particles; ++q) {
                if (std::memcmp(&values[q], &expected[q], sizeof(double)) != 0) ++mismatches;
            }
            EXPECT_EQ(mismatches, 0) << where;
        }
    }
}

TEST(TaskGraph, AMemberHeldUpInANodeLeavesItsOtherLanesToTheOthers) {
    // Two lanes per member, a few microseconds a node; the first helper to
    // run a node stops in it for a while. Its other lane's nodes do not wait
    // for it: the others take them.
    Program program{800, 8, {}, {}};
    for (int batch = 0; batch < 100; ++batch) {
        for (int lane = 0; lane < 8; ++lane) {
            program.laneOf.push_back(lane);
            std::vector<int> touched;
            for (int k = 0; k < 5; ++k) touched.push_back(lane * 100 + (batch * 7 + k * 13) % 100);
            program.touches.push_back(touched);
        }
    }
    const std::vector<double> expected = serialRun(program, 1, 2);
    std::vector<double> values(800, 1.0);
    std::vector<std::atomic<int>> busy(800);
    std::atomic<int> clashes{0};
    Team team(4);
    if (team.capacity() < 4) GTEST_SKIP() << "no helpers to be had";
    TaskGraph graph = graphOf(program);
    // Nodes of each lane completed, and of the held member's other lane
    // before and after it was held (lanes touch only their own particles,
    // so that lane never waits for the held one).
    std::atomic<int> completed[8] = {};
    std::atomic<int> heldWorker{-1};
    int otherLane = -1;
    int before = 0;
    int after = 0;
    const Effect effect{&program, values.data(), busy.data(), &clashes};
    team.runGraph(graph, 2, [&](int node, int round, int worker) {
        int none = -1;
        if (worker != 0 && heldWorker.compare_exchange_strong(none, worker)) {
            otherLane = program.laneOf[node] ^ 1; // members own lanes 2m and 2m + 1
            before = completed[otherLane].load();
            // Held until another member has run a node of that lane (when
            // any is left), or for a long while: only the latter fails.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (before < 2 * 100 && completed[otherLane].load() <= before &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            after = completed[otherLane].load();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
        effect(node, round, worker);
        completed[program.laneOf[node]].fetch_add(1);
    });
    EXPECT_EQ(clashes.load(), 0);
    for (int q = 0; q < 800; ++q) ASSERT_EQ(values[q], expected[q]) << "particle " << q;
    // While the member was held, the others went on with its other lane,
    // when there was anything left of it (a helper late for the run may find
    // it done already).
    if (otherLane >= 0 && before < 2 * 100) {
        EXPECT_GT(after, before) << "lane " << otherLane;
    }
}

TEST(TaskGraph, AGraphGoesAtOnceAfterItsRun) {
    // A new graph for every run, the last one gone as soon as its run
    // returns, while helpers late for that run may still be looking at it.
    Team team(8);
    for (int k = 0; k < 200; ++k) {
        const Program program = randomProgram(static_cast<unsigned>(k), 256, 4, 24);
        std::vector<double> values(256, 1.0);
        std::vector<std::atomic<int>> busy(256);
        std::atomic<int> clashes{0};
        {
            TaskGraph graph = graphOf(program);
            team.runGraph(graph, 2, Effect{&program, values.data(), busy.data(), &clashes});
        }
        ASSERT_EQ(values, serialRun(program, 1, 2)) << "graph " << k;
    }
}
