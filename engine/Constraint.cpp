/*
 * Builds the constraint kinds and routes each `solve` on a particle vector through
 * `ParticleArrayAccess` to that kind's projection, so one projection serves both the plain array
 * and the compact access. `VolumeConstraint` does its setup once: it records its distinct
 * particles and each corner's slot among them, so every projection can add gradients per particle
 * without searching. `AttachmentConstraint` always holds a collider and reads its anchor from that
 * collider's current pose, or from a world vertex when the collider is a mesh. `constraintKindOf`
 * names four kinds by exact type and calls every other type Other.
 */
#include "engine/Constraint.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include <Eigen/Geometry>

#include "engine/Collider.h"

namespace Velor {

namespace {

// Returns the collider as a mesh only when its exact type is `MeshCollider`, as `colliderKindOf`
// compares `typeid`; a null pointer or any other kind gives nullptr.
const MeshCollider* meshOf(const Collider* collider) {
    return collider != nullptr && colliderKindOf(*collider) == ColliderKind::Mesh
               ? static_cast<const MeshCollider*>(collider)
               : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Base

Constraint::Constraint(double compliance) : m_lambda(0.0), m_compliance(compliance) {}

// ---------------------------------------------------------------------------
// Distance

DistanceConstraint::DistanceConstraint(int a, int b, double restLength, double compliance)
    : Constraint(0.0), m_a(a), m_b(b), m_restLength(restLength), m_distanceCompliance(compliance) {}

// The base gets compliance 0 here, while the distance compliance is kept apart in
// `m_distanceCompliance`; `solve` only forwards to `project`.
void DistanceConstraint::solve(std::vector<Particle>& particles, double dt) {
    project(ParticleArrayAccess(particles), dt);
}

std::vector<int> DistanceConstraint::getParticleIndices() const { return {m_a, m_b}; }

// ---------------------------------------------------------------------------
// Stitch

StitchConstraint::StitchConstraint(int a, int b, double compliance) : Constraint(compliance), m_a(a), m_b(b) {}

void StitchConstraint::solve(std::vector<Particle>& particles, double dt) {
    project(ParticleArrayAccess(particles), dt);
}

std::vector<int> StitchConstraint::getParticleIndices() const { return {m_a, m_b}; }

// ---------------------------------------------------------------------------
// Pin

PinConstraint::PinConstraint(int particle, const Vector3d& target, double compliance)
    : Constraint(compliance), m_particle(particle), m_target(target) {}

void PinConstraint::solve(std::vector<Particle>& particles, double dt) {
    project(ParticleArrayAccess(particles), dt);
}

std::vector<int> PinConstraint::getParticleIndices() const { return {m_particle}; }

// ---------------------------------------------------------------------------
// Contact

ContactConstraint::ContactConstraint(int a, int b, double thickness, double compliance, double staticFriction,
                                     double kineticFriction)
    : Constraint(compliance),
      m_a(a),
      m_b(b),
      m_thickness(thickness),
      m_staticFriction(staticFriction),
      m_kineticFriction(kineticFriction) {}

// Contacts pass their own thickness and both friction coefficients, with alpha tilde derived from
// the compliance and this `dt`.
void ContactConstraint::solve(std::vector<Particle>& particles, double dt) {
    projectContact(ParticleArrayAccess(particles), m_a, m_b, m_thickness, alphaTildeOf(m_compliance, dt),
                   m_staticFriction, m_kineticFriction, dt);
}

std::vector<int> ContactConstraint::getParticleIndices() const { return {m_a, m_b}; }

// ---------------------------------------------------------------------------
// Bending

BendingConstraint::BendingConstraint(int a, int b, int c, int d, double restAngle, double compliance)
    : Constraint(compliance), m_a(a), m_b(b), m_c(c), m_d(d), m_restAngle(restAngle) {}

// `e` is the shared edge a to b; `nc` and `nd` are unnormalised normals of triangles (a, b, c) and
// (a, b, d), handed to `dihedralAngle` with their squared lengths and the edge length.
double BendingConstraint::computeAngle(const Vector3d& xa, const Vector3d& xb, const Vector3d& xc,
                                       const Vector3d& xd) {
    const Vector3d e = xb - xa;
    const Vector3d nc = e.cross(xc - xa);
    const Vector3d nd = e.cross(xd - xa);
    return dihedralAngle(e, e.norm(), nc, nd, nc.squaredNorm(), nd.squaredNorm());
}

void BendingConstraint::solve(std::vector<Particle>& particles, double dt) {
    project(ParticleArrayAccess(particles), dt);
}

std::vector<int> BendingConstraint::getParticleIndices() const { return {m_a, m_b, m_c, m_d}; }

// ---------------------------------------------------------------------------
// Volume

VolumeConstraint::VolumeConstraint(const std::vector<Triangle>& triangles, const std::vector<Particle>& particles,
                                   double compliance)
    : Constraint(compliance), m_triangles(triangles), m_restVolume(0.0) {
    // Stored as an absolute value, so either winding gives a positive rest volume; `project`
    // compares `|V|` against it.
    m_restVolume = std::abs(computeVolume(particles));

    // Distinct particles in ascending order, and each corner's slot among them.
    m_particles.reserve(m_triangles.size() * 3);
    // Every corner index is collected, then sort and unique leave each particle once in ascending
    // order, e.g. triangles (2,5,7) and (5,7,9) give [2,5,7,9].
    for (const Triangle& t : m_triangles) {
        m_particles.push_back(t.a);
        m_particles.push_back(t.b);
        m_particles.push_back(t.c);
    }
    std::sort(m_particles.begin(), m_particles.end());
    m_particles.erase(std::unique(m_particles.begin(), m_particles.end()), m_particles.end());
    m_particles.shrink_to_fit();

    // Each corner index is in `m_particles`, so `lower_bound` lands on its exact slot: with
    // [2,5,7,9], index 7 maps to slot 2.
    const auto slotOf = [this](int index) {
        return static_cast<int>(std::lower_bound(m_particles.begin(), m_particles.end(), index) -
                                m_particles.begin());
    };
    m_cornerSlots.reserve(m_triangles.size() * 3);
    for (const Triangle& t : m_triangles) {
        m_cornerSlots.push_back(slotOf(t.a));
        m_cornerSlots.push_back(slotOf(t.b));
        m_cornerSlots.push_back(slotOf(t.c));
    }
    // One gradient per distinct particle, allocated once here and refilled on every projection.
    m_gradients.assign(m_particles.size(), Vector3d::Zero());
}

// V = sum over triangles (i, j, k) of x_i . (x_j x x_k) / 6: each triangle
// spans a tetrahedron with the origin, and the signed sum leaves the enclosed volume.
template <class Access>
double VolumeConstraint::volumeOf(const Access& particles) const {
    double sum = 0.0;
    for (const Triangle& t : m_triangles) {
        const Vector3d& xi = particles.position(t.a);
        const Vector3d& xj = particles.position(t.b);
        const Vector3d& xk = particles.position(t.c);
        sum += xi.dot(xj.cross(xk));
    }
    return sum / 6.0;
}

double VolumeConstraint::computeVolume(const std::vector<Particle>& particles) const {
    // The access is only read here.
    return volumeOf(ParticleArrayAccess(const_cast<std::vector<Particle>&>(particles)));
}

void VolumeConstraint::solve(std::vector<Particle>& particles, double dt) {
    project(ParticleArrayAccess(particles), dt);
}

template <class Access>
void VolumeConstraint::project(const Access& particles, double dt) {
    // Nothing enclosed at rest, or now: C or its sign is undefined.
    if (m_restVolume == 0.0) {
        return;
    }
    const double volume = volumeOf(particles);
    // A mesh collapsed to zero signed volume has no sign to scale the gradient with, so it is left
    // alone.
    if (volume == 0.0) {
        return;
    }
    const double restVolume = m_restVolume;
    // `C` is the relative deviation of `|V|` from rest: V0 = 2, V = -2.2 gives C = 0.1. Below 1e-6
    // nothing moves and `m_lambda` is kept.
    const double c = std::abs(volume) / restVolume - 1.0;
    if (std::abs(c) < 1e-6) {
        return;
    }

    // dV/dx_i collects (x_j x x_k) / 6 from every triangle (i, j, k) that uses
    // i, rotating the corners; grad_i C = sign(V) / V0 * G_i.
    std::fill(m_gradients.begin(), m_gradients.end(), Vector3d::Zero());
    for (std::size_t t = 0; t < m_triangles.size(); ++t) {
        const Triangle& tri = m_triangles[t];
        const Vector3d& xi = particles.position(tri.a);
        const Vector3d& xj = particles.position(tri.b);
        const Vector3d& xk = particles.position(tri.c);
        // The corners take the cross products in cyclic order (j x k, k x i, i x j), which is the
        // derivative of the triple product with respect to each corner.
        m_gradients[m_cornerSlots[3 * t]] += xj.cross(xk) / 6.0;
        m_gradients[m_cornerSlots[3 * t + 1]] += xk.cross(xi) / 6.0;
        m_gradients[m_cornerSlots[3 * t + 2]] += xi.cross(xj) / 6.0;
    }
    // Since C = |V| / V0 - 1, dC/dx = sign(V) / V0 * dV/dx; a volume turned inside out still
    // pushes toward the rest magnitude.
    const double scale = (volume > 0.0 ? 1.0 : -1.0) / restVolume;

    const double alphaTilde = alphaTildeOf(m_compliance, dt);
    // XPBD step: the denominator is alpha tilde plus the sum of w_i |grad_i C|^2 over the distinct
    // particles.
    double denominator = alphaTilde;
    for (std::size_t s = 0; s < m_particles.size(); ++s) {
        const Vector3d grad = scale * m_gradients[s];
        denominator += particles.inverseMass(m_particles[s]) * grad.squaredNorm();
    }
    // Stops when all particles have zero inverse mass with zero compliance, or when the sum is
    // NaN.
    if (!(denominator > 0.0)) {
        return;
    }

    // Delta lambda = (-C - alphaTilde * lambda) / denominator; the accumulated lambda carries over
    // to the next iteration of the same step.
    const double deltaLambda = (-c - alphaTilde * m_lambda) / denominator;
    m_lambda += deltaLambda;
    for (std::size_t s = 0; s < m_particles.size(); ++s) {
        const Vector3d& g = m_gradients[s];
        // Slots whose summed gradient is below 1e-12 in every component are not written.
        if (std::abs(g.x()) > 1e-12 || std::abs(g.y()) > 1e-12 || std::abs(g.z()) > 1e-12) {
            const int index = m_particles[s];
            const Vector3d grad = scale * g;
            particles.setPosition(index, particles.position(index) + grad * (particles.inverseMass(index) * deltaLambda));
        }
    }
}

// `project` is defined in this file, so both access types it is used with are instantiated here.
template void VolumeConstraint::project<ParticleArrayAccess>(const ParticleArrayAccess&, double);
template void VolumeConstraint::project<CompactParticleAccess>(const CompactParticleAccess&, double);

std::vector<int> VolumeConstraint::getParticleIndices() const { return {}; }

// ---------------------------------------------------------------------------
// Attachment

namespace {

// Throws `std::invalid_argument` on an empty pointer, so every constructed attachment has a
// collider, and `computeWorldAnchor` dereferences it without a check.
std::shared_ptr<Collider> requireCollider(std::shared_ptr<Collider> collider) {
    if (!collider) {
        throw std::invalid_argument("AttachmentConstraint: collider must not be empty");
    }
    return collider;
}

} // namespace

// Vertex form: the local anchor is zero, and `m_mesh` is set only when the collider's exact type
// is mesh.
AttachmentConstraint::AttachmentConstraint(int particle, std::shared_ptr<Collider> collider, int targetVertex,
                                           double compliance, double restLength)
    : Constraint(compliance),
      m_particle(particle),
      m_collider(requireCollider(std::move(collider))),
      m_targetVertex(targetVertex),
      m_localAnchor(Vector3d::Zero()),
      m_restLength(restLength),
      m_mesh(meshOf(m_collider.get())) {}

// Local-anchor form: `m_targetVertex` -1 makes `computeWorldAnchor` always use the pose.
AttachmentConstraint::AttachmentConstraint(int particle, std::shared_ptr<Collider> collider,
                                           const Vector3d& localAnchor, double compliance, double restLength)
    : Constraint(compliance),
      m_particle(particle),
      m_collider(requireCollider(std::move(collider))),
      m_targetVertex(-1),
      m_localAnchor(localAnchor),
      m_restLength(restLength),
      m_mesh(meshOf(m_collider.get())) {}

// A mesh vertex is used only when the index is non-negative, the collider is a mesh and the index
// is in range. Otherwise the result is position + rotation applied to `m_localAnchor`, e.g.
// position (1,0,0), identity rotation and anchor (0,2,0) give (1,2,0).
Vector3d AttachmentConstraint::computeWorldAnchor() const {
    if (m_targetVertex >= 0 && m_mesh != nullptr) {
        const std::vector<Vector3d>& vertices = m_mesh->getWorldVertices();
        if (static_cast<std::size_t>(m_targetVertex) < vertices.size()) {
            return vertices[static_cast<std::size_t>(m_targetVertex)];
        }
    }
    return m_collider->getPosition() + rotateVector(m_collider->getRotation(), m_localAnchor);
}

void AttachmentConstraint::solve(std::vector<Particle>& particles, double dt) {
    project(ParticleArrayAccess(particles), dt);
}

std::vector<int> AttachmentConstraint::getParticleIndices() const { return {m_particle}; }

// Compares exact types, so Pin, Contact, Attachment and any subclass of a listed kind come back as
// Other.
ConstraintKind constraintKindOf(const Constraint& c) {
    const std::type_info& t = typeid(c);
    if (t == typeid(DistanceConstraint)) return ConstraintKind::Distance;
    if (t == typeid(StitchConstraint)) return ConstraintKind::Stitch;
    if (t == typeid(BendingConstraint)) return ConstraintKind::Bending;
    if (t == typeid(VolumeConstraint)) return ConstraintKind::Volume;
    return ConstraintKind::Other;
}

} // namespace Velor
