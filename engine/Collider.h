#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "engine/BVH.h"
#include "engine/Particle.h"
#include "engine/ParticleAccess.h"
#include "engine/Records.h"
#include "engine/Rotation.h"

namespace Velor {

// Turns v by q = (x, y, z, w) exactly as written, without normalising q:
//   t = 2 (u x v),  v' = v + w t + u x t,  u = (x, y, z).
Vector3d rotateVector(const Quaterniond& q, const Vector3d& v);

// A rigid shape that particles may not enter. Once per substep the solver
// hands it the whole particle array; every particle inside the shape grown by
// the world's thickness is put back on that grown surface and its old
// position rewritten so that friction damps its motion relative to the shape.
class Collider {
public:
    virtual ~Collider() = default;

    virtual void resolve(std::vector<Particle>& particles, double dt, double thickness) = 0;

    // Installs a new absolute pose; the current one becomes the previous pose.
    virtual void transform(const Vector3d& position, const Quaterniond& rotation);

    // Velocities of the change between the previous and the current pose.
    // Native interface only, kept as it is: the engine calls none of them (its resolves read a Motion).
    Vector3d getLinearVelocity(double dt) const;
    Vector3d getAngularVelocity(double dt) const;
    Vector3d getVelocityAtPoint(const Vector3d& point, double dt) const;

    double getFriction() const { return m_friction; }
    void setFriction(double friction) { m_friction = friction; }
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    const Vector3d& getPosition() const { return m_position; }
    const Quaterniond& getRotation() const { return m_rotation; }
    const Vector3d& getPreviousPosition() const { return m_previousPosition; }
    const Quaterniond& getPreviousRotation() const { return m_previousRotation; }

    // The drag of a move on the particles in contact belongs to the first
    // substep after it, however many resolves that substep makes (a collider
    // may be listed twice): pending from transform until the solver ends that
    // substep, or until a snapshot restore.
    bool hasPendingMove() const { return m_movePending; }
    void endPendingMove() { m_movePending = false; }

    // What one resolve needs of the last move, read once before its particle
    // loop. The substep length plays no part.
    struct Motion {
        // Position minus previous position.
        Vector3d shift;
        // Turns an offset from the current pose into the same point's offset
        // from the previous pose (exact for unit rotations).
        Quaterniond toPrevious;
        // The rotation changed (else toPrevious is not needed).
        bool rotated;
        // The move's drag is still to act (hasPendingMove).
        bool dragPending;
    };
    Motion beginResolve() const;

protected:
    Collider(double friction, const Vector3d& position);

    // The displacement by the last move of the surface point now at x: where
    // the current pose puts the point of the shape that the previous pose
    // put at previous position + toPrevious (x - position).
    Vector3d moveDisplacement(const Vector3d& x, const Motion& motion) const;

    // Rewrites the old position of particle i, just put on the surface with
    // unit normal n (see Collider.cpp for the derivation).
    template <class Access>
    void applyFriction(const Access& particles, int i, const Vector3d& n, const Motion& motion) const;

    double m_friction;
    Vector3d m_position;
    Quaterniond m_rotation;
    Vector3d m_previousPosition;
    Quaterniond m_previousRotation;
    std::string m_name;
    // Set by transform, cleared by endPendingMove.
    bool m_movePending = false;

    friend class StateSerializer; // a snapshot restores poses and friction
};

// The half-space behind a plane: every point with (p - origin) . normal at
// most the thickness is inside.
class PlaneCollider final : public Collider {
public:
    PlaneCollider(const Vector3d& origin, const Vector3d& normal, double friction);

    void resolve(std::vector<Particle>& particles, double dt, double thickness) override;
    void transform(const Vector3d& position, const Quaterniond& rotation) override;
    // The response of particles [begin, end): each depends on the particle
    // and the collider alone. Defined for ParticleArrayAccess and
    // CompactParticleAccess.
    template <class Access>
    void resolveRange(const Access& particles, int begin, int end, const Motion& motion, double thickness) const;

