#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Velor {

// The dependencies of a pass of tasks (nodes) that read and write particles,
// run in rounds: the plain program runs every node of round 0 in node order,
// then every node of round 1, and so on (the iterations of a substep's
// projection).
//
// Two nodes that touch no particle in common commute exactly. So a node
// waits only for its predecessors: for each particle it touches, the node
// before it in the plain program that touched that particle last: a node of
// its own round, or, for a particle it is the first of its round to touch,
// the last node of the round before that touched it (itself included). Every
// pair of nodes that share a particle then runs in program order (the
// touches of a particle form a chain of predecessors), and every result is
// the plain program's, bit for bit, whichever thread runs a node and when.
//
// Nodes are grouped in lanes, a strip of the cloth each, in program order
// within a lane. Team::runGraph runs the graph (Pool.cpp says who takes
// which node when); this type holds the dependencies and the state of a run:
// each lane's cursor (the next of its nodes to be claimed, tagged with the
// run) and each node's stamp (the rounds it has completed, counted over the
// graph's life).
class TaskGraph {
public:
    class Builder;
    // A graph has at most this many lanes.
    static constexpr int kMaxLanes = 256;

    TaskGraph() = default;
    ~TaskGraph();
    TaskGraph(TaskGraph&& other) noexcept;
    TaskGraph& operator=(TaskGraph&& other) noexcept;
    TaskGraph(const TaskGraph&) = delete;
    TaskGraph& operator=(const TaskGraph&) = delete;

    int nodeCount() const { return static_cast<int>(m_laneOf.size()); }
    int laneCount() const { return static_cast<int>(m_laneStart.size()) - 1; }
    bool empty() const { return m_laneOf.empty(); }
    // The cost of a node, in the caller's unit.
    double weight(int node) const { return m_weights[node]; }
    double totalWeight() const { return m_totalWeight; }
    // The nodes of a lane, in program order.
    int laneLength(int lane) const { return m_laneStart[lane + 1] - m_laneStart[lane]; }
    int laneNode(int lane, int k) const { return m_laneNodes[m_laneStart[lane] + k]; }
    // Predecessors of `node`: of its own round, then of the round before.
    struct Predecessors {
        const int* sameRound;
        const int* previousRound;
        const int* end;
    };
    Predecessors predecessors(int node) const {
        const int* base = m_preds.data();
        return Predecessors{base + m_predStart[node], base + m_previousStart[node], base + m_predStart[node + 1]};
    }

    // --- A run (Pool.cpp) ----------------------------------------------------------
    // Lane cursors hold the run's tag in the high half and the lane's next
    // position (round * laneLength + k) in the low half, so that a member
    // late from an earlier run never claims a node of this one.
    static std::uint64_t cursorOf(std::uint32_t run, int position) {
        return (static_cast<std::uint64_t>(run) << 32) | static_cast<std::uint32_t>(position);
    }
    static std::uint32_t runOf(std::uint64_t cursor) { return static_cast<std::uint32_t>(cursor >> 32); }
    static int positionOf(std::uint64_t cursor) { return static_cast<int>(static_cast<std::uint32_t>(cursor)); }

    // What the members of a run share, fixed for the run: its tag and the
    // rounds every node completed before it (a node's stamp counts them).
    struct Run {
        std::uint32_t tag;
        std::uint64_t base;
    };
    // A new run of `rounds` rounds: every lane's cursor at its start (on the
    // leader, before the run is published).
    Run beginRun(int rounds);
    // After the run has completed (every node of every round).
    void endRun();

