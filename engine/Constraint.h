#pragma once

#include <memory>
#include <vector>

#include "engine/Particle.h"
#include "engine/ParticleAccess.h"
#include "engine/Projection.h"
#include "engine/Records.h"

namespace Velor {

class Collider;
class MeshCollider;

// The abstract XPBD constraint. Every projection is one step applied at once:
//   alphaTilde  = compliance / dt^2
//   deltaLambda = (-C - alphaTilde * lambda) / (sum_i w_i |grad_i C|^2 + alphaTilde)
//   lambda     += deltaLambda,  x_i += w_i * deltaLambda * grad_i C
// and writes its particles immediately (Gauss-Seidel), so the next constraint
// sees the corrected positions. solve() is on the hot path: it allocates nothing
// and touches only its own particles and its own multiplier.
class Constraint {
public:
    virtual ~Constraint() = default;

    // One projection with time step dt (the solver's substep).
    virtual void solve(std::vector<Particle>& particles, double dt) = 0;

    virtual void resetLambda() { m_lambda = 0.0; }
    virtual double getLambda() const { return m_lambda; }
    virtual void setLambda(double lambda) { m_lambda = lambda; }

    // The particles that solve() moves, for the colouring. Allocates; called
    // only while the colouring is rebuilt.
    virtual std::vector<int> getParticleIndices() const = 0;

protected:
    explicit Constraint(double compliance);

    double m_lambda;
    double m_compliance;
};

// Keeps two particles at a rest length. Its compliance is a member of its own;
// the base compliance stays 0.
class DistanceConstraint final : public Constraint {
public:
    DistanceConstraint(int a, int b, double restLength, double compliance);

    void solve(std::vector<Particle>& particles, double dt) override;
    std::vector<int> getParticleIndices() const override;

    template <class Access>
    void project(const Access& particles, double dt) {
        projectPair(particles, m_a, m_b, m_restLength, alphaTildeOf(m_distanceCompliance, dt), m_lambda);
    }

    int getA() const { return m_a; }
    int getB() const { return m_b; }
    double getRestLength() const { return m_restLength; }
    double getCompliance() const { return m_distanceCompliance; }

private:
    int m_a;
    int m_b;
    double m_restLength;
    double m_distanceCompliance;
};

// Pulls two particles together: a distance constraint of rest length 0.
class StitchConstraint final : public Constraint {
public:
    StitchConstraint(int a, int b, double compliance);

    void solve(std::vector<Particle>& particles, double dt) override;
    std::vector<int> getParticleIndices() const override;

    template <class Access>
    void project(const Access& particles, double dt) {
        projectPair(particles, m_a, m_b, 0.0, alphaTildeOf(m_compliance, dt), m_lambda);
    }

    int getA() const { return m_a; }
    int getB() const { return m_b; }
    double getCompliance() const { return m_compliance; }

private:
    int m_a;
    int m_b;
};

// Pulls one particle to a fixed point in world space.
class PinConstraint final : public Constraint {
public:
    PinConstraint(int particle, const Vector3d& target, double compliance);

    void solve(std::vector<Particle>& particles, double dt) override;
    std::vector<int> getParticleIndices() const override;

    template <class Access>
    void project(const Access& particles, double dt) {
        projectToPoint(particles, m_particle, m_target, 0.0, alphaTildeOf(m_compliance, dt), m_lambda);
    }

    int getParticle() const { return m_particle; }
    const Vector3d& getTarget() const { return m_target; }

private:
    int m_particle;
    Vector3d m_target;
};

// Pushes two particles apart to the contact thickness and applies static or
// kinetic friction to their relative tangential motion. Built as a local value
// per candidate pair and solved once; its multiplier is never used.
// Native interface only, kept as it is: the engine builds none (its self-collision pass calls projectContact).
class ContactConstraint final : public Constraint {
public:
    ContactConstraint(int a, int b, double thickness, double compliance, double staticFriction,
                      double kineticFriction);

    void solve(std::vector<Particle>& particles, double dt) override;
    std::vector<int> getParticleIndices() const override;

private:
    int m_a;
    int m_b;
    double m_thickness;
    double m_staticFriction;
    double m_kineticFriction;
};

// Drives the dihedral angle across the hinge a-b, between the triangle with
// wing c and the triangle with wing d, towards the rest angle. The angle is 0
// for a flat pair with c and d on opposite sides of the hinge.
class BendingConstraint final : public Constraint {
public:
    BendingConstraint(int a, int b, int c, int d, double restAngle, double compliance);

    void solve(std::vector<Particle>& particles, double dt) override;
    std::vector<int> getParticleIndices() const override;

    // A step shorter than Epsilon::kLength projects nothing.
    template <class Access>
    void project(const Access& particles, double dt) {
        if (dt < Epsilon::kLength) return;
        projectBending(particles, m_a, m_b, m_c, m_d, m_restAngle, alphaTildeOf(m_compliance, dt), m_lambda);
    }

    int getA() const { return m_a; }
    int getB() const { return m_b; }
    int getC() const { return m_c; }
    int getD() const { return m_d; }

    double getRestAngle() const { return m_restAngle; }
    double getCompliance() const { return m_compliance; }

