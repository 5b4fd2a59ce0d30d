#pragma once

#include <Eigen/Core>

namespace Velor {

using Vector3d = Eigen::Vector3d;

// One simulated point. Velocity is implicit: (position - oldPosition) / dt.
// The force accumulator stores force * inverseMass, i.e. an acceleration.
class Particle {
public:
    explicit Particle(const Vector3d& position);

    // accumulator += force * inverseMass, one lock-free CAS per component: a
    // force of the caller's own kind may add to one particle from several
    // threads at once (the engine's own forces do not: the aerodynamic
    // faces' shares are summed per particle).
    void addForce(const Vector3d& force) { addForceTo(m_forceAccumulator, force, m_inverseMass); }
    // The same on a loose accumulator.
    static void addForceTo(Vector3d& accumulator, const Vector3d& force, double inverseMass);
    void clearForces();

    // Damped position Verlet:
    //   x' = (x + d (x - o)) + a dt^2,  o' = x,  a' = 0.
    void integrate(double dt);

    // The same two operations on loose fields (the solver's working arrays):
    // accumulator += force * inverseMass per component, and the integration.
    static void accumulate(Vector3d& accumulator, const Vector3d& force, double inverseMass) {
        accumulator.x() += force.x() * inverseMass;
        accumulator.y() += force.y() * inverseMass;
        accumulator.z() += force.z() * inverseMass;
    }
    static void integrate(Vector3d& position, Vector3d& oldPosition, Vector3d& accumulator, double inverseMass,
                          double damping, double dt) {
        if (!(inverseMass > 0.0)) {
            accumulator.setZero();
            oldPosition = position;
            return;
        }
        const double dt2 = dt * dt;
        Vector3d next;
        for (int i = 0; i < 3; ++i) {
            next[i] = (position[i] + damping * (position[i] - oldPosition[i])) + accumulator[i] * dt2;
        }
        oldPosition = position;
        position = next;
        accumulator.setZero();
    }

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
    // The solver's frame loop keeps the accumulator in its working arrays and
    // scatters it back with this.
    void setForceAccumulator(const Vector3d& a) { m_forceAccumulator = a; }
    double getDamping() const { return m_damping; }

private:
    Vector3d m_position;
    Vector3d m_oldPosition;
    Vector3d m_forceAccumulator;
    double m_inverseMass;
    double m_damping;
};

} // namespace Velor
