#include "engine/ConstraintGraph.h"

#include "engine/Constraint.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace Velor {

namespace {

// Smaller graphs are coloured on the calling thread (same batches).
constexpr int kMinParallelConstraints = 1024;

} // namespace

ConstraintGraph::ConstraintGraph() : m_constraintCount(0), m_edgeCount(0) {}

void ConstraintGraph::buildFrom(const std::vector<std::unique_ptr<Constraint>>& constraints, unsigned int seed) {
    const int n = static_cast<int>(constraints.size());
    m_constraintCount = n;
    m_edgeCount = 0;
    m_neighbours.assign(n, {});

    // Particle map: (particle, constraint) entries grouped by particle. A
    // stable sort keeps each particle's constraints in ascending order, and a
    // constraint that lists a particle twice stands twice in its group.
    std::vector<std::pair<int, int>> entries;
    for (int i = 0; i < n; ++i) {
        for (int p : constraints[i]->getParticleIndices()) entries.emplace_back(p, i);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::pair<int, int>& l, const std::pair<int, int>& r) { return l.first < r.first; });

    // Every pair of constraints within one group becomes neighbours once.
    for (std::size_t begin = 0; begin < entries.size();) {
        std::size_t end = begin + 1;
        while (end < entries.size() && entries[end].first == entries[begin].first) ++end;
        for (std::size_t r = begin; r < end; ++r) {
            for (std::size_t s = r + 1; s < end; ++s) {
                const int u = entries[r].second;
                const int v = entries[s].second;
                std::vector<int>& nu = m_neighbours[u];
                if (std::find(nu.begin(), nu.end(), v) == nu.end()) {
                    nu.push_back(v);
                    m_neighbours[v].push_back(u);
                    ++m_edgeCount;
                }
            }
        }
        begin = end;
    }

    // Priorities: two 32-bit draws per constraint, low word first, scaled to
    // [0, 1] as (lo + hi * 2^32) * 2^-64.
    m_priorities.resize(n);
    std::mt19937 generator(seed);
    for (int i = 0; i < n; ++i) {
        const double lo = static_cast<double>(generator());
        const double hi = static_cast<double>(generator());
        m_priorities[i] = std::fma(hi, 4294967296.0, lo) * 0x1p-64;
    }
}

std::vector<std::vector<int>> ConstraintGraph::colorBatches() {
    const int n = m_constraintCount;
    std::vector<std::vector<int>> result;
    if (n == 0) {
        result.emplace_back();
        return result;
    }

    std::vector<char> coloured(n, 0);
    int colouredCount = 0;
    const std::vector<std::vector<int>>& neighbours = m_neighbours;
    const std::vector<double>& priorities = m_priorities;

    while (colouredCount < n) {
        std::vector<int> batch;
#pragma omp parallel shared(batch, coloured, colouredCount) if (n >= kMinParallelConstraints)
        {
            // Selection sees the colours as they were when the pass began:
            // nothing is marked before every thread has passed the barrier.
            std::vector<int> candidates;
#pragma omp for schedule(static) nowait
            for (int i = 0; i < n; ++i) {
                if (coloured[i]) continue;
                const double own = priorities[i];
                bool selected = true;
                for (int k : neighbours[i]) {
                    if (!coloured[k] && priorities[k] > own) {
                        selected = false;
                        break;
                    }
                }
                if (selected) candidates.push_back(i);
            }
#pragma omp barrier
#pragma omp critical(velor_colour_batch)
            {
                for (int c : candidates) {
                    if (!coloured[c]) {
                        coloured[c] = 1;
                        batch.push_back(c);
                        ++colouredCount;
                    }
                }
            }
        }
        if (!batch.empty()) {
            // Threads enter the critical section in any order; sorting gives
            // every run the same batch layout.
            std::sort(batch.begin(), batch.end());
            result.push_back(std::move(batch));
        }
    }
    return result;
}

} // namespace Velor
