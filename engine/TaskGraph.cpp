/*
 * Moves, retires, runs and builds task graphs. Builder gathers each node's lane, weight,
 * same-round predecessors and first touches. build resolves each first touch against the
 * particle's last toucher in the round, groups the nodes by lane and allocates stamps and lane
 * states. On the leader, beginRun tags a run and rewinds the lane cursors, and endRun adds the
 * run's rounds to the base, so that stamps, counted over the graph's life, stay comparable across
 * runs.
 */
#include "engine/TaskGraph.h"

#include "engine/Assert.h"

#include <utility>

namespace Velor {

// --- The graph and its runs --------------------------------------------------------

TaskGraph::~TaskGraph() { retire(); }

TaskGraph::TaskGraph(TaskGraph&& other) noexcept { *this = std::move(other); }

TaskGraph& TaskGraph::operator=(TaskGraph&& other) noexcept {
    if (this == &other) return *this;
    // Retire first: the memory this graph holds goes now, and a late member of its last pass may
    // still be reading it.
    retire();
    m_laneOf = std::move(other.m_laneOf);
    m_weights = std::move(other.m_weights);
    m_totalWeight = other.m_totalWeight;
    m_predStart = std::move(other.m_predStart);
    m_previousStart = std::move(other.m_previousStart);
    m_preds = std::move(other.m_preds);
    m_laneStart = std::move(other.m_laneStart);
    m_laneNodes = std::move(other.m_laneNodes);
    m_stamps = std::move(other.m_stamps);
    m_lanes = std::move(other.m_lanes);
    m_base = other.m_base;
    m_run = other.m_run;
    m_rounds = other.m_rounds;
    m_running = other.m_running;
    // Taking the callback leaves other with none, so it is retired once, by this graph.
    m_retire = std::exchange(other.m_retire, nullptr);
    m_lastPass = std::exchange(other.m_lastPass, 0);
    // The moved-from graph is left with no lanes.
    other.m_laneStart.assign(1, 0);
    return *this;
}

void TaskGraph::retire() {
    if (m_retire != nullptr) m_retire(m_lastPass);
    m_retire = nullptr;
    m_lastPass = 0;
}

TaskGraph::Run TaskGraph::beginRun(int rounds) {
    VELOR_ASSERT(rounds >= 1, "a run has a round");
    if (m_running) {
        // The last run never ended (its leader was lost to a fork): start the
        // stamps afresh.
        for (int n = 0; n < nodeCount(); ++n) m_stamps[n].done.store(0, std::memory_order_relaxed);
        // Zeroed stamps and a zero base agree: round r of this run then stores r + 1.
        m_base = 0;
    }
    m_running = true;
    m_rounds = rounds;
    // A fresh tag, so a cursor left from an earlier run no longer matches.
    ++m_run;
    for (int lane = 0; lane < laneCount(); ++lane) {
        m_lanes[lane].completed.store(0, std::memory_order_relaxed);
        m_lanes[lane].cursor.store(cursorOf(m_run, 0), std::memory_order_relaxed);
    }
    return Run{m_run, m_base};
}

void TaskGraph::endRun() {
    VELOR_ASSERT(completed(), "a run ends once every node of every round has run");
    // Example: base 0 and 3 rounds leave every stamp at 3; the next run's round 0 then waits for
    // same-round stamps of 4.
    m_base += static_cast<std::uint64_t>(m_rounds);
    m_running = false;
}

bool TaskGraph::completed() const {
    for (int lane = 0; lane < laneCount(); ++lane) {
        // A lane's counter grows by one per node per round, so a lane of 5 nodes over 3 rounds is
        // done at 15.
        if (m_lanes[lane].completed.load(std::memory_order_acquire) < m_rounds * laneLength(lane)) return false;
    }
    return true;
}

// --- Building ----------------------------------------------------------------------

TaskGraph::Builder::Builder(int particleCount, int laneCount)
    : m_laneCount(laneCount), m_last(static_cast<std::size_t>(particleCount), -1) {
    VELOR_ASSERT(laneCount >= 1 && laneCount <= kMaxLanes, "a graph has from one to kMaxLanes lanes");
}

int TaskGraph::Builder::beginNode(int lane, double weight) {
    VELOR_ASSERT(m_current < 0 || m_predStart.size() == m_lanes.size(), "a node ends before the next begins");
    VELOR_ASSERT(lane >= 0 && lane < m_laneCount, "a node belongs to a lane of the graph");
    m_current = static_cast<int>(m_lanes.size());
    m_lanes.push_back(lane);
    m_weights.push_back(static_cast<float>(weight));
    m_mark.push_back(-1);
    m_predStart.push_back(static_cast<int>(m_preds.size()));
    m_firstStart.push_back(static_cast<int>(m_firstTouches.size()));
    return m_current;
}

TaskGraph TaskGraph::Builder::build() {
    const int nodes = static_cast<int>(m_lanes.size());
    m_predStart.push_back(static_cast<int>(m_preds.size()));
    m_firstStart.push_back(static_cast<int>(m_firstTouches.size()));

    TaskGraph g;
    g.m_laneOf = m_lanes;
    g.m_weights = m_weights;
    for (float w : m_weights) g.m_totalWeight += w;
    // A node's predecessors of its own round, then those of the round
    // before: for each particle it touched first in its round, the node that
    // touched that particle last in the whole round (the round before's,
    // since every round is the same).
    g.m_predStart.resize(static_cast<std::size_t>(nodes) + 1);
    g.m_previousStart.resize(static_cast<std::size_t>(nodes));
    g.m_preds.reserve(m_preds.size() + m_firstTouches.size());
    std::vector<int> mark(static_cast<std::size_t>(nodes), -1);
    for (int n = 0; n < nodes; ++n) {
        g.m_predStart[n] = static_cast<int>(g.m_preds.size());
        g.m_preds.insert(g.m_preds.end(), m_preds.begin() + m_predStart[n], m_preds.begin() + m_predStart[n + 1]);
        g.m_previousStart[n] = static_cast<int>(g.m_preds.size());
        // m_last now holds each particle's last toucher over the whole round, which may be n
        // itself; mark keeps one copy per node.
        for (int k = m_firstStart[n]; k < m_firstStart[n + 1]; ++k) {
            const int last = m_last[m_firstTouches[k]];
            if (mark[last] == n) continue;
            mark[last] = n;
            g.m_preds.push_back(last);
        }
    }
    g.m_predStart[nodes] = static_cast<int>(g.m_preds.size());

    // Each lane's nodes in program order.
    g.m_laneStart.assign(static_cast<std::size_t>(m_laneCount) + 1, 0);
    // Counting sort by lane: lanes 1, 0, 1 give starts 0, 1, 3 and lane nodes 1, 0, 2.
    for (int lane : m_lanes) ++g.m_laneStart[lane + 1];
    for (int l = 0; l < m_laneCount; ++l) g.m_laneStart[l + 1] += g.m_laneStart[l];
    g.m_laneNodes.resize(static_cast<std::size_t>(nodes));
    std::vector<int> fill(g.m_laneStart.begin(), g.m_laneStart.end() - 1);
    for (int n = 0; n < nodes; ++n) g.m_laneNodes[fill[m_lanes[n]]++] = n;

    // At least one stamp is allocated, even with no nodes; each starts at 0.
    g.m_stamps.reset(new Stamp[static_cast<std::size_t>(nodes > 0 ? nodes : 1)]);
    g.m_lanes.reset(new LaneState[static_cast<std::size_t>(m_laneCount)]);
    return g;
}

} // namespace Velor
