// Frame cost of the solver on grid-shaped cloth.
//
// For each grid size the program times whole frames (Solver::update at the
// default 15 substeps x 2 iterations) with the solver's stage timers on, to
// show where the time goes: forces, prediction, projection, colliders,
// self-collision (and the once-per-frame colouring check and hash build).
//
// Usage: bench_frame [frames]   (default: 30 for 64x64, 6 for 256x256)

#include "GridSheet.h"

#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

using Clock = std::chrono::steady_clock;

using namespace Velor;

namespace {

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void buildGrid(Solver& solver, World& world, int side) {
    const double spacing = 0.02;
    auto id = [side](int r, int c) { return r * side + c; };
    addGridSheet(solver, side, spacing, [](int, int) { return 1.0; }, GridSheetCompliances{0.0, 1e-6, true, 1e-3});
    solver.setParticleInverseMass(id(0, 0), 0.0);
    solver.setParticleInverseMass(id(0, side - 1), 0.0);
    const double half = 0.5 * spacing * (side - 1);
    world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
    world.addCollider(std::make_shared<SphereCollider>(Vector3d(half, 0.6, half), 0.3 * half, 0.3));
    world.addCollider(std::make_shared<PlaneCollider>(Vector3d(0, 0, 0), Vector3d(0, 1, 0), 0.5));
}

void run(int side, int frames) {
    const double dt = 1.0 / 60.0;

    Solver solver;
    World world;
    buildGrid(solver, world, side);
    solver.update(world, dt); // first frame colours the graph and sizes every buffer
    solver.setProfiling(true);
    const auto start = Clock::now();
    for (int f = 0; f < frames; ++f) solver.update(world, dt);
    const double frameMs = msSince(start) / frames;
    const SolverProfile& p = solver.getProfile();
    const double n = frames;
    std::printf("grid %dx%d (%d particles), %d frames, 15 substeps x 2 iterations, %d threads (team %d)\n", side,
                side, side * side, frames, omp_get_max_threads(), p.teamSize);
    std::printf("  update:          %9.3f ms/frame\n", frameMs);
    std::printf("    frame setup    %9.3f ms  (colouring check, hash build)\n", (p.colouring + p.hashBuild) / n);
    std::printf("    forces         %9.3f ms\n", p.forces / n);
    std::printf("    prediction     %9.3f ms  (with the multiplier reset)\n", p.prediction / n);
    std::printf("    projection     %9.3f ms\n", p.projection / n);
    std::printf("    colliders      %9.3f ms\n", p.colliders / n);
    std::printf("    self-collision %9.3f ms\n", p.selfCollision / n);
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 0;
    run(64, frames > 0 ? frames : 30);
    run(256, frames > 0 ? frames : 6);
    return 0;
}
