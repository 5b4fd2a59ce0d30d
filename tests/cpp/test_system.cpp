// Whole-engine checks: cloth built by the builders, stepped by the solver
// against forces and colliders, judged by physical outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/Collider.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"

using namespace Velor;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFrame = 1.0 / 60.0;

std::shared_ptr<ClothMaterial> cotton() {
    return std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-8, 1e-6, 1e-4});
}

// A horizontal grid: local y (across rows) turned onto world +z.
Quaterniond horizontal() { return Quaterniond(Eigen::AngleAxisd(kPi / 2, Vector3d::UnitX())); }

bool allFinite(const Solver& solver) {
    for (const Particle& p : solver.getParticles()) {
        if (!p.getPosition().allFinite()) {
            return false;
        }
    }
    return true;
}

// Kinetic energy of the motion during the last frame, from the positions
// before and after it.
double kineticEnergy(const Solver& solver, const std::vector<Vector3d>& before) {
    double energy = 0.0;
    const auto& particles = solver.getParticles();
    for (std::size_t i = 0; i < particles.size(); ++i) {
        const double w = particles[i].getInverseMass();
        if (w > 0.0) {
            const Vector3d v = (particles[i].getPosition() - before[i]) / kFrame;
            energy += 0.5 * v.squaredNorm() / w;
        }
    }
    return energy;
}

std::vector<Vector3d> positions(const Solver& solver) {
    std::vector<Vector3d> out;
    for (const Particle& p : solver.getParticles()) {
        out.push_back(p.getPosition());
    }
    return out;
}

// Largest relative stretch or compression of the grid's row and column edges.
double maxStructuralStrain(const Solver& solver, const Cloth& cloth, double spacing) {
    const auto& p = solver.getParticles();
    double strain = 0.0;
    auto edge = [&](int r0, int c0, int r1, int c1) {
        const double len =
            (p[cloth.getParticleId(r0, c0)].getPosition() - p[cloth.getParticleId(r1, c1)].getPosition()).norm();
        strain = std::max(strain, std::abs(len - spacing) / spacing);
    };
    for (int r = 0; r < cloth.getRows(); ++r) {
        for (int c = 0; c < cloth.getCols(); ++c) {
            if (c + 1 < cloth.getCols()) edge(r, c, r, c + 1);
            if (r + 1 < cloth.getRows()) edge(r, c, r + 1, c);
        }
    }
    return strain;
}

struct Scene {
    Solver solver;
    World world;
    std::shared_ptr<Cloth> cloth = std::make_shared<Cloth>("cloth", cotton());

    explicit Scene(bool gravity = true) {
        if (gravity) {
            world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
        }
        world.addCloth(cloth);
    }
};

// The kinetic energy of the last frame of a run and the largest of any.
struct Motion {
    double peak = 0.0;
    double last = 0.0;
};

// Runs the scene for `frames` frames; after each, every particle must be
// finite and `afterFrame(frame)` may check more. Stops at the first fatal
// failure (callers wrap the call in ASSERT_NO_FATAL_FAILURE).
void settle(Scene& s, int frames, Motion& motion, const std::function<void(int)>& afterFrame = {}) {
    for (int frame = 0; frame < frames; ++frame) {
        const auto before = positions(s.solver);
        s.solver.update(s.world, kFrame);
        ASSERT_TRUE(allFinite(s.solver)) << "frame " << frame;
        if (afterFrame) afterFrame(frame);
        if (testing::Test::HasFatalFailure()) return;
        motion.last = kineticEnergy(s.solver, before);
        motion.peak = std::max(motion.peak, motion.last);
    }
}

} // namespace

