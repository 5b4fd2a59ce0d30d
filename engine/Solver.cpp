#include "engine/Solver.h"

#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "engine/Force.h"
#include "engine/MessageText.h"
#include "engine/ReleaseOrder.h"
#include "engine/World.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace Velor {

namespace {

constexpr unsigned int kColouringSeed = 42;

// A team is sized by the work one of its barriers separates: the records of
// an average colour batch shared by the team, the particles of a substep's
// particle loops, or the nearest-triangle searches of its mesh colliders
// (each costs about as much as fifty projections). Below these amounts per
// thread, another thread costs more (its share of every barrier) than it
// saves.
constexpr int kRecordsPerThread = 64;
constexpr int kParticlesPerThread = 8192;
constexpr int kMeshSearchesPerThread = 256;

// Gravity forces folded into one prediction without a lookup each.
constexpr std::size_t kMaxFoldedGravity = 4;

using Clock = std::chrono::steady_clock;

inline double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A stage timer of the leader, live only while profiling.
class StageClock {
public:
    StageClock(bool on, const Team& team) : m_on(on && team.leader()) {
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

// The response of particles [begin, end) to a collider of a kind the frame
// loop knows, on the working arrays; false (and nothing done) for any other.
bool resolveKnown(const Collider& collider, const CompactParticleAccess& particles, int begin, int end,
                  double thickness) {
    const std::type_info& kind = typeid(collider);
    const Collider::Motion motion = collider.beginResolve();
    if (kind == typeid(PlaneCollider)) {
        static_cast<const PlaneCollider&>(collider).resolveRange(particles, begin, end, motion, thickness);
    } else if (kind == typeid(SphereCollider)) {
        static_cast<const SphereCollider&>(collider).resolveRange(particles, begin, end, motion, thickness);
    } else if (kind == typeid(CapsuleCollider)) {
        static_cast<const CapsuleCollider&>(collider).resolveRange(particles, begin, end, motion, thickness);
    } else if (kind == typeid(MeshCollider)) {
        static_cast<const MeshCollider&>(collider).resolveRange(particles, begin, end, motion, thickness);
    } else {
        return false;
    }
    return true;
}

// The projections divide compliances by h * h. Below h = 2^-511 that square
// is subnormal or zero: a compliance of 0 then gives 0 / 0, and a positive
// one overflows to infinity, whose product with the zero multiplier of a
// substep's first projection is NaN. A normal square keeps compliance / (h * h)
// finite for every compliance below 4 (the largest double times the smallest
// normal one).
inline bool usableSubstep(double h) {
    return positiveFinite(h) && h * h >= std::numeric_limits<double>::min();
}

// Self-collision, and the hash build it needs, run for a thickness in
// (0, 2^992): a query box of radius thickness in cells of that size then
// spans at most 5 cells per axis around any position (SpatialHash::boxesFit).
// Any other thickness (0, negative, NaN, infinite, 2^992 or more) skips them.
inline bool selfCollides(double thickness) {
    return thickness > 0.0 && thickness < SpatialHash::kMaxBoxExtent;
}

// Removes, keeping the order of the rest, every constraint of `list` whose
// particle is `particle`; the removed ones are released.
template <typename T, typename ParticleOf>
void removeByParticle(std::vector<std::unique_ptr<T>>& list, int particle, ParticleOf particleOf) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::unique_ptr<T>& c) { return particleOf(*c) == particle; }),
               list.end());
}

// Grows a list geometrically so that `extra` more entries fit without a
// reallocation; done before a constraint is appended, so that recording its
// adjacency pairs afterwards cannot fail half way.
void ensureRoom(std::vector<int>& list, std::size_t extra) {
    const std::size_t needed = list.size() + extra;
    if (needed > list.capacity()) list.reserve(std::max(needed, 2 * list.capacity()));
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
        if (const auto* aero = dynamic_cast<const AerodynamicForce*>(force.get())) aero->checkApply(m_particles, h);
    }
}

