#include "engine/Collider.h"

#include <typeinfo>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Velor {

Vector3d rotateVector(const Quaterniond& q, const Vector3d& v) {
    const Vector3d u = q.vec();
    const Vector3d t = 2.0 * u.cross(v);
    return v + q.w() * t + u.cross(t);
}

// ---------------------------------------------------------------------------
// Collider base: pose, velocities, friction response

Collider::Collider(double friction, const Vector3d& position)
    : m_friction(friction),
      m_position(position),
      m_rotation(Quaterniond::Identity()),
      m_previousPosition(position),
      m_previousRotation(Quaterniond::Identity()) {}

void Collider::transform(const Vector3d& position, const Quaterniond& rotation) {
    m_previousPosition = m_position;
    m_previousRotation = m_rotation;
    m_position = position;
    m_rotation = rotation;
    m_movePending = true;
}

Vector3d Collider::getLinearVelocity(double dt) const {
    if (dt <= 1e-6) return Vector3d::Zero();
    return (m_position - m_previousPosition) / dt;
}

Vector3d Collider::getAngularVelocity(double dt) const {
    if (dt <= 1e-6) return Vector3d::Zero();
    // c carries the previous orientation into the current one; read it as
    // angle-axis with the angle in [0, pi].
    const Quaterniond c = m_rotation * m_previousRotation.conjugate();
    double s = c.vec().norm();
    if (s < std::numeric_limits<double>::epsilon()) s = c.vec().stableNorm();
    double angle = 0.0;
    Vector3d axis(1.0, 0.0, 0.0);
    if (s != 0.0) {
        angle = 2.0 * std::atan2(s, std::abs(c.w()));
        axis = c.vec() / (c.w() < 0.0 ? -s : s);
    }
    return axis * angle / dt;
}

Vector3d Collider::getVelocityAtPoint(const Vector3d& point, double dt) const {
    if (dt <= 1e-6) return Vector3d::Zero();
    return getLinearVelocity(dt) + getAngularVelocity(dt).cross(point - m_position);
}

Collider::Motion Collider::beginResolve() const {
    const bool rotated = !(m_rotation.coeffs() == m_previousRotation.coeffs());
    return Motion{m_position - m_previousPosition, m_previousRotation * m_rotation.conjugate(), rotated,
                  m_movePending};
}

// The shape moves by x -> position + change (x - previous position), with
// change = rotation * conjugate(previous rotation), the map every kind's
// transform applies to its shape (for the mesh: position + rotation l for
// each local point l). Its inverse for unit rotations turns with toPrevious =
// previous rotation * conjugate(rotation), so the point now at x was at
// previous position + toPrevious (x - position), and moved by
//   (position - previous position) + (x - position) - toPrevious (x - position).
// Without a change of rotation the second part is exactly 0 and is skipped.
Vector3d Collider::moveDisplacement(const Vector3d& x, const Motion& motion) const {
    if (!motion.rotated) return motion.shift;
    const Vector3d offset = x - m_position;
    return motion.shift + (offset - rotateVector(motion.toPrevious, offset));
}

// The particle was just put on the surface at x with unit normal n; o is its
// old position. m is the surface displacement at x during this substep: the
// move's own displacement of that surface point in the first substep after
// a transform, zero in every later one (the collider stands still between
// moves); it does not depend on the substep length. Relative to the surface
// the particle moved r = (x - o) - m, split into r_n along n and r_t across
// it. The next step continues with
//   x - o' = r_n + m_t + (1 - friction) r_t,
// i.e. its normal motion relative to the surface, the surface's tangential
// motion (which friction drags along) and the damped tangential slip. The
// surface's normal motion is left out: the position push already covered it,
// so a rising surface lifts a particle without launching it.
template <class Access>
void Collider::applyFriction(const Access& particles, int i, const Vector3d& n, const Motion& motion) const {
    const Vector3d& x = particles.position(i);
    Vector3d m = Vector3d::Zero();
    if (motion.dragPending) m = moveDisplacement(x, motion);
    const Vector3d r = (x - particles.oldPosition(i)) - m;
    const Vector3d rn = n * n.dot(r);
    const Vector3d rt = r - rn;
    const Vector3d mt = m - n * n.dot(m);
    particles.setOldPosition(i, x - (rn + mt + (1.0 - m_friction) * rt));
}

