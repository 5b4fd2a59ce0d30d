#include <gtest/gtest.h>

#include "test_solver_access.h"

#include "GridSheet.h"

#include "engine/Collider.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Velor;

namespace {

// A square sheet with structural, shear and bending constraints, a fixed and a
// pinned corner and a volume term over its triangles, lying on a sphere. Large
// enough for the batches to run on a team of threads; the thickness exceeds
// the anti-diagonal of a quad, whose corners are not joined, so self-collision
// contacts act from the first substep.
void buildSheet(Solver& solver, World& world, int side) {
    auto id = [side](int r, int c) { return r * side + c; };
    const std::vector<Triangle> triangles =
        addGridSheet(solver, side, 0.03, [](int r, int c) { return 0.5 + 0.001 * ((r * 7 + c * 3) % 5); },
                     GridSheetCompliances{0.0, 1e-6, false, 1e-4});
    solver.addVolumeConstraint(triangles, solver.getParticles(), 1e-3);
    solver.setParticleInverseMass(id(0, 0), 0.0);
    solver.addPin(id(0, side - 1), solver.getParticles()[id(0, side - 1)].getPosition(), 1e-7);
    world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
    world.setThickness(0.05);
    world.addCollider(std::make_shared<SphereCollider>(Vector3d(0.65, 0.3, 0.65), 0.22, 0.4));
    world.addCollider(std::make_shared<PlaneCollider>(Vector3d(0, 0, 0), Vector3d(0, 1, 0), 0.5));
}

std::size_t largestBatch(int side) {
    Solver solver;
    World world;
    buildSheet(solver, world, side);
    solver.setSubsteps(0);
    solver.update(world, 1.0 / 60.0);
    std::size_t largest = 0;
    for (const auto& b : SolverTestAccess::batches(solver)) largest = std::max(largest, b.size());
    return largest;
}

// `listed`: how many self-collision queries the neighbour lists answered.
std::vector<Vector3d> run(int threads, int side, int frames, bool wind = false, long long* listed = nullptr) {
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    Solver solver;
    World world;
    buildSheet(solver, world, side);
    if (wind) {
        // Faces of the grid's quads, sharing particles as a cloth's do.
        std::vector<AeroFace> faces;
        for (int r = 0; r + 1 < side; ++r) {
            for (int c = 0; c + 1 < side; ++c) {
                const int k = r * side + c;
                faces.push_back({k, k + side, k + side + 1});
                faces.push_back({k, k + side + 1, k + 1});
            }
        }
        world.addForce(std::make_shared<AerodynamicForce>(faces, Vector3d(0.5, 1.0, 3.0), 1.2));
    }
    solver.setSubsteps(3);
    SolverTestAccess::setTeamSize(solver, threads);
    solver.setProfiling(listed != nullptr);
    for (int f = 0; f < frames; ++f) solver.update(world, 1.0 / 60.0);
    omp_set_num_threads(previous);
    if (listed != nullptr) *listed = solver.getProfile().selfCollisionListed;
    std::vector<Vector3d> positions;
    for (const Particle& p : solver.getParticles()) positions.push_back(p.getPosition());
    return positions;
}

} // namespace

TEST(SolverDeterminism, ThreadCountAndRepetitionGiveBitwiseIdenticalPositions) {
    // Batches this large are shared out among the threads.
    ASSERT_GE(largestBatch(44), 300u);
    long long listedOne = 0;
    long long listedEight = 0;
    const auto one = run(1, 44, 1, false, &listedOne);
    const auto eight = run(8, 44, 1, false, &listedEight);
    const auto again = run(8, 44, 1);
    // The team finds neighbour lists in every pass where the old ones do not
    // hold, one thread only while they hold for several passes.
    EXPECT_GT(listedOne, 0);
    EXPECT_GE(listedEight, listedOne);
    ASSERT_EQ(one.size(), eight.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_TRUE(one[i].allFinite()) << i;
        EXPECT_EQ(one[i], eight[i]) << "particle " << i;
        EXPECT_EQ(eight[i], again[i]) << "particle " << i;
    }
    EXPECT_NE(eight.back(), Vector3d(43 * 0.03, 0.5 + 0.001 * ((43 * 7 + 43 * 3) % 5), 43 * 0.03)); // it moved
}

TEST(SolverDeterminism, WindGivesBitwiseIdenticalPositionsOnEveryTeamAndRun) {
    // The faces' shares meet in shared particles: summed in face order
    // whatever thread computed them.
    const auto one = run(1, 44, 2, true);
    ASSERT_NE(one, run(1, 44, 2, false)) << "the wind acts";
    for (int threads : {2, 3, 8}) {
        for (int again = 0; again < 2; ++again) {
            const auto positions = run(threads, 44, 2, true);
            ASSERT_EQ(positions.size(), one.size());
            for (std::size_t i = 0; i < one.size(); ++i) {
                ASSERT_EQ(positions[i], one[i]) << threads << " threads, run " << again << ", particle " << i;
            }
        }
    }
}

TEST(SolverDeterminism, HangingChainSettlesWithoutNaN) {
    World world;
    world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
    Solver solver;
    const int links = 10;
    for (int i = 0; i <= links; ++i) solver.addParticle(Particle(Vector3d(0.1 * i, 1.0, 0)));
    solver.setParticleInverseMass(0, 0.0);
    for (int i = 0; i < links; ++i) solver.addDistanceConstraint(i, i + 1, 0.0);

    const double dt = 1.0 / 60.0;
    for (int f = 0; f < 600; ++f) solver.update(world, dt);

    const auto& particles = solver.getParticles();
    EXPECT_EQ(particles[0].getPosition(), Vector3d(0, 1, 0));
    for (int i = 0; i <= links; ++i) {
        ASSERT_TRUE(particles[i].getPosition().allFinite()) << i;
        EXPECT_LT(particles[i].getVelocity(dt / solver.getSubsteps()).norm(), 0.05) << i;
        EXPECT_NEAR(particles[i].getPosition().x(), 0.0, 0.02) << i; // hangs straight down
    }
    EXPECT_NEAR(particles[links].getPosition().y(), 0.0, 0.02);
}
