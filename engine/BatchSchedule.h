#pragma once

#include "engine/ParticleAccess.h"
#include "engine/TaskGraph.h"
#include "engine/Team.h"

#include <memory>
#include <vector>

namespace Velor {

class Constraint;
enum class ConstraintKind : unsigned char;

// The general constraints laid out for the projection: each colour batch's
// distance, stitch and bending constraints as compact records with their
// multipliers, and the members that must run one after another after the
// batch's records: volume constraints, which list no particle and so are
// not kept apart by the colouring. A batch whose members do share a particle
// (neighbours of exactly equal priority) runs all its members one after
// another in list order, the volume constraints last. Built from the
// colouring; the constraint objects get their multipliers back after each
// frame. The general list holds distance, stitch, bending and volume
// constraints alone.
//
// A projection pass is a graph (TaskGraph.h) of nodes in the pass's order:
// for each batch, its records cut into lanes, then its serial members; after
// the last batch, the caller's tail (the pins and attachments). The lanes
// are strips of the cloth: the particles ranked so that neighbours get near
// ranks (their index order, or a breadth-first order where that keeps them
// nearer), the ranks cut into `lanes` runs of about equal work, and every
// record put in the lane of its particle of lowest rank. A node then waits
// only for the earlier nodes that last touched its particles: within its
// lane and at the lanes' borders, not for a whole batch. The lanes come in
// groups of neighbours, one per member of the team they were cut for; at a
// group's edge a lane's share of a batch is two nodes: first its records
// that name a border particle (one that records of another group name too),
// then the rest, which wait for their own group alone; so a member hands
// its border on a whole inner node before its neighbours need it. Records
// of one batch share no particle, so their order within the batch changes
// no result; a node's records are grouped by compliance, then by rank.
//
// Where the ranks are not the index order (a mesh whose vertices come in no
// order) and every node is records or the tail, a pass works on copies of
// the positions and inverse masses laid out by rank, so that a lane's
// particles lie together in memory (in the index order they are spread over
// the arrays, and members writing neighbouring particles of other lanes
// share their cache lines): the records name slots, the copies are made
// before the pass and the positions copied back after it, and the tail's
// particles are copied out to it and back. Copies change no value, so the
// results are the same bit for bit.
class BatchSchedule {
public:
    // The tail of every pass: particles it touches, and the call that runs it.
    struct Tail {
        std::vector<int> particles; // none: no tail
        void (*run)(void* context, const CompactParticleAccess& particles, double dt) = nullptr;
        void* context = nullptr;
    };

    // The records of each batch are cut into `lanes` strips (0: as many as
    // lanesFor gives for a team of `team` threads, or for the team the
    // batches' width is worth when `team` is 0 too).
    void build(const std::vector<std::unique_ptr<Constraint>>& constraints,
               const std::vector<std::vector<int>>& batches, int particleCount, Tail tail, int team, int lanes = 0);
    // With no colouring: every general constraint serially in list order,
    // then the tail.
    void buildSerial(const std::vector<std::unique_ptr<Constraint>>& constraints, int particleCount, Tail tail);
    void clear();

    // The records of an average batch worth a team of its own (0: none):
    // what sizes the team (TeamWork.h).
    int parallelWidth() const { return m_parallelWidth; }
    // The lanes worth cutting batches of this width into for a team of at
    // most `team` threads.
    static int lanesFor(int parallelWidth, int team);
    int laneCount() const { return m_graph.laneCount(); }
    // The particle count of the last build: every record names a particle
    // below it, and a projection indexes its particles without a check.
    int particleCount() const { return m_particleCount; }
    // Whether the passes work on copies laid out by rank.
    bool rankedLayout() const { return !m_particleOfSlot.empty(); }

    // alphaTilde of every record for steps of dt.
    void prepare(double dt);
    // The multipliers of a new substep: zero for the serial members, and for
    // the records too unless `recordsToo` is false (the first pass of the
    // substep then starts them at zero itself: project with `fresh`).
    void resetMultipliers(Team& team, bool recordsToo);
    // The records' multipliers from their constraints (before a projection
    // that does not start with a reset), and back to them.
    void loadMultipliers(Team& team);
    void storeMultipliers(Team& team) const;

