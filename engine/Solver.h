#pragma once

#include "engine/BatchSchedule.h"
#include "engine/ConstraintGraph.h"
#include "engine/Particle.h"
#include "engine/ParticleArrays.h"
#include "engine/Records.h"
#include "engine/SelfCollision.h"
#include "engine/SolverProfile.h"
#include "engine/SpatialHash.h"
#include "engine/Team.h"
#include "engine/TeamSizer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Velor {

class Collider;
class Constraint;
class PinConstraint;
class AttachmentConstraint;
class World;

// Owns the simulated state (particles and every constraint) and advances a
// World one frame per update. A frame is split into substeps; each substep is
// one XPBD step, in stages:
//   1. forces            the world's forces (gravity folded into stage 2)
//   2. prediction        damped Verlet integration; multipliers reset
//   3. projection        `iterations` passes: colour batches, then pins, then
//                        attachments
//   4. colliders         each particle against the world's colliders
//   5. self-collision    contacts between particles that are not joined
// During an update the particles live in compact working arrays (gathered
// from the particle records, scattered back) and the batch records of a
// BatchSchedule; the particle records and the constraints' multipliers are
// brought up to date before it returns (and around any call of a kind of the
// caller's own). The calling thread leads one team (Team.h) through the
// stages of every substep; the team is sized by the work and the processors,
// then by what its stages measure (TeamSizer). Results do not depend on it.
class Solver final {
public:
    Solver();
    ~Solver();
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    // --- Frame loop ---------------------------------------------------------

    // Throws std::invalid_argument when dt is not positive and finite, or
    // (with substeps > 0) when its substep dt / substeps is below 2^-511;
    // std::out_of_range when a force names a particle outside the array. A
    // refused update changes nothing.
    // Self-collision and its hash build run only for a world thickness in
    // (0, 2^992); the colliders resolve with any thickness.
    void update(World& world, double dt);
    // Refuses what update refuses for its substeps, before anything changes.
    // Without a spatial hash over the current particles (no update yet, or
    // particles removed since) it builds one first, as update does.
    void step(World& world, double h);
    void solveConstraints(double h);
    // Does nothing unless SpatialHash::boxesFit(thickness): below 49.5 of the last build's cell sizes and 2^992.
    void solveSelfCollisions(double h, double thickness);

    void applyForces(World& world, double dt);
    void predictPositions(double dt);

    // Stage timings of the updates (SolverProfile.h); off by default.
    void setProfiling(bool enabled) { m_profiling = enabled; }
    const SolverProfile& getProfile() const { return m_profile; }
    void resetProfile() { m_profile = SolverProfile{}; }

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

    // --- Builds in one piece ----------------------------------------------------
    // What a build that adds particles and general constraints can be taken
    // back to: the lengths of those lists and the colouring's and the
    // schedule's state, noted before it adds anything. rollBack removes what
    // was added since (the last added first) and gives the colouring and the
    // schedule their state back; it requires that every constraint added
    // since joins only particles added since, as a cloth build's do. The
    // cloth builders use it so that a failed build (running out of memory
    // half way) leaves the solver as it was.
    struct BuildMark {
        std::size_t particles;
        std::size_t constraints;
        bool graphValid;
        bool scheduleFresh;
    };
    BuildMark buildMark() const { return {m_particles.size(), m_constraints.size(), m_graphValid, m_scheduleFresh}; }
    void rollBack(const BuildMark& mark);

private:
    friend class StateSerializer;  // a snapshot saves and restores particles, multipliers, frame and time
    friend class SolverTestAccess; // native tests read the colouring state and set the team size

    void checkParticleIndex(int index) const;
    // Throws what the world's forces would throw when applied with h.
    void checkForces(World& world, double h) const;
    void buildHash(double thickness); // with this cell size
    void buildHashIfMissing(double thickness);
    void assignBatches(std::vector<std::vector<int>> batches);
    void ensureSchedule();
    // By the work of an update with that many mesh colliders, and the processors.
    int chooseTeamSize(int meshColliders) const;

    // --- The frame loop's stages (Solver.cpp) ---------------------------------
    // The particle count, which the working arrays hold during a frame.
    int workingCount() const;
    // The substeps of a frame (or a lone step), on the working arrays.
    void runSubsteps(World& world, double h, int substeps);
    // Everything the substeps need sized, before anything changes.
    void prepareFrame(World& world, double thickness);
    // body() on the working arrays: the particles gathered into them and the
    // records prepared for steps of h before; the multipliers (when body
    // sets its flag) stored and the particles scattered back after, also
    // when body throws, which is rethrown then.
    template <class Body>
    void onWorkingArrays(Team& team, double h, Body&& body);
    void substep(World& world, double h, Team& team);
    // Stage 1; returns where the run of gravity forces at the end of the
    // list begins (they are folded into stage 2).
    std::size_t forcesStage(World& world, double h, Team& team);
    void predictionStage(World& world, double h, std::size_t folded, Team& team);
    void projectionStage(double h, Team& team);
    void collidersStage(World& world, double h, Team& team);
    void selfCollisionStage(World& world, double h, Team& team);
    // The tail of the schedule's passes (BatchSchedule::Tail).
    static void projectPinsAndAttachments(void* solver, const CompactParticleAccess& access, double h);
    // Calls f with the working arrays scattered to the particle records and
    // gathers back whatever it changed (also when it throws): how the engine
    // hands its particles to a force or collider of the caller's own, on the
    // leader.
    void withParticleRecords(Team& team, const std::function<void()>& f);

    std::vector<Particle> m_particles;
    std::vector<std::unique_ptr<Constraint>> m_constraints; // general list: distance, stitch, bending, volume
    std::vector<std::vector<int>> m_adjacency;              // per particle, sorted, unique
    std::uint64_t m_adjacencyVersion = 1;                   // grows with every change of the adjacency
    std::vector<Vector3d> m_initialPositions;
    SpatialHash m_hash;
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

    // Working state of the frame loop.
    ParticleArrays m_work;
    BatchSchedule m_schedule;
    bool m_scheduleFresh = false; // m_schedule matches m_batches, the general list, the pins and attachments
    bool m_accumulatorsClear = false; // every working accumulator is known to hold zero
    SelfCollision m_selfCollision;
    std::vector<Vector3d> m_faceShares;     // aerodynamic shares, per face
    std::vector<unsigned char> m_faceActs;  // whether a face has a share
    TeamSizer m_teamSizer;
    int m_teamSizeOverride = 0; // tests: a fixed team size instead of one chosen by the work
    int m_laneOverride = 0;     // tests: the projection's lanes, instead of as many as the work is worth
    bool m_profiling = false;
    SolverProfile m_profile;
};

} // namespace Velor
