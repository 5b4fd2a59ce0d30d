#pragma once

#include "engine/ConstraintGraph.h"
#include "engine/Particle.h"
#include "engine/Records.h"
#include "engine/SpatialHash.h"

#include <memory>
#include <vector>

namespace Velor {

class Collider;
class Constraint;
class PinConstraint;
class DistanceConstraint;
class BendingConstraint;
class AttachmentConstraint;
class World;

// Owns the simulated state (particles and every constraint) and advances a
// World one frame per update. A frame is split into substeps; each substep is
// one XPBD step: forces, prediction, multiplier reset, `iterations`
// projection passes (colour batches in parallel, then pins, then
// attachments), colliders, self-collision.
class Solver {
public:
    Solver();
    ~Solver();
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    // --- Frame loop ---------------------------------------------------------

    // Throws std::invalid_argument when dt is not positive and finite, or when
    // (with substeps > 0) its substep dt / substeps is below 2^-511 (about
    // 1.5e-154), whose square underflows; std::out_of_range when a force
    // names a particle outside the array. A refused update changes nothing.
    // Self-collision, and the frame's hash build, run only for a world
    // thickness in (0, 2^992) (2^992 is about 4.2e298); any other thickness
    // (0, negative, NaN, infinite, 2^992 or more) skips them for the frame,
    // while the colliders still resolve with it.
    void update(World& world, double dt);
    // Refuses what update refuses for its substeps, before anything changes.
    // Without a spatial hash over the current particles (no update yet, or
    // particles removed since) it builds one first, as update does.
    void step(World& world, double h);
    void solveConstraints(double h);
    // Does nothing when a search box of radius thickness in the cells of the
    // last build might walk more cells than the hash allows
    // (SpatialHash::boxesFit): with the solver's 10007 buckets, a thickness of
    // 42 or more times that cell size, or of 2^992 or more.
    void solveSelfCollisions(double h, double thickness);

    void applyForces(World& world, double dt);
    void predictPositions(double dt);

    // --- State --------------------------------------------------------------

    int addParticle(const Particle& particle);
    void softReset();
    void clear();
    const std::vector<Particle>& getParticles() const { return m_particles; }

    void setSubsteps(int substeps) { m_substeps = substeps; }
    int getSubsteps() const { return m_substeps; }
    void setIterations(int iterations) { m_iterations = iterations; }
    int getIterations() const { return m_iterations; }
    void setCollisionCompliance(double compliance) { m_collisionCompliance = compliance; }
    int getFrame() const { return m_frame; }
    double getTime() const { return m_time; }

    // Index checks: std::out_of_range naming the index and the particle count.
    void setParticleInverseMass(int index, double inverseMass);
    void addMassToParticle(int index, double mass);

    void invalidateGraph() { m_graphValid = false; }
    // Recolours with the given seed; leaves the graph-valid flag as it was.
    void buildGraph(unsigned int seed);

    // --- Constraint building --------------------------------------------------
    // Every index is checked before anything changes (std::out_of_range).

    void addDistanceConstraint(int a, int b, double compliance);
    void addStitch(int a, int b, double compliance);
    void addBendingConstraint(int a, int b, int c, int d, double restAngle, double compliance);
    // The rest volume is measured on `particles`; returns it.
    double addVolumeConstraint(const std::vector<Triangle>& triangles, const std::vector<Particle>& particles,
                               double compliance);
    void addPin(int particle, const Vector3d& target, double compliance);
    // An empty collider pointer throws std::invalid_argument.
    void addAttachment(int particle, std::shared_ptr<Collider> collider, int targetVertex, double compliance,
                       double restLength);
    void addAttachmentLocal(int particle, std::shared_ptr<Collider> collider, const Vector3d& localAnchor,
                            double compliance, double restLength);
    void addAttach(int particle, std::shared_ptr<Collider> collider, const Vector3d& localAnchor,
                   double compliance, double restLength);

