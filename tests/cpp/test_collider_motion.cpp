// Colliders moved between frames, driven by a small frame loop of their own:
// gravity, damped Verlet prediction, then the collider, per substep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/Collider.h"

using namespace Velor;

namespace {

constexpr double kFrame = 1.0 / 60.0;
constexpr int kSubsteps = 15;
constexpr double kThickness = 0.01;

void runFrame(std::vector<Particle>& particles, Collider& collider) {
    const double h = kFrame / kSubsteps;
    for (int s = 0; s < kSubsteps; ++s) {
        for (Particle& p : particles) {
            p.addForce(Vector3d(0, -9.81, 0));
            p.integrate(h);
        }
        collider.resolve(particles, h, kThickness);
    }
}

// A particle that has settled on the collider for a second.
std::vector<Particle> settledOn(Collider& collider, const Vector3d& start) {
    std::vector<Particle> particles{Particle(start)};
    for (int f = 0; f < 60; ++f) runFrame(particles, collider);
    return particles;
}

} // namespace

TEST(MovingCollider, PlaneMovedEveryFrameCarriesWithFrictionOnly) {
    const double V = 1.0;  // m/s along x
    const struct {
        double friction;
        double minTravel;
        double maxTravel;
    } cases[] = {{1.0, 0.95 * V, 1.0 * V}, {0.0, -1e-12, 1e-12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.friction);
        PlaneCollider plane({0, 0, 0}, {0, 1, 0}, c.friction);
        std::vector<Particle> particles = settledOn(plane, {0, kThickness, 0});
        const double x0 = particles[0].getPosition().x();
        Vector3d origin(0, 0, 0);
        for (int f = 0; f < 60; ++f) {
            origin.x() += V * kFrame;
            plane.transform(origin, Quaterniond::Identity());
            runFrame(particles, plane);
        }
        const double travel = particles[0].getPosition().x() - x0;
        EXPECT_GE(travel, c.minTravel);
        EXPECT_LE(travel, c.maxTravel);
        EXPECT_NEAR(particles[0].getPosition().y(), kThickness, 1e-9);
    }
}

TEST(MovingCollider, PlaneMovedOnceExertsNoDragAfterwards) {
    const double move = 0.017;
    for (double friction : {0.0, 0.5, 1.0}) {
        SCOPED_TRACE(friction);
        PlaneCollider plane({0, 0, 0}, {0, 1, 0}, friction);
        std::vector<Particle> particles = settledOn(plane, {0, kThickness, 0});
        const double x0 = particles[0].getPosition().x();
        plane.transform({move, 0, 0}, Quaterniond::Identity());
        for (int f = 0; f < 60; ++f) runFrame(particles, plane);
        const double afterOneSecond = particles[0].getPosition().x();
        for (int f = 0; f < 60; ++f) runFrame(particles, plane);
        const double drift = particles[0].getPosition().x() - x0;
        EXPECT_GE(drift, 0.0);
        EXPECT_LT(drift, move);
        EXPECT_NEAR(particles[0].getPosition().x(), afterOneSecond, 1e-9);  // at rest again
    }
}

TEST(MovingCollider, SphereMovedUpLiftsWithoutLaunching) {
    SphereCollider sphere({0, 0, 0}, 1.0, 0.5);
    std::vector<Particle> particles = settledOn(sphere, {0, 1 + kThickness, 0});
    double height = 0.0;
    const double speed = 0.6;  // m/s upwards for half a second
    for (int f = 0; f < 30; ++f) {
        height += speed * kFrame;
        sphere.transform({0, height, 0}, Quaterniond::Identity());
        runFrame(particles, sphere);
        const double top = height + 1 + kThickness;
        EXPECT_NEAR(particles[0].getPosition().y(), top, 1e-9);
    }
    // The sphere stops: the particle stays on top instead of flying off.
    double highest = 0.0;
    for (int f = 0; f < 60; ++f) {
        runFrame(particles, sphere);
        highest = std::max(highest, particles[0].getPosition().y());
    }
    EXPECT_LT(highest - (height + 1 + kThickness), 1e-6);
    EXPECT_NEAR(particles[0].getPosition().y(), height + 1 + kThickness, 1e-9);
}

TEST(MovingCollider, TurningMeshCarriesAParticleWithFriction) {
    // A floor square turned about y carries a particle lying on it around
    // with friction 1; with friction 0 the particle stays put.
    const std::vector<Vector3d> v = {{-2, 0, -2}, {2, 0, -2}, {2, 0, 2}, {-2, 0, 2}};
    const std::vector<std::array<int, 3>> t = {{0, 2, 1}, {0, 3, 2}};
    for (double friction : {0.0, 1.0}) {
        SCOPED_TRACE(friction);
        MeshCollider mesh(v, t, friction);
        std::vector<Particle> particles = settledOn(mesh, {1, kThickness, 0});
        const double omega = 0.5;  // rad/s about y for one second
        for (int f = 1; f <= 60; ++f) {
            mesh.transform({0, 0, 0}, Quaterniond(Eigen::AngleAxisd(omega * f * kFrame, Vector3d::UnitY())));
            runFrame(particles, mesh);
        }
        const Vector3d x = particles[0].getPosition();
        const double angle = std::atan2(-x.z(), x.x());
        if (friction == 0.0) {
            EXPECT_NEAR(angle, 0.0, 1e-9);
        } else {
            EXPECT_GT(angle, 0.9 * omega);
            EXPECT_LT(angle, 1.0 * omega);
        }
        EXPECT_NEAR(x.y(), kThickness, 1e-9);
    }
}
