// The constraint projection alone, on compact arrays: what the solver's
// projection stage could cost with the same batch structure and a plain data
// layout. A yardstick for the projection column of the suite, not a solver.
//
// Scene: the hanging cloth of bench_scenes, rebuilt here without the engine's
// objects: a square of 1 m with n x n particles in the xy plane, the two top
// corners fixed (inverse mass 0), the other masses as ClothMesh gives them
// (1 kg plus a third of each triangle's silk mass, at least 1 g), and the
// constraints of ClothMesh::initGrid in its order: structural and both shear
// diagonals as distance constraints (compliance 1e-6), one dihedral bending
// constraint per quad on the diagonal hinge (compliance 1e-3, rest angle 0).
// One frame is 1/60 s of 15 substeps x 2 iterations.
//
// Layout: positions and old positions as packed float64 xyz (Vector3d is
// three doubles, no padding), inverse masses in an array of their own; the
// constraints as per-colour arrays of distance records and of bending
// records, multipliers apart. The projections are the engine's own
// (engine/Projection.h) through its compact access.
//
// Colours: random priorities drawn as the engine draws them (std::mt19937,
// seed 42, two words per constraint); a constraint's colour is one more than
// the largest colour of the neighbours (constraints sharing a particle) of
// higher priority, which is the pass in which a pass-by-pass colouring by
// those priorities would take it. Worked out in one sweep in descending
// priority, keeping the largest colour seen at each particle.
//
// Threads: OpenMP's default team (OMP_NUM_THREADS). One parallel region per
// frame; per substep the team predicts its share of the particles and resets
// the multipliers (untimed), then per iteration and colour each thread takes
// an even share of the colour's distance records and of its bending records,
// and the team meets at one barrier per colour. The leading thread times each
// substep's projection, from the barrier after the prediction to the last
// colour's barrier.
//
// Usage: bench_kernel N FRAMES [WARMUP [private]]
// Prints one line of key=value pairs; min_ms and med_ms are the least and the
// median of the timed frames' projection time in ms (frames after WARMUP,
// default 1, untimed ones); ns_min is the best frame per constraint
// projection; lowest is the lowest height of the cloth at the end.
//
// With `private`, every thread of the team projects a cloth of its own, the
// whole frame on one thread, the threads side by side and sharing nothing
// (no barrier inside a frame): what the machine gives each of that many
// threads busy at once. It prints each thread's median frame, and their
// least, mean and largest; against the median of a one-thread run, the
// largest says how much slower the slowest of the team runs with nothing
// shared, which bounds any team that meets once a frame or more often.

#include "engine/Particle.h"
#include "engine/ParticleAccess.h"
#include "engine/Projection.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace Velor;

namespace {

static_assert(sizeof(Vector3d) == 3 * sizeof(double), "positions must be packed xyz");

constexpr int kSubsteps = 15;
constexpr int kIterations = 2;
constexpr double kFrame = 1.0 / 60.0;
constexpr double kDistanceCompliance = 1e-6;
constexpr double kBendingCompliance = 1e-3;
constexpr double kDensity = 0.1;
constexpr double kMinLumpedMass = 0.001;
constexpr double kDamping = 0.99;
constexpr unsigned kSeed = 42;

// One general constraint of the grid, in the order ClothMesh builds them.
struct Listed {
    int p[4];
    int count; // 2: distance, 4: bending (hinge p0-p1, wings p2, p3)
};

struct DistanceRecord {
    int a, b;
    double rest;
};

struct BendingRecord {
    int a, b, c, d;
};

struct Cloth {
    std::vector<Vector3d> x, old;
    std::vector<double> w;
    std::vector<Listed> listed;
};

void addMass(double& w, double m) {
    if (w != 0.0) w = 1.0 / (m + 1.0 / w);
}

Cloth buildGrid(int n) {
    Cloth cloth;
    const double spacing = 1.0 / (n - 1);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) cloth.x.emplace_back(-0.5 + c * spacing, r * spacing, 0.0);
    cloth.old = cloth.x;
    cloth.w.assign(cloth.x.size(), 1.0);
    const double third = std::max(kDensity * 0.5 * spacing * spacing / 3.0, kMinLumpedMass);
    auto id = [n](int r, int c) { return r * n + c; };
    for (int r = 0; r + 1 < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const bool quad = c + 1 < n;
            if (quad) cloth.listed.push_back({{id(r, c), id(r, c + 1), 0, 0}, 2});
            cloth.listed.push_back({{id(r, c), id(r + 1, c), 0, 0}, 2});
            if (!quad) continue;
            const int p00 = id(r, c), p01 = id(r, c + 1), p10 = id(r + 1, c), p11 = id(r + 1, c + 1);
            cloth.listed.push_back({{p00, p11, 0, 0}, 2});
            cloth.listed.push_back({{p01, p10, 0, 0}, 2});
            cloth.listed.push_back({{p00, p11, p01, p10}, 4});
            for (int p : {p00, p01, p11, p00, p11, p10}) addMass(cloth.w[p], third);
        }
    }
    for (int c = 0; c + 1 < n; ++c) cloth.listed.push_back({{id(n - 1, c), id(n - 1, c + 1), 0, 0}, 2});
    cloth.w[id(n - 1, 0)] = 0.0;
    cloth.w[id(n - 1, n - 1)] = 0.0;
    return cloth;
}