    // The dihedral angle in (-pi, pi] of the four positions, in the convention above.
    static double computeAngle(const Vector3d& xa, const Vector3d& xb, const Vector3d& xc, const Vector3d& xd);

private:
    int m_a;
    int m_b;
    int m_c;
    int m_d;
    double m_restAngle;
};

// Keeps the volume enclosed by a closed set of triangles at the volume it had
// when the constraint was made. Lists no particle for the colouring, while its
// projection moves every particle of its triangles: the solver projects it on
// its own.
class VolumeConstraint final : public Constraint {
public:
    // The rest volume is measured on the given particles, which the triangle
    // indices index.
    VolumeConstraint(const std::vector<Triangle>& triangles, const std::vector<Particle>& particles,
                     double compliance);

    void solve(std::vector<Particle>& particles, double dt) override;
    std::vector<int> getParticleIndices() const override;

    // Defined for ParticleArrayAccess and CompactParticleAccess.
    template <class Access>
    void project(const Access& particles, double dt);

    // Signed volume of the triangles on the given particles: positive when they
    // are wound counter-clockwise seen from outside; 0 without triangles.
    double computeVolume(const std::vector<Particle>& particles) const;

    const std::vector<Triangle>& getTriangles() const { return m_triangles; }
    double getRestVolume() const { return m_restVolume; }
    // The distinct particles of the triangles, ascending: the particles a
    // projection moves, which getParticleIndices does not list.
    const std::vector<int>& getMovedParticles() const { return m_particles; }

private:
    template <class Access>
    double volumeOf(const Access& particles) const;

    std::vector<Triangle> m_triangles;
    double m_restVolume;

    // Projection scratch, sized once at construction so that solve() does not
    // allocate: the distinct particles of the triangles in ascending index
    // order, each triangle's corners as slots into that list, and one gradient
    // accumulator per slot.
    std::vector<int> m_particles;
    std::vector<int> m_cornerSlots;
    std::vector<Vector3d> m_gradients;
};

// Ties one particle to a point that moves with a collider: a world vertex of a
// mesh collider (vertex mode), or a point fixed in the collider's frame
// (local-anchor mode, target vertex -1). A vertex that the collider does not
// have falls back to the local anchor, which is (0, 0, 0) in vertex mode: the
// collider's position. Only the particle moves.
class AttachmentConstraint final : public Constraint {
public:
    // Both throw std::invalid_argument when the collider pointer is empty.
    AttachmentConstraint(int particle, std::shared_ptr<Collider> collider, int targetVertex, double compliance,
                         double restLength);
    AttachmentConstraint(int particle, std::shared_ptr<Collider> collider, const Vector3d& localAnchor,
                         double compliance, double restLength);

    void solve(std::vector<Particle>& particles, double dt) override;
    std::vector<int> getParticleIndices() const override;

    template <class Access>
    void project(const Access& particles, double dt) {
        projectToPoint(particles, m_particle, computeWorldAnchor(), m_restLength, alphaTildeOf(m_compliance, dt),
                       m_lambda);
    }

    // The anchor's current world position.
    Vector3d computeWorldAnchor() const;

    int getParticleId() const { return m_particle; }
    const std::shared_ptr<Collider>& getCollider() const { return m_collider; }
    int getTargetVertex() const { return m_targetVertex; }
    const Vector3d& getLocalAnchor() const { return m_localAnchor; }
    double getRestLength() const { return m_restLength; }

private:
    int m_particle;
    std::shared_ptr<Collider> m_collider;
    int m_targetVertex;
    Vector3d m_localAnchor;
    double m_restLength;

    // The collider seen as a mesh collider, or null: the run-time type test is
    // made once, since the collider never changes.
    const MeshCollider* m_mesh;
};

// The kinds of the general list, which the engine's passes project without a
// virtual call, told by the exact type (the one place that tells them). Any
// other kind is Other: pins and attachments, which the solver keeps in lists
// of their own, contacts, and a kind of the caller's own.
enum class ConstraintKind : unsigned char { Distance, Stitch, Bending, Volume, Other };
ConstraintKind constraintKindOf(const Constraint& c);

// Calls f(p) for each index that c.getParticleIndices() lists, in its order,
// without building the list for the kinds defined here (the colouring and
// the batch schedule read every constraint of the general list).
template <class F>
void forEachListedParticle(const Constraint& c, F&& f) {
    switch (constraintKindOf(c)) {
    case ConstraintKind::Distance: {
        const auto& d = static_cast<const DistanceConstraint&>(c);
        f(d.getA());
        f(d.getB());
        break;
    }
    case ConstraintKind::Stitch: {
        const auto& s = static_cast<const StitchConstraint&>(c);
        f(s.getA());
        f(s.getB());
        break;
    }
    case ConstraintKind::Bending: {
        const auto& b = static_cast<const BendingConstraint&>(c);
        f(b.getA());
        f(b.getB());
        f(b.getC());
        f(b.getD());
        break;
    }
    case ConstraintKind::Volume:
        break;
    default:
        for (int p : c.getParticleIndices()) f(p);
    }
}

} // namespace Velor
