#include "engine/Solver.h"

#include "engine/Assert.h"
#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "engine/Force.h"
#include "engine/MessageText.h"
#include "engine/Spread.h"
#include "engine/TeamWork.h"
#include "engine/World.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

// The frame loop: one update, its substeps and their stages. The solver's
// state and building are in SolverBuilding.cpp.

namespace Velor {

namespace {

constexpr unsigned int kColouringSeed = 42;

// The team's sizes, grains and weights are in TeamWork.cpp: a particle of
// the prediction is the team's unit of work.
constexpr int kParticleGrain = scaleOf(Work::SubstepParticles).grain;
// Particles per chunk of the colliders' stage, which is spread (Team.h).
constexpr int kColliderChunk = 64;

// The self-collision pass runs on the leader: its stage looks at the clock
// every kWakeCheck particles, and wakes the team when less than kWakeLead
// seconds of the pass seem left (a core that slept takes about that long to
// come back up to speed where cores sleep deeply).
constexpr int kWakeCheck = 1024;
constexpr double kWakeLead = 1e-3;

// Gravity forces folded into one prediction without a lookup each.
constexpr std::size_t kMaxFoldedGravity = 4;

using Clock = std::chrono::steady_clock;

inline double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Adds the time from its making (or its last lap) to a stage of the
// profile, while profiling.
class StageClock {
public:
    explicit StageClock(bool on) : m_on(on) {
        if (m_on) m_last = Clock::now();
    }
    void restart() {
        if (m_on) m_last = Clock::now();
    }
    void lap(double& into) {
        if (!m_on) return;
        const Clock::time_point now = Clock::now();
        into += msBetween(m_last, now);
        m_last = now;
    }

private:
    bool m_on;
    Clock::time_point m_last;
};

inline bool positiveFinite(double v) { return v > 0.0 && std::isfinite(v); }

// A substep's square must be a normal double: h at least 2^-511
// (derived beside the test UpdateRejectsASubstepWhoseSquareUnderflows).
inline bool usableSubstep(double h) {
    return positiveFinite(h) && h * h >= std::numeric_limits<double>::min();
}

// Self-collision and its hash build run for a thickness in (0, 2^992)
// (derived beside the test SelfCollisionWorkStaysBoundedForExtremeThickness).
inline bool selfCollides(double thickness) {
    return thickness > 0.0 && thickness < SpatialHash::kMaxBoxExtent;
}

// The response of particles [begin, end) to a collider of a kind the frame
// loop knows, on the working arrays.
void resolveKnown(const Collider& collider, ColliderKind kind, const Collider::Motion& motion,
                  const CompactParticleAccess& particles, int begin, int end, double thickness) {
    switch (kind) {
    case ColliderKind::Plane:
        static_cast<const PlaneCollider&>(collider).resolveRange(particles, begin, end, motion, thickness);
        break;
    case ColliderKind::Sphere:
        static_cast<const SphereCollider&>(collider).resolveRange(particles, begin, end, motion, thickness);
        break;
    case ColliderKind::Capsule:
        static_cast<const CapsuleCollider&>(collider).resolveRange(particles, begin, end, motion, thickness);
        break;
    case ColliderKind::Mesh:
        static_cast<const MeshCollider&>(collider).resolveRange(particles, begin, end, motion, thickness);
        break;
    case ColliderKind::Other:
        break;
    }
}

} // namespace

Solver::Solver()
    : m_hash(10007, 0.08),
      m_substeps(15),
      m_iterations(2),
      m_collisionCompliance(1e-9),
      m_staticFriction(0.3),
      m_kineticFriction(0.3),
      m_graphValid(false),
      m_frame(0),
      m_time(0.0) {}

Solver::~Solver() = default;

// --- Frame loop ---------------------------------------------------------------

void Solver::update(World& world, double dt) {
    if (!positiveFinite(dt)) throw std::invalid_argument("delta_time must be positive and finite");
    const double h = dt / static_cast<double>(m_substeps);
    if (m_substeps > 0 && !usableSubstep(h)) {
        throw std::invalid_argument("delta_time " + numberText(dt) + " is too small for " +
                                    std::to_string(m_substeps) + " substeps: the square of its substep underflows");
    }
    if (m_particles.empty()) return;
    // A refused frame changes nothing: every force is checked before any applies.
    if (m_substeps > 0) checkForces(world, h);
    const Clock::time_point start = m_profiling ? Clock::now() : Clock::time_point{};

    if (!m_graphValid && !m_constraints.empty()) {
        m_graph.buildFrom(m_constraints, kColouringSeed);
        assignBatches(m_graph.colorBatches());
        m_graphValid = true;
    }
    const Clock::time_point coloured = m_profiling ? Clock::now() : Clock::time_point{};

    // One hash per frame; every substep queries it. Without a usable
    // thickness there is no self-collision this frame (the substeps skip it too).
    const double thickness = world.getThickness();
    if (selfCollides(thickness)) buildHash(thickness);
    if (m_profiling) {
        const Clock::time_point hashed = Clock::now();
        m_profile.colouring += msBetween(start, coloured);
        m_profile.hashBuild += msBetween(coloured, hashed);
    }

    const long long queries = m_selfCollision.getQueryCount();
    const long long listed = m_selfCollision.getListedCount();
    if (m_substeps > 0) runSubsteps(world, h, m_substeps);

    // The counter wraps modulo 2^32 (a snapshot may restore it at INT_MAX).
    m_frame = static_cast<int>(static_cast<uint32_t>(m_frame) + 1u);
    m_time += dt;
    if (m_profiling) {
        m_profile.total += msBetween(start, Clock::now());
        ++m_profile.updates;
        m_profile.selfCollisionQueries += m_selfCollision.getQueryCount() - queries;
        m_profile.selfCollisionListed += m_selfCollision.getListedCount() - listed;
        m_profile.batches = static_cast<int>(m_batches.size());
        m_profile.constraints = static_cast<int>(m_constraints.size() + m_pins.size() + m_attachments.size());
    }
}

void Solver::step(World& world, double h) {
    // A step may be called without an update: what could refuse it is checked,
    // and what update would have prepared is prepared, before anything moves.
    if (!usableSubstep(h)) {
        throw std::invalid_argument("substep length " + numberText(h) +
                                    " must be positive and finite, with a square that does not underflow");
    }
    checkForces(world, h);
    const double thickness = world.getThickness();
    if (selfCollides(thickness)) buildHashIfMissing(thickness);
    runSubsteps(world, h, 1);
}

void Solver::checkForces(World& world, double h) const {
    // Forces apply in list order, so a force that throws would leave the
    // additions of the ones before it in the accumulators. The kinds that can
    // throw are checked here; the others never throw.
    for (const std::shared_ptr<Force>& force : world.getForces()) {
        if (forceKindOf(*force) == ForceKind::Aerodynamic) {
            static_cast<const AerodynamicForce&>(*force).checkApply(m_particles, h);
        }
    }
}

void Solver::buildHash(double thickness) {
    m_hash.setCellSize(thickness);
    m_hash.build(m_particles);
    // Nothing moved to another bucket: the neighbour lists stay those of
    // this build (they judge the moves themselves).
    if (!m_hash.lastBuildRepeated()) m_selfCollision.onHashBuilt();
}

void Solver::buildHashIfMissing(double thickness) {
    // The self-collision queries need a build over at least the current
    // particles; update makes one every frame, a step without it may lack one.
    const int built = m_hash.getBuildCount();
    if (built >= 0 && static_cast<std::size_t>(built) <= m_particles.size()) return;
    buildHash(thickness);
}

int Solver::chooseTeamSize(int meshColliders) const {
    if (m_teamSizeOverride > 0) return m_teamSizeOverride;
    const long long n = static_cast<long long>(m_particles.size());
    return teamSizeFor({{Work::BatchRecords, m_schedule.parallelWidth()},
                        {Work::SubstepParticles, n},
                        {Work::MeshSearches, n * meshColliders}});
}

void Solver::ensureSchedule() {
    if (m_scheduleFresh) return;
    // The pins and attachments are the tail of every projection pass.
    BatchSchedule::Tail tail;
    tail.particles.reserve(m_pins.size() + m_attachments.size());
    for (const auto& pin : m_pins) tail.particles.push_back(pin->getParticle());
    for (const auto& attachment : m_attachments) tail.particles.push_back(attachment->getParticleId());
    tail.run = &Solver::projectPinsAndAttachments;
    tail.context = this;
    const int n = static_cast<int>(m_particles.size());
    if (m_batches.empty()) {
        m_schedule.buildSerial(m_constraints, n, std::move(tail));
    } else {
        m_schedule.build(m_constraints, m_batches, n, std::move(tail), m_teamSizeOverride, m_laneOverride);
    }
    m_scheduleFresh = true;
}

void Solver::withParticleRecords(Team& team, const std::function<void()>& f) {
    // The caller's own code may take long: the helpers sleep meanwhile.
    team.rest();
    const int n = static_cast<int>(m_particles.size());
    m_work.scatter(m_particles, 0, n);
    m_accumulatorsClear = false; // the call may add forces
    // Whatever the call changed is gathered back into the working arrays. The
    // array keeps its length: it is the solver's own, and every list beside
    // it has one entry per particle. A call that changed the length gets it
    // back (what it appended is dropped, what it removed comes back at its
    // initial position) and ends the update.
    const auto takeBack = [&] {
        const std::size_t count = static_cast<std::size_t>(n);
        const bool kept = m_particles.size() == count;
        if (m_particles.size() > count) m_particles.erase(m_particles.begin() + n, m_particles.end());
        while (m_particles.size() < count) m_particles.emplace_back(m_initialPositions[m_particles.size()]);
        m_work.gather(m_particles, 0, n);
        if (!kept) {
            throw std::logic_error("a force, collider or constraint changed the particle count during an update");
        }
    };
    try {
        f();
    } catch (...) {
        try {
            takeBack();
        } catch (const std::logic_error&) {
        }
        throw;
    }
    takeBack();
}

void Solver::projectPinsAndAttachments(void* solver, const CompactParticleAccess& access, double h) {
    const Solver& self = *static_cast<const Solver*>(solver);
    for (const auto& pin : self.m_pins) pin->project(access, h);
    for (const auto& attachment : self.m_attachments) attachment->project(access, h);
}

void Solver::prepareFrame(World& world, double thickness) {
    ensureSchedule();
    const int n = static_cast<int>(m_particles.size());
    m_work.resize(n);
    std::size_t faces = 0;
    for (const std::shared_ptr<Force>& force : world.getForces()) {
        if (forceKindOf(*force) == ForceKind::Aerodynamic) {
            faces = std::max<std::size_t>(faces, static_cast<const AerodynamicForce&>(*force).getFaceCount());
        }
    }
    if (m_faceShares.size() < faces) {
        m_faceShares.resize(faces);
        m_faceActs.resize(faces);
    }
    if (selfCollides(thickness) && m_hash.getBuildCount() >= 0) {
        m_selfCollision.prepare(n, m_hash, m_adjacency, m_adjacencyVersion);
    }
}

int Solver::workingCount() const {
    const int n = static_cast<int>(m_particles.size());
    VELOR_ASSERT(m_work.size() == n, "the working arrays hold one entry per particle");
    return n;
}

template <class Body>
void Solver::onWorkingArrays(Team& team, double h, Body&& body) {
    const int n = workingCount();
    VELOR_ASSERT(m_scheduleFresh && m_schedule.particleCount() <= n,
                 "the batch schedule matches the constraints and names particles of the array");
    team.forRange(n, kParticleGrain, 1.0, [&](int begin, int end) { m_work.gather(m_particles, begin, end); });
    m_schedule.prepare(h);
    bool multipliersChanged = false;
    std::exception_ptr failure;
    try {
        body(multipliersChanged);
    } catch (...) {
        // The frame ends where it failed; what it did so far is kept.
        failure = std::current_exception();
    }
    if (multipliersChanged) m_schedule.storeMultipliers(team);
    team.forRange(n, kParticleGrain, 1.0, [&](int begin, int end) { m_work.scatter(m_particles, begin, end); });
    if (failure) std::rethrow_exception(failure);
}

void Solver::runSubsteps(World& world, double h, int substeps) {
    prepareFrame(world, world.getThickness());
    int meshColliders = 0;
    for (const std::shared_ptr<Collider>& collider : world.getColliders()) {
        meshColliders += colliderKindOf(*collider) == ColliderKind::Mesh ? 1 : 0;
    }
    const int limit = chooseTeamSize(meshColliders);
    // The helpers the sizer does not want stay asleep.
    Team team(limit, m_teamSizeOverride > 0 ? 0 : m_teamSizer.size(limit));
    StageClock clock(m_profiling);
    onWorkingArrays(team, h, [&](bool& multipliersChanged) {
        m_accumulatorsClear = false; // as the records hold them
        clock.lap(m_profile.transfer);
        for (int s = 0; s < substeps; ++s) {
            // The multipliers go back to their constraints once a substep has
            // reset them (a frame of no substep leaves them alone).
            multipliersChanged = true;
            if (m_teamSizeOverride == 0) team.resize(m_teamSizer.size(std::min(limit, team.capacity())));
            team.resetStats();
            substep(world, h, team);
            // The first update of a solver warms caches and helpers: not judged.
            if (m_teamSizeOverride == 0) m_teamSizer.measured(team.size(), team.stats(), m_frame > 0);
        }
        clock.restart(); // the substeps timed their own stages
    });
    clock.lap(m_profile.transfer);
    if (m_profiling) m_profile.teamSize = team.size();
}

// One substep: the stages of the list in Solver.h.
void Solver::substep(World& world, double h, Team& team) {
    const std::size_t folded = forcesStage(world, h, team);
    predictionStage(world, h, folded, team);
    projectionStage(h, team);
    collidersStage(world, h, team);
    selfCollisionStage(world, h, team);
}

std::size_t Solver::forcesStage(World& world, double h, Team& team) {
    StageClock clock(m_profiling);
    const int n = workingCount();
    const CompactParticleAccess access = m_work.access();
    const std::vector<std::shared_ptr<Force>>& forces = world.getForces();
    // A run of gravity forces at the end of the list is folded into the
    // prediction, particle by particle; the others apply in list order.
    std::size_t folded = forces.size();
    while (folded > 0 && forceKindOf(*forces[folded - 1]) == ForceKind::Gravity) --folded;
    for (std::size_t f = 0; f < folded; ++f) {
        Force& force = *forces[f];
        switch (forceKindOf(force)) {
        case ForceKind::Gravity: {
            const Vector3d g = static_cast<const GravityForce&>(force).getGravity();
            team.forRange(n, kParticleGrain, 1.0, [&](int begin, int end) {
                for (int i = begin; i < end; ++i) {
                    const double w = m_work.inverseMasses[i];
                    if (w != 0.0) Particle::accumulate(m_work.accumulators[i], g, w);
                }
            });
            break;
        }
        case ForceKind::Aerodynamic: {
            // The faces' shares, then each particle's sum of its faces' shares.
            auto& aero = static_cast<AerodynamicForce&>(force);
            Vector3d wind;
            if (!aero.beginApply(h, wind)) break;
            VELOR_ASSERT(static_cast<std::size_t>(aero.getFaceCount()) <= m_faceShares.size(),
                         "the frame sized the face shares for every aerodynamic force");
            Vector3d* shares = m_faceShares.data();
            unsigned char* acts = m_faceActs.data();
            const WorkScale& faces = scaleOf(Work::Faces);
            team.forRange(aero.getFaceCount(), faces.grain, faces.weight, [&](int begin, int end) {
                aero.computeShares(access, begin, end, wind, h, shares, acts);
            });
            team.forRange(aero.getParticleGroupCount(), kParticleGrain, 1.0,
                          [&](int begin, int end) { aero.addShares(access, begin, end, shares, acts); });
            break;
        }
        case ForceKind::Other:
            withParticleRecords(team, [&] { force.apply(m_particles, h); });
            break;
        }
    }
    clock.lap(m_profile.forces);
    return folded;
}

void Solver::predictionStage(World& world, double h, std::size_t folded, Team& team) {
    StageClock clock(m_profiling);
    const int n = workingCount();
    const std::vector<std::shared_ptr<Force>>& forces = world.getForces();
    Vector3d gravity[kMaxFoldedGravity];
    const int foldedCount = static_cast<int>(std::min<std::size_t>(forces.size() - folded, kMaxFoldedGravity));
    for (int f = 0; f < foldedCount; ++f) gravity[f] = static_cast<const GravityForce&>(*forces[folded + f]).getGravity();
    Vector3d* positions = m_work.positions.data();
    Vector3d* oldPositions = m_work.oldPositions.data();
    Vector3d* accumulators = m_work.accumulators.data();
    const double* inverseMasses = m_work.inverseMasses.data();
    const double* dampings = m_work.dampings.data();
    // Once a prediction has emptied every accumulator and nothing has added
    // to them since, the accumulators are known to be zero: the sums start
    // from zero in a register and the arrays are neither read nor written.
    const bool fromZero = m_accumulatorsClear && folded == 0 && foldedCount == static_cast<int>(forces.size());
    team.forRange(n, kParticleGrain, 1.0, [&](int begin, int end) {
        if (fromZero) {
            for (int i = begin; i < end; ++i) {
                const double w = inverseMasses[i];
                Vector3d accumulator = Vector3d::Zero();
                if (w != 0.0) {
                    for (int f = 0; f < foldedCount; ++f) Particle::accumulate(accumulator, gravity[f], w);
                }
                Particle::integrate(positions[i], oldPositions[i], accumulator, w, dampings[i], h);
            }
            return;
        }
        for (int i = begin; i < end; ++i) {
            const double w = inverseMasses[i];
            if (w != 0.0) {
                for (std::size_t f = folded; f < forces.size(); ++f) {
                    const Vector3d& g = f - folded < kMaxFoldedGravity
                                            ? gravity[f - folded]
                                            : static_cast<const GravityForce&>(*forces[f]).getGravity();
                    Particle::accumulate(accumulators[i], g, w);
                }
            }
            Particle::integrate(positions[i], oldPositions[i], accumulators[i], w, dampings[i], h);
        }
    });
    m_accumulatorsClear = true;
    // The multipliers start at 0; the records do so in the first pass (when
    // there is one).
    m_schedule.resetMultipliers(team, m_iterations <= 0);
    for (const auto& c : m_pins) c->resetLambda();
    for (const auto& c : m_attachments) c->resetLambda();
    clock.lap(m_profile.prediction);
}

void Solver::projectionStage(double h, Team& team) {
    // Every iteration's batches, pins and attachments as one run of the
    // schedule's graph (the pins and attachments are its tail: their time
    // counts as the projection's).
    StageClock clock(m_profiling);
    m_schedule.project(m_work.access(), h, m_iterations, true, team);
    clock.lap(m_profile.projection);
}

void Solver::collidersStage(World& world, double h, Team& team) {
    // In list order. A particle's response depends on it and the collider
    // alone, so the team takes the particles in blocks through a run of
    // colliders of the known kinds; a kind of the caller's own gets the
    // particle records, on the leader. A move's drag belongs to the first
    // substep after it, however often the collider is listed: it ends with
    // this stage (also when the stage fails).
    StageClock clock(m_profiling);
    const int n = workingCount();
    const CompactParticleAccess access = m_work.access();
    const double thickness = world.getThickness();
    const std::vector<std::shared_ptr<Collider>>& colliders = world.getColliders();
    struct Known {
        const Collider* collider;
        ColliderKind kind;
        Collider::Motion motion;
    };
    std::size_t c = 0;
    try {
        while (c < colliders.size()) {
            if (colliderKindOf(*colliders[c]) == ColliderKind::Other) {
                Collider& collider = *colliders[c];
                withParticleRecords(team, [&] { collider.resolve(m_particles, h, thickness); });
                ++c;
                continue;
            }
            // A run of known kinds, each with its motion read once.
            Known run[8];
            int count = 0;
            double weight = 0.0;
            for (; c < colliders.size() && count < 8; ++c) {
                const ColliderKind kind = colliderKindOf(*colliders[c]);
                if (kind == ColliderKind::Other) break;
                run[count++] = Known{colliders[c].get(), kind, colliders[c]->beginResolve()};
                weight += kind == ColliderKind::Mesh ? scaleOf(Work::MeshSearches).weight : 1.0;
            }
            // A collider acts on the particles near it: spread.
            const Spread spread(n, kColliderChunk);
            team.forRange(spread.chunks(), kParticleGrain / kColliderChunk, weight * kColliderChunk,
                          [&](int first, int last) {
                              spread.forChunks(first, last, [&](int begin, int end) {
                                  for (int k = 0; k < count; ++k) {
                                      resolveKnown(*run[k].collider, run[k].kind, run[k].motion, access, begin,
                                                   end, thickness);
                                  }
                              });
                          });
        }
    } catch (...) {
        for (const std::shared_ptr<Collider>& collider : colliders) collider->endPendingMove();
        throw;
    }
    for (const std::shared_ptr<Collider>& collider : colliders) collider->endPendingMove();
    clock.lap(m_profile.colliders);
}

void Solver::selfCollisionStage(World& world, double h, Team& team) {
    // Checks on the leader, candidates found by the team, the pass on the
    // leader, or on the team where its lists answer a long pass
    // (SelfCollision::teamPassFits; the helpers are awake from the
    // candidates). The helpers sleep through a long pass on the leader and
    // are woken when the rest of it looks shorter than kWakeLead, so that
    // they are awake when it ends; through a pass shorter than that last
    // time they wait awake.
    const double thickness = world.getThickness();
    if (!selfCollides(thickness)) return;
    StageClock clock(m_profiling);
    const int n = workingCount();
    const CompactParticleAccess access = m_work.access();
    if (m_selfCollision.begin(access, n, m_hash, thickness)) {
        m_selfCollision.findCandidates(access, m_hash, team);
        SelfCollision::Pass pass = m_selfCollision.start(
            access, m_hash,
            SelfCollision::ContactParameters{h, thickness, m_collisionCompliance, m_staticFriction, m_kineticFriction});
        const Clock::time_point started = Clock::now();
        // A long pass whose lists answer: on the team, the helpers awake
        // from finding the candidates (unless it gives up).
        if (!(m_selfCollision.teamPassFits(pass, team) && m_selfCollision.runOnTeam(pass, team))) {
            bool woken = m_selfCollision.lastPassSeconds() < kWakeLead;
            if (woken) {
                team.wakeSoon();
            } else {
                team.rest();
            }
            const int first = pass.next;
            for (int end = first + kWakeCheck; !woken && end < n; end += kWakeCheck) {
                m_selfCollision.runTo(pass, end);
                const double spent = std::chrono::duration<double>(Clock::now() - started).count();
                if (spent / (end - first) * (n - end) < kWakeLead) {
                    team.wakeSoon();
                    woken = true;
                }
            }
            m_selfCollision.runTo(pass, n);
        }
        m_selfCollision.finish(pass, true, std::chrono::duration<double>(Clock::now() - started).count());
    }
    clock.lap(m_profile.selfCollision);
}

// --- The passes on their own (native callers) ----------------------------------

void Solver::solveConstraints(double h) {
    ensureSchedule();
    m_work.resize(static_cast<int>(m_particles.size()));
    Team team(chooseTeamSize(0));
    onWorkingArrays(team, h, [&](bool& multipliersChanged) {
        // No reset: the pass continues from the multipliers the constraints hold.
        m_schedule.loadMultipliers(team);
        multipliersChanged = true;
        m_schedule.project(m_work.access(), h, 1, false, team);
    });
}

void Solver::solveSelfCollisions(double h, double thickness) {
    // Bounded work: skipped when a query box might walk more cells than the
    // hash allows (never for the thickness the frame built the hash with).
    if (!m_hash.boxesFit(thickness)) return;
    const int n = static_cast<int>(m_particles.size());
    m_work.resize(n);
    m_work.gather(m_particles, 0, n);
    const CompactParticleAccess access = m_work.access();
    m_selfCollision.prepare(n, m_hash, m_adjacency, m_adjacencyVersion);
    if (m_selfCollision.begin(access, n, m_hash, thickness)) {
        Team alone(1);
        m_selfCollision.findCandidates(access, m_hash, alone);
        m_selfCollision.run(access, m_hash,
                            SelfCollision::ContactParameters{h, thickness, m_collisionCompliance, m_staticFriction,
                                                             m_kineticFriction});
    }
    m_work.scatter(m_particles, 0, n);
}

void Solver::applyForces(World& world, double dt) {
    for (const std::shared_ptr<Force>& force : world.getForces()) force->apply(m_particles, dt);
}

void Solver::predictPositions(double dt) {
    const int n = static_cast<int>(m_particles.size());
    Team team(teamSizeFor({{Work::SubstepParticles, n}}));
    team.forRange(n, kParticleGrain, 1.0, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) m_particles[i].integrate(dt);
    });
}

} // namespace Velor