void Solver::buildHash(double thickness) {
    m_hash.setCellSize(thickness);
    m_hash.build(m_particles);
    m_selfCollision.onHashBuilt();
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
    const int available = std::max(1, omp_get_max_threads());
    const long long n = static_cast<long long>(m_particles.size());
    const long long meshes = meshColliders;
    const long long byRecords = m_schedule.parallelWidth() / kRecordsPerThread;
    const long long byParticles = n / kParticlesPerThread;
    const long long bySearches = n * meshes / kMeshSearchesPerThread;
    return static_cast<int>(std::clamp<long long>(std::max({byRecords, byParticles, bySearches}), 1, available));
}

void Solver::runTeam(int size, const std::function<void(const Team&)>& body) {
    if (size <= 1) {
        body(Team{});
        return;
    }
    m_barrier.reset(size);
#pragma omp parallel num_threads(size)
    {
        // The runtime may give fewer threads (nested regions): then the first
        // does everything, which gives the same result.
        if (omp_get_num_threads() == size) {
            body(Team{omp_get_thread_num(), size, &m_barrier});
        } else if (omp_get_thread_num() == 0) {
            body(Team{});
        }
    }
}

void Solver::ensureSchedule() {
    if (m_scheduleFresh) return;
    if (m_batches.empty()) {
        m_schedule.buildSerial(m_constraints);
    } else {
        m_schedule.build(m_constraints, m_batches, static_cast<int>(m_particles.size()));
    }
    m_scheduleFresh = true;
}

bool Solver::guarded(const std::function<void()>& f) {
    try {
        f();
        return true;
    } catch (...) {
        if (!m_failure) m_failure = std::current_exception();
        m_stopped.store(true, std::memory_order_relaxed);
        return false;
    }
}

bool Solver::withRecords(const std::function<void()>& f) {
    const int n = static_cast<int>(m_particles.size());
    m_work.scatter(m_particles, 0, n);
    m_accumulatorsClear = false; // the call may add forces
    const bool ok = guarded(f);
    // Whatever the call changed, the array keeps its length (it is the
    // solver's own); the working copy takes every field back.
    m_work.gather(m_particles, 0, static_cast<int>(std::min<std::size_t>(m_particles.size(), n)));
    return ok;
}

void Solver::projectPinsAndAttachments(double h) {
    const CompactParticleAccess access = m_work.access();
    for (const auto& pin : m_pins) pin->project(access, h);
    for (const auto& attachment : m_attachments) attachment->project(access, h);
}

void Solver::runSubsteps(World& world, double h, int substeps) {
    ensureSchedule();
    const int n = static_cast<int>(m_particles.size());
    m_work.resize(n);
    m_stopped.store(false, std::memory_order_relaxed);
    m_failure = nullptr;
    int meshColliders = 0;
    for (const std::shared_ptr<Collider>& collider : world.getColliders()) {
        meshColliders += typeid(*collider) == typeid(MeshCollider) ? 1 : 0;
    }
    const int teamSize = chooseTeamSize(meshColliders);
    if (m_profiling) m_profile.teamSize = teamSize;

    runTeam(teamSize, [&](const Team& team) {
        StageClock clock(m_profiling, team);
        int begin, end;
        team.share(n, begin, end);
        m_work.gather(m_particles, begin, end);
        if (team.leader()) m_accumulatorsClear = false; // as the records hold them
        m_schedule.prepare(h, team);                    // in step at return
        clock.lap(m_profile.transfer);

        bool reset = false;
        for (int s = 0; s < substeps && !m_stopped.load(std::memory_order_relaxed); ++s) {
            substep(world, h, team);
            reset = true;
        }
        clock.restart(); // the substeps timed their own stages

        // The records' multipliers go back to their constraints only when a
        // substep has reset them (a frame of no substep leaves them alone).
        if (reset) m_schedule.storeMultipliers(team);
        m_work.scatter(m_particles, begin, end);
        clock.lap(m_profile.transfer);
    });

    if (m_failure) {
        std::exception_ptr failure = m_failure;
        m_failure = nullptr;
        std::rethrow_exception(failure);
    }
}