    void removePin(int particle);
    void removeAttachment(int particle);
    void removeAttach(int particle);

    void addAdjacency(int a, int b);

private:
    friend class StateSerializer;
    friend class SceneLoader;
    friend class SceneExporter;
    friend class OBJExporter;
    friend class AlembicExporter;
    friend class SolverTestAccess; // native tests read the colouring state
    friend class FrameBenchmark;   // times the substep passes one by one

    void checkParticleIndex(int index) const;
    // Throws what the world's forces would throw when applied with h.
    void checkForces(World& world, double h) const;
    void buildHashIfMissing(double thickness);
    void assignBatches(std::vector<std::vector<int>> batches);
    void layOutInBatchOrder(const std::vector<std::vector<int>>& batches);
    void projectPasses(double h, int passes);
    // General constraints, then pins, then attachments.
    void resetMultipliers();
    void projectGeneralSerial(double h);

    std::vector<Particle> m_particles;
    std::vector<std::unique_ptr<Constraint>> m_constraints; // general list: distance, stitch, bending, volume
    std::vector<std::vector<int>> m_adjacency;              // per particle, sorted, unique
    std::vector<Vector3d> m_initialPositions;
    SpatialHash m_hash;
    std::vector<int> m_queryResult;
    // Self-collision scratch: the particles' positions in the hash's entry
    // order, refreshed at the start of each pass and kept current as
    // contacts move particles.
    std::vector<Vector3d> m_slotPositions;
    // Candidate lists found ahead in parallel on the positions at the start
    // of the pass: particle i's list is m_aheadLists[m_aheadOwner[i]]
    // [m_aheadBegin[i], m_aheadEnd[i]). It is used only while neither i nor
    // any particle of the buckets its query scans has moved since; a moved
    // particle marks its bucket.
    std::vector<std::vector<int>> m_aheadLists;
    std::vector<int> m_aheadOwner;
    std::vector<int> m_aheadBegin;
    std::vector<int> m_aheadEnd;
    std::vector<char> m_movedParticle;
    std::vector<char> m_movedBucket;
    int m_aheadSkip = 0; // passes to run without looking ahead (few lists stayed valid)
    void findCandidatesAhead(double thickness);
    int m_substeps;
    int m_iterations;
    double m_collisionCompliance;
    double m_staticFriction;
    double m_kineticFriction;
    ConstraintGraph m_graph;
    std::vector<std::vector<int>> m_batches;
    bool m_graphValid;
    int m_frame;
    double m_time;
    std::vector<std::unique_ptr<PinConstraint>> m_pins;
    std::vector<std::unique_ptr<AttachmentConstraint>> m_attachments;

    // Execution schedule derived from m_batches. A volume constraint lists no
    // particle, so colouring cannot keep it apart from constraints on its
    // particles: each batch runs its other members in parallel, then its
    // volume constraints serially in list order.
    std::vector<std::vector<int>> m_batchParallel;
    std::vector<std::vector<int>> m_batchSerial;
    // Consecutive batches [first, last). A parallel segment is one batch large
    // enough to share out among threads; a serial one groups small batches so
    // that they cost one barrier together instead of one each.
    struct Segment {
        int first;
        int last;
        bool parallel;
    };
    std::vector<Segment> m_segments;
    bool m_anyParallelSegment;
    // The parallel members of each batch by kind, so that the projection
    // calls each kind's solve directly: distance constraints first, then
    // bending constraints, then any other kind. Members of one batch share no
    // particle, so the order inside a batch does not change the result.
    struct BatchMembers {
        std::vector<DistanceConstraint*> distances;
        std::vector<BendingConstraint*> bendings;
        std::vector<Constraint*> others;
        int size() const { return static_cast<int>(distances.size() + bendings.size() + others.size()); }
    };
    std::vector<BatchMembers> m_batchMembers;
    void solveMember(const BatchMembers& members, int k, double h);
};

} // namespace Velor
