/*
 * Implements Particle's state and updates: construction at rest, force accumulation scaled by
 * inverse mass through lock-free adds, Verlet integration through the static overload, mass
 * accumulation and implicit velocity.
 */
#include "engine/Particle.h"

namespace Velor {

namespace {

// Relaxed compare-and-swap add on a plain double (C++17 has no atomic_ref).
inline void atomicAdd(double* target, double value) {
    double expected;
    __atomic_load(target, &expected, __ATOMIC_RELAXED);
    double desired;
    // On a failed exchange `expected` is reloaded with the current value, so the sum is recomputed
    // until no other thread intervened.
    do {
        desired = expected + value;
    } while (!__atomic_compare_exchange(target, &expected, &desired, /*weak=*/true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

} // namespace

// Old position equals position, so the particle starts with zero implicit velocity.
Particle::Particle(const Vector3d& position)
    : m_position(position),
      m_oldPosition(position),
      m_forceAccumulator(Vector3d::Zero()),
      m_inverseMass(1.0),
      m_damping(0.99) {}

void Particle::addForceTo(Vector3d& accumulator, const Vector3d& force, double inverseMass) {
    const double w = inverseMass;
    double* acc = accumulator.data();
    // Three independent atomic adds, not one atomic vector update.
    atomicAdd(acc + 0, force.x() * w);
    atomicAdd(acc + 1, force.y() * w);
    atomicAdd(acc + 2, force.z() * w);
}

void Particle::clearForces() { m_forceAccumulator.setZero(); }

void Particle::integrate(double dt) {
    integrate(m_position, m_oldPosition, m_forceAccumulator, m_inverseMass, m_damping, dt);
}

void Particle::addMass(double mass) {
    // Skipped for w == 0, which would divide by zero; e.g. w 0.5 plus mass 2 gives 1/(2+2) = 0.25.
    if (m_inverseMass == 0.0) return;
    m_inverseMass = 1.0 / (mass + 1.0 / m_inverseMass);
}

Vector3d Particle::getVelocity(double dt) const {
    // Steps below 1e-7 report zero rather than dividing by a near-zero dt.
    if (dt < 1e-7) return Vector3d::Zero();
    return (m_position - m_oldPosition) / dt;
}

} // namespace Velor
