/*
 * Tests AttachmentConstraint, which ties one particle to an anchor read from a shared collider at
 * each solve. The anchor is either a local offset rotated and translated by the collider's current
 * pose, or a vertex index that selects a moved mesh vertex and otherwise falls back to the
 * collider's position. Solving pulls the particle toward that anchor until it sits at the rest
 * length, accumulating lambda. The cases cover skipped solves, fixed particles and a null
 * collider.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Collider.h"
#include "engine/Constraint.h"

using namespace Velor;

namespace {

Quaterniond quarterTurnAboutY() {
    // (w, x, y, z) = (cos 45°, 0, sin 45°, 0) is a 90° turn about y, which takes (1, 0, 0) to (0,
    // 0, -1), so that offset on a sphere at (0, 2, 0) lands at (0, 2, -1).
    const double h = std::sqrt(0.5);
    return Quaterniond(h, 0.0, h, 0.0);  // (w, x, y, z)
}

std::shared_ptr<SphereCollider> sphereAt(const Vector3d& center) {
    return std::make_shared<SphereCollider>(center, 0.5, 0.0);
}

// A one-triangle mesh with 3 world vertices, moved to (3, 1, 0).
std::shared_ptr<MeshCollider> movedTriangle() {
    // Vertex 1, at (1, 0, 0), moves to (4, 1, 0); indices 3, 5 and -4 lie outside the three
    // vertices.
    auto mesh = std::make_shared<MeshCollider>(std::vector<Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                               std::vector<std::array<int, 3>>{{0, 1, 2}}, 0.0);
    mesh->transform(Vector3d(3, 1, 0), Quaterniond::Identity());
    return mesh;
}

} // namespace

TEST(AttachmentConstraint, WorldAnchor) {
    struct Case {
        std::string name;
        std::function<AttachmentConstraint()> make;
        Vector3d anchor;
    };
    const std::vector<Case> cases = {
        {"local anchor, identity rotation",
         [] { return AttachmentConstraint(0, sphereAt({0, 2, 0}), Vector3d(1, 0, 0), 0.0, 0.0); },
         {1, 2, 0}},
        {"local anchor, quarter turn about y",
         [] {
             auto sphere = sphereAt({0, 2, 0});
             sphere->transform(Vector3d(0, 2, 0), quarterTurnAboutY());
             return AttachmentConstraint(0, sphere, Vector3d(1, 0, 0), 0.0, 0.0);
         },
         {0, 2, -1}},
        {"mesh vertex follows the collider's pose",
         [] { return AttachmentConstraint(0, movedTriangle(), 1, 0.0, 0.0); }, {4, 1, 0}},
        {"vertex 5 of 3 falls back to the position",
         [] { return AttachmentConstraint(0, movedTriangle(), 5, 0.0, 0.0); }, {3, 1, 0}},
        {"vertex 3 of 3 falls back to the position",
         [] { return AttachmentConstraint(0, movedTriangle(), 3, 0.0, 0.0); }, {3, 1, 0}},
        {"negative vertex falls back to the position",
         [] { return AttachmentConstraint(0, movedTriangle(), -4, 0.0, 0.0); }, {3, 1, 0}},
        {"vertex mode on a sphere is its centre",
         [] { return AttachmentConstraint(0, sphereAt({0, 2, 0}), 0, 0.0, 0.0); }, {0, 2, 0}},
        {"local anchor on a mesh ignores its vertices",
         [] { return AttachmentConstraint(0, movedTriangle(), Vector3d(0, 0, 1), 0.0, 0.0); }, {3, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AttachmentConstraint attachment = c.make();
        EXPECT_NEAR((attachment.computeWorldAnchor() - c.anchor).norm(), 0.0, 1e-15);
    }
}

TEST(AttachmentConstraint, RigidSolvePullsParticleOntoAnchor) {
    std::vector<Particle> particles{Particle(Vector3d(1, 1, 0))};
    AttachmentConstraint attachment(0, sphereAt({0, 2, 0}), Vector3d(1, 0, 0), 0.0, 0.0);
    attachment.solve(particles, 0.01);
    // The particle starts 1 below the anchor (1, 2, 0); with zero compliance it lands on the
    // anchor, and lambda is minus that distance.
    EXPECT_NEAR((particles[0].getPosition() - Vector3d(1, 2, 0)).norm(), 0.0, 1e-15);
    EXPECT_EQ(attachment.getLambda(), -1.0);
    EXPECT_EQ(attachment.getParticleId(), 0);
}

TEST(AttachmentConstraint, RestLengthIsKeptFromTheAnchor) {
    std::vector<Particle> particles{Particle(Vector3d(0, 0, 0))};
    AttachmentConstraint attachment(0, sphereAt({0, 2, 0}), 0, 0.0, 0.5);
    attachment.solve(particles, 0.01);
    // A distance of 2 from the sphere centre, less the rest length of 0.5, leaves the particle 0.5
    // below (0, 2, 0), at (0, 1.5, 0), with lambda -1.5.
    EXPECT_NEAR((particles[0].getPosition() - Vector3d(0, 1.5, 0)).norm(), 0.0, 1e-15);
    EXPECT_EQ(attachment.getLambda(), -1.5);
}

TEST(AttachmentConstraint, AnchorFollowsAMovedMesh) {
    auto mesh = std::make_shared<MeshCollider>(std::vector<Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                               std::vector<std::array<int, 3>>{{0, 1, 2}}, 0.0);
    std::vector<Particle> particles{Particle(Vector3d(1, 0, 0))};
    AttachmentConstraint attachment(0, mesh, 1, 0.0, 0.0);
    attachment.solve(particles, 0.01);
    // Vertex 1 of the unmoved mesh already coincides with the particle, so it stays exactly put;
    // after the translation, the same constraint reads the new vertex (1, 1, 0).
    EXPECT_EQ(particles[0].getPosition(), Vector3d(1, 0, 0));
    mesh->transform(Vector3d(0, 1, 0), Quaterniond::Identity());
    attachment.solve(particles, 0.01);
    EXPECT_NEAR((particles[0].getPosition() - Vector3d(1, 1, 0)).norm(), 0.0, 1e-15);
}

TEST(AttachmentConstraint, SkipsAndFixedParticles) {
    struct Case {
        std::string name;
        Vector3d position;
        double inverseMass;
        double compliance;
        double restLength;
        double lambdaAfter;  // starting from 0.25
    };
    // Anchor at (0, 2, 0); dt = 1 so that alphaTilde equals the compliance.
    const std::vector<Case> cases = {
        {"within 1e-6 of the anchor, rest length 0.5", {0, 2 + 5e-7, 0}, 1.0, 0.0, 0.5, 0.25},
        {"fixed particle, rigid", {0, 0, 0}, 0.0, 0.0, 0.0, 0.25},
        // deltaLambda = (-2 - 1 * 0.25) / (0 + 1)
        {"fixed particle, compliant", {0, 0, 0}, 0.0, 1.0, 0.0, 0.25 - 2.25},
    };
    // The position never moves. The near case is skipped even though its rest length of 0.5 is
    // unmet, and an inverse mass of 0 blocks motion. The rigid fixed case leaves lambda at 0.25,
    // while the compliant one still changes it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Particle> particles{Particle(c.position)};
        particles[0].setInverseMass(c.inverseMass);
        AttachmentConstraint attachment(0, sphereAt({0, 2, 0}), 0, c.compliance, c.restLength);
        attachment.setLambda(0.25);
        attachment.solve(particles, 1.0);
        EXPECT_EQ(particles[0].getPosition(), c.position);
        EXPECT_EQ(attachment.getLambda(), c.lambdaAfter);
    }
}

TEST(AttachmentConstraint, RefusesAnEmptyCollider) {
    // Both constructors, by vertex index and by local anchor, throw std::invalid_argument for a
    // null collider.
    EXPECT_THROW(AttachmentConstraint(0, nullptr, 1, 0.0, 0.0), std::invalid_argument);
    EXPECT_THROW(AttachmentConstraint(0, nullptr, Vector3d(1, 0, 0), 0.0, 0.0), std::invalid_argument);
}
