/*
 * Keeps the solver's per-particle lists (particles, initial positions, adjacency) the same length,
 * and keeps the colouring and schedule flags in step with every edit. A general constraint is
 * added in a fixed order: check every index, reserve adjacency room, append the constraint, record
 * its particle pairs, then mark the graph invalid. Pins and attachments sit outside the colouring,
 * so adding or removing one only marks the schedule stale. A build noted with buildMark can be cut
 * back by rollBack to the particle and constraint counts and the two flags it held then.
 */
#include "engine/Solver.h"

#include "engine/Assert.h"
#include "engine/Constraint.h"
#include "engine/ReleaseOrder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

// The solver's state and its building: particles, constraints, adjacency.
// The frame loop is in Solver.cpp.

namespace Velor {

namespace {

// Removes, keeping the order of the rest, every constraint of `list` whose
// particle is `particle`; the removed ones are released. Whether there were any.
template <typename T, typename ParticleOf>
bool removeByParticle(std::vector<std::unique_ptr<T>>& list, int particle, ParticleOf particleOf) {
    const auto kept = std::remove_if(list.begin(), list.end(),
                                     [&](const std::unique_ptr<T>& c) { return particleOf(*c) == particle; });
    // Tested before the erase, because after it `kept` no longer tells whether anything matched.
    const bool any = kept != list.end();
    list.erase(kept, list.end());
    return any;
}

// Grows a list geometrically so that `extra` more entries fit without a
// reallocation; done before a constraint is appended, so that recording its
// adjacency pairs afterwards cannot fail half way.
void ensureRoom(std::vector<int>& list, std::size_t extra) {
    const std::size_t needed = list.size() + extra;
    // Capacity at least doubles: size 4, capacity 4, extra 1 reserves max(5, 8) = 8, so repeated
    // appends stay amortised.
    if (needed > list.capacity()) list.reserve(std::max(needed, 2 * list.capacity()));
}

} // namespace

int Solver::addParticle(const Particle& particle) {
    // Each later push is undone if it throws, so a failed add leaves all three lists as long as
    // before; the returned index is the new particle's slot.
    m_particles.push_back(particle);
    try {
        m_initialPositions.push_back(particle.getPosition());
        try {
            m_adjacency.emplace_back();
            // Bumped only after the adjacency list exists, so a failed add changes no version.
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
        // Setting both the position and the old position gives each particle zero Verlet velocity
        // at its starting point; constraints and adjacency are left untouched.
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
    // The schedule is emptied and marked stale, and the graph marked invalid, so nothing built for
    // the old constraints is reused.
    m_scheduleFresh = false;
    releaseBackToFront(m_pins);
    releaseBackToFront(m_attachments);
    m_graphValid = false;
    m_frame = 0;
    m_time = 0.0;
}

void Solver::checkParticleIndex(int index) const {
    // The negative test comes first, so a negative index never reaches the unsigned comparison.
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
    // Colours the general list only; pins and attachments are not coloured.
    m_graph.buildFrom(m_constraints, seed);
    assignBatches(m_graph.colorBatches());
}

void Solver::assignBatches(std::vector<std::vector<int>> batches) {
    m_batches = std::move(batches);
    // The schedule is marked stale before ensureSchedule runs, because the new batches no longer
    // match it.
    m_scheduleFresh = false;
    ensureSchedule();
}

// --- Constraint building --------------------------------------------------------

void Solver::addDistanceConstraint(int a, int b, double compliance) {
    checkParticleIndex(a);
    checkParticleIndex(b);
    const Vector3d d = m_particles[a].getPosition() - m_particles[b].getPosition();
    // The rest length is the current distance: particles at (0,0,0) and (3,4,0) give sqrt(0 + (9 +
    // 16)) = 5.
    const double restLength = std::sqrt(d.z() * d.z() + (d.x() * d.x() + d.y() * d.y()));
    // Room is reserved before the constraint is appended, so the push_backs in addAdjacency cannot
    // throw once it is in the list.
    ensureRoom(m_adjacency[a], 1);
    ensureRoom(m_adjacency[b], 1);
    m_constraints.push_back(std::make_unique<DistanceConstraint>(a, b, restLength, compliance));
    addAdjacency(a, b);
    m_graphValid = false;
    // While colour batches exist, a new constraint belongs to none of them until the next
    // colouring; the invalid graph flag records that.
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
            // An index that fits only one of the two particle lists is still refused.
            check(index, m_particles.size(), " particles");
        }
    }
    auto constraint = std::make_unique<VolumeConstraint>(triangles, particles, compliance);
    const double restVolume = constraint->getRestVolume();
    // Unlike the other general constraints, a volume constraint records no adjacency pairs.
    m_constraints.push_back(std::move(constraint));
    m_graphValid = false;
    if (m_batches.empty()) m_scheduleFresh = false; // the serial schedule lists every constraint
    return restVolume;
}

void Solver::addPin(int particle, const Vector3d& target, double compliance) {
    checkParticleIndex(particle);
    m_pins.push_back(std::make_unique<PinConstraint>(particle, target, compliance));
    // The graph flag stays as it was, because pins are projected after the colour batches, not
    // inside them.
    m_scheduleFresh = false; // the passes' tail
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
    m_scheduleFresh = false;
}

void Solver::addAttachmentLocal(int particle, std::shared_ptr<Collider> collider, const Vector3d& localAnchor,
                                double compliance, double restLength) {
    checkParticleIndex(particle);
    checkCollider(collider);
    m_attachments.push_back(
        std::make_unique<AttachmentConstraint>(particle, std::move(collider), localAnchor, compliance, restLength));
    m_scheduleFresh = false;
}

void Solver::addAttach(int particle, std::shared_ptr<Collider> collider, const Vector3d& localAnchor,
                       double compliance, double restLength) {
    // Same as addAttachmentLocal.
    addAttachmentLocal(particle, collider, localAnchor, compliance, restLength);
}

void Solver::removePin(int particle) {
    // An index with no pin is not an error and changes nothing, the schedule flag included.
    if (removeByParticle(m_pins, particle, [](const PinConstraint& pin) { return pin.getParticle(); })) {
        m_scheduleFresh = false;
    }
}

void Solver::removeAttachment(int particle) {
    if (removeByParticle(m_attachments, particle,
                         [](const AttachmentConstraint& attachment) { return attachment.getParticleId(); })) {
        m_scheduleFresh = false;
    }
}

void Solver::removeAttach(int particle) { removeAttachment(particle); }

void Solver::rollBack(const BuildMark& mark) {
    VELOR_ASSERT(mark.particles <= m_particles.size() && mark.constraints <= m_constraints.size(),
                 "a build is taken back to a mark of its own solver");
    // Constraints are released before the particles they join are erased.
    releaseBackTo(m_constraints, mark.constraints);
    const auto from = static_cast<std::ptrdiff_t>(mark.particles);
    m_particles.erase(m_particles.begin() + from, m_particles.end());
    m_initialPositions.erase(m_initialPositions.begin() + from, m_initialPositions.end());
    m_adjacency.erase(m_adjacency.begin() + from, m_adjacency.end());
    // Each list is sorted, so its last entry is its largest neighbour; if that is below the mark,
    // every surviving particle refers only to surviving particles.
    VELOR_ASSERT(std::all_of(m_adjacency.begin(), m_adjacency.end(),
                             [&](const std::vector<int>& list) {
                                 return list.empty() || static_cast<std::size_t>(list.back()) < mark.particles;
                             }),
                 "the constraints taken back joined only particles added after the mark");
    ++m_adjacencyVersion; // a new version, never an earlier one: the lists' users compare versions
    // The colouring and the schedule describe the constraints up to the mark,
    // which are the ones left.
    m_graphValid = mark.graphValid;
    m_scheduleFresh = mark.scheduleFresh;
}

void Solver::addAdjacency(int a, int b) {
    checkParticleIndex(a);
    checkParticleIndex(b);
    // The version grows even when the pair already exists, so repeated calls bump it without
    // changing any list.
    ++m_adjacencyVersion;
    std::vector<int>& la = m_adjacency[a];
    // A linear search skips a duplicate; the sort after each append keeps the list ascending, e.g.
    // [2, 7] plus 4 becomes [2, 4, 7]. With a == b the particle appears once in its own list,
    // since the second search finds it.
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