void Solver::substep(World& world, double h, const Team& team) {
    StageClock clock(m_profiling, team);
    const int n = static_cast<int>(m_particles.size());
    const CompactParticleAccess access = m_work.access();
    const double thickness = world.getThickness();
    const std::vector<std::shared_ptr<Force>>& forces = world.getForces();
    int begin, end;
    team.share(n, begin, end);
    // The waits of the last substep's serial self-collision pass are long,
    // and a thread may lose its core during one; that says nothing about the
    // short waits of this substep, which would all sleep if it stuck.
    team.forgetPreemption();

    // 1. Forces, in list order. A run of gravity forces at the end of the
    // list is folded into the prediction, particle by particle.
    std::size_t folded = forces.size();
    while (folded > 0 && typeid(*forces[folded - 1]) == typeid(GravityForce)) --folded;
    for (std::size_t f = 0; f < folded && !m_stopped.load(std::memory_order_relaxed); ++f) {
        Force& force = *forces[f];
        if (typeid(force) == typeid(GravityForce)) {
            const Vector3d g = static_cast<const GravityForce&>(force).getGravity();
            for (int i = begin; i < end; ++i) {
                const double w = m_work.inverseMasses[i];
                if (w != 0.0) Particle::accumulate(m_work.accumulators[i], g, w);
            }
        } else if (typeid(force) == typeid(AerodynamicForce)) {
            // The gust advances once, on the leader; the faces are shared.
            auto& aero = static_cast<AerodynamicForce&>(force);
            if (team.leader()) m_aeroActive = aero.beginApply(h, m_aeroWind);
            team.sync();
            if (m_aeroActive) {
                int faceBegin, faceEnd;
                team.share(aero.getFaceCount(), faceBegin, faceEnd);
                aero.applyFaces(access, faceBegin, faceEnd, m_aeroWind, h);
            }
        } else if (team.leader()) {
            withRecords([&] { force.apply(m_particles, h); });
        }
        team.sync();
    }
    clock.lap(m_profile.forces);
    if (m_stopped.load(std::memory_order_relaxed)) return;

    // 2. Prediction, with the folded gravity; the multipliers start at 0.
    // Once a prediction has emptied every accumulator and nothing has added
    // to them since, the accumulators are known to be zero: the sums start
    // from zero in a register and the arrays are neither read nor written.
    Vector3d gravity[kMaxFoldedGravity];
    const int foldedCount = static_cast<int>(std::min<std::size_t>(forces.size() - folded, kMaxFoldedGravity));
    for (int f = 0; f < foldedCount; ++f) gravity[f] = static_cast<const GravityForce&>(*forces[folded + f]).getGravity();
    Vector3d* positions = m_work.positions.data();
    Vector3d* oldPositions = m_work.oldPositions.data();
    const double* inverseMasses = m_work.inverseMasses.data();
    const double* dampings = m_work.dampings.data();
    if (m_accumulatorsClear && folded == 0 && foldedCount == static_cast<int>(forces.size())) {
        for (int i = begin; i < end; ++i) {
            const double w = inverseMasses[i];
            Vector3d accumulator = Vector3d::Zero();
            if (w != 0.0) {
                for (int f = 0; f < foldedCount; ++f) Particle::accumulate(accumulator, gravity[f], w);
            }
            Particle::integrate(positions[i], oldPositions[i], accumulator, w, dampings[i], h);
        }
    } else {
        Vector3d* accumulators = m_work.accumulators.data();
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
    }
    // The records start at zero in the first pass (when there is one).
    m_schedule.resetMultipliers(team, m_iterations <= 0);
    if (team.leader()) {
        for (const auto& c : m_pins) c->resetLambda();
        for (const auto& c : m_attachments) c->resetLambda();
    }
    team.sync();
    if (team.leader()) m_accumulatorsClear = true;
    clock.lap(m_profile.prediction);

    // 3. Projection.
    const BatchSchedule::ForeignSolve foreign = [&](Constraint& c) {
        return withRecords([&] { c.solve(m_particles, h); });
    };
    const bool anyPointConstraints = !m_pins.empty() || !m_attachments.empty();
    for (int it = 0; it < m_iterations && !m_stopped.load(std::memory_order_relaxed); ++it) {
        m_schedule.project(access, h, it == 0, team, foreign, m_stopped);
        clock.lap(m_profile.projection);
        if (anyPointConstraints) {
            if (team.leader() && !m_stopped.load(std::memory_order_relaxed)) {
                guarded([&] { projectPinsAndAttachments(h); });
            }
            team.sync();
            clock.lap(m_profile.pins);
        }
    }
    if (m_stopped.load(std::memory_order_relaxed)) return;

    // 4. Colliders, in list order. A particle's response depends on it and
    // the collider alone, so each thread takes its share of the particles
    // through a run of colliders of the known kinds; a kind of the caller's
    // own gets the particle records, on the leader. A move's drag belongs to
    // the first substep after it, however often the collider is listed: it
    // ends with this stage.
    const std::vector<std::shared_ptr<Collider>>& colliders = world.getColliders();
    for (std::size_t c = 0; c < colliders.size() && !m_stopped.load(std::memory_order_relaxed);) {
        if (resolveKnown(*colliders[c], access, begin, end, thickness)) {
            ++c;
            while (c < colliders.size() && resolveKnown(*colliders[c], access, begin, end, thickness)) ++c;
            if (c == colliders.size()) break; // the stage's barrier follows
        } else {
            if (team.leader()) withRecords([&] { colliders[c]->resolve(m_particles, h, thickness); });
            ++c;
        }
        team.sync();
    }
    team.sync();
    if (team.leader()) {
        for (const std::shared_ptr<Collider>& collider : colliders) collider->endPendingMove();
    }
    clock.lap(m_profile.colliders);
    if (m_stopped.load(std::memory_order_relaxed)) return;

    // 5. Self-collision: checks and copies on the leader, lists found ahead
    // by the team, the pass on the leader.
    if (selfCollides(thickness)) {
        if (team.leader()) {
            m_selfCollisionPass = false;
            guarded([&] {
                m_selfCollisionPass = m_selfCollision.begin(
                    access, n, m_hash,
                    SelfCollision::Parameters{h, thickness, m_collisionCompliance, m_staticFriction, m_kineticFriction});
            });
        }
        team.sync();
        if (m_selfCollisionPass && !m_stopped.load(std::memory_order_relaxed)) {
            m_selfCollision.findAhead(access, m_hash, team);
            if (team.leader()) {
                guarded([&] { m_selfCollision.run(access, m_hash, m_adjacency, m_adjacencyVersion); });
            }
            team.sync();
        }
        clock.lap(m_profile.selfCollision);
    }
}