// The colour of every listed constraint (see the head of the file).
std::vector<int> colour(const Cloth& cloth, int& colours) {
    const std::size_t count = cloth.listed.size();
    std::vector<double> priority(count);
    std::mt19937 generator(kSeed);
    for (double& v : priority) {
        const double lo = static_cast<double>(generator());
        const double hi = static_cast<double>(generator());
        v = (hi * 4294967296.0 + lo) * 0x1p-64;
    }
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int i, int j) { return priority[i] > priority[j]; });
    std::vector<int> highest(cloth.x.size(), -1), result(count);
    colours = 0;
    for (int i : order) {
        const Listed& k = cloth.listed[i];
        int c = 0;
        for (int q = 0; q < k.count; ++q) c = std::max(c, highest[k.p[q]] + 1);
        for (int q = 0; q < k.count; ++q) highest[k.p[q]] = c;
        result[i] = c;
        colours = std::max(colours, c + 1);
    }
    return result;
}

// The constraints by colour, each colour's records in list order.
struct Batches {
    std::vector<DistanceRecord> distances;
    std::vector<BendingRecord> bendings;
    std::vector<int> firstDistance, firstBending; // colours + 1 offsets each
};

Batches sortIntoColours(const Cloth& cloth, const std::vector<int>& colourOf, int colours) {
    std::vector<std::vector<int>> members(colours);
    for (std::size_t i = 0; i < colourOf.size(); ++i) members[colourOf[i]].push_back(static_cast<int>(i));
    Batches b;
    for (int c = 0; c < colours; ++c) {
        b.firstDistance.push_back(static_cast<int>(b.distances.size()));
        b.firstBending.push_back(static_cast<int>(b.bendings.size()));
        for (int i : members[c]) {
            const Listed& k = cloth.listed[i];
            if (k.count == 2)
                b.distances.push_back({k.p[0], k.p[1], (cloth.x[k.p[0]] - cloth.x[k.p[1]]).norm()});
            else
                b.bendings.push_back({k.p[0], k.p[1], k.p[2], k.p[3]});
        }
    }
    b.firstDistance.push_back(static_cast<int>(b.distances.size()));
    b.firstBending.push_back(static_cast<int>(b.bendings.size()));
    return b;
}

// Thread t's share [first, last) of `count` items in a team of `team`.
inline void share(int count, int t, int team, int& first, int& last) {
    first = static_cast<int>(static_cast<long long>(count) * t / team);
    last = static_cast<int>(static_cast<long long>(count) * (t + 1) / team);
}

// The cloth, its batches and multipliers, and one frame of the kernel.
struct Kernel {
    Cloth cloth;
    int colours = 0;
    Batches batches;
    std::vector<double> distanceLambda, bendingLambda;

    explicit Kernel(int n) : cloth(buildGrid(n)) {
        const std::vector<int> colourOf = colour(cloth, colours);
        batches = sortIntoColours(cloth, colourOf, colours);
        distanceLambda.assign(batches.distances.size(), 0.0);
        bendingLambda.assign(batches.bendings.size(), 0.0);
    }