    // Whether every predecessor of `node` in round `round` has completed.
    bool ready(int node, int round, std::uint64_t base) const {
        const Predecessors p = predecessors(node);
        const std::uint64_t same = base + static_cast<std::uint64_t>(round) + 1;
        for (const int* e = p.sameRound; e != p.previousRound; ++e) {
            // acquire: pairs with the release of complete(); what the
            // predecessor wrote is visible once its stamp is.
            if (m_stamps[*e].done.load(std::memory_order_acquire) < same) return false;
        }
        if (round == 0) return true; // the round before is the last run's, complete before this one began
        for (const int* e = p.previousRound; e != p.end; ++e) {
            if (m_stamps[*e].done.load(std::memory_order_acquire) < same - 1) return false;
        }
        return true;
    }
    std::atomic<std::uint64_t>& cursor(int lane) { return m_lanes[lane].cursor; }
    // Node `node` of round `round` has run (its writes go out with the stamp).
    void complete(int node, int round, std::uint64_t base) {
        m_stamps[node].done.store(base + static_cast<std::uint64_t>(round) + 1, std::memory_order_release);
        m_lanes[m_laneOf[node]].completed.fetch_add(1, std::memory_order_release);
    }
    // Whether every node of every round of the run under way has completed
    // (acquire: everything they wrote is visible then). On the leader.
    bool completed() const;

    // Called, when set, before the graph's memory goes (destruction, or a
    // move over it) with the last pass that ran it: a late member of that
    // pass may still read the graph until it has left it. Set by the pool.
    using Retire = void (*)(std::uint64_t pass);
    void setRetire(Retire retire, std::uint64_t pass) {
        m_retire = retire;
        m_lastPass = pass;
    }

private:
    void retire();

    struct alignas(64) Stamp {
        std::atomic<std::uint64_t> done{0};
    };
    struct alignas(64) LaneState {
        std::atomic<std::uint64_t> cursor{0};
        std::atomic<int> completed{0};
    };

    std::vector<int> m_laneOf;
    std::vector<float> m_weights;
    double m_totalWeight = 0.0;
    std::vector<int> m_predStart;     // nodeCount + 1: a node's predecessors begin (its own round's)
    std::vector<int> m_previousStart; // nodeCount: ... of the round before begin
    std::vector<int> m_preds;
    std::vector<int> m_laneStart{0};  // laneCount + 1
    std::vector<int> m_laneNodes;

    std::unique_ptr<Stamp[]> m_stamps;
    std::unique_ptr<LaneState[]> m_lanes;
    // Of the runs, on the leader: the rounds every node completed before
    // the run under way, its tag and rounds, and whether it has not ended
    // (a run abandoned by a fork: its stamps are not to be trusted).
    std::uint64_t m_base = 0;
    std::uint32_t m_run = 0;
    int m_rounds = 0;
    bool m_running = false;
    Retire m_retire = nullptr;
    std::uint64_t m_lastPass = 0;
};

// Builds a graph from its nodes in program order: each node's lane, weight
// and the particles it touches.
class TaskGraph::Builder {
public:
    // From one to kMaxLanes lanes.
    Builder(int particleCount, int laneCount);

    // The next node; returns its number.
    int beginNode(int lane, double weight);
    // A particle the current node touches (reads or writes); repeats are fine.
    void touch(int particle) {
        const int previous = m_last[particle];
        if (previous == m_current) return;
        if (previous < 0) {
            m_firstTouches.push_back(particle);
        } else if (m_mark[previous] != m_current) {
            m_mark[previous] = m_current;
            m_preds.push_back(previous);
        }
        m_last[particle] = m_current;
    }
    TaskGraph build();

private:
    int m_laneCount;
    int m_current = -1;
    std::vector<int> m_last;          // per particle: the last node that touched it (-1: none)
    std::vector<int> m_mark;          // per node: the node whose predecessors it was last added to
    std::vector<int> m_lanes;
    std::vector<float> m_weights;
    std::vector<int> m_predStart;     // per node, into m_preds (its own round's)
    std::vector<int> m_preds;
    std::vector<int> m_firstStart;    // per node, into m_firstTouches
    std::vector<int> m_firstTouches;  // particles a node is the first of its round to touch
};

} // namespace Velor