// Every kind's resolve is its range response over the particle array.
#define VELOR_RESOLVE_OVER_RECORDS(Kind)                                                                       \
    void Kind::resolve(std::vector<Particle>& particles, double /*dt*/, double thickness) {                   \
        resolveRange(ParticleArrayAccess(particles), 0, static_cast<int>(particles.size()), beginResolve(),    \
                     thickness);                                                                               \
    }                                                                                                          \
    template void Kind::resolveRange<ParticleArrayAccess>(const ParticleArrayAccess&, int, int, const Motion&, \
                                                          double) const;                                        \
    template void Kind::resolveRange<CompactParticleAccess>(const CompactParticleAccess&, int, int,            \
                                                            const Motion&, double) const;

// ---------------------------------------------------------------------------
// Plane

PlaneCollider::PlaneCollider(const Vector3d& origin, const Vector3d& normal, double friction)
    : Collider(friction, origin), m_origin(origin), m_normal(normal) {
    const double lengthSquared = normal.squaredNorm();
    if (lengthSquared > 0.0) m_normal = normal / std::sqrt(lengthSquared);
}

template <class Access>
void PlaneCollider::resolveRange(const Access& particles, int begin, int end, const Motion& motion,
                                 double thickness) const {
    for (int i = begin; i < end; ++i) {
        const Vector3d& x = particles.position(i);
        const double d = (x - m_origin).dot(m_normal);
        if (d > thickness) continue;
        particles.setPosition(i, x + m_normal * (thickness - d));
        applyFriction(particles, i, m_normal, motion);
    }
}

VELOR_RESOLVE_OVER_RECORDS(PlaneCollider)

void PlaneCollider::transform(const Vector3d& position, const Quaterniond& rotation) {
    const Quaterniond change = rotation * m_rotation.conjugate();
    m_origin = position;
    m_normal = rotateVector(change, m_normal);
    Collider::transform(position, rotation);
}

// ---------------------------------------------------------------------------
// Sphere

SphereCollider::SphereCollider(const Vector3d& center, double radius, double friction)
    : Collider(friction, center), m_center(center), m_radius(radius) {}

template <class Access>
void SphereCollider::resolveRange(const Access& particles, int begin, int end, const Motion& motion,
                                  double thickness) const {
    const double R = m_radius + thickness;
    for (int i = begin; i < end; ++i) {
        const Vector3d diff = particles.position(i) - m_center;
        const double L = diff.norm();
        Vector3d direction;
        if (L > 1e-6) {
            if (L > R) continue;
            direction = diff;
        } else {
            // At the centre any direction would do: push straight up.
            direction = Vector3d(0.0, R, 0.0);
        }
        const double length = direction.norm();
        const Vector3d n = length > 0.0 ? Vector3d(direction / length) : direction;
        particles.setPosition(i, m_center + n * R);
        applyFriction(particles, i, n, motion);
    }
}

VELOR_RESOLVE_OVER_RECORDS(SphereCollider)

void SphereCollider::transform(const Vector3d& position, const Quaterniond& rotation) {
    Collider::transform(position, rotation);
    m_center = position;
}

// ---------------------------------------------------------------------------
// Capsule

CapsuleCollider::CapsuleCollider(double radius, const Vector3d& start, const Vector3d& end, double friction)
    : Collider(friction, (start + end) / 2.0), m_radius(radius), m_start(start), m_end(end) {}

template <class Access>
void CapsuleCollider::resolveRange(const Access& particles, int begin, int end, const Motion& motion,
                                   double thickness) const {
    const double R = m_radius + thickness;
    const Vector3d seg = m_end - m_start;
    const double S = seg.dot(seg);
    for (int i = begin; i < end; ++i) {
        const Vector3d& x = particles.position(i);
        double t = 0.0;
        if (S > 1e-6) {
            t = (x - m_start).dot(seg) / S;
            if (t < 0.0) t = 0.0;
            if (t > 1.0) t = 1.0;
        }
        const Vector3d closest = m_start + seg * t;
        const Vector3d diff = x - closest;
        const double q = diff.dot(diff);
        // A particle on the axis has no direction to be pushed in.
        if (!(q < R * R && q > 1e-9)) continue;
        const Vector3d n = diff / std::sqrt(q);
        particles.setPosition(i, closest + n * R);
        applyFriction(particles, i, n, motion);
    }
}

VELOR_RESOLVE_OVER_RECORDS(CapsuleCollider)

