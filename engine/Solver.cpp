#include "engine/Solver.h"

#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "engine/Force.h"
#include "engine/World.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace Velor {

namespace {

constexpr unsigned int kColouringSeed = 42;

// Below these sizes a loop runs on the calling thread: forking a team and
// passing its barriers would cost more than the work. Results are the same
// either way (members of one batch share no particle).
constexpr int kMinParallelParticles = 2048;
constexpr std::size_t kMinParallelBatch = 256;
constexpr int kMinParallelResets = 8192;

// ContactConstraint::solve for one self-collision pair, inlined into the
// pass: the same operations in the same order (the reference test compares
// the pass against ContactConstraint bit for bit).
inline void solveContact(Particle& pa, Particle& pb, double thickness, double compliance, double staticFriction,
                         double kineticFriction, double dt) {
    const double wa = pa.getInverseMass();
    const double wb = pb.getInverseMass();
    const double wSum = wa + wb;
    const double alphaTilde = compliance / (dt * dt);
    const double denominator = wSum + alphaTilde;
    if (denominator < 1e-12) return;
    if (wSum == 0.0) return;

    const Vector3d xa = pa.getPosition();
    const Vector3d xb = pb.getPosition();
    const Vector3d d = xa - xb;
    const double s = d.dot(d);
    if (!(1e-12 <= s && s < thickness * thickness)) return;
    const double length = std::sqrt(s);
    const Vector3d n = d / length;
    const double deltaLambda = (thickness - length) / denominator;
    const Vector3d push = n * deltaLambda;

    const Vector3d& oa = pa.getOldPosition();
    const Vector3d& ob = pb.getOldPosition();
    const Vector3d ma = xa - oa;
    const Vector3d mb = xb - ob;
    const Vector3d r = ma - mb;
    const Vector3d t = r - n * n.dot(r);
    const double tLength = t.norm();
    if (tLength > 1e-12) {
        if (tLength < deltaLambda * staticFriction) {
            pa.setPosition(xa - t * (wa / wSum));
            pb.setPosition(xb + t * (wb / wSum));
        } else {
            const Vector3d v = ma / dt - mb / dt;
            const Vector3d vt = v - n * n.dot(v);
            const double vLength = vt.norm();
            if (vLength > 1e-12) {
                const double cap = std::min(vLength, deltaLambda * kineticFriction / dt);
                const Vector3d u = -(vt / vLength) * cap;
                const Vector3d oaNew = oa - u * (wa / wSum) * dt;
                const Vector3d obNew = ob + u * (wb / wSum) * dt;
                pa.setOldPosition(oaNew);
                pb.setOldPosition(obNew);
            }
        }
    }
    pa.setPosition(pa.getPosition() + push * wa);
    pb.setPosition(pb.getPosition() - push * wb);
}

inline bool positiveFinite(double v) { return v > 0.0 && std::isfinite(v); }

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

std::string describe(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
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

template <typename T>
void releaseBackToFront(std::vector<std::unique_ptr<T>>& list) {
    while (!list.empty()) list.pop_back();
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
      m_time(0.0),
      m_anyParallelSegment(false) {
    // Room for dense folds up front, so that queries inside the substeps do
    // not have to grow the list.
    m_queryResult.reserve(256);
}

Solver::~Solver() = default;

// --- Frame loop ---------------------------------------------------------------

void Solver::update(World& world, double dt) {
    if (!positiveFinite(dt)) throw std::invalid_argument("delta_time must be positive and finite");
    const double h = dt / static_cast<double>(m_substeps);
    if (m_substeps > 0 && !usableSubstep(h)) {
        throw std::invalid_argument("delta_time " + describe(dt) + " is too small for " + std::to_string(m_substeps) +
                                    " substeps: the square of its substep underflows");
    }
    if (m_particles.empty()) return;
    // A refused frame changes nothing: every force is checked before any applies.
    if (m_substeps > 0) checkForces(world, h);

    if (!m_graphValid && !m_constraints.empty()) {
        m_graph.buildFrom(m_constraints, kColouringSeed);
        assignBatches(m_graph.colorBatches());
        m_graphValid = true;
    }

    // One hash per frame; every substep queries it. Without a usable
    // thickness there is no self-collision this frame (step skips it too).
    const double thickness = world.getThickness();
    if (selfCollides(thickness)) {
        m_hash.m_cellSize = thickness;
        m_hash.build(m_particles);
    }

    for (int i = 0; i < m_substeps; ++i) step(world, h);

    // The counter wraps modulo 2^32 (a snapshot may restore it at INT_MAX).
    m_frame = static_cast<int>(static_cast<uint32_t>(m_frame) + 1u);
    m_time += dt;
}

void Solver::step(World& world, double h) {
    // A step may be called without an update: what could refuse it is checked,
    // and what update would have prepared is prepared, before anything moves.
    if (!usableSubstep(h)) {
        throw std::invalid_argument("substep length " + describe(h) +
                                    " must be positive and finite, with a square that does not underflow");
    }
    checkForces(world, h);
    const double thickness = world.getThickness();
    if (selfCollides(thickness)) buildHashIfMissing(thickness);

    // 1. Forces.
    for (const std::shared_ptr<Force>& force : world.getForces()) force->apply(m_particles, h);

    // 2. Prediction.
    predictPositions(h);

    // 3. Multipliers start every substep at 0.
    resetMultipliers();

    // 4. Projection.
    projectPasses(h, m_iterations);

    // 5. Colliders. A move's drag belongs to the first substep after it,
    // however often the collider is listed: it ends with this substep.
    for (const std::shared_ptr<Collider>& collider : world.getColliders()) {
        collider->resolve(m_particles, h, thickness);
    }
    for (const std::shared_ptr<Collider>& collider : world.getColliders()) collider->endPendingMove();

    // 6. Self-collision.
    if (selfCollides(thickness)) solveSelfCollisions(h, thickness);
}

void Solver::checkForces(World& world, double h) const {
    // Forces apply in list order, so a force that throws would leave the
    // additions of the ones before it in the accumulators. The kinds that can
    // throw are checked here; the others never throw.
    for (const std::shared_ptr<Force>& force : world.getForces()) {
        if (const auto* aero = dynamic_cast<const AerodynamicForce*>(force.get())) aero->checkApply(m_particles, h);
    }
}

void Solver::buildHashIfMissing(double thickness) {
    // The self-collision queries need a build over at least the current
    // particles; update makes one every frame, a step without it may lack one.
    if (!m_hash.m_bucketStarts.empty() && m_hash.m_bucketOfParticle.size() <= m_particles.size()) return;
    m_hash.m_cellSize = thickness;
    m_hash.build(m_particles);
}

void Solver::resetMultipliers() {
    // Each reset touches only its own constraint.
    const int constraintCount = static_cast<int>(m_constraints.size());
#pragma omp parallel for schedule(static) if (constraintCount >= kMinParallelResets)
    for (int k = 0; k < constraintCount; ++k) m_constraints[k]->resetLambda();
    for (const auto& c : m_pins) c->resetLambda();
    for (const auto& c : m_attachments) c->resetLambda();
}

void Solver::solveConstraints(double h) { projectPasses(h, 1); }

void Solver::projectGeneralSerial(double h) {
    for (const auto& c : m_constraints) c->solve(m_particles, h);
}

void Solver::projectPasses(double h, int passes) {
    if (passes <= 0) return;

    if (m_batches.empty()) {
        for (int it = 0; it < passes; ++it) {
            projectGeneralSerial(h);
            for (const auto& pin : m_pins) pin->solve(m_particles, h);
            for (const auto& attachment : m_attachments) attachment->solve(m_particles, h);
        }
        return;
    }

    // One parallel region for all passes. A large batch is one worksharing
    // loop (its members share no particle) whose closing barrier orders it
    // before the next; small batches, volume constraints, pins and
    // attachments run on a single thread between barriers. Every thread walks
    // the same sequence of constructs, and the result matches running every
    // batch as its own parallel loop exactly.
#pragma omp parallel if (m_anyParallelSegment)
    {
        for (int it = 0; it < passes; ++it) {
            for (const Segment& segment : m_segments) {
                if (segment.parallel) {
                    const BatchMembers& members = m_batchMembers[segment.first];
                    const int m = members.size();
#pragma omp for schedule(static)
                    for (int k = 0; k < m; ++k) solveMember(members, k, h);

                    if (!m_batchSerial[segment.first].empty()) {
#pragma omp single
                        for (int k : m_batchSerial[segment.first]) m_constraints[k]->solve(m_particles, h);
                    }
                } else {
#pragma omp single
                    for (int b = segment.first; b < segment.last; ++b) {
                        const BatchMembers& members = m_batchMembers[b];
                        const int m = members.size();
                        for (int k = 0; k < m; ++k) solveMember(members, k, h);
                        for (int k : m_batchSerial[b]) m_constraints[k]->solve(m_particles, h);
                    }
                }
            }
#pragma omp single
            {
                for (const auto& pin : m_pins) pin->solve(m_particles, h);
                for (const auto& attachment : m_attachments) attachment->solve(m_particles, h);
            }
        }
    }
}

void Solver::findCandidatesAhead(double thickness) {
    const int n = static_cast<int>(m_particles.size());
    const int threads = omp_get_max_threads();
    if (static_cast<int>(m_aheadLists.size()) < threads) m_aheadLists.resize(threads);
    m_aheadOwner.resize(n);
    m_aheadBegin.resize(n);
    m_aheadEnd.resize(n);
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        std::vector<int>& list = m_aheadLists[t];
        list.clear();
#pragma omp for schedule(static)
        for (int i = 0; i < n; ++i) {
            m_aheadOwner[i] = t;
            m_aheadBegin[i] = static_cast<int>(list.size());
            if (m_particles[i].getInverseMass() != 0.0) {
                m_hash.appendAboveCompact(m_slotPositions, m_particles[i].getPosition(), thickness, i, list);
            }
            m_aheadEnd[i] = static_cast<int>(list.size());
        }
    }
}

inline void Solver::solveMember(const BatchMembers& members, int k, double h) {
    const int distances = static_cast<int>(members.distances.size());
    if (k < distances) {
        members.distances[k]->DistanceConstraint::solve(m_particles, h);
        return;
    }
    k -= distances;
    const int bendings = static_cast<int>(members.bendings.size());
    if (k < bendings) {
        members.bendings[k]->BendingConstraint::solve(m_particles, h);
        return;
    }
    members.others[k - bendings]->solve(m_particles, h);
}

void Solver::solveSelfCollisions(double h, double thickness) {
    // Bounded work: skipped when a query box might walk more cells than the
    // hash allows (never for the thickness the frame built the hash with).
    if (!m_hash.boxesFit(thickness)) return;
    const int n = static_cast<int>(m_particles.size());
    // The compact scan needs a build over exactly these particles with the
    // table size it was made for; anything else takes the general query.
    const bool compact = m_hash.m_slotOfParticle.size() == static_cast<std::size_t>(n) &&
                         m_hash.m_bucketStarts.size() == static_cast<std::size_t>(m_hash.m_tableSize) + 1 &&
                         m_hash.m_modMagic ==
                             UINT64_C(0xFFFFFFFFFFFFFFFF) / static_cast<std::uint32_t>(m_hash.m_tableSize) + 1;
    if (!compact) {
        for (int i = 0; i < n; ++i) {
            if (m_particles[i].getInverseMass() == 0.0) continue;
            const Vector3d point = m_particles[i].getPosition();
            m_hash.queryAbove(m_particles, point, thickness, i, m_queryResult);
            const std::vector<int>& adjacent = m_adjacency[i];
            for (int j : m_queryResult) {
                if (std::binary_search(adjacent.begin(), adjacent.end(), j)) continue;
                ContactConstraint contact(i, j, thickness, m_collisionCompliance, m_staticFriction,
                                          m_kineticFriction);
                contact.solve(m_particles, h);
            }
        }
        return;
    }

    m_slotPositions.resize(n);
    const int* slotOf = m_hash.m_slotOfParticle.data();
    const int* bucketOfParticle = m_hash.m_bucketOfParticle.data();
    for (int i = 0; i < n; ++i) m_slotPositions[slotOf[i]] = m_particles[i].getPosition();

    // Looking ahead pays when most lists stay valid, which is when few
    // contacts act; after a pass where most did not, it pauses a while.
    const bool ahead = n >= kMinParallelParticles && omp_get_max_threads() > 1 && m_aheadSkip == 0;
    if (m_aheadSkip > 0) --m_aheadSkip;
    if (ahead) {
        findCandidatesAhead(thickness);
        m_movedParticle.assign(n, 0);
        m_movedBucket.assign(static_cast<std::size_t>(m_hash.m_tableSize), 0);
    }
    bool anyMoved = false;
    int reused = 0;
    int looked = 0;
    constexpr int kMaxBoxCells = 64;
    int buckets[kMaxBoxCells];

    for (int i = 0; i < n; ++i) {
        if (m_particles[i].getInverseMass() == 0.0) continue;
        const Vector3d point = m_particles[i].getPosition();
        // Only partners above i are handled; the hash drops the others
        // before their distance test. Every distance test of i's query sees
        // the positions before any of i's contacts.
        const int* first = nullptr;
        const int* last = nullptr;
        if (ahead) {
            ++looked;
            bool valid = !m_movedParticle[i];
            if (valid && anyMoved) {
                int count = 0;
                valid = m_hash.boxBuckets(point, thickness, buckets, kMaxBoxCells, count);
                for (int c = 0; valid && c < count; ++c) valid = !m_movedBucket[buckets[c]];
            }
            if (valid) {
                const std::vector<int>& list = m_aheadLists[m_aheadOwner[i]];
                first = list.data() + m_aheadBegin[i];
                last = list.data() + m_aheadEnd[i];
                ++reused;
            }
        }
        if (first == nullptr) {
            m_hash.queryAboveCompact(m_slotPositions, point, thickness, i, m_queryResult);
            first = m_queryResult.data();
            last = first + m_queryResult.size();
        }
        const std::vector<int>& adjacent = m_adjacency[i];
        for (const int* it = first; it != last; ++it) {
            const int j = *it;
            if (std::binary_search(adjacent.begin(), adjacent.end(), j)) continue;
            solveContact(m_particles[i], m_particles[j], thickness, m_collisionCompliance, m_staticFriction,
                         m_kineticFriction, h);
            m_slotPositions[slotOf[i]] = m_particles[i].getPosition();
            m_slotPositions[slotOf[j]] = m_particles[j].getPosition();
            if (ahead) {
                m_movedParticle[i] = 1;
                m_movedParticle[j] = 1;
                m_movedBucket[bucketOfParticle[i]] = 1;
                m_movedBucket[bucketOfParticle[j]] = 1;
                anyMoved = true;
            }
        }
    }
    if (ahead && 2 * reused < looked) m_aheadSkip = 8;
}

void Solver::applyForces(World& world, double dt) {
    for (const std::shared_ptr<Force>& force : world.getForces()) force->apply(m_particles, dt);
}

void Solver::predictPositions(double dt) {
    const int n = static_cast<int>(m_particles.size());
#pragma omp parallel for schedule(static) if (n >= kMinParallelParticles)
    for (int i = 0; i < n; ++i) m_particles[i].integrate(dt);
}

// --- State ----------------------------------------------------------------------

int Solver::addParticle(const Particle& particle) {
    m_particles.push_back(particle);
    try {
        m_initialPositions.push_back(particle.getPosition());
        try {
            m_adjacency.emplace_back();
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
    m_initialPositions.clear();
    m_batches.clear();
    m_batchParallel.clear();
    m_batchSerial.clear();
    m_batchMembers.clear();
    m_segments.clear();
    m_anyParallelSegment = false;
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

namespace {

// A copy of c when its exact kind is one of the general kinds, else null.
std::unique_ptr<Constraint> copyOf(const Constraint& c) {
    const std::type_info& kind = typeid(c);
    if (kind == typeid(DistanceConstraint)) return std::make_unique<DistanceConstraint>(static_cast<const DistanceConstraint&>(c));
    if (kind == typeid(BendingConstraint)) return std::make_unique<BendingConstraint>(static_cast<const BendingConstraint&>(c));
    if (kind == typeid(StitchConstraint)) return std::make_unique<StitchConstraint>(static_cast<const StitchConstraint&>(c));
    return nullptr;
}

} // namespace

void Solver::layOutInBatchOrder(const std::vector<std::vector<int>>& batches) {
    // Fresh copies allocated one after another in batch order, so that a
    // batch walks memory forwards; the list keeps its order and every
    // constraint its values. All copies are made before the list changes.
    const std::size_t n = m_constraints.size();
    std::vector<std::unique_ptr<Constraint>> fresh(n);
    for (const std::vector<int>& batch : batches) {
        for (int k : batch) {
            if (k >= 0 && static_cast<std::size_t>(k) < n && !fresh[k]) fresh[k] = copyOf(*m_constraints[k]);
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (fresh[k]) std::swap(m_constraints[k], fresh[k]);
    }
}

void Solver::assignBatches(std::vector<std::vector<int>> batches) {
    layOutInBatchOrder(batches);
    std::vector<std::vector<int>> parallel(batches.size());
    std::vector<std::vector<int>> serial(batches.size());
    std::vector<Segment> segments;
    bool anyParallel = false;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        for (int k : batches[b]) {
            if (dynamic_cast<const VolumeConstraint*>(m_constraints[k].get()) != nullptr) {
                serial[b].push_back(k);
            } else {
                parallel[b].push_back(k);
            }
        }
        std::sort(serial[b].begin(), serial[b].end());

        const int index = static_cast<int>(b);
        if (parallel[b].size() >= kMinParallelBatch) {
            segments.push_back({index, index + 1, true});
            anyParallel = true;
        } else if (!segments.empty() && !segments.back().parallel) {
            segments.back().last = index + 1;
        } else {
            segments.push_back({index, index + 1, false});
        }
    }
    m_batches = std::move(batches);
    std::vector<BatchMembers> members(parallel.size());
    for (std::size_t b = 0; b < parallel.size(); ++b) {
        for (int k : parallel[b]) {
            Constraint* c = m_constraints[k].get();
            // Exact type tests: a kind derived from these keeps its own solve.
            if (typeid(*c) == typeid(DistanceConstraint)) {
                members[b].distances.push_back(static_cast<DistanceConstraint*>(c));
            } else if (typeid(*c) == typeid(BendingConstraint)) {
                members[b].bendings.push_back(static_cast<BendingConstraint*>(c));
            } else {
                members[b].others.push_back(c);
            }
        }
    }
    m_batchParallel = std::move(parallel);
    m_batchSerial = std::move(serial);
    m_batchMembers = std::move(members);
    m_segments = std::move(segments);
    m_anyParallelSegment = anyParallel;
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
}

void Solver::addStitch(int a, int b, double compliance) {
    checkParticleIndex(a);
    checkParticleIndex(b);
    ensureRoom(m_adjacency[a], 1);
    ensureRoom(m_adjacency[b], 1);
    m_constraints.push_back(std::make_unique<StitchConstraint>(a, b, compliance));
    addAdjacency(a, b);
    m_graphValid = false;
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
    checkParticleIndex(particle);
    checkCollider(collider);
    m_attachments.push_back(
        std::make_unique<AttachmentConstraint>(particle, collider, localAnchor, compliance, restLength));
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
