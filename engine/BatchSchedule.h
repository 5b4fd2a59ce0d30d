#pragma once

#include "engine/ParticleAccess.h"
#include "engine/Team.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace Velor {

class Constraint;

// The general constraints laid out for the projection: each colour batch's
// distance, stitch and bending constraints as compact records with their
// multipliers, grouped by compliance and ordered by particle, and the
// members that must run on one
// thread after the batch's parallel part. Built from the colouring; the
// constraint objects get their multipliers back after each frame.
//
// A batch runs its records on the whole team (its members share no
// particle, so their order does not matter), then its serial members in list
// order: volume constraints, which list no particle and so are not kept apart
// by the colouring, and constraints of any other kind. A batch whose members
// do share a particle (neighbours of exactly equal priority) runs all its
// members serially in list order, the volume constraints last. Consecutive
// small batches are run by one thread together, behind one barrier.
class BatchSchedule {
public:
    // How a serial member of another kind is solved: by the caller, which
    // hands it the particle array. Returns false when it failed; nothing
    // after it runs then, and `stopped` is set for the whole team.
    using ForeignSolve = std::function<bool(Constraint&)>;

    void build(const std::vector<std::unique_ptr<Constraint>>& constraints,
               const std::vector<std::vector<int>>& batches, int particleCount);
    // With no colouring: every general constraint serially in list order.
    void buildSerial(const std::vector<std::unique_ptr<Constraint>>& constraints);
    void clear();

    // The records of an average batch that a team shares (0: none is shared).
    int parallelWidth() const { return m_parallelWidth; }

    // alphaTilde of every record for steps of dt. Every thread of the team
    // calls it; in step at return.
    void prepare(double dt, const Team& team);
    // The multipliers of a new substep: zero for the serial members, and for
    // the records too unless `recordsToo` is false (the first pass of the
    // substep then starts them at zero itself: project with `fresh`).
    void resetMultipliers(const Team& team, bool recordsToo);
    // The records' multipliers from their constraints (before a projection
    // that does not start with a reset).
    void loadMultipliers(const Team& team);
    // The records' multipliers to their constraints.
    void storeMultipliers(const Team& team) const;

    // One projection pass over every batch with substep dt, after prepare(dt).
    // With `fresh`, every record's multiplier starts at 0 (as after a reset).
    // Every thread of the team calls it; the team is in step at return. A set
    // `stopped` (read after each barrier) skips what is left.
    void project(const CompactParticleAccess& particles, double dt, bool fresh, const Team& team,
                 const ForeignSolve& foreign, std::atomic<bool>& stopped);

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
    enum class SerialKind : unsigned char { Distance, Stitch, Bending, Volume, Foreign };
    struct SerialMember {
        Constraint* constraint;
        SerialKind kind;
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
        bool parallel; // one batch shared by the team; else batches [first, last) on one thread
    };

    void runSerial(const CompactParticleAccess& particles, double dt, const Batch& batch,
                   const ForeignSolve& foreign, std::atomic<bool>& stopped) const;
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

};

} // namespace Velor