void Solver::solveConstraints(double h) {
    ensureSchedule();
    const int n = static_cast<int>(m_particles.size());
    m_work.resize(n);
    m_stopped.store(false, std::memory_order_relaxed);
    m_failure = nullptr;
    runTeam(chooseTeamSize(0), [&](const Team& team) {
        int begin, end;
        team.share(n, begin, end);
        m_work.gather(m_particles, begin, end);
        m_schedule.prepare(h, team);
        // No reset: the pass continues from the multipliers the constraints hold.
        m_schedule.loadMultipliers(team);
        team.sync();
        const BatchSchedule::ForeignSolve foreign = [&](Constraint& c) {
            return withRecords([&] { c.solve(m_particles, h); });
        };
        m_schedule.project(m_work.access(), h, false, team, foreign, m_stopped);
        if (team.leader() && !m_stopped.load(std::memory_order_relaxed)) {
            guarded([&] { projectPinsAndAttachments(h); });
        }
        team.sync();
        m_schedule.storeMultipliers(team);
        m_work.scatter(m_particles, begin, end);
    });
    if (m_failure) {
        std::exception_ptr failure = m_failure;
        m_failure = nullptr;
        std::rethrow_exception(failure);
    }
}

void Solver::solveSelfCollisions(double h, double thickness) {
    // Bounded work: skipped when a query box might walk more cells than the
    // hash allows (never for the thickness the frame built the hash with).
    if (!m_hash.boxesFit(thickness)) return;
    const int n = static_cast<int>(m_particles.size());
    m_work.resize(n);
    m_work.gather(m_particles, 0, n);
    const CompactParticleAccess access = m_work.access();
    if (m_selfCollision.begin(access, n, m_hash,
                              SelfCollision::Parameters{h, thickness, m_collisionCompliance, m_staticFriction,
                                                        m_kineticFriction})) {
        m_selfCollision.findAhead(access, m_hash, Team{});
        m_selfCollision.run(access, m_hash, m_adjacency, m_adjacencyVersion);
    }
    m_work.scatter(m_particles, 0, n);
}

