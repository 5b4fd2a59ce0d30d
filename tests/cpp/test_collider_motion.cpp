// Colliders moved between frames, driven by a small frame loop of their own:
// gravity, damped Verlet prediction, then the collider, per substep; like the
// solver, the loop ends a move's drag with the substep after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/Collider.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/StateSerializer.h"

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
        collider.endPendingMove();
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

// ---------------------------------------------------------------------------
// Through the solver: the drag of a move belongs to the first substep of the
// first update after it, whatever the substep length and however many
// resolves that substep makes; a snapshot restore leaves no drag pending.

namespace {

std::string scratchFile(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("velor_motion_") + name)).string();
}

} // namespace

TEST(MovingCollider, DragOfAMoveActsOnceInTheFirstSubstepAfterIt) {
    const double move = 0.05;
    const double dragged = 0.99 * move; // the next prediction carries the particle along, damped
    const struct {
        const char* name;
        double dt;
        std::function<void(Solver&, World&, const std::shared_ptr<PlaneCollider>&)> before;
    } cases[] = {
        {"listed once", 1.0 / 60.0, [](Solver&, World&, const std::shared_ptr<PlaneCollider>&) {}},
        {"listed twice", 1.0 / 60.0,
         [](Solver&, World& w, const std::shared_ptr<PlaneCollider>& plane) { w.addCollider(plane); }},
        {"substep of 1e-7 s", 1.5e-6, [](Solver&, World&, const std::shared_ptr<PlaneCollider>&) {}},
        {"restored after a later live move", 1.0 / 60.0,
         [move](Solver& s, World& w, const std::shared_ptr<PlaneCollider>& plane) {
             // The move has been handed out and saved; the live collider
             // moves once more, then the snapshot is restored.
             s.update(w, 1.0 / 60.0);
             const std::string path = scratchFile("restore.vstate");
             ASSERT_TRUE(StateSerializer::save(path, s, w));
             plane->transform({4 * move, 0, 0}, Quaterniond::Identity());
             ASSERT_TRUE(StateSerializer::load(path, s, w));
             std::filesystem::remove(path);
             EXPECT_FALSE(plane->hasPendingMove());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        auto plane = std::make_shared<PlaneCollider>(Vector3d(0, 0, 0), Vector3d(0, 1, 0), 1.0);
        world.addCollider(plane);
        Solver solver;
        solver.addParticle(Particle(Vector3d(0, world.getThickness(), 0))); // resting on the plane
        plane->transform({move, 0, 0}, Quaterniond::Identity());
        c.before(solver, world, plane);
        solver.update(world, c.dt);
        EXPECT_FALSE(plane->hasPendingMove());
        EXPECT_NEAR(solver.getParticles()[0].getPosition().x(), dragged, 1e-15);
        solver.update(world, c.dt); // no further drag
        EXPECT_NEAR(solver.getParticles()[0].getPosition().x(), dragged, 1e-15);
    }
}

// For a turn the drag is the contact point's own displacement: where the new
// pose puts the shape's point that the old pose put at the particle. A
// quarter turn about y carries the point now at (1, t, 0) from (0, t, 1):
// the chord (1, 0, -1), where velocity times substep gave the tangent
// (0, 0, -pi/2).
TEST(MovingCollider, DragOfATurnIsTheChordOfTheContactPoint) {
    const std::vector<Vector3d> v = {{-2, 0, -2}, {2, 0, -2}, {2, 0, 2}, {-2, 0, 2}};
    const std::vector<std::array<int, 3>> t = {{0, 2, 1}, {0, 3, 2}};
    const struct {
        const char* name;
        std::shared_ptr<Collider> collider;
    } cases[] = {
        {"plane", std::make_shared<PlaneCollider>(Vector3d(0, 0, 0), Vector3d(0, 1, 0), 1.0)},
        {"mesh", std::make_shared<MeshCollider>(v, t, 1.0)},
    };
    const Quaterniond quarter(Eigen::AngleAxisd(M_PI / 2, Vector3d::UnitY()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.addCollider(c.collider);
        Solver solver;
        solver.setSubsteps(1);
        solver.addParticle(Particle(Vector3d(1, world.getThickness(), 0)));
        c.collider->transform(Vector3d::Zero(), quarter);
        solver.update(world, 1.0 / 60.0);
        const Particle& p = solver.getParticles()[0];
        const Vector3d carried = p.getPosition() - p.getOldPosition();
        EXPECT_NEAR(carried.x(), 1.0, 1e-12);
        EXPECT_NEAR(carried.y(), 0.0, 1e-12);
        EXPECT_NEAR(carried.z(), -1.0, 1e-12);
    }
}
