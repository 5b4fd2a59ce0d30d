#pragma once

#include <Eigen/Core>

namespace Velor {

using Vector3d = Eigen::Vector3d;

// One simulated point. Velocity is implicit: (position - oldPosition) / dt.
// The force accumulator stores force * inverseMass, i.e. an acceleration.
class Particle {
public:
    explicit Particle(const Vector3d& position);

    // accumulator += force * inverseMass, one lock-free CAS per component so
    // that faces sharing a particle can add from several threads at once.
    void addForce(const Vector3d& force);
    void clearForces();

    // Damped position Verlet:
    //   x' = (x + d (x - o)) + a dt^2,  o' = x,  a' = 0.
    void integrate(double dt);

    void setPosition(const Vector3d& p) { m_position = p; }
    void setOldPosition(const Vector3d& p) { m_oldPosition = p; }
    void setInverseMass(double w) { m_inverseMass = w; }
    // Mass accumulates: w' = 1 / (m + 1 / w); a fixed particle (w == 0) stays fixed.
    void addMass(double mass);

    const Vector3d& getPosition() const { return m_position; }
    const Vector3d& getOldPosition() const { return m_oldPosition; }
    double getInverseMass() const { return m_inverseMass; }
    Vector3d getVelocity(double dt) const;

    // Read access for the file layer and tests.
    const Vector3d& getForceAccumulator() const { return m_forceAccumulator; }
    double getDamping() const { return m_damping; }

private:
    Vector3d m_position;
    Vector3d m_oldPosition;
    Vector3d m_forceAccumulator;
    double m_inverseMass;
    double m_damping;
};

} // namespace Velor
