// Frame cost of the solver on three cloth scenes, one run per invocation.
//
// Scenes (a square grid cloth of 1 m with n x n particles, built by
// ClothMesh::initGrid, silk material, under a GravityForce):
//   hang       hangs in the xy plane (rows going up, y from 0 to 1) from its
//              two top corners, fixed by inverse mass 0
//   meshorder  the hanging cloth built by ClothMesh::buildFromMesh from the
//              grid's vertices in a shuffled order (a fixed seed), its
//              triangles remapped and shuffled too, as meshes from modelling
//              tools often come: no locality in the particle order
//   sphere     is dropped onto a sphere collider
//   pile       the sphere scene with the ball resting on a ground plane
//              (y = 0), at a thickness of the grid spacing unless THICKNESS
//              is given: the cloth drops over the ball, folds round it and
//              its skirt piles on the ground
//   mesh       is dropped onto a mesh collider: a UV sphere of about 5,000
//              triangles written to an OBJ file by this program
//
// A run times `frames` whole frames (Solver::update) after `warmup` frames,
// then runs `replay` more frames with the solver's stage timers on
// (Solver::setProfiling) to split the time into forces, prediction (with the
// multiplier reset), projection (colour batches, pins and attachments),
// colliders, self-collision and the per-frame setup (colouring check and
// hash build). The first update of the run (a warm-up frame, or the first
// timed one when there is none) is profiled too, for the colouring it does and
// the team size the solver chose; the profile's clock reads are a few per
// substep on the leading thread.
//
// With IDLE_MS > 0, the run ends with a check that no thread is left
// burning: the calling thread sleeps IDLE_MS right after the last update
// returns, and `idle_cpu_ms` is the CPU time (user and system, all threads of
// the process) spent meanwhile.
//
// Usage: bench_scenes SCENE N SUBSTEPS ITERATIONS WARMUP FRAMES REPLAY [THICKNESS [IDLE_MS]]
//        bench_scenes --header
// Prints one CSV record (see kHeader; the last columns are newer than the
// rest, which earlier builds print in the same order). `threads` is
// OpenMP's default (OMP_NUM_THREADS); `team` is the number of threads the
// solver used (its last profiled update). THICKNESS defaults to the world's
// own (0.02), the pile's to the grid spacing; so does "-"; 0 turns
// self-collision off. `idle_cpu_ms` is empty without IDLE_MS.

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/Collider.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"

#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Clock = std::chrono::steady_clock;

using namespace Velor;

namespace {

const char* kHeader =
    "scene,n,substeps,iterations,threads,particles,constraints,batches,frames,median_ms,p95_ms,mean_ms,"
    "forces_ms,prediction_ms,projection_ms,colliders_ms,self_ms,setup_ms,lowest_y,mean_y,"
    "min_ms,team,colouring_first_ms,idle_cpu_ms";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr double kSphereRadius = 0.3;
const Vector3d kSphereCenter(0.0, 0.5, 0.0);
const Vector3d kPileCenter(0.0, kSphereRadius, 0.0); // the ball on the ground

// A UV sphere: `stacks` x `slices` quads, two triangles each except at the
// poles, which gives 2 * slices * (stacks - 1) triangles.
// Written to the temporary folder under a name of this process (runs may go
// side by side); the caller removes it once loaded.
std::string writeSphereObj(int stacks, int slices) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("velor_bench_sphere_" + std::to_string(::getpid()) + "_" + std::to_string(stacks) +
                               "x" + std::to_string(slices) + ".obj"))
                                 .string();
    std::ofstream out(path, std::ios::trunc);
    const double pi = std::acos(-1.0);
    out << "o sphere\n";
    out << "v " << kSphereCenter.x() << ' ' << kSphereCenter.y() + kSphereRadius << ' ' << kSphereCenter.z() << '\n';
    for (int i = 1; i < stacks; ++i) {
        const double phi = pi * i / stacks;
        for (int j = 0; j < slices; ++j) {
            const double theta = 2.0 * pi * j / slices;
            const Vector3d p = kSphereCenter + kSphereRadius * Vector3d(std::sin(phi) * std::cos(theta), std::cos(phi),
                                                                        std::sin(phi) * std::sin(theta));
            out << "v " << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
        }
    }
    out << "v " << kSphereCenter.x() << ' ' << kSphereCenter.y() - kSphereRadius << ' ' << kSphereCenter.z() << '\n';
    const int bottom = 2 + (stacks - 1) * slices; // 1-based index of the bottom pole
    auto ring = [slices](int i, int j) { return 2 + (i - 1) * slices + (j % slices); };
    for (int j = 0; j < slices; ++j) out << "f 1 " << ring(1, j + 1) << ' ' << ring(1, j) << '\n';
    for (int i = 1; i + 1 < stacks; ++i) {
        for (int j = 0; j < slices; ++j) {
            out << "f " << ring(i, j) << ' ' << ring(i, j + 1) << ' ' << ring(i + 1, j + 1) << '\n';
            out << "f " << ring(i, j) << ' ' << ring(i + 1, j + 1) << ' ' << ring(i + 1, j) << '\n';
        }
    }
    for (int j = 0; j < slices; ++j) out << "f " << bottom << ' ' << ring(stacks - 1, j) << ' ' << ring(stacks - 1, j + 1) << '\n';
    return path;
}