void Solver::applyForces(World& world, double dt) {
    for (const std::shared_ptr<Force>& force : world.getForces()) force->apply(m_particles, dt);
}

void Solver::predictPositions(double dt) {
    const int n = static_cast<int>(m_particles.size());
#pragma omp parallel for schedule(static) if (n >= kParticlesPerThread)
    for (int i = 0; i < n; ++i) m_particles[i].integrate(dt);
}

// --- State ----------------------------------------------------------------------

int Solver::addParticle(const Particle& particle) {
    m_particles.push_back(particle);
    try {
        m_initialPositions.push_back(particle.getPosition());
        try {
            m_adjacency.emplace_back();
            ++m_adjacencyVersion;
        } catch (...) {
            m_initialPositions.pop_back();
            throw;
        }
    } catch (...) {
        m_particles.pop_back();
        throw;
    }
    return static_cast<int>(m_particles.size()) - 1;
}

void Solver::softReset() {
    const std::size_t n = m_particles.size();
    for (std::size_t i = 0; i < n; ++i) {
        m_particles[i].setPosition(m_initialPositions[i]);
        m_particles[i].setOldPosition(m_initialPositions[i]);
    }
    m_frame = 0;
    m_time = 0.0;
}

void Solver::clear() {
    m_particles.clear();
    releaseBackToFront(m_constraints);
    m_adjacency.clear();
    ++m_adjacencyVersion;
    m_initialPositions.clear();
    m_batches.clear();
    m_schedule.clear();
    m_scheduleFresh = false;
    releaseBackToFront(m_pins);
    releaseBackToFront(m_attachments);
    m_graphValid = false;
    m_frame = 0;
    m_time = 0.0;
}

void Solver::checkParticleIndex(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_particles.size()) {
        throw std::out_of_range("particle index " + std::to_string(index) + " out of range for " +
                                std::to_string(m_particles.size()) + " particles");
    }
}

void Solver::setParticleInverseMass(int index, double inverseMass) {
    checkParticleIndex(index);
    m_particles[index].setInverseMass(inverseMass);
}

void Solver::addMassToParticle(int index, double mass) {
    checkParticleIndex(index);
    m_particles[index].addMass(mass);
}

void Solver::buildGraph(unsigned int seed) {
    m_graph.buildFrom(m_constraints, seed);
    assignBatches(m_graph.colorBatches());
}

void Solver::assignBatches(std::vector<std::vector<int>> batches) {
    m_batches = std::move(batches);
    m_scheduleFresh = false;
    ensureSchedule();
}

// --- Constraint building --------------------------------------------------------

void Solver::addDistanceConstraint(int a, int b, double compliance) {
    checkParticleIndex(a);
    checkParticleIndex(b);
    const Vector3d d = m_particles[a].getPosition() - m_particles[b].getPosition();
    const double restLength = std::sqrt(d.z() * d.z() + (d.x() * d.x() + d.y() * d.y()));
    ensureRoom(m_adjacency[a], 1);
    ensureRoom(m_adjacency[b], 1);
    m_constraints.push_back(std::make_unique<DistanceConstraint>(a, b, restLength, compliance));
    addAdjacency(a, b);
    m_graphValid = false;
    if (m_batches.empty()) m_scheduleFresh = false; // the serial schedule lists every constraint
}

void Solver::addStitch(int a, int b, double compliance) {
    checkParticleIndex(a);
    checkParticleIndex(b);
    ensureRoom(m_adjacency[a], 1);
    ensureRoom(m_adjacency[b], 1);
    m_constraints.push_back(std::make_unique<StitchConstraint>(a, b, compliance));
    addAdjacency(a, b);
    m_graphValid = false;
    if (m_batches.empty()) m_scheduleFresh = false; // the serial schedule lists every constraint
}

