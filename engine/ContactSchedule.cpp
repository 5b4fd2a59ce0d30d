#include "engine/ContactSchedule.h"

#include "engine/Assert.h"

#include <algorithm>

namespace Velor {

namespace {

// A node goes to the lane of the predecessor it waits for longest (whose
// particles it shares, so they are in that lane's cache) unless another
// lane lets it start this much of its own cost sooner.
constexpr double kLocalityMargin = 0.5;

} // namespace

void ContactSchedule::clear() {
    m_nodes.clear();
    m_finish.clear();
    m_laneFree.clear();
    m_graph = TaskGraph();
    m_nodeCost = 0.0;
    m_totalCost = 0.0;
    m_spanShare = 1.0;
}

void ContactSchedule::start(int count, int lanes) {
    m_lanes = std::clamp(lanes, 1, TaskGraph::kMaxLanes);
    m_laneFree.assign(static_cast<std::size_t>(m_lanes), 0.0);
    m_finish.reserve(static_cast<std::size_t>(count) / 8 + 1);
    m_nodeCost = 0.0;
    m_totalCost = 0.0;
}

void ContactSchedule::endNode(int last) {
    // Its earliest start: when its last predecessor ends.
    double ready = 0.0;
    int waitedFor = -1;
    for (const int* p = m_builder->currentBegin(); p != m_builder->currentEnd(); ++p) {
        if (m_finish[*p] > ready || waitedFor < 0) {
            ready = std::max(ready, m_finish[*p]);
            waitedFor = *p;
        }
    }
    int lane = 0;
    double start = std::max(ready, m_laneFree[0]);
    for (int l = 1; l < m_lanes; ++l) {
        const double s = std::max(ready, m_laneFree[l]);
        if (s < start) {
            start = s;
            lane = l;
        }
    }
    if (waitedFor >= 0) {
        const int near = m_builder->laneOf(waitedFor);
        const double s = std::max(ready, m_laneFree[near]);
        if (s <= start + kLocalityMargin * m_nodeCost) {
            start = s;
            lane = near;
        }
    }
    const double finish = start + m_nodeCost;
    m_laneFree[lane] = finish;
    m_finish.push_back(finish);
    m_totalCost += m_nodeCost;
    m_builder->endNode(lane, m_nodeCost);
    m_nodes.push_back(Node{m_nodeBegin, last + 1});
    m_nodeCost = 0.0;
    VELOR_ASSERT(m_nodes.size() == m_finish.size(), "every node has its finish");
}

void ContactSchedule::finish() {
    const double span = *std::max_element(m_laneFree.begin(), m_laneFree.end());
    m_spanShare = m_totalCost > 0.0 ? span / m_totalCost : 1.0;
}

} // namespace Velor
