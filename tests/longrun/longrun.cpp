// Long-run soak: a pinned 64 x 64 cloth with gravity, wind, a moving sphere
// and self-collision for many frames. Fails (exit 1) on a non-finite
// position, a particle far outside the scene, or resident memory that keeps
// growing after the warm-up.
//
//   longrun [frames=20000]

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/Collider.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"

using namespace Velor;

namespace {

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int n = 64;
    const double dt = 1.0 / 60.0;

    Solver solver;
    World world;
    auto material = std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-8, 1e-7, 1e-4});
    auto cloth = std::make_shared<Cloth>("soak", material);
    ClothMesh builder;
    // A vertical sheet of 1 m x 1 m whose lower edge hangs at y = 0.5.
    builder.initGrid(n, n, 1.0 / (n - 1), *cloth, solver, Vector3d(-0.5, 0.5, 0.0));
    world.addCloth(cloth);

    // Pin the two upper corners where they are.
    const auto& ids = cloth->getParticleIndices();
    int top[2] = {ids.front(), ids.front()};
    double topY = -1e30;
    for (int corner : {cloth->getParticleId(0, 0), cloth->getParticleId(0, n - 1),
                       cloth->getParticleId(n - 1, 0), cloth->getParticleId(n - 1, n - 1)}) {
        topY = std::max(topY, solver.getParticles()[corner].getPosition().y());
    }
    int found = 0;
    for (int corner : {cloth->getParticleId(0, 0), cloth->getParticleId(0, n - 1),
                       cloth->getParticleId(n - 1, 0), cloth->getParticleId(n - 1, n - 1)}) {
        if (found < 2 && solver.getParticles()[corner].getPosition().y() == topY) top[found++] = corner;
    }
    for (int i = 0; i < found; ++i) {
        solver.addPin(top[i], solver.getParticles()[top[i]].getPosition(), 0.0);
    }

    world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
    world.addForce(std::make_shared<AerodynamicForce>(cloth->getAeroFaces(), Vector3d(0.5, 0, 2.0), 1.2));
    world.addSphereCollider(Vector3d(0, 0.6, 0.3), 0.2, 0.4, "ball");
    world.addPlaneCollider(Vector3d(0, -0.2, 0), Vector3d(0, 1, 0), 0.5, "ground");

    long rssAfterWarmup = 0;
    long rssMaxAfterWarmup = 0;
    const int warmup = std::min(500, frames / 4);
    for (int frame = 0; frame < frames; ++frame) {
        // The ball sweeps through the cloth and back.
        const double t = frame * dt;
        world.moveCollider(0, Vector3d(0.4 * std::sin(0.7 * t), 0.6, 0.3 * std::cos(0.5 * t)),
                           Quaterniond::Identity());
        solver.update(world, dt);

        for (const Particle& p : solver.getParticles()) {
            const Vector3d& x = p.getPosition();
            if (!x.allFinite()) {
                std::printf("FAIL: non-finite position at frame %d\n", frame);
                return 1;
            }
            if (x.cwiseAbs().maxCoeff() > 50.0) {
                std::printf("FAIL: particle left the scene at frame %d\n", frame);
                return 1;
            }
        }
        if (frame == warmup) rssAfterWarmup = residentKiB();
        if (frame > warmup) rssMaxAfterWarmup = std::max(rssMaxAfterWarmup, residentKiB());
        if ((frame + 1) % 2000 == 0) {
            std::printf("frame %d, resident %ld KiB\n", frame + 1, residentKiB());
            std::fflush(stdout);
        }
    }

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const long growth = rssMaxAfterWarmup - rssAfterWarmup;
    std::printf("frames %d, particles %zu, peak resident %ld KiB, growth after warm-up %ld KiB\n",
                frames, solver.getParticles().size(), usage.ru_maxrss, growth);
    // A few pages of slack for the allocator and the runtime's thread pool.
    if (growth > 1024) {
        std::printf("FAIL: resident memory grew by %ld KiB after the warm-up\n", growth);
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}