TEST(System, GridPinnedAtTwoCornersHangsAndSettles) {
    const int n = 20;
    const double spacing = 0.05;
    Scene s;
    ClothMesh().initGrid(n, n, spacing, *s.cloth, s.solver, Vector3d(0, 1, 0), horizontal());
    for (int c : {0, n - 1}) {
        const int id = s.cloth->getParticleId(0, c);
        s.solver.addPin(id, s.solver.getParticles()[id].getPosition(), 0.0);
    }

    Motion motion;
    double worstStrain = 0.0;
    ASSERT_NO_FATAL_FAILURE(settle(s, 360, motion, [&](int) {
        worstStrain = std::max(worstStrain, maxStructuralStrain(s.solver, *s.cloth, spacing));
    }));
    EXPECT_GT(motion.peak, 0.5);                // it did fall and swing
    EXPECT_LT(motion.last, 1e-4 * motion.peak); // and came to rest
    EXPECT_LT(worstStrain, 0.10);
    // The cloth hangs below its pins.
    const auto& p = s.solver.getParticles();
    EXPECT_LT(p[s.cloth->getParticleId(n - 1, n / 2)].getPosition().y(), 1.0 - 0.5 * (n - 1) * spacing);
}

TEST(System, ClothDroppedOnSphereStaysOutsideAndComesToRest) {
    const int n = 16;
    const double spacing = 0.05;
    const double radius = 0.3;
    Scene s;
    s.world.addSphereCollider(Vector3d::Zero(), radius, 0.5, "ball");
    const double half = 0.5 * (n - 1) * spacing;
    ClothMesh().initGrid(n, n, spacing, *s.cloth, s.solver, Vector3d(-half, 0.45, -half), horizontal());
    const double minDistance = radius + 0.5 * s.world.getThickness();

    Motion motion;
    ASSERT_NO_FATAL_FAILURE(settle(s, 300, motion, [&](int frame) {
        for (const Particle& p : s.solver.getParticles()) {
            ASSERT_GE(p.getPosition().norm(), minDistance) << "frame " << frame;
        }
    }));
    EXPECT_GT(motion.peak, 1.0);
    EXPECT_LT(motion.last, 1e-4 * motion.peak);
    // Draped over the top: the centre rests on the sphere.
    const Vector3d top = s.solver.getParticles()[s.cloth->getParticleId(n / 2, n / 2)].getPosition();
    EXPECT_NEAR(top.norm(), radius + s.world.getThickness(), 0.01);
}

TEST(System, ClothDroppedOnPlaneRestsAtTheThickness) {
    const int n = 12;
    const double spacing = 0.05;
    Scene s;
    s.world.addPlaneCollider(Vector3d::Zero(), Vector3d(0, 1, 0), 0.5, "floor");
    ClothMesh().initGrid(n, n, spacing, *s.cloth, s.solver, Vector3d(0, 0.3, 0), horizontal());

    Motion motion;
    ASSERT_NO_FATAL_FAILURE(settle(s, 180, motion));
    EXPECT_GT(motion.peak, 1.0);
    EXPECT_LT(motion.last, 1e-4 * motion.peak);
    for (const Particle& p : s.solver.getParticles()) {
        EXPECT_NEAR(p.getPosition().y(), s.world.getThickness(), 2e-3);
    }
}

TEST(System, CurvedMeshClothKeepsItsShapeWithoutForces) {
    // Half a cylinder of radius 0.5 around the z axis, 12 segments round and 8
    // along; every quad split along the same diagonal.
    const int around = 12, along = 8;
    const double radius = 0.5, length = 1.0;
    std::vector<Vector3d> vertices;
    for (int j = 0; j <= along; ++j) {
        for (int i = 0; i <= around; ++i) {
            const double phi = kPi * i / around;
            vertices.emplace_back(radius * std::cos(phi), radius * std::sin(phi), length * j / along);
        }
    }
    std::vector<int> indices;
    const int row = around + 1;
    for (int j = 0; j < along; ++j) {
        for (int i = 0; i < around; ++i) {
            const int v = j * row + i;
            indices.insert(indices.end(), {v, v + 1, v + row + 1, v, v + row + 1, v + row});
        }
    }

    Scene s(false);
    ClothMesh().buildFromMesh(vertices, indices, *s.cloth, s.solver, "half_cylinder");
    const auto start = positions(s.solver);
    for (int frame = 0; frame < 100; ++frame) {
        s.solver.update(s.world, kFrame);
    }
    ASSERT_TRUE(allFinite(s.solver));
    double drift = 0.0;
    for (std::size_t i = 0; i < start.size(); ++i) {
        drift = std::max(drift, (s.solver.getParticles()[i].getPosition() - start[i]).norm());
    }
    EXPECT_LT(drift, 1e-4);
}
