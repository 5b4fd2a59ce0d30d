/*
 * Tests for rotateVector and for the plane, sphere and capsule colliders. They check each
 * collider's starting pose, how resolve pushes particles out to the surface plus the thickness,
 * and the friction response written into a particle's old position. They also check the velocities
 * taken from the difference between the current pose and the pose before the last transform. The
 * helpers give each particle a chosen slide, and checkResolve tells a processed particle from an
 * untouched one by its old position. Boundary cases use friction 1, so every processed particle
 * loses its tangential motion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/Collider.h"

using namespace Velor;

namespace {

// Pi, used to build turn angles.
constexpr double kPi = 3.14159265358979323846;

// Compares component by component; a tolerance of 0 demands exact equality.
void expectVecNear(const Vector3d& actual, const Vector3d& expected, double tol = 1e-12) {
    EXPECT_NEAR(actual.x(), expected.x(), tol);
    EXPECT_NEAR(actual.y(), expected.y(), tol);
    EXPECT_NEAR(actual.z(), expected.z(), tol);
}

// A unit quaternion turning by angle radians about +z.
Quaterniond turnAboutZ(double angle) {
    return Quaterniond(Eigen::AngleAxisd(angle, Vector3d::UnitZ()));
}

// A particle at x that was at x - slide one step before. The slide is kept
// tangential to every surface below, so whether the collider processed the
// particle shows in its old position (friction 1 zeroes the tangential part).
Particle sliding(const Vector3d& x, const Vector3d& slide) {
    Particle p(x);
    p.setOldPosition(x - slide);
    return p;
}

// processed means the collider rewrote the old position, not merely that it moved the particle.
struct ResolveCase {
    const char* what;
    Vector3d start;
    Vector3d expected;
    bool processed;
};

// Runs one resolve with friction 1 on a particle sliding by `slide`; checks the
// new position and whether the old position was rewritten.
void checkResolve(Collider& collider, const ResolveCase& c, const Vector3d& slide, double thickness) {
    // Labels any failure with the case description.
    SCOPED_TRACE(c.what);
    std::vector<Particle> particles{sliding(c.start, slide)};
    collider.resolve(particles, 1.0 / 60.0, thickness);
    expectVecNear(particles[0].getPosition(), c.expected);
    if (c.processed) {
        // With friction 1, the motion left between the old and new positions has no component
        // along the tangential slide.
        EXPECT_NEAR((particles[0].getPosition() - particles[0].getOldPosition()).dot(slide), 0.0, 1e-12);
    } else {
        // An untouched particle keeps its old position bit for bit.
        expectVecNear(particles[0].getOldPosition(), c.start - slide, 0.0);
    }
}

} // namespace

TEST(RotateVector, AppliesTheQuaternionAsWrittenWithoutNormalising) {
    struct Case {
        Quaterniond q;
        Vector3d v;
        Vector3d expected;
    };
    // Eigen's Quaterniond(w, x, y, z) constructor takes the scalar first, so Quaterniond(1, 0, 0,
    // 1) below is (x, y, z, w) = (0, 0, 1, 1).
    const Case cases[] = {
        {Quaterniond::Identity(), {1, 2, 3}, {1, 2, 3}},
        {turnAboutZ(kPi / 2), {1, 0, 0}, {0, 1, 0}},
        // (x, y, z, w) = (0, 0, 1, 1) has length sqrt(2); used as is it does
        // not merely rotate: t = (0, 2, 0), v + w t + u x t = (-1, 2, 0).
        {Quaterniond(1.0, 0.0, 0.0, 1.0), {1, 0, 0}, {-1, 2, 0}},
    };
    for (const Case& c : cases) {
        expectVecNear(rotateVector(c.q, c.v), c.expected);
    }
}

// The capsule's position is the midpoint of its segment, ((0 + 2) / 2, (0 + 4) / 2, (0 - 2) / 2) =
// (1, 2, -1). The plane's normal (0, 2, 0) is stored normalised. Rotations start at identity,
// whose coeffs read (x, y, z, w) = (0, 0, 0, 1), and names start empty.
TEST(Collider, ConstructionPose) {
    PlaneCollider plane({1, 2, 3}, {0, 2, 0}, 0.4);
    SphereCollider sphere({4, 5, 6}, 1.5, 0.2);
    CapsuleCollider capsule(0.5, {0, 0, 0}, {2, 4, -2}, 0.3);
    const struct {
        const Collider* collider;
        Vector3d position;
        double friction;
    } cases[] = {{&plane, {1, 2, 3}, 0.4}, {&sphere, {4, 5, 6}, 0.2}, {&capsule, {1, 2, -1}, 0.3}};
    for (const auto& c : cases) {
        expectVecNear(c.collider->getPosition(), c.position, 0.0);
        expectVecNear(c.collider->getPreviousPosition(), c.position, 0.0);
        EXPECT_EQ(c.collider->getRotation().coeffs(), Eigen::Vector4d(0, 0, 0, 1));
        EXPECT_EQ(c.collider->getPreviousRotation().coeffs(), Eigen::Vector4d(0, 0, 0, 1));
        EXPECT_EQ(c.collider->getFriction(), c.friction);
        EXPECT_EQ(c.collider->getName(), "");
    }
    expectVecNear(plane.getNormal(), {0, 1, 0}, 0.0);
    EXPECT_EQ(capsule.getRadius(), 0.5);
    expectVecNear(capsule.getStart(), {0, 0, 0}, 0.0);
    expectVecNear(capsule.getEnd(), {2, 4, -2}, 0.0);
}

// The plane is y = 0 with normal +y and a thickness of 0.02. A particle at a distance of at most
// 0.02 is processed and lifted to exactly 0.02. A particle 5 below the plane is lifted the same
// way, so the plane acts as a half-space, not a thin sheet.
TEST(PlaneCollider, BoundaryCases) {
    PlaneCollider plane({0, 0, 0}, {0, 1, 0}, 1.0);
    const Vector3d slide(0.1, 0, 0);
    const ResolveCase cases[] = {
        {"exactly at the thickness: processed, not moved", {0.3, 0.02, 0}, {0.3, 0.02, 0}, true},
        {"just beyond the thickness: untouched", {0.3, 0.0200001, 0}, {0.3, 0.0200001, 0}, false},
        {"deep behind the plane", {0.3, -5, 0}, {0.3, 0.02, 0}, true},
        {"inside the skin", {0.3, 0.01, 0}, {0.3, 0.02, 0}, true},
    };
    for (const ResolveCase& c : cases) checkResolve(plane, c, slide, 0.02);
}

// The normal is n = (1, 1, 0) / sqrt(2). The origin lies (0 - 0, 0 - 1, 0) . n = -1/sqrt(2) from
// the plane, so it moves 1/sqrt(2) along n, to (0.5, 0.5, 0).
TEST(PlaneCollider, TiltedPlaneMovesAlongItsNormal) {
    PlaneCollider plane({0, 1, 0}, {1, 1, 0}, 0.0);
    std::vector<Particle> particles{Particle({0, 0, 0})};
    plane.resolve(particles, 0.01, 0.0);
    const Vector3d n = Vector3d(1, 1, 0).normalized();
    EXPECT_NEAR((particles[0].getPosition() - Vector3d(0, 1, 0)).dot(n), 0.0, 1e-12);
    expectVecNear(particles[0].getPosition(), {0.5, 0.5, 0});
}

// The zero normal is kept as given. Every particle then sits at distance 0, which is within a
// thickness of 0, so each is processed and its position stays put. All of its motion counts as
// tangential, and friction 0.25 leaves 0.75 of the slide: old = x - 0.75 * slide.
TEST(PlaneCollider, ZeroNormalScalesEveryDisplacement) {
    PlaneCollider plane({0, 0, 0}, {0, 0, 0}, 0.25);
    expectVecNear(plane.getNormal(), {0, 0, 0}, 0.0);
    std::vector<Particle> particles{sliding({1, 2, 3}, {0.4, -0.8, 0.2}), sliding({-7, 0, 1}, {0, 0, 1})};
    plane.resolve(particles, 0.01, 0.0);
    expectVecNear(particles[0].getPosition(), {1, 2, 3}, 0.0);
    expectVecNear(particles[0].getOldPosition(), Vector3d(1, 2, 3) - 0.75 * Vector3d(0.4, -0.8, 0.2));
    expectVecNear(particles[1].getOldPosition(), Vector3d(-7, 0, 1) - 0.75 * Vector3d(0, 0, 1));
}

TEST(PlaneCollider, FrictionResponseOfAStaticPlane) {
    // The particle came from (0, 0.01, 0) and ended 0.02 below the plane at
    // x = 0.1; the plane puts it on its surface at (0.1, 0, 0). Its motion is
    // r = (0.1, -0.01, 0): normal part (0, -0.01, 0), tangential (0.1, 0, 0).
    const struct {
        double friction;
        Vector3d old;
    } cases[] = {
        {1.0, {0.1, 0.01, 0}},   // tangential motion stopped
        {0.5, {0.05, 0.01, 0}},  // halved
        {0.0, {0.0, 0.01, 0}},   // the old position stays as it was
    };
    // Friction f moves the old position toward the new one by f times the tangential motion and
    // keeps the normal part. With f = 0.5, the old x becomes 0 + 0.5 * 0.1 = 0.05 and the old y
    // stays 0.01.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.friction);
        PlaneCollider plane({0, 0, 0}, {0, 1, 0}, c.friction);
        Particle p({0.1, -0.02, 0});
        p.setOldPosition({0, 0.01, 0});
        std::vector<Particle> particles{p};
        plane.resolve(particles, 0.01, 0.0);
        expectVecNear(particles[0].getPosition(), {0.1, 0, 0});
        expectVecNear(particles[0].getOldPosition(), c.old);
    }
}

// Inverse mass 0 does not exempt a particle: it is still lifted to the thickness of 0.1.
TEST(PlaneCollider, FixedParticlesAreMovedToo) {
    PlaneCollider plane({0, 0, 0}, {0, 1, 0}, 0.0);
    Particle p({0, -1, 0});
    p.setInverseMass(0.0);
    std::vector<Particle> particles{p};
    plane.resolve(particles, 0.01, 0.1);
    expectVecNear(particles[0].getPosition(), {0, 0.1, 0});
}

// The sphere has radius 1, thickness 0 and friction 1. A particle exactly on the surface is
// processed. A particle at the centre, or within 1e-6 of it, has no usable direction and goes to
// +y; (5e-7, 0, 0) therefore ends at (0, 1, 0), not (1, 0, 0).
TEST(SphereCollider, BoundaryCases) {
    SphereCollider sphere({0, 0, 0}, 1.0, 1.0);
    const Vector3d slide(0, 0, 0.1);
    const ResolveCase cases[] = {
        {"exactly on the surface: processed, not moved", {1, 0, 0}, {1, 0, 0}, true},
        {"just outside: untouched", {1.0000001, 0, 0}, {1.0000001, 0, 0}, false},
        {"inside, pushed radially", {0, -0.5, 0}, {0, -1, 0}, true},
        {"at the centre: straight up", {0, 0, 0}, {0, 1, 0}, true},
        {"within 1e-6 of the centre: straight up", {5e-7, 0, 0}, {0, 1, 0}, true},
    };
    for (const ResolveCase& c : cases) checkResolve(sphere, c, slide, 0.0);
}

// The effective radius is 0.5 + 0.1 = 0.6. The first particle, 0.4 from the centre, goes to z = 1
// + 0.6 = 1.6; the second, at 0.61, is left exactly as it is.
TEST(SphereCollider, ThicknessEnlargesTheRadius) {
    SphereCollider sphere({1, 1, 1}, 0.5, 0.0);
    std::vector<Particle> particles{Particle({1, 1, 1.4}), Particle({1, 1, 1.61})};
    sphere.resolve(particles, 0.01, 0.1);
    expectVecNear(particles[0].getPosition(), {1, 1, 1.6});
    expectVecNear(particles[1].getPosition(), {1, 1, 1.61}, 0.0);
}

// Distance is measured to the nearest point of the segment from (0, 0, 0) to (0, 2, 0), clamped at
// the ends, so (0, 2.3, 0) is pushed from (0, 2, 0) out to 2.6. Unlike the sphere, a particle
// exactly R away is untouched, and a particle on the axis is left unprocessed rather than sent to
// +y.
TEST(CapsuleCollider, BoundaryCases) {
    const double radius = 0.5;
    const double thickness = 0.1;
    const double R = radius + thickness;
    CapsuleCollider capsule(radius, {0, 0, 0}, {0, 2, 0}, 1.0);
    const Vector3d slide(0, 0, 0.05);  // tangential for particles in the z = 0 plane
    const ResolveCase cases[] = {
        {"inside beside the segment", {0.3, 1, 0}, {R, 1, 0}, true},
        {"exactly radius + thickness away: untouched", {R, 1, 0}, {R, 1, 0}, false},
        {"beyond the end cap", {0, 2.3, 0}, {0, 2 + R, 0}, true},
        {"before the start cap", {0, -0.2, 0}, {0, -R, 0}, true},
        {"on the axis: left where it is", {0, 1, 0}, {0, 1, 0}, false},
    };
    for (const ResolveCase& c : cases) checkResolve(capsule, c, slide, thickness);
}

// In the case names, q is the squared distance from the axis point. The first small case has q =
// 0.0001^2 = 1e-8 and is pushed; the second has q = 0.00002^2 = 4e-10 and is not. A cut-off on q
// therefore lies between the two.
TEST(CapsuleCollider, DegenerateCapsuleIsASphereAroundStart) {
    CapsuleCollider capsule(0.5, {1, 0, 0}, {1, 0, 0}, 1.0);
    const Vector3d slide(0, 0, 0.05);
    const ResolveCase cases[] = {
        {"inside", {1.3, 0, 0}, {1.5, 0, 0}, true},
        {"q = 1e-8 is still pushed", {1.0001, 0, 0}, {1.5, 0, 0}, true},
        {"q = 4e-10 is left where it is", {1.00002, 0, 0}, {1.00002, 0, 0}, false},
        {"outside", {1.6, 0, 0}, {1.6, 0, 0}, false},
    };
    for (const ResolveCase& c : cases) checkResolve(capsule, c, slide, 0.0);
}

// Linear velocity is (position - previous position) / dt: moving from 0 to 2 over dt = 2 gives (1,
// 0, 0). At dt = 1e-6 the result is exactly zero.
TEST(Collider, LinearVelocity) {
    SphereCollider sphere({0, 0, 0}, 1.0, 0.0);
    expectVecNear(sphere.getLinearVelocity(2.0), {0, 0, 0}, 0.0);
    sphere.transform({2, 0, 0}, Quaterniond::Identity());
    expectVecNear(sphere.getLinearVelocity(2.0), {1, 0, 0}, 0.0);
    expectVecNear(sphere.getLinearVelocity(1e-6), {0, 0, 0}, 0.0);
    // The velocity of the last move stays until the next transform.
    std::vector<Particle> particles{Particle({5, 5, 5})};
    // resolve does not advance the previous pose; only transform does.
    for (int i = 0; i < 3; ++i) sphere.resolve(particles, 2.0, 0.0);
    expectVecNear(sphere.getLinearVelocity(2.0), {1, 0, 0}, 0.0);
    sphere.transform({2, 0, 0}, Quaterniond::Identity());
    expectVecNear(sphere.getLinearVelocity(2.0), {0, 0, 0}, 0.0);
}

// The angular velocity is the turn from the previous rotation to the current one, divided by dt.
// For example, 90 degrees over 0.5 s gives pi rad/s, and 1.0 - 0.25 = 0.75 rad for the relative
// case. A 270 degree turn reads as the shorter -90, and at dt = 1e-6 the result is zero.
TEST(Collider, AngularVelocity) {
    const struct {
        const char* what;
        Quaterniond from;
        Quaterniond to;
        double dt;
        Vector3d expected;
    } cases[] = {
        {"90 degrees about z", Quaterniond::Identity(), turnAboutZ(kPi / 2), 1.0, {0, 0, kPi / 2}},
        {"90 degrees about z over half a second", Quaterniond::Identity(), turnAboutZ(kPi / 2), 0.5, {0, 0, kPi}},
        {"unchanged rotation", turnAboutZ(0.3), turnAboutZ(0.3), 1.0, {0, 0, 0}},
        {"270 degrees about z reads as 90 about -z", Quaterniond::Identity(), turnAboutZ(1.5 * kPi), 1.0,
         {0, 0, -kPi / 2}},
        {"relative to the previous rotation", turnAboutZ(0.25), turnAboutZ(1.0), 1.0, {0, 0, 0.75}},
        {"dt at the cut-off", Quaterniond::Identity(), turnAboutZ(kPi / 2), 1e-6, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SphereCollider sphere({0, 0, 0}, 1.0, 0.0);
        sphere.transform({0, 0, 0}, c.from);
        sphere.transform({0, 0, 0}, c.to);
        expectVecNear(sphere.getAngularVelocity(c.dt), c.expected);
    }
}

TEST(Collider, VelocityAtPoint) {
    SphereCollider sphere({1, 0, 0}, 1.0, 0.0);
    // Over dt = 1, this move gives a linear velocity of (0, 1, 0) and an angular velocity of (0,
    // 0, pi/2).
    sphere.transform({1, 1, 0}, turnAboutZ(kPi / 2));
    // linear (0, 1, 0) plus (0, 0, pi/2) x ((2, 1, 0) - (1, 1, 0)).
    expectVecNear(sphere.getVelocityAtPoint({2, 1, 0}, 1.0), {0, 1 + kPi / 2, 0});
    // At dt = 1e-6, both parts vanish, so the result is exactly zero.
    expectVecNear(sphere.getVelocityAtPoint({2, 1, 0}, 1e-6), {0, 0, 0}, 0.0);
}

// The previous pose is the one set by the previous transform, not the construction pose, and the
// centre follows the position.
TEST(Collider, TransformKeepsThePreviousPose) {
    SphereCollider sphere({0, 0, 0}, 1.0, 0.0);
    sphere.transform({1, 2, 3}, turnAboutZ(0.5));
    sphere.transform({4, 5, 6}, turnAboutZ(1.0));
    expectVecNear(sphere.getPreviousPosition(), {1, 2, 3}, 0.0);
    EXPECT_TRUE(sphere.getPreviousRotation().coeffs().isApprox(turnAboutZ(0.5).coeffs()));
    expectVecNear(sphere.getPosition(), {4, 5, 6}, 0.0);
    expectVecNear(sphere.getCenter(), {4, 5, 6}, 0.0);
}

// The normal turns by the change from the previous rotation to the new one. Repeating the same q
// changes nothing, and returning to identity undoes the turn, giving (0, 1, 0) again.
TEST(PlaneCollider, TransformTurnsTheNormalByTheChangeOfRotation) {
    PlaneCollider plane({0, 0, 0}, {0, 1, 0}, 0.0);
    const Quaterniond q = turnAboutZ(kPi / 2);
    plane.transform({1, 2, 3}, q);
    expectVecNear(plane.getOrigin(), {1, 2, 3}, 0.0);
    expectVecNear(plane.getNormal(), {-1, 0, 0});
    const Vector3d first = plane.getNormal();
    plane.transform({1, 2, 3}, q);
    expectVecNear(plane.getNormal(), first);
    plane.transform({0, 0, 0}, Quaterniond::Identity());
    expectVecNear(plane.getNormal(), {0, 1, 0});
}

// The segment is held relative to the position: start offset (0, -1, 0), end offset (0, 1, 0). A
// 90 degree turn about z maps (x, y) to (-y, x), so the start becomes (5, 1, 0) + (1, 0, 0) = (6,
// 1, 0). A second, identical transform leaves it unchanged.
TEST(CapsuleCollider, TransformTurnsTheSegmentAboutThePosition) {
    CapsuleCollider capsule(0.5, {0, 0, 0}, {0, 2, 0}, 0.0);
    capsule.transform({5, 1, 0}, turnAboutZ(kPi / 2));
    expectVecNear(capsule.getStart(), {6, 1, 0});
    expectVecNear(capsule.getEnd(), {4, 1, 0});
    capsule.transform({5, 1, 0}, turnAboutZ(kPi / 2));
    expectVecNear(capsule.getStart(), {6, 1, 0});
    expectVecNear(capsule.getEnd(), {4, 1, 0});
    expectVecNear(capsule.getPosition(), {5, 1, 0}, 0.0);
}

TEST(Collider, NameAndFriction) {
    PlaneCollider plane({0, 0, 0}, {0, 1, 0}, 0.5);
    plane.setName("floor");
    // Friction is stored as given, even above 1.
    plane.setFriction(1.5);  // not clamped
    EXPECT_EQ(plane.getName(), "floor");
    EXPECT_EQ(plane.getFriction(), 1.5);
}