void CapsuleCollider::transform(const Vector3d& position, const Quaterniond& rotation) {
    const Quaterniond change = rotation * m_rotation.conjugate();
    m_start = position + rotateVector(change, m_start - m_position);
    m_end = position + rotateVector(change, m_end - m_position);
    Collider::transform(position, rotation);
}

// ---------------------------------------------------------------------------
// Mesh

namespace {

void checkTriangles(const std::vector<Triangle>& triangles, std::size_t vertexCount) {
    const auto valid = [vertexCount](int i) { return i >= 0 && static_cast<std::size_t>(i) < vertexCount; };
    for (std::size_t k = 0; k < triangles.size(); ++k) {
        const Triangle& t = triangles[k];
        if (!valid(t.a) || !valid(t.b) || !valid(t.c)) {
            throw std::out_of_range("MeshCollider: triangle " + std::to_string(k) + " (" + std::to_string(t.a) +
                                    ", " + std::to_string(t.b) + ", " + std::to_string(t.c) +
                                    ") names a vertex outside the " + std::to_string(vertexCount) +
                                    " vertices");
        }
    }
}

} // namespace

MeshCollider::MeshCollider(const std::vector<Vector3d>& vertices, const std::vector<std::array<int, 3>>& triangles,
                           double friction)
    : Collider(friction, Vector3d::Zero()), m_localVertices(vertices), m_worldVertices(vertices) {
    m_triangles.reserve(triangles.size());
    for (const std::array<int, 3>& t : triangles) {
        m_triangles.push_back(Triangle{t[0], t[1], t[2]});
    }
    checkTriangles(m_triangles, vertices.size());
    m_bvh.build(m_worldVertices, m_triangles);
}

template <class Access>
void MeshCollider::resolveRange(const Access& particles, int begin, int end, const Motion& motion,
                                double thickness) const {
    const std::vector<Triangle>& triangles = m_bvh.getTriangles();
    // Only a nearest triangle within the thickness matters, so the search is
    // bounded just above it: it then finds the same triangle as an unbounded
    // one whenever the particle is processed, and nothing or a triangle beyond
    // the thickness otherwise. The exact test on L below decides.
    double bound = thickness * thickness * (1.0 + 1e-9) + std::numeric_limits<double>::min();
    if (std::isnan(bound)) bound = std::numeric_limits<double>::max();
    for (int i = begin; i < end; ++i) {
        const Vector3d& x = particles.position(i);
        const int t = m_bvh.closestTriangleWithin(x, m_worldVertices, bound);
        if (t == -1) continue;
        const Triangle& tri = triangles[t];
        const Vector3d& a = m_worldVertices[tri.a];
        const Vector3d& b = m_worldVertices[tri.b];
        const Vector3d& c = m_worldVertices[tri.c];
        const Vector3d q = closestPointOnTriangle(x, a, b, c);
        const Vector3d diff = x - q;
        const double L = diff.norm();
        if (L > thickness) continue;
        Vector3d n;
        if (L > 1e-6) {
            n = diff / L;
        } else {
            // On the surface: the winding decides the side.
            const Vector3d face = (b - a).cross(c - a);
            const double area = face.norm();
            n = area > 0.0 ? Vector3d(face / area) : Vector3d::Zero();
        }
        particles.setPosition(i, q + n * thickness);
        applyFriction(particles, i, n, motion);
    }
}

VELOR_RESOLVE_OVER_RECORDS(MeshCollider)

void MeshCollider::transform(const Vector3d& position, const Quaterniond& rotation) {
    Collider::transform(position, rotation);
    for (std::size_t i = 0; i < m_localVertices.size(); ++i) {
        m_worldVertices[i] = position + rotateVector(rotation, m_localVertices[i]);
    }
    m_bvh.build(m_worldVertices, m_triangles);
}

#undef VELOR_RESOLVE_OVER_RECORDS

ColliderKind colliderKindOf(const Collider& collider) {
    const std::type_info& t = typeid(collider);
    if (t == typeid(PlaneCollider)) return ColliderKind::Plane;
    if (t == typeid(SphereCollider)) return ColliderKind::Sphere;
    if (t == typeid(CapsuleCollider)) return ColliderKind::Capsule;
    if (t == typeid(MeshCollider)) return ColliderKind::Mesh;
    return ColliderKind::Other;
}

} // namespace Velor
