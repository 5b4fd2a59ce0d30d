// Cost of the first-frame colouring on a grid cloth.
//
// The general constraints of an N x N grid cloth built by ClothMesh::initGrid
// (row and column edges, two shear edges and one bending hinge per quad) are
// coloured with the solver's seed: ConstraintGraph::buildFrom and
// colorBatches on the solver's own list are timed on their own, then
// Solver::buildGraph (the same colouring plus the solver's batch layout).
// Each is repeated at one thread and at OpenMP's default thread count.
//
// A digest of the result (neighbour lists, edge count, priorities, batches)
// is printed so that two builds can be checked for identical colourings.
//
// Usage: bench_colouring [N] [repeats]   (default: 256, 5)

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/Constraint.h"
#include "engine/ConstraintGraph.h"
#include "engine/Solver.h"
#include "tests/cpp/test_solver_access.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Velor;
using Clock = std::chrono::steady_clock;

namespace {

using ConstraintList = std::vector<std::unique_ptr<Constraint>>;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// FNV-1a over the bytes of a value.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    template <typename T>
    void add(const T& value) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    }
};

std::uint64_t digestOf(const ConstraintGraph& graph, const std::vector<std::vector<int>>& batches) {
    Digest d;
    d.add(graph.getEdgeCount());
    for (const auto& list : graph.getNeighbours()) {
        d.add(list.size());
        for (int k : list) d.add(k);
    }
    for (double p : graph.getPriorities()) d.add(p);
    for (const auto& batch : batches) {
        d.add(batch.size());
        for (int k : batch) d.add(k);
    }
    return d.h;
}

struct Times {
    std::vector<double> values;
    void add(double ms) { values.push_back(ms); }
    double median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double min() const { return *std::min_element(values.begin(), values.end()); }
    double max() const { return *std::max_element(values.begin(), values.end()); }
};

void print(const char* what, const Times& t) {
    std::printf("    %-26s median %9.2f ms   min %9.2f   max %9.2f\n", what, t.median(), t.min(), t.max());
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int n = argc > 1 ? std::atoi(argv[1]) : 256;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int defaultThreads = omp_get_max_threads();

    auto material = std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, 1e-6, 1e-3});
    Cloth cloth("cloth", material);
    Solver solver;
    ClothMesh().initGrid(n, n, 1.0 / std::max(1, n - 1), cloth, solver);
    const ConstraintList& list = SolverTestAccess::constraints(solver);

    std::vector<int> threadCounts{1};
    if (defaultThreads != 1) threadCounts.push_back(defaultThreads);
    for (int threads : threadCounts) {
        omp_set_num_threads(threads);
        Times build, colour, total, solverRebuild;
        std::uint64_t digest = 0;
        int edges = 0;
        std::size_t batchCount = 0;
        for (int r = 0; r < repeats; ++r) {
            ConstraintGraph graph;
            auto t = Clock::now();
            graph.buildFrom(list, 42);
            const double b = msSince(t);
            t = Clock::now();
            const auto batches = graph.colorBatches();
            const double c = msSince(t);
            build.add(b);
            colour.add(c);
            total.add(b + c);
            digest = digestOf(graph, batches);
            edges = graph.getEdgeCount();
            batchCount = batches.size();

            t = Clock::now();
            solver.buildGraph(42);
            solverRebuild.add(msSince(t));
        }
        std::printf("grid %dx%d: %zu constraints, %d edges, %zu batches, digest %016llx, %d thread(s), %d runs\n", n,
                    n, list.size(), edges, batchCount, static_cast<unsigned long long>(digest), threads, repeats);
        print("buildFrom", build);
        print("colorBatches", colour);
        print("buildFrom + colorBatches", total);
        print("Solver::buildGraph", solverRebuild);
    }
    omp_set_num_threads(defaultThreads);
    return 0;
}
