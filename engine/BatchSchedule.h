#pragma once

#include "engine/ParticleAccess.h"
#include "engine/Team.h"

#include <memory>
#include <vector>

namespace Velor {

class Constraint;
enum class ConstraintKind : unsigned char;

// The general constraints laid out for the projection: each colour batch's
// distance, stitch and bending constraints as compact records with their
// multipliers, grouped by compliance, and the members that must run on one
// thread after the batch's parallel part. Built from the colouring; the
// constraint objects get their multipliers back after each frame.
//
// A batch runs its records on the whole team (its members share no
// particle, so their order does not matter), then its serial members in list
// order: volume constraints, which list no particle and so are not kept apart
// by the colouring. A batch whose members do share a particle (neighbours of
// exactly equal priority) runs all its members serially in list order, the
// volume constraints last. Consecutive small batches are run by the leader
// together, as one serial segment. The general list holds distance, stitch,
// bending and volume constraints alone.
class BatchSchedule {
public:
    void build(const std::vector<std::unique_ptr<Constraint>>& constraints,
               const std::vector<std::vector<int>>& batches, int particleCount);
    // With no colouring: every general constraint serially in list order.
    void buildSerial(const std::vector<std::unique_ptr<Constraint>>& constraints);
    void clear();

    // The records of an average batch that a team shares (0: none is shared).
    int parallelWidth() const { return m_parallelWidth; }
    // The particle count of the last build: every record names a particle
    // below it, and a projection indexes its particles without a check.
    int particleCount() const { return m_particleCount; }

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

    // One projection pass over every batch with substep dt, after prepare(dt).
    // With `fresh`, every record's multiplier starts at 0 (as after a reset).
    void project(const CompactParticleAccess& particles, double dt, bool fresh, Team& team);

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
    // Records of one batch come grouped by compliance: a run of records up
    // to `end` shares its compliance and so its alphaTilde.
    struct Run {
        int end;
        double compliance;
        double alphaTilde;
    };
    struct SerialMember {
        Constraint* constraint;
        ConstraintKind kind;
    };
    struct Batch {
        int distanceBegin, distanceEnd;
        int distanceRunBegin, distanceRunEnd;
        int bendingBegin, bendingEnd;
        int bendingRunBegin, bendingRunEnd;
        int serialBegin, serialEnd;
    };
    struct Segment {
        int first;
        int last;
        bool parallel; // one batch shared by the team; else batches [first, last) on the leader
    };
    // What a batch needs of a constraint, read once in list order.
    struct Summary;

    static std::vector<Summary> summarise(const std::vector<std::unique_ptr<Constraint>>& constraints);
    // Whether two members of the batch list a particle in common.
    static bool sharesParticle(const std::vector<std::unique_ptr<Constraint>>& constraints,
                               const std::vector<int>& members, int batch, std::vector<int>& listedBy,
                               std::vector<int>& listedInBatch);
    // Appends the batch's records and serial members, records grouped by compliance.
    void appendBatch(const std::vector<std::unique_ptr<Constraint>>& constraints,
                     const std::vector<Summary>& summaries, const std::vector<int>& members, bool shared);
    // Records [begin, end) and their owners grouped by compliance, in place
    // (in the order of first appearance, each group in the batch's order);
    // one run per group is appended to runs.
    template <class Record>
    static void arrangeByCompliance(std::vector<Record>& records, std::vector<Constraint*>& owners,
                                    const std::vector<double>& compliances, int begin, int end,
                                    std::vector<Run>& runs);
    // Puts batch `index` into the segments (parallel when it is large enough).
    void planSegment(int index, long long& parallelRecords, int& parallelBatches);
    // Whether every record names a particle below the particle count and no
    // two records of one batch share a particle: what lets the team share a
    // batch out, and the records be grouped by compliance, without changing
    // a result.
    bool recordsKeepApart() const;

    void runSerial(const CompactParticleAccess& particles, double dt, const Batch& batch) const;
    // Records [begin, end) of a batch (a part of its range), run by run.
    template <bool kFresh>
    void runRecords(const CompactParticleAccess& particles, double dt, const Batch& batch, int distanceBegin,
                    int distanceEnd, int bendingBegin, int bendingEnd);
    void runRecords(const CompactParticleAccess& particles, double dt, bool fresh, const Batch& batch,
                    int distanceBegin, int distanceEnd, int bendingBegin, int bendingEnd) {
        if (fresh) {
            runRecords<true>(particles, dt, batch, distanceBegin, distanceEnd, bendingBegin, bendingEnd);
        } else {
            runRecords<false>(particles, dt, batch, distanceBegin, distanceEnd, bendingBegin, bendingEnd);
        }
    }
    struct ProjectionPass;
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
    std::vector<Batch> m_batches;
    std::vector<Segment> m_segments;
    int m_parallelWidth = 0;
    int m_particleCount = 0;
};

} // namespace Velor