    // `passes` projection passes over every batch (and the tail) with
    // substep dt, after prepare(dt), as one run of the graph on the team.
    // With `fresh`, every record's multiplier starts at 0 in the first pass
    // (as after a reset).
    void project(const CompactParticleAccess& particles, double dt, int passes, bool fresh, Team& team);

private:
    struct DistanceRecord {
        int a;
        int b;
        double restLength;
        double lambda;
    };
    struct BendingRecord {
        int a;
        int b;
        int c;
        int d;
        double restAngle;
        double lambda;
    };
    // A node's records come in runs of one compliance, and so one
    // alphaTilde: a run ends at `end`.
    struct Run {
        int end;
        double compliance;
        double alphaTilde;
    };
    struct SerialMember {
        Constraint* constraint;
        ConstraintKind kind;
    };
    // A node of the pass: records [distanceBegin, end of its last distance
    // run) and likewise for bendings, then serial members, or the tail.
    struct Node {
        int batch; // -1: the tail
        int lane;
        int distanceBegin, distanceRunBegin, distanceRunEnd;
        int bendingBegin, bendingRunBegin, bendingRunEnd;
        int serialBegin, serialEnd;
    };
    int distanceEndOf(const Node& n) const {
        return n.distanceRunEnd > n.distanceRunBegin ? m_distanceRuns[n.distanceRunEnd - 1].end : n.distanceBegin;
    }
    int bendingEndOf(const Node& n) const {
        return n.bendingRunEnd > n.bendingRunBegin ? m_bendingRuns[n.bendingRunEnd - 1].end : n.bendingBegin;
    }
    // What a batch needs of a constraint, read once in list order.
    struct Summary;
    struct ProjectionBody;

    static std::vector<Summary> summarise(const std::vector<std::unique_ptr<Constraint>>& constraints);
    // Each particle's rank: its index, or its place in a breadth-first walk
    // over the records where that keeps a record's particles nearer.
    static std::vector<int> localityRanks(const std::vector<Summary>& summaries, int particleCount);
    // Whether two members of the batch list a particle in common.
    static bool sharesParticle(const std::vector<std::unique_ptr<Constraint>>& constraints,
                               const std::vector<int>& members, int batch, std::vector<int>& listedBy,
                               std::vector<int>& listedInBatch);
    // Appends the nodes of batch `index`: its records lane by lane, each
    // lane's border records (those naming a particle of `border`) in a node
    // before its inner ones, grouped by compliance then rank, and its serial
    // members.
    void appendBatch(const std::vector<std::unique_ptr<Constraint>>& constraints,
                     const std::vector<Summary>& summaries, const std::vector<int>& members, int index, bool shared,
                     const std::vector<int>& rank, const std::vector<int>& laneOfRank,
                     const std::vector<char>& border);
    // The pass's graph over the nodes, with the tail's node appended.
    void buildGraph(int lanes, const std::vector<int>& laneOfRank, const std::vector<int>& rank);
    // After the graph: the records renamed to slots by rank where that
    // layout serves (see the class comment).
    void layOutByRank(const std::vector<int>& rank);
    // Whether every record names a particle below the particle count and no
    // two records of one batch share a particle: what lets the records of a
    // batch run in any order, and on any thread, without changing a result.
    bool recordsKeepApart() const;

    // Node n's records and serial members (not the tail: runTail).
    template <bool kFresh>
    void runNode(const CompactParticleAccess& particles, double dt, const Node& node);
    // The tail on the particle arrays, its particles copied out of the
    // slots (`slots`) and back where the layout is by rank.
    void runTail(const CompactParticleAccess& slots, const CompactParticleAccess& particles, double dt);
    // The positions and inverse masses into the slots, and the positions back.
    void gatherSlots(const CompactParticleAccess& particles, Team& team);
    void scatterSlots(const CompactParticleAccess& particles, Team& team) const;
    void runSerial(const CompactParticleAccess& particles, double dt, int begin, int end) const;
    // Calls f(distanceBegin, distanceEnd, bendingBegin, bendingEnd) on the team
    // for blocks of the two ranges (RecordRanges in BatchSchedule.cpp).
    template <class F>
    static void forRecords(Team& team, int distanceBegin, int distanceEnd, int bendingBegin, int bendingEnd, F&& f);

    std::vector<DistanceRecord> m_distances;
    std::vector<Constraint*> m_distanceOwners;
    std::vector<Run> m_distanceRuns;
    std::vector<BendingRecord> m_bendings;
    std::vector<Constraint*> m_bendingOwners;
    std::vector<Run> m_bendingRuns;
    std::vector<SerialMember> m_serial;
    std::vector<Node> m_nodes;
    Tail m_tail;
    TaskGraph m_graph;
    int m_parallelWidth = 0;
    int m_particleCount = 0;
    // The layout by rank (empty: the records name particles): the particle
    // of each slot, the slot of each particle, and the copies.
    std::vector<int> m_particleOfSlot;
    std::vector<int> m_slotOf;
    std::vector<Vector3d> m_slotPositions;
    std::vector<double> m_slotInverseMasses;
};

} // namespace Velor