struct Scene {
    std::unique_ptr<Solver> solver = std::make_unique<Solver>();
    World world;
    std::shared_ptr<Cloth> cloth;
};

// A fixed-seed permutation of 0 .. count - 1 (Fisher-Yates on the raw
// generator, so every standard library gives the same order).
std::vector<int> shuffled(int count, std::uint32_t seed) {
    std::vector<int> order(count);
    for (int i = 0; i < count; ++i) order[i] = i;
    std::mt19937 rng(seed);
    for (int i = count - 1; i > 0; --i) std::swap(order[i], order[rng() % static_cast<std::uint32_t>(i + 1)]);
    return order;
}

// The hanging grid as a mesh whose vertices and triangles come in a shuffled
// order: vertex k of the mesh is grid point grid[k], triangles as initGrid
// makes them (two per quad, same winding), remapped and listed shuffled.
// Returns the mesh's vertex of every grid point, row-major.
std::vector<int> buildShuffledGrid(Scene& s, int n, double spacing) {
    const std::vector<int> grid = shuffled(n * n, 12345);
    std::vector<int> vertexOf(n * n);
    std::vector<Vector3d> positions(n * n);
    for (int k = 0; k < n * n; ++k) {
        vertexOf[grid[k]] = k;
        positions[k] = Vector3d(-0.5 + (grid[k] % n) * spacing, (grid[k] / n) * spacing, 0.0);
    }
    std::vector<int> corners;
    corners.reserve(6 * (n - 1) * (n - 1));
    for (int r = 0; r + 1 < n; ++r) {
        for (int c = 0; c + 1 < n; ++c) {
            const int p = vertexOf[r * n + c], right = vertexOf[r * n + c + 1];
            const int up = vertexOf[(r + 1) * n + c], diagonal = vertexOf[(r + 1) * n + c + 1];
            corners.insert(corners.end(), {p, right, diagonal, p, diagonal, up});
        }
    }
    const std::vector<int> order = shuffled(static_cast<int>(corners.size() / 3), 54321);
    std::vector<int> indices;
    indices.reserve(corners.size());
    for (int t : order) indices.insert(indices.end(), corners.begin() + 3 * t, corners.begin() + 3 * t + 3);
    ClothMesh().buildFromMesh(positions, indices, *s.cloth, *s.solver, "meshorder");
    return vertexOf;
}

// The hanging cloths stand in the xy plane; the draped ones lie in the xz
// plane centred on the y axis, just above the sphere.
void buildScene(Scene& s, const std::string& kind, int n, double thickness) {
    auto material = std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, 1e-6, 1e-3});
    s.cloth = std::make_shared<Cloth>("cloth", material);
    const double spacing = 1.0 / (n - 1);
    // A quarter turn about x takes the grid's local y (across rows) to world z.
    const Quaterniond flat(Eigen::AngleAxisd(0.5 * std::acos(-1.0), Vector3d::UnitX()));
    const bool hanging = kind == "hang" || kind == "meshorder";
    const bool pile = kind == "pile";
    const Vector3d& ball = pile ? kPileCenter : kSphereCenter;
    std::vector<int> vertexOf; // the mesh's vertex of every grid point (meshorder)
    if (kind == "meshorder") {
        vertexOf = buildShuffledGrid(s, n, spacing);
    } else if (hanging) {
        ClothMesh().initGrid(n, n, spacing, *s.cloth, *s.solver, Vector3d(-0.5, 0.0, 0.0));
    } else {
        const double height = ball.y() + kSphereRadius + 0.03;
        ClothMesh().initGrid(n, n, spacing, *s.cloth, *s.solver, Vector3d(-0.5, height, -0.5), flat);
    }
    s.world.addCloth(s.cloth);
    s.world.addForce(std::make_shared<GravityForce>(Vector3d(0.0, -9.81, 0.0)));
    s.world.setThickness(thickness);
    if (hanging) {
        for (int col : {0, n - 1}) {
            const int top = vertexOf.empty() ? s.cloth->getParticleId(n - 1, col) : vertexOf[(n - 1) * n + col];
            s.solver->setParticleInverseMass(top, 0.0);
        }
    } else if (kind == "sphere" || pile) {
        s.world.addCollider(std::make_shared<SphereCollider>(ball, kSphereRadius, 0.5));
        if (pile)
            s.world.addCollider(std::make_shared<PlaneCollider>(Vector3d::Zero(), Vector3d::UnitY(), 0.5));
    } else if (kind == "mesh") {
        const std::string obj = writeSphereObj(50, 50);
        s.world.addCollider(std::make_shared<MeshCollider>(obj, 0.5)); // 4,900 triangles
        std::filesystem::remove(obj);
    } else {
        std::fprintf(stderr, "unknown scene '%s' (hang, meshorder, sphere, pile, mesh)\n", kind.c_str());
        std::exit(2);
    }
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0.0;
    const double rank = q * (v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(rank);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (rank - lo) * (v[hi] - v[lo]);
}

