#pragma once

#include "engine/Constraint.h"
#include "engine/Solver.h"

#include <vector>

namespace Velor {

// Read access to the solver's bookkeeping for the native tests.
class SolverTestAccess {
public:
    static bool graphValid(const Solver& s) { return s.m_graphValid; }
    static const std::vector<std::vector<int>>& batches(const Solver& s) { return s.m_batches; }
    static const std::vector<std::vector<int>>& adjacency(const Solver& s) { return s.m_adjacency; }
    static const std::vector<Vector3d>& initialPositions(const Solver& s) { return s.m_initialPositions; }
    static const std::vector<std::unique_ptr<Constraint>>& constraints(const Solver& s) { return s.m_constraints; }
    static const std::vector<std::unique_ptr<PinConstraint>>& pins(const Solver& s) { return s.m_pins; }
    static const std::vector<std::unique_ptr<AttachmentConstraint>>& attachments(const Solver& s) {
        return s.m_attachments;
    }
    // Write access for a reference frame loop run beside the solver's own.
    static std::vector<Particle>& particles(Solver& s) { return s.m_particles; }
    // A team of exactly this many threads for every stage, whatever the work
    // (0: the solver's own choice), so that the tests run the shared paths.
    static void setTeamSize(Solver& s, int size) { s.m_teamSizeOverride = size; }
    // The projection's records cut into this many lanes (0: as the work is
    // worth), from the next building of the schedule on.
    static void setLanes(Solver& s, int lanes) {
        s.m_laneOverride = lanes;
        s.m_scheduleFresh = false;
    }
    static int lanes(const Solver& s) { return s.m_schedule.laneCount(); }
    // A spatial hash of this many buckets instead of the solver's own.
    static void setHashTableSize(Solver& s, int tableSize) { s.m_hash = SpatialHash(tableSize, 0.08); }
    // The self-collision pass on the team whenever it fits, however short
    // the last pass was and whatever the last ones gave up; and how many
    // passes the team ran, and gave up.
    static void forceTeamContactPass(Solver& s) { s.m_selfCollision.forceTeamPass(); }
    static long long teamContactPasses(const Solver& s) { return s.m_selfCollision.getTeamPassCount(); }
    static long long teamContactGiveUps(const Solver& s) { return s.m_selfCollision.getTeamAbortCount(); }
    // Batches as given, instead of the colouring's.
    static void assignBatches(Solver& s, std::vector<std::vector<int>> batches) {
        s.assignBatches(std::move(batches));
        s.m_graphValid = true;
    }
};

} // namespace Velor