    const Vector3d& getOrigin() const { return m_origin; }
    const Vector3d& getNormal() const { return m_normal; }

private:
    friend class StateSerializer;

    Vector3d m_origin;
    Vector3d m_normal;
};

class SphereCollider final : public Collider {
public:
    SphereCollider(const Vector3d& center, double radius, double friction);

    void resolve(std::vector<Particle>& particles, double dt, double thickness) override;
    void transform(const Vector3d& position, const Quaterniond& rotation) override;
    // The response of particles [begin, end): each depends on the particle
    // and the collider alone. Defined for ParticleArrayAccess and
    // CompactParticleAccess.
    template <class Access>
    void resolveRange(const Access& particles, int begin, int end, const Motion& motion, double thickness) const;

    const Vector3d& getCenter() const { return m_center; }
    double getRadius() const { return m_radius; }

private:
    friend class StateSerializer;

    Vector3d m_center;
    double m_radius;
};

// A segment from start to end swept by a sphere of the radius.
class CapsuleCollider final : public Collider {
public:
    CapsuleCollider(double radius, const Vector3d& start, const Vector3d& end, double friction);

    void resolve(std::vector<Particle>& particles, double dt, double thickness) override;
    void transform(const Vector3d& position, const Quaterniond& rotation) override;
    // The response of particles [begin, end): each depends on the particle
    // and the collider alone. Defined for ParticleArrayAccess and
    // CompactParticleAccess.
    template <class Access>
    void resolveRange(const Access& particles, int begin, int end, const Motion& motion, double thickness) const;

    double getRadius() const { return m_radius; }
    const Vector3d& getStart() const { return m_start; }
    const Vector3d& getEnd() const { return m_end; }

private:
    friend class StateSerializer;

    double m_radius;
    Vector3d m_start;
    Vector3d m_end;
};

// A triangle surface with a skin of the world's thickness on both sides. The
// mesh is kept in its own frame and in world space; a BVH over the world-space
// triangles finds each particle's nearest triangle.
class MeshCollider final : public Collider {
public:
    // Reads the mesh from an OBJ file; throws std::runtime_error
    // "Could not load mesh: " + path when it cannot be read (also when it is
    // not a regular file), std::invalid_argument for a path with a NUL byte.
    // Defined by the file layer (io/MeshColliderFile.cpp), which reads OBJ
    // files: the engine itself reads none.
    MeshCollider(const std::string& meshPath, double friction);
    // Throws std::out_of_range when a triangle names a vertex outside the list.
    MeshCollider(const std::vector<Vector3d>& vertices, const std::vector<std::array<int, 3>>& triangles,
                 double friction);

    void resolve(std::vector<Particle>& particles, double dt, double thickness) override;
    void transform(const Vector3d& position, const Quaterniond& rotation) override;
    // The response of particles [begin, end): each depends on the particle
    // and the collider alone. Defined for ParticleArrayAccess and
    // CompactParticleAccess.
    template <class Access>
    void resolveRange(const Access& particles, int begin, int end, const Motion& motion, double thickness) const;

    const std::string& getMeshPath() const { return m_meshPath; }
    const std::vector<Vector3d>& getWorldVertices() const { return m_worldVertices; }
    const std::vector<Vector3d>& getLocalVertices() const { return m_localVertices; }
    const std::vector<Triangle>& getTriangles() const { return m_triangles; }
    const BVH& getBVH() const { return m_bvh; }

private:
    // The path constructor's mesh, read by the file layer.
    MeshCollider(std::pair<std::vector<Vector3d>, std::vector<std::array<int, 3>>>&& mesh, double friction);

    std::string m_meshPath;
    std::vector<Vector3d> m_localVertices;
    std::vector<Vector3d> m_worldVertices;
    std::vector<Triangle> m_triangles;
    BVH m_bvh;
};

// The kinds the solver's frame loop resolves on its working arrays, told by
// the exact type (the one place that tells them): any other kind resolves
// through Collider::resolve.
enum class ColliderKind : unsigned char { Plane, Sphere, Capsule, Mesh, Other };
ColliderKind colliderKindOf(const Collider& collider);

} // namespace Velor