// CPU time of the whole process (every thread, user and system) in ms.
double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return 1e3 * static_cast<double>(t.tv_sec) + 1e-3 * static_cast<double>(t.tv_usec); };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The process's CPU time over `window` ms of sleep of the calling thread.
double idleCpuMs(int window) {
    const double before = processCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(window));
    return processCpuMs() - before;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--header") {
        std::printf("%s\n", kHeader);
        return 0;
    }
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: bench_scenes SCENE N SUBSTEPS ITERATIONS WARMUP FRAMES REPLAY [THICKNESS [IDLE_MS]]\n"
                     "       bench_scenes --header\n");
        return 2;
    }
    const std::string kind = argv[1];
    const int n = std::atoi(argv[2]);
    const int substeps = std::atoi(argv[3]);
    const int iterations = std::atoi(argv[4]);
    const int warmup = std::atoi(argv[5]);
    const int frames = std::atoi(argv[6]);
    const int replay = std::atoi(argv[7]);
    const bool ownThickness = argc > 8 && std::string(argv[8]) != "-";
    const double ownDefault = kind == "pile" && n >= 2 ? 1.0 / (n - 1) : World().getThickness();
    const double thickness = ownThickness ? std::atof(argv[8]) : ownDefault;
    const int idleWindow = argc > 9 ? std::atoi(argv[9]) : 0;
    if (n < 2 || substeps < 1 || iterations < 0 || warmup < 0 || frames < 1 || replay < 0 || idleWindow < 0) {
        std::fprintf(stderr, "bench_scenes: bad arguments\n");
        return 2;
    }
    const double fdt = 1.0 / 60.0; // every scene runs at 60 frames per second

    Scene scene;
    buildScene(scene, kind, n, thickness);
    Solver& solver = *scene.solver;
    solver.setSubsteps(substeps);
    solver.setIterations(iterations);

    // The first update colours the constraints; it is profiled on its own.
    SolverProfile first;
    std::vector<double> times;
    times.reserve(frames);
    solver.setProfiling(true);
    for (int f = 0; f < warmup + frames; ++f) {
        const auto t = Clock::now();
        solver.update(scene.world, fdt);
        if (f >= warmup) times.push_back(msSince(t));
        if (f == 0) {
            first = solver.getProfile();
            solver.setProfiling(false);
            solver.resetProfile();
        }
    }
    double mean = 0.0;
    for (double v : times) mean += v;
    mean /= frames;

    // The split: the solver's own stage timers over `replay` more frames.
    solver.setProfiling(true);
    for (int f = 0; f < replay; ++f) solver.update(scene.world, fdt);
    const SolverProfile& split = replay > 0 ? solver.getProfile() : first;
    const double r = replay > 0 ? replay : 1;
    const std::string idle = idleWindow > 0 ? std::to_string(idleCpuMs(idleWindow)) : std::string();

    double lowest = 1e300, meanY = 0.0;
    for (const Particle& p : solver.getParticles()) {
        lowest = std::min(lowest, p.getPosition().y());
        meanY += p.getPosition().y();
    }
    meanY /= static_cast<double>(solver.getParticles().size());

    std::printf("%s,%d,%d,%d,%d,%zu,%d,%d,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.5f,%.5f,%.4f,%d,%.4f,%s\n",
                kind.c_str(), n, substeps, iterations, omp_get_max_threads(), solver.getParticles().size(),
                split.constraints, split.batches, frames, percentile(times, 0.5), percentile(times, 0.95), mean,
                split.forces / r, split.prediction / r, split.projection / r, split.colliders / r,
                split.selfCollision / r, (split.colouring + split.hashBuild) / r, lowest, meanY,
                *std::min_element(times.begin(), times.end()), split.teamSize, first.colouring, idle.c_str());
    return 0;
}
