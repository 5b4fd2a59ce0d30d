#pragma once

#include "engine/TaskGraph.h"

#include <vector>

namespace Velor {

// The self-collision pass laid out for the team while neighbour lists
// answer it (SelfCollision.h): the particles from the first movable one on,
// in nodes of consecutive particles, each node touching its particles and
// the entries of their lists.
//
// A particle's work then reads and writes only the particle and its list's
// entries (its query is answered from the list, its contacts move it and
// candidates of the list, and the moves are noted on those): two particles
// whose sets (the particle and its list) do not meet commute exactly. A
// node waits for the earlier nodes whose sets met its own (TaskGraph), so
// the team runs the pass with the plain loop's result, bit for bit.
//
// Each node goes to the lane where it can start soonest in a run on the
// lanes (a list schedule: its start is the latest finish of its
// predecessors, or the lane's last finish if that is later; costs estimated
// from the lists' lengths), preferring the lane of the predecessor it waits
// for longest, whose particles it shares.
class ContactSchedule {
public:
    struct Node {
        int begin;
        int end;
    };

    // Builds the nodes of particles [first, count) on `lanes` lanes;
    // forEachEntry(i, f) calls f(j) for every entry j of i's list. A node
    // ends once its cost reaches nodeCost (in list entries).
    template <class ForEachEntry>
    void build(int first, int count, int lanes, double nodeCost, ForEachEntry&& forEachEntry);
    void clear();

    bool empty() const { return m_nodes.empty(); }
    int nodeCount() const { return static_cast<int>(m_nodes.size()); }
    const Node& node(int k) const { return m_nodes[static_cast<std::size_t>(k)]; }
    TaskGraph& graph() { return m_graph; }
    const TaskGraph& graph() const { return m_graph; }
    // The list schedule's length over the total cost of its nodes: 1 / lanes
    // at best, 1 for a chain.
    double spanShare() const { return m_spanShare; }
    double totalCost() const { return m_totalCost; }

    // What a particle costs beside its entries, in entries: the look at it
    // and its query box.
    static constexpr double kParticleCost = 4.0;

private:
    void start(int count, int lanes);
    // The node under way ends after particle `last`.
    void endNode(int last);
    void finish();

    TaskGraph::Builder* m_builder = nullptr;
    std::vector<Node> m_nodes;
    std::vector<double> m_finish;   // per node: when it ends in the list schedule
    std::vector<double> m_laneFree; // per lane: when its last node ends
    TaskGraph m_graph;
    double m_nodeCost = 0.0;        // of the node under way
    double m_totalCost = 0.0;
    double m_spanShare = 1.0;
    int m_lanes = 1;
    int m_nodeBegin = 0;
};

template <class ForEachEntry>
void ContactSchedule::build(int first, int count, int lanes, double nodeCost, ForEachEntry&& forEachEntry) {
    clear();
    if (first >= count) return;
    TaskGraph::Builder builder(count, lanes);
    m_builder = &builder;
    start(count, lanes);
    m_nodeBegin = first;
    builder.beginNode();
    for (int i = first; i < count; ++i) {
        builder.touch(i);
        double cost = kParticleCost;
        forEachEntry(i, [&](int j) {
            builder.touch(j);
            cost += 1.0;
        });
        m_nodeCost += cost;
        if (m_nodeCost >= nodeCost && i + 1 < count) {
            endNode(i);
            builder.beginNode();
            m_nodeBegin = i + 1;
        }
    }
    endNode(count - 1);
    m_graph = builder.build();
    m_builder = nullptr;
    finish();
}

} // namespace Velor