void Solver::addBendingConstraint(int a, int b, int c, int d, double restAngle, double compliance) {
    checkParticleIndex(a);
    checkParticleIndex(b);
    checkParticleIndex(c);
    checkParticleIndex(d);
    // Pairs (a, b), (b, c), (a, c), (a, d), (b, d).
    ensureRoom(m_adjacency[a], 3);
    ensureRoom(m_adjacency[b], 3);
    ensureRoom(m_adjacency[c], 2);
    ensureRoom(m_adjacency[d], 2);
    m_constraints.push_back(std::make_unique<BendingConstraint>(a, b, c, d, restAngle, compliance));
    addAdjacency(a, b);
    addAdjacency(b, c);
    addAdjacency(a, c);
    addAdjacency(a, d);
    addAdjacency(b, d);
    m_graphValid = false;
    if (m_batches.empty()) m_scheduleFresh = false; // the serial schedule lists every constraint
}

double Solver::addVolumeConstraint(const std::vector<Triangle>& triangles, const std::vector<Particle>& particles,
                                   double compliance) {
    // The rest volume is measured on `particles`, every solve reads the
    // solver's own particles: each index must name an entry of both.
    auto check = [](int index, std::size_t count, const char* which) {
        if (index < 0 || static_cast<std::size_t>(index) >= count) {
            throw std::out_of_range("triangle index " + std::to_string(index) + " out of range for " +
                                    std::to_string(count) + which);
        }
    };
    for (const Triangle& t : triangles) {
        for (int index : {t.a, t.b, t.c}) {
            check(index, particles.size(), " given particles");
            check(index, m_particles.size(), " particles");
        }
    }
    auto constraint = std::make_unique<VolumeConstraint>(triangles, particles, compliance);
    const double restVolume = constraint->getRestVolume();
    m_constraints.push_back(std::move(constraint));
    m_graphValid = false;
    if (m_batches.empty()) m_scheduleFresh = false; // the serial schedule lists every constraint
    return restVolume;
}

void Solver::addPin(int particle, const Vector3d& target, double compliance) {
    checkParticleIndex(particle);
    m_pins.push_back(std::make_unique<PinConstraint>(particle, target, compliance));
}

namespace {

void checkCollider(const std::shared_ptr<Collider>& collider) {
    if (!collider) throw std::invalid_argument("attachment collider must not be empty");
}

} // namespace

void Solver::addAttachment(int particle, std::shared_ptr<Collider> collider, int targetVertex, double compliance,
                           double restLength) {
    checkParticleIndex(particle);
    checkCollider(collider);
    m_attachments.push_back(
        std::make_unique<AttachmentConstraint>(particle, std::move(collider), targetVertex, compliance, restLength));
}

void Solver::addAttachmentLocal(int particle, std::shared_ptr<Collider> collider, const Vector3d& localAnchor,
                                double compliance, double restLength) {
    checkParticleIndex(particle);
    checkCollider(collider);
    m_attachments.push_back(
        std::make_unique<AttachmentConstraint>(particle, std::move(collider), localAnchor, compliance, restLength));
}

void Solver::addAttach(int particle, std::shared_ptr<Collider> collider, const Vector3d& localAnchor,
                       double compliance, double restLength) {
    addAttachmentLocal(particle, collider, localAnchor, compliance, restLength);
}

void Solver::removePin(int particle) {
    removeByParticle(m_pins, particle, [](const PinConstraint& pin) { return pin.getParticleIndices().front(); });
}

void Solver::removeAttachment(int particle) {
    removeByParticle(m_attachments, particle,
                     [](const AttachmentConstraint& attachment) { return attachment.getParticleId(); });
}

void Solver::removeAttach(int particle) { removeAttachment(particle); }

void Solver::addAdjacency(int a, int b) {
    checkParticleIndex(a);
    checkParticleIndex(b);
    ++m_adjacencyVersion;
    std::vector<int>& la = m_adjacency[a];
    if (std::find(la.begin(), la.end(), b) == la.end()) {
        la.push_back(b);
        std::sort(la.begin(), la.end());
    }
    std::vector<int>& lb = m_adjacency[b];
    if (std::find(lb.begin(), lb.end(), a) == lb.end()) {
        lb.push_back(a);
        std::sort(lb.begin(), lb.end());
    }
}

} // namespace Velor
