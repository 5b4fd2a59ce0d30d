#include "engine/ConstraintGraph.h"

#include "engine/Constraint.h"
#include "engine/Team.h"
#include "engine/TeamWork.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <random>
#include <utility>

namespace Velor {

namespace {


// Constraints grouped by the particles they list. Groups ascend by particle;
// each group lists its constraints in ascending order, and a constraint that
// lists a particle twice stands twice in that particle's group.
struct ParticleMap {
    std::vector<std::size_t> first;   // constraint i owns entries [first[i], first[i + 1])
    std::vector<int> groupOf;         // the group of each entry
    std::vector<std::size_t> begin;   // group g holds members [begin[g], begin[g + 1])
    std::vector<int> members;         // constraint indices, group after group
};

ParticleMap mapParticles(const std::vector<std::unique_ptr<Constraint>>& constraints) {
    const int n = static_cast<int>(constraints.size());
    ParticleMap map;
    map.first.resize(static_cast<std::size_t>(n) + 1);
    std::vector<int> particles;
    std::vector<int> owner;
    particles.reserve(static_cast<std::size_t>(n) * 2);
    owner.reserve(static_cast<std::size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        map.first[i] = particles.size();
        forEachListedParticle(*constraints[i], [&](int p) {
            particles.push_back(p);
            owner.push_back(i);
        });
    }
    const std::size_t entries = particles.size();
    map.first[n] = entries;
    map.groupOf.resize(entries);
    map.members.resize(entries);
    if (entries == 0) {
        map.begin.assign(1, 0);
        return map;
    }

    const auto [low, high] = std::minmax_element(particles.begin(), particles.end());
    const long long lowest = *low;
    const long long range = static_cast<long long>(*high) - lowest + 1;
    if (range <= 2 * static_cast<long long>(entries) + 1024) {
        // Dense indices (every real cloth): one group per particle in the
        // range, filled by a counting sort that keeps the entries in order.
        map.begin.assign(static_cast<std::size_t>(range) + 1, 0);
        for (std::size_t e = 0; e < entries; ++e) {
            const int g = static_cast<int>(particles[e] - lowest);
            map.groupOf[e] = g;
            ++map.begin[g + 1];
        }
        std::partial_sum(map.begin.begin(), map.begin.end(), map.begin.begin());
        std::vector<std::size_t> next(map.begin.begin(), map.begin.end() - 1);
        for (std::size_t e = 0; e < entries; ++e) map.members[next[map.groupOf[e]]++] = owner[e];
    } else {
        // Scattered indices: a stable sort of the entries by particle.
        std::vector<std::size_t> order(entries);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&particles](std::size_t l, std::size_t r) { return particles[l] < particles[r]; });
        int g = -1;
        for (std::size_t k = 0; k < entries; ++k) {
            const std::size_t e = order[k];
            if (k == 0 || particles[e] != particles[order[k - 1]]) {
                ++g;
                map.begin.push_back(k);
            }
            map.groupOf[e] = g;
            map.members[k] = owner[e];
        }
        map.begin.push_back(entries);
    }
    return map;
}

} // namespace

ConstraintGraph::ConstraintGraph() : m_constraintCount(0), m_edgeCount(0) {}

