// A cloth-sized particle set resting on a mesh collider of about 5,000
// triangles (a UV sphere), stepped like a frame of the solver: per substep
// gravity, damped Verlet prediction and the collider's resolve.
//
//   bench_mesh_collider [frames]    (default 300)
//
// Prints the time per frame and the share of it spent in the resolve.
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

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    const int warmup = 30;
    const int rows = 64;
    const int cols = 64;
    const int substeps = 15;
    const double frame = 1.0 / 60.0;
    const double h = frame / substeps;
    const double thickness = 0.02;

    MeshCollider mesh = uvSphere(1.0, 50, 51, 1.0);

    // A 64 x 64 sheet draped over the top of the sphere, resting on the skin.
    std::vector<Particle> particles;
    particles.reserve(rows * cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const double x = -0.7 + 1.4 * i / (rows - 1);
            const double z = -0.7 + 1.4 * j / (cols - 1);
            const double y = std::sqrt(1.0 - x * x - z * z);
            particles.emplace_back(Vector3d(x, y, z) * (1.0 + thickness));
        }
    }

    using Clock = std::chrono::steady_clock;
    double resolveSeconds = 0.0;
    Clock::time_point begin;
    for (int f = 0; f < warmup + frames; ++f) {
        if (f == warmup) {
            begin = Clock::now();
            resolveSeconds = 0.0;
        }
        for (int s = 0; s < substeps; ++s) {
            for (Particle& p : particles) {
                p.addForce(Vector3d(0, -9.81, 0));
                p.integrate(h);
            }
            const Clock::time_point r0 = Clock::now();
            mesh.resolve(particles, h, thickness);
            resolveSeconds += std::chrono::duration<double>(Clock::now() - r0).count();
        }
    }
    const double total = std::chrono::duration<double>(Clock::now() - begin).count();

    int inContact = 0;
    for (const Particle& p : particles) {
        if (p.getPosition().norm() < 1.0 + 2 * thickness) ++inContact;
    }
    std::printf("mesh collider: %zu particles on %zu triangles, %d substeps per frame, %d frames\n",
                particles.size(), mesh.getTriangles().size(), substeps, frames);
    std::printf("  %.3f ms per frame, of which %.3f ms in MeshCollider::resolve\n", 1e3 * total / frames,
                1e3 * resolveSeconds / frames);
    std::printf("  %d of %zu particles still on the surface\n", inContact, particles.size());
    return 0;
}
