#include "engine/Constraint.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "engine/Collider.h"

namespace Velor {

// ---------------------------------------------------------------------------
// Base

Constraint::Constraint(double compliance) : m_lambda(0.0), m_compliance(compliance) {}

void Constraint::resetLambda() { m_lambda = 0.0; }

double Constraint::getLambda() const { return m_lambda; }

void Constraint::setLambda(double lambda) { m_lambda = lambda; }

namespace {

// The point projection shared by pin and attachment constraints: C = L - rest
// with L the distance of the particle from a fixed target, grad C = n.
void solveToPoint(Particle& p, const Vector3d& target, double restLength, double compliance, double dt,
                  double& lambda) {
    const Vector3d d = p.getPosition() - target;
    const double length = d.norm();
    if (length < 1e-6) {
        return;
    }
    const double w = p.getInverseMass();
    const double alphaTilde = compliance / (dt * dt);
    if (w + alphaTilde < 1e-12) {
        return;
    }
    const Vector3d n = d / length;
    const double c = length - restLength;
    const double deltaLambda = (-c - alphaTilde * lambda) / (w + alphaTilde);
    lambda += deltaLambda;
    p.setPosition(p.getPosition() + n * (w * deltaLambda));
}

// The pair projection shared by distance and stitch constraints. C = L - rest,
// grad_a C = n, grad_b C = -n with n the unit vector from b to a.
void solvePair(Particle& pa, Particle& pb, double restLength, double compliance, double dt, double& lambda) {
    const Vector3d d = pa.getPosition() - pb.getPosition();
    const double length = d.norm();
    if (length < 1e-6) {
        return;
    }
    const double wa = pa.getInverseMass();
    const double wb = pb.getInverseMass();
    if (wa + wb == 0.0) {
        return;
    }
    const Vector3d n = d / length;
    const double c = length - restLength;
    const double alphaTilde = compliance / (dt * dt);
    const double deltaLambda = (-c - alphaTilde * lambda) / (wa + wb + alphaTilde);
    lambda += deltaLambda;
    pa.setPosition(pa.getPosition() + n * (wa * deltaLambda));
    pb.setPosition(pb.getPosition() - n * (wb * deltaLambda));
}

} // namespace

// ---------------------------------------------------------------------------
// Distance

DistanceConstraint::DistanceConstraint(int a, int b, double restLength, double compliance)
    : Constraint(0.0), m_a(a), m_b(b), m_restLength(restLength), m_distanceCompliance(compliance) {}

void DistanceConstraint::solve(std::vector<Particle>& particles, double dt) {
    solvePair(particles[m_a], particles[m_b], m_restLength, m_distanceCompliance, dt, m_lambda);
}

std::vector<int> DistanceConstraint::getParticleIndices() const { return {m_a, m_b}; }

// ---------------------------------------------------------------------------
// Stitch

StitchConstraint::StitchConstraint(int a, int b, double compliance) : Constraint(compliance), m_a(a), m_b(b) {}

void StitchConstraint::solve(std::vector<Particle>& particles, double dt) {
    solvePair(particles[m_a], particles[m_b], 0.0, m_compliance, dt, m_lambda);
}

std::vector<int> StitchConstraint::getParticleIndices() const { return {m_a, m_b}; }

// ---------------------------------------------------------------------------
// Pin

PinConstraint::PinConstraint(int particle, const Vector3d& target, double compliance)
    : Constraint(compliance), m_particle(particle), m_target(target) {}

void PinConstraint::solve(std::vector<Particle>& particles, double dt) {
    solveToPoint(particles[m_particle], m_target, 0.0, m_compliance, dt, m_lambda);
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

void ContactConstraint::solve(std::vector<Particle>& particles, double dt) {
    Particle& pa = particles[m_a];
    Particle& pb = particles[m_b];
    const double wa = pa.getInverseMass();
    const double wb = pb.getInverseMass();
    const double wSum = wa + wb;

    const double alphaTilde = m_compliance / (dt * dt);
    const double denominator = wSum + alphaTilde;
    if (denominator < 1e-12) {
        return;
    }
    // Two fixed particles (reachable only with a positive compliance) are not
    // moved by the push, and the friction shares below would divide 0 by 0.
    if (wSum == 0.0) {
        return;
    }

    // Stage 1: penetration. Only pairs closer than the thickness (and not
    // coincident) are in contact.
    const Vector3d xa = pa.getPosition();
    const Vector3d xb = pb.getPosition();
    const Vector3d d = xa - xb;
    const double s = d.dot(d);
    if (!(1e-12 <= s && s < m_thickness * m_thickness)) {
        return;
    }
    const double length = std::sqrt(s);
    const Vector3d n = d / length;
    // Each contact is an independent projection: the multiplier is not accumulated.
    const double deltaLambda = (m_thickness - length) / denominator;
    const Vector3d push = n * deltaLambda;

    // Stage 2: friction on the relative tangential displacement of this step,
    // taken before any write.
    const Vector3d& oa = pa.getOldPosition();
    const Vector3d& ob = pb.getOldPosition();
    const Vector3d ma = xa - oa;
    const Vector3d mb = xb - ob;
    const Vector3d r = ma - mb;
    const Vector3d t = r - n * n.dot(r);
    const double tLength = t.norm();
    if (tLength > 1e-12) {
        if (tLength < deltaLambda * m_staticFriction) {
            // Static: cancel the relative tangential displacement, shared by inverse mass.
            pa.setPosition(xa - t * (wa / wSum));
            pb.setPosition(xb + t * (wb / wSum));
        } else {
            // Kinetic: lower the relative tangential velocity by at most
            // deltaLambda * mu_k / dt through the old positions; since
            // v = (x - o) / dt, moving o by -u * share * dt adds u * share to v.
            const Vector3d v = ma / dt - mb / dt;
            const Vector3d vt = v - n * n.dot(v);
            const double vLength = vt.norm();
            if (vLength > 1e-12) {
                const double cap = std::min(vLength, deltaLambda * m_kineticFriction / dt);
                const Vector3d u = -(vt / vLength) * cap;
                const Vector3d oaNew = oa - u * (wa / wSum) * dt;
                const Vector3d obNew = ob + u * (wb / wSum) * dt;
                pa.setOldPosition(oaNew);
                pb.setOldPosition(obNew);
            }
        }
    }

    // Stage 3: push apart along n from the positions after friction.
    pa.setPosition(pa.getPosition() + push * wa);
    pb.setPosition(pb.getPosition() - push * wb);
}

std::vector<int> ContactConstraint::getParticleIndices() const { return {m_a, m_b}; }

// ---------------------------------------------------------------------------
// Bending

namespace {

// theta = atan2(s, -k) with
//   s = e . (Nc x Nd) / (|e| m),  k = Nc . Nd / m,  m = sqrt(|Nc|^2 |Nd|^2),
// where e is the hinge and Nc, Nd the unnormalised normals of the two wings.
double dihedralAngle(const Vector3d& e, double eLength, const Vector3d& nc, const Vector3d& nd, double nc2,
                     double nd2) {
    const double m = std::sqrt(nc2 * nd2);
    const double s = e.dot(nc.cross(nd)) / (eLength * m);
    const double k = nc.dot(nd) / m;
    return std::atan2(s, -k);
}

} // namespace

BendingConstraint::BendingConstraint(int a, int b, int c, int d, double restAngle, double compliance)
    : Constraint(compliance), m_a(a), m_b(b), m_c(c), m_d(d), m_restAngle(restAngle) {}

double BendingConstraint::computeAngle(const Vector3d& xa, const Vector3d& xb, const Vector3d& xc,
                                       const Vector3d& xd) {
    const Vector3d e = xb - xa;
    const Vector3d nc = e.cross(xc - xa);
    const Vector3d nd = e.cross(xd - xa);
    return dihedralAngle(e, e.norm(), nc, nd, nc.squaredNorm(), nd.squaredNorm());
}

void BendingConstraint::solve(std::vector<Particle>& particles, double dt) {
    if (dt < 1e-6) {
        return;
    }
    Particle& pa = particles[m_a];
    Particle& pb = particles[m_b];
    Particle& pc = particles[m_c];
    Particle& pd = particles[m_d];
    const Vector3d xa = pa.getPosition();
    const Vector3d xb = pb.getPosition();
    const Vector3d xc = pc.getPosition();
    const Vector3d xd = pd.getPosition();

    const Vector3d e = xb - xa;
    const double eLength = e.norm();
    if (eLength < 1e-6) {
        return;
    }
    const Vector3d nc = e.cross(xc - xa);
    const Vector3d nd = e.cross(xd - xa);
    const double nc2 = nc.squaredNorm();
    const double nd2 = nd.squaredNorm();
    // |N| is twice the wing's area: skip degenerate wings.
    if (nc2 < 1e-8 || nd2 < 1e-8) {
        return;
    }

    const double theta = dihedralAngle(e, eLength, nc, nd, nc2, nd2);
    // Not wrapped into (-pi, pi]: rest angles are measured in the same range.
    const double c = theta - m_restAngle;
    if (std::abs(c) < 1e-6) {
        return;
    }

    // Gradients of theta. The wings turn about the hinge along their normals;
    // the hinge ends take the wings' gradients weighted by where each wing
    // vertex projects onto the hinge, so that the four sum to zero.
    const double l2 = eLength * eLength;
    const Vector3d gc = eLength * nc / nc2;
    const Vector3d gd = -eLength * nd / nd2;
    const Vector3d ga = (e.dot(xc - xb) / l2) * gc + (e.dot(xd - xb) / l2) * gd;
    const Vector3d gb = (e.dot(xa - xc) / l2) * gc + (e.dot(xa - xd) / l2) * gd;

    const double wa = pa.getInverseMass();
    const double wb = pb.getInverseMass();
    const double wc = pc.getInverseMass();
    const double wd = pd.getInverseMass();
    const double alphaTilde = m_compliance / (dt * dt);
    const double denominator = alphaTilde + wa * ga.squaredNorm() + wb * gb.squaredNorm() +
                               wc * gc.squaredNorm() + wd * gd.squaredNorm();
    if (denominator < 1e-8) {
        return;
    }

    const double deltaLambda = (-c - alphaTilde * m_lambda) / denominator;
    m_lambda += deltaLambda;
    pa.setPosition(xa + ga * (wa * deltaLambda));
    pb.setPosition(xb + gb * (wb * deltaLambda));
    pc.setPosition(xc + gc * (wc * deltaLambda));
    pd.setPosition(xd + gd * (wd * deltaLambda));
}

std::vector<int> BendingConstraint::getParticleIndices() const { return {m_a, m_b, m_c, m_d}; }

// ---------------------------------------------------------------------------
// Volume

VolumeConstraint::VolumeConstraint(const std::vector<Triangle>& triangles, const std::vector<Particle>& particles,
                                   double compliance)
    : Constraint(compliance), m_triangles(triangles), m_restVolume(0.0) {
    m_restVolume = std::abs(computeVolume(particles));

    // Distinct particles in ascending order, and each corner's slot among them.
    m_particles.reserve(m_triangles.size() * 3);
    for (const Triangle& t : m_triangles) {
        m_particles.push_back(t.a);
        m_particles.push_back(t.b);
        m_particles.push_back(t.c);
    }
    std::sort(m_particles.begin(), m_particles.end());
    m_particles.erase(std::unique(m_particles.begin(), m_particles.end()), m_particles.end());
    m_particles.shrink_to_fit();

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
    m_gradients.assign(m_particles.size(), Vector3d::Zero());
}

// V = sum over triangles (i, j, k) of x_i . (x_j x x_k) / 6: each triangle
// spans a tetrahedron with the origin, and the signed sum leaves the enclosed volume.
double VolumeConstraint::computeVolume(const std::vector<Particle>& particles) const {
    double sum = 0.0;
    for (const Triangle& t : m_triangles) {
        const Vector3d& xi = particles[t.a].getPosition();
        const Vector3d& xj = particles[t.b].getPosition();
        const Vector3d& xk = particles[t.c].getPosition();
        sum += xi.dot(xj.cross(xk));
    }
    return sum / 6.0;
}

void VolumeConstraint::solve(std::vector<Particle>& particles, double dt) {
    // Nothing enclosed at rest, or now: C or its sign is undefined.
    if (m_restVolume == 0.0) {
        return;
    }
    const double volume = computeVolume(particles);
    if (volume == 0.0) {
        return;
    }
    const double restVolume = m_restVolume;
    const double c = std::abs(volume) / restVolume - 1.0;
    if (std::abs(c) < 1e-6) {
        return;
    }

    // dV/dx_i collects (x_j x x_k) / 6 from every triangle (i, j, k) that uses
    // i, rotating the corners; grad_i C = sign(V) / V0 * G_i.
    std::fill(m_gradients.begin(), m_gradients.end(), Vector3d::Zero());
    for (std::size_t t = 0; t < m_triangles.size(); ++t) {
        const Triangle& tri = m_triangles[t];
        const Vector3d& xi = particles[tri.a].getPosition();
        const Vector3d& xj = particles[tri.b].getPosition();
        const Vector3d& xk = particles[tri.c].getPosition();
        m_gradients[m_cornerSlots[3 * t]] += xj.cross(xk) / 6.0;
        m_gradients[m_cornerSlots[3 * t + 1]] += xk.cross(xi) / 6.0;
        m_gradients[m_cornerSlots[3 * t + 2]] += xi.cross(xj) / 6.0;
    }
    const double scale = (volume > 0.0 ? 1.0 : -1.0) / restVolume;

    const double alphaTilde = m_compliance / (dt * dt);
    double denominator = alphaTilde;
    for (std::size_t s = 0; s < m_particles.size(); ++s) {
        const Vector3d grad = scale * m_gradients[s];
        denominator += particles[m_particles[s]].getInverseMass() * grad.squaredNorm();
    }
    if (!(denominator > 0.0)) {
        return;
    }

    const double deltaLambda = (-c - alphaTilde * m_lambda) / denominator;
    m_lambda += deltaLambda;
    for (std::size_t s = 0; s < m_particles.size(); ++s) {
        const Vector3d& g = m_gradients[s];
        if (std::abs(g.x()) > 1e-12 || std::abs(g.y()) > 1e-12 || std::abs(g.z()) > 1e-12) {
            Particle& p = particles[m_particles[s]];
            const Vector3d grad = scale * g;
            p.setPosition(p.getPosition() + grad * (p.getInverseMass() * deltaLambda));
        }
    }
}

std::vector<int> VolumeConstraint::getParticleIndices() const { return {}; }

// ---------------------------------------------------------------------------
// Attachment

namespace {

std::shared_ptr<Collider> requireCollider(std::shared_ptr<Collider> collider) {
    if (!collider) {
        throw std::invalid_argument("AttachmentConstraint: collider must not be empty");
    }
    return collider;
}

} // namespace

AttachmentConstraint::AttachmentConstraint(int particle, std::shared_ptr<Collider> collider, int targetVertex,
                                           double compliance, double restLength)
    : Constraint(compliance),
      m_particle(particle),
      m_collider(requireCollider(std::move(collider))),
      m_targetVertex(targetVertex),
      m_localAnchor(Vector3d::Zero()),
      m_restLength(restLength),
      m_mesh(dynamic_cast<const MeshCollider*>(m_collider.get())) {}

AttachmentConstraint::AttachmentConstraint(int particle, std::shared_ptr<Collider> collider,
                                           const Vector3d& localAnchor, double compliance, double restLength)
    : Constraint(compliance),
      m_particle(particle),
      m_collider(requireCollider(std::move(collider))),
      m_targetVertex(-1),
      m_localAnchor(localAnchor),
      m_restLength(restLength),
      m_mesh(dynamic_cast<const MeshCollider*>(m_collider.get())) {}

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
    solveToPoint(particles[m_particle], computeWorldAnchor(), m_restLength, m_compliance, dt, m_lambda);
}

std::vector<int> AttachmentConstraint::getParticleIndices() const { return {m_particle}; }

} // namespace Velor