    // One frame on thread t of a team of `size` inside a parallel region
    // (the team meets at a barrier after the prediction and after each
    // colour), or on the calling thread alone (size 1: no barrier). Returns
    // the projection's seconds, timed on thread 0.
    double frame(int t, int size) {
        const int particles = static_cast<int>(cloth.x.size());
        const double h = kFrame / kSubsteps;
        const double distanceAlpha = alphaTildeOf(kDistanceCompliance, h);
        const double bendingAlpha = alphaTildeOf(kBendingCompliance, h);
        const Vector3d gravity(0.0, -9.81, 0.0);
        const CompactParticleAccess access(cloth.x.data(), cloth.old.data(), cloth.w.data());
        const auto meet = [size] {
            if (size > 1) {
#pragma omp barrier
            }
        };
        double seconds = 0.0;
        int first, last;
        for (int s = 0; s < kSubsteps; ++s) {
            share(particles, t, size, first, last);
            for (int i = first; i < last; ++i) {
                Vector3d acceleration = cloth.w[i] > 0.0 ? gravity : Vector3d::Zero();
                Particle::integrate(cloth.x[i], cloth.old[i], acceleration, cloth.w[i], kDamping, h);
            }
            share(static_cast<int>(distanceLambda.size()), t, size, first, last);
            std::fill(distanceLambda.begin() + first, distanceLambda.begin() + last, 0.0);
            share(static_cast<int>(bendingLambda.size()), t, size, first, last);
            std::fill(bendingLambda.begin() + first, bendingLambda.begin() + last, 0.0);
            meet();
            const auto start = std::chrono::steady_clock::now();
            for (int it = 0; it < kIterations; ++it) {
                for (int c = 0; c < colours; ++c) {
                    const int d0 = batches.firstDistance[c];
                    share(batches.firstDistance[c + 1] - d0, t, size, first, last);
                    for (int k = d0 + first; k < d0 + last; ++k) {
                        const DistanceRecord& r = batches.distances[k];
                        projectPair(access, r.a, r.b, r.rest, distanceAlpha, distanceLambda[k]);
                    }
                    const int b0 = batches.firstBending[c];
                    share(batches.firstBending[c + 1] - b0, t, size, first, last);
                    for (int k = b0 + first; k < b0 + last; ++k) {
                        const BendingRecord& r = batches.bendings[k];
                        projectBending(access, r.a, r.b, r.c, r.d, 0.0, bendingAlpha, bendingLambda[k]);
                    }
                    meet();
                }
            }
            if (t == 0) seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        return seconds;
    }
};

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size();
    return m % 2 ? v[m / 2] : 0.5 * (v[m / 2 - 1] + v[m / 2]);
}

// The private mode (see the head of the file).
int runPrivate(int n, int frames, int warmup) {
    std::vector<double> medians;
#pragma omp parallel
    {
#pragma omp single
        medians.assign(static_cast<std::size_t>(omp_get_num_threads()), 0.0);
        Kernel kernel(n);
        std::vector<double> times;
        for (int f = 0; f < warmup + frames; ++f) {
#pragma omp barrier
            const double seconds = kernel.frame(0, 1);
            if (f >= warmup) times.push_back(1e3 * seconds);
        }
        medians[omp_get_thread_num()] = medianOf(times);
    }
    const double least = *std::min_element(medians.begin(), medians.end());
    const double largest = *std::max_element(medians.begin(), medians.end());
    const double mean = std::accumulate(medians.begin(), medians.end(), 0.0) / static_cast<double>(medians.size());
    std::printf("private N=%d threads=%zu frames=%d least_ms=%.4f mean_ms=%.4f largest_ms=%.4f each_ms=", n,
                medians.size(), frames, least, mean, largest);
    for (std::size_t t = 0; t < medians.size(); ++t) std::printf("%s%.3f", t > 0 ? "/" : "", medians[t]);
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_kernel N FRAMES [WARMUP [private]]\n");
        return 2;
    }
    const int n = std::atoi(argv[1]);
    const int frames = std::atoi(argv[2]);
    const int warmup = argc > 3 ? std::atoi(argv[3]) : 1;
    const bool alone = argc > 4 && std::string(argv[4]) == "private";
    if (n < 2 || frames < 1 || warmup < 0 || (argc > 4 && !alone)) {
        std::fprintf(stderr, "bench_kernel: bad arguments\n");
        return 2;
    }
    if (alone) return runPrivate(n, frames, warmup);

    Kernel kernel(n);
    int team = 1;
    std::vector<double> times; // ms of projection per timed frame
    for (int f = 0; f < warmup + frames; ++f) {
        double frameSeconds = 0.0;
#pragma omp parallel
        {
            const int t = omp_get_thread_num();
            const double seconds = kernel.frame(t, omp_get_num_threads());
            if (t == 0) {
                frameSeconds = seconds;
                team = omp_get_num_threads();
            }
        }
        if (f >= warmup) times.push_back(1e3 * frameSeconds);
    }

    const double least = *std::min_element(times.begin(), times.end());
    double lowest = 1e300;
    for (const Vector3d& p : kernel.cloth.x) lowest = std::min(lowest, p.y());
    const Batches& batches = kernel.batches;
    const long long projections =
        static_cast<long long>(batches.distances.size() + batches.bendings.size()) * kSubsteps * kIterations;
    std::printf("kernel N=%d threads=%d particles=%zu constraints=%zu distances=%zu bendings=%zu colours=%d "
                "frames=%d min_ms=%.4f med_ms=%.4f ns_min=%.2f lowest=%.5f\n",
                n, team, kernel.cloth.x.size(), kernel.cloth.listed.size(), batches.distances.size(),
                batches.bendings.size(), kernel.colours, frames, least, medianOf(times),
                1e6 * least / static_cast<double>(projections), lowest);
    return 0;
}
