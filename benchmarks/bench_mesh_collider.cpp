// A cloth-sized particle set on a mesh collider of about 5,000 triangles (a
// UV sphere), stepped like a frame of the solver: per substep gravity, damped
// Verlet prediction and the collider's resolve.
//
//   bench_mesh_collider [frames]    (default 300)
//
// Prints the time per frame and the share of it spent in the resolve, for a
// sheet resting on the sphere and for the same sheet held clear of it.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/Collider.h"

using namespace Velor;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kSubsteps = 15;
constexpr double kFrame = 1.0 / 60.0;
constexpr double kThickness = 0.02;

// Sphere of the radius around the origin: `rings` bands of `segments` quads,
// the two polar bands as fans, 2 * segments * (rings - 1) triangles.
MeshCollider uvSphere(double radius, int rings, int segments, double friction) {
    std::vector<Vector3d> v;
    v.emplace_back(0, radius, 0);
    for (int r = 1; r < rings; ++r) {
        const double theta = kPi * r / rings;
        for (int s = 0; s < segments; ++s) {
            const double phi = 2 * kPi * s / segments;
            v.emplace_back(radius * std::sin(theta) * std::cos(phi), radius * std::cos(theta),
                           radius * std::sin(theta) * std::sin(phi));
        }
    }
    v.emplace_back(0, -radius, 0);
    const int south = static_cast<int>(v.size()) - 1;
    const auto at = [segments](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };

    std::vector<std::array<int, 3>> t;
    for (int s = 0; s < segments; ++s) t.push_back({0, at(1, s + 1), at(1, s)});
    for (int r = 1; r < rings - 1; ++r) {
        for (int s = 0; s < segments; ++s) {
            t.push_back({at(r, s), at(r, s + 1), at(r + 1, s)});
            t.push_back({at(r, s + 1), at(r + 1, s + 1), at(r + 1, s)});
        }
    }
    for (int s = 0; s < segments; ++s) t.push_back({south, at(rings - 1, s), at(rings - 1, s + 1)});
    return MeshCollider(v, t, friction);
}

// A 64 x 64 sheet draped over the top of the sphere at the given distance
// from its centre.
std::vector<Particle> sheet(double distance) {
    const int rows = 64;
    const int cols = 64;
    std::vector<Particle> particles;
    particles.reserve(rows * cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const double x = -0.7 + 1.4 * i / (rows - 1);
            const double z = -0.7 + 1.4 * j / (cols - 1);
            particles.emplace_back(Vector3d(x, std::sqrt(1.0 - x * x - z * z), z) * distance);
        }
    }
    return particles;
}

void run(const char* what, MeshCollider& mesh, std::vector<Particle> particles, double gravity, int frames) {
    using Clock = std::chrono::steady_clock;
    const int warmup = 30;
    const double h = kFrame / kSubsteps;
    double resolveSeconds = 0.0;
    Clock::time_point begin;
    for (int f = 0; f < warmup + frames; ++f) {
        if (f == warmup) {
            begin = Clock::now();
            resolveSeconds = 0.0;
        }
        for (int s = 0; s < kSubsteps; ++s) {
            for (Particle& p : particles) {
                p.addForce(Vector3d(0, -gravity, 0));
                p.integrate(h);
            }
            const Clock::time_point r0 = Clock::now();
            mesh.resolve(particles, h, kThickness);
            resolveSeconds += std::chrono::duration<double>(Clock::now() - r0).count();
        }
    }
    const double total = std::chrono::duration<double>(Clock::now() - begin).count();

    int inContact = 0;
    for (const Particle& p : particles) {
        if (p.getPosition().norm() < 1.0 + 2 * kThickness) ++inContact;
    }
    std::printf("%s: %.3f ms per frame, of which %.3f ms in MeshCollider::resolve (%d of %zu in contact)\n", what,
                1e3 * total / frames, 1e3 * resolveSeconds / frames, inContact, particles.size());
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    MeshCollider mesh = uvSphere(1.0, 50, 51, 1.0);
    std::printf("mesh collider: %d particles on %zu triangles, %d substeps per frame, %d frames\n", 64 * 64,
                mesh.getTriangles().size(), kSubsteps, frames);
    // Resting: on the skin, friction 1, under gravity.
    run("  resting on the mesh", mesh, sheet(1.0 + kThickness), 9.81, frames);
    // Clear of it: half a radius above the surface, no gravity.
    run("  clear of the mesh  ", mesh, sheet(1.5), 0.0, frames);
    return 0;
}