void ConstraintGraph::buildFrom(const std::vector<std::unique_ptr<Constraint>>& constraints, unsigned int seed) {
    const int n = static_cast<int>(constraints.size());
    m_constraintCount = n;
    m_edgeCount = 0;
    m_neighbours.assign(n, {});

    const ParticleMap map = mapParticles(constraints);

    // Every pair of constraints in one group becomes neighbours once; a
    // constraint standing twice in a group is its own neighbour and holds
    // itself twice. Each constraint's list is gathered from its own groups,
    // in ascending particle order and each group in order, keeping the first
    // sight of every neighbour: the order in which a walk over all groups
    // pair by pair would append them. seen[k] == i marks k as already in i's
    // list.
    std::vector<int> seen(n, -1);
    std::vector<int> groups;
    std::vector<int> list;
    for (int i = 0; i < n; ++i) {
        groups.assign(map.groupOf.begin() + static_cast<std::ptrdiff_t>(map.first[i]),
                      map.groupOf.begin() + static_cast<std::ptrdiff_t>(map.first[i + 1]));
        std::sort(groups.begin(), groups.end());
        groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
        list.clear();
        for (int g : groups) {
            const std::size_t end = map.begin[g + 1];
            for (std::size_t k = map.begin[g]; k < end; ++k) {
                const int other = map.members[k];
                if (other == i) {
                    if (k + 1 < end && map.members[k + 1] == i && seen[i] != i) {
                        seen[i] = i;
                        list.push_back(i);
                        list.push_back(i);
                        ++m_edgeCount;
                    }
                } else if (seen[other] != i) {
                    seen[other] = i;
                    list.push_back(other);
                    if (other > i) ++m_edgeCount; // the pair counts once, from its lower end
                }
            }
        }
        m_neighbours[i].assign(list.begin(), list.end());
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

    // Jones-Plassmann: a pass takes every uncoloured constraint that no
    // uncoloured neighbour beats by priority (a neighbour of equal priority,
    // the constraint itself included, does not beat it). So a constraint is
    // taken in the pass right after the last of its beating neighbours:
    // pass(i) = 1 + the largest pass(k) over the neighbours k with
    // priority[k] > priority[i], and 1 without such a neighbour. The passes
    // are worked out in one walk over the "beats" relation, which has no
    // cycles, each constraint once, and the batches are the constraints of
    // each pass: the same batches, with the same members in the same order,
    // as colouring pass after pass.
    const std::vector<std::vector<int>>& neighbours = m_neighbours;
    const std::vector<double>& priorities = m_priorities;

    // blockers[i]: the neighbours that beat i and are not yet placed. The
    // neighbours that i beats go to beaten[firstBeaten[i] ..
    // firstBeaten[i] + beatenCount[i]), in list order, within room for its
    // whole list. Without a branch on the comparison: every neighbour is
    // stored and the slot moves on past a beaten one only.
    std::vector<int> blockers(n);
    std::vector<int> beatenCount(n);
    std::vector<std::size_t> firstBeaten(static_cast<std::size_t>(n) + 1, 0);
    for (int i = 0; i < n; ++i) firstBeaten[i + 1] = firstBeaten[i] + neighbours[i].size();
    std::vector<int> beaten(firstBeaten[n]);
    // Smaller graphs are coloured on the calling thread (same batches).
    Team team(teamSizeFor({{Work::Colouring, n}}));
    team.forRange(n, scaleOf(Work::Colouring).grain, 1.0, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const double own = priorities[i];
            int* const start = beaten.data() + firstBeaten[i];
            int* slot = start;
            int higher = 0;
            for (int k : neighbours[i]) {
                higher += priorities[k] > own ? 1 : 0;
                *slot = k;
                slot += priorities[k] < own ? 1 : 0;
            }
            blockers[i] = higher;
            beatenCount[i] = static_cast<int>(slot - start);
        }
    });

    // Depth first from each unbeaten constraint in ascending order: a
    // constraint is placed once its last blocker is, so its pass is final by
    // then, and the walk stays among nearby constraints. Passes count from 0
    // here.
    std::vector<int> pass(n, 0);
    std::vector<int> ready;
    int passCount = 0;
    for (int source = 0; source < n; ++source) {
        if (blockers[source] != 0) continue; // beaten, or placed already
        ready.push_back(source);
        while (!ready.empty()) {
            const int i = ready.back();
            ready.pop_back();
            blockers[i] = -1;
            const int after = pass[i] + 1;
            passCount = std::max(passCount, after);
            const int* const first = beaten.data() + firstBeaten[i];
            for (const int* e = first; e != first + beatenCount[i]; ++e) {
                const int k = *e;
                pass[k] = std::max(pass[k], after);
                if (--blockers[k] == 0) ready.push_back(k);
            }
        }
    }

    // One batch per pass, each in ascending order.
    std::vector<int> batchSizes(passCount, 0);
    for (int i = 0; i < n; ++i) ++batchSizes[pass[i]];
    result.resize(batchSizes.size());
    for (std::size_t b = 0; b < batchSizes.size(); ++b) result[b].reserve(batchSizes[b]);
    for (int i = 0; i < n; ++i) result[pass[i]].push_back(i);
    return result;
}

} // namespace Velor
