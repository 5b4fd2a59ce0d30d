#pragma once

#include "engine/Particle.h"

#include <vector>

namespace Velor {

// The projections, contacts and collider responses are written once, as
// templates over a particle access: the virtual interfaces pass the particle
// array through ParticleArrayAccess, the solver's frame loop passes its
// compact working arrays through CompactParticleAccess. Both hand out the
// same Vector3d values, so every expression evaluates to the same bits.
//
// An access provides, for a particle index i:
//   const Vector3d& position(i), oldPosition(i);  double inverseMass(i);
//   void setPosition(i, const Vector3d&), setOldPosition(i, const Vector3d&);
//   void addForce(i, const Vector3d&) (atomic: scaled by the inverse mass);
//   forceAccumulator(i), setForceAccumulator(i, const Vector3d&).

// Over the solver's particle array (the records of Particle).
class ParticleArrayAccess {
public:
    explicit ParticleArrayAccess(std::vector<Particle>& particles) : m_particles(particles.data()) {}

    const Vector3d& position(int i) const { return m_particles[i].getPosition(); }
    const Vector3d& oldPosition(int i) const { return m_particles[i].getOldPosition(); }
    double inverseMass(int i) const { return m_particles[i].getInverseMass(); }
    void setPosition(int i, const Vector3d& p) const { m_particles[i].setPosition(p); }
    void setOldPosition(int i, const Vector3d& p) const { m_particles[i].setOldPosition(p); }
    // Particle::addForce: atomic, as forces of several threads may meet.
    void addForce(int i, const Vector3d& f) const { m_particles[i].addForce(f); }
    const Vector3d& forceAccumulator(int i) const { return m_particles[i].getForceAccumulator(); }
    void setForceAccumulator(int i, const Vector3d& a) const { m_particles[i].setForceAccumulator(a); }

private:
    Particle* m_particles;
};

// Over separate contiguous arrays of positions, old positions and inverse
// masses (the solver's working copy during a frame).
class CompactParticleAccess {
public:
    CompactParticleAccess(Vector3d* positions, Vector3d* oldPositions, const double* inverseMasses,
                          Vector3d* accumulators = nullptr)
        : m_positions(positions),
          m_oldPositions(oldPositions),
          m_inverseMasses(inverseMasses),
          m_accumulators(accumulators) {}

    const Vector3d& position(int i) const { return m_positions[i]; }
    const Vector3d& oldPosition(int i) const { return m_oldPositions[i]; }
    double inverseMass(int i) const { return m_inverseMasses[i]; }
    void setPosition(int i, const Vector3d& p) const { m_positions[i] = p; }
    void setOldPosition(int i, const Vector3d& p) const { m_oldPositions[i] = p; }
    // As Particle::addForce, on the accumulator array.
    void addForce(int i, const Vector3d& f) const { Particle::addForceTo(m_accumulators[i], f, m_inverseMasses[i]); }
    const Vector3d& forceAccumulator(int i) const { return m_accumulators[i]; }
    void setForceAccumulator(int i, const Vector3d& a) const { m_accumulators[i] = a; }
    // Brings the position and inverse mass of i into the cache.
    void prefetch(int i) const {
        __builtin_prefetch(m_positions + i);
        __builtin_prefetch(m_inverseMasses + i);
    }

private:
    Vector3d* m_positions;
    Vector3d* m_oldPositions;
    const double* m_inverseMasses;
    Vector3d* m_accumulators;
};

} // namespace Velor
