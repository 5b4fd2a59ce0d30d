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
// A projection pass is a graph (TaskGraph.h) of nodes. The lanes are strips
// of the cloth: the particles ranked so that neighbours get near ranks
// (their index order, or a breadth-first order where that keeps them
// nearer), the ranks cut into `lanes` runs of about equal work, every
// particle in the lane of its rank. The batches come in bands of
// consecutive batches, and a band's records in nodes of two kinds:
//  - a lane's own part: the records that name only particles of the lane
//    that no record of another node of the band touched before them; it
//    runs the band's batches one after another with no other member's data;
//  - a seam between lanes: every other record of the band. A record that
//    names particles of several lanes, or one a seam touched earlier in the
//    band, joins that seam (the seam of its lowest lane where it meets
//    none), and its particles belong to the seam for the rest of the band.
// So each particle is touched in a band first by its lane's own part, then
// by one seam at most, in the order of the batches: a band's own parts,
// then its seams, then the next band, is an order of the nodes in which
// every particle meets its records in the plain program's order, and the
// graph of that order gives the plain results bit for bit (checked builds
// assert it: touchesInProgramOrder). A seam waits for the own parts beside
// it, and the next band's own parts for their seams: a member waits for
// its neighbours once a band, not once a batch. A band ends before a batch
// where a record would meet two seams, where the band would take the team
// more than kMaxBandSlack times an even share (its longest own part and
// then its longest seam, against all its records over the lanes), and
// after a batch with serial members.
// Records of one batch share no particle, so their order within the batch
// changes no result; a node's records of a batch are grouped by
// compliance, then by rank.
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
    // A node's records of one batch: [distanceBegin, end of its last
    // distance run) and likewise for bendings.
    struct Step {
        int batch;
        int distanceBegin, distanceRunBegin, distanceRunEnd;
        int bendingBegin, bendingRunBegin, bendingRunEnd;
    };
    // A node of the pass: steps [stepBegin, stepEnd) in batch order, then
    // serial members, or the tail.
    struct Node {
        int batch; // -1: the tail; else its first batch
        int lane;
        int stepBegin, stepEnd;
        int serialBegin, serialEnd;
    };
    int distanceEndOf(const Step& s) const {
        return s.distanceRunEnd > s.distanceRunBegin ? m_distanceRuns[s.distanceRunEnd - 1].end : s.distanceBegin;
    }
    int bendingEndOf(const Step& s) const {
        return s.bendingRunEnd > s.bendingRunBegin ? m_bendingRuns[s.bendingRunEnd - 1].end : s.bendingBegin;
    }
    // Calls f(batch, record, particle) for every particle its records name,
    // step by step (bending records numbered after the distance records).
    template <class F>
    void forEachRecordParticle(const Node& node, F&& f) const;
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
    // Cuts the batches into bands and appends their nodes (see the class
    // comment), with each batch's serial members after its records.
    class BandCutter;
    void appendBands(const std::vector<std::unique_ptr<Constraint>>& constraints,
                     const std::vector<Summary>& summaries, const std::vector<std::vector<int>>& batches,
                     const std::vector<char>& shared, int lanes, const std::vector<int>& rank,
                     const std::vector<int>& laneOfRank);
    // Appends a node of `lane` holding the steps [stepBegin, end) (none:
    // nothing appended).
    void appendStepsNode(int lane, int stepBegin);
    // The pass's graph over the nodes (the tail's among them, last).
    void buildGraph(int lanes, const std::vector<int>& laneOfRank, const std::vector<int>& rank);
    // After the graph: the records renamed to slots by rank where that
    // layout serves (see the class comment).
    void layOutByRank(const std::vector<int>& rank);
    // Whether every record names a particle below the particle count and no
    // two records of one batch share a particle: what lets the records of a
    // batch run in any order, and on any thread, without changing a result.
    bool recordsKeepApart() const;
    // Whether, in node order, every particle meets its records in batch
    // order, serial members after their batch's records and the tail last:
    // what makes the graph's order the plain program's for every particle.
    bool touchesInProgramOrder() const;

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
    std::vector<Step> m_steps;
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
