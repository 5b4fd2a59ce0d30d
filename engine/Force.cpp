#include "engine/Force.h"

#include <Eigen/Geometry>

#include <omp.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Velor {

namespace {

// Smaller loops run on the calling thread; forking would cost more than the work.
constexpr int kMinParallelParticles = 2048;
constexpr int kMinParallelFaces = 1024;

} // namespace

// --- GravityForce -------------------------------------------------------------

GravityForce::GravityForce(const Vector3d& gravity) : m_gravity(gravity) {}

void GravityForce::apply(std::vector<Particle>& particles, double /*dt*/) {
    const int n = static_cast<int>(particles.size());
    const Vector3d gravity = m_gravity;
#pragma omp parallel for schedule(static) if (n >= kMinParallelParticles)
    for (int i = 0; i < n; ++i) {
        if (particles[i].getInverseMass() != 0.0) particles[i].addForce(gravity);
    }
}

// --- AerodynamicForce -----------------------------------------------------------

AerodynamicForce::AerodynamicForce(const std::vector<AeroFace>& faces, const Vector3d& windVelocity,
                                   double airDensity)
    : m_faces(faces), m_windVelocity(windVelocity), m_airDensity(airDensity), m_time(0.0) {}

namespace {

void checkFaceIndex(int index, std::size_t count) {
    if (index < 0 || static_cast<std::size_t>(index) >= count) {
        throw std::out_of_range("AerodynamicForce: particle index " + std::to_string(index) +
                                " out of range for " + std::to_string(count) + " particles");
    }
}

} // namespace

void AerodynamicForce::checkApply(const std::vector<Particle>& particles, double dt) const {
    if (dt < 1e-6) return;
    const std::size_t count = particles.size();
    for (const AeroFace& face : m_faces) {
        checkFaceIndex(face.a, count);
        checkFaceIndex(face.b, count);
        checkFaceIndex(face.c, count);
    }
}

bool AerodynamicForce::beginApply(double dt, Vector3d& wind) {
    if (dt < 1e-6) return false;
    m_time += dt;
    // Gust factor swings between 1 and 2 with period 2 pi / 5.
    const double gust = 1.0 + (0.5 * std::sin(5.0 * m_time) + 0.5);
    wind = m_windVelocity * gust;
    return true;
}

template <class Access>
void AerodynamicForce::applyFaces(const Access& particles, int begin, int end, const Vector3d& wind,
                                  double dt) const {
    const double density = m_airDensity;
    for (int f = begin; f < end; ++f) {
        const AeroFace& face = m_faces[f];
        const Vector3d& xa = particles.position(face.a);
        const Vector3d& xb = particles.position(face.b);
        const Vector3d& xc = particles.position(face.c);

        const Vector3d faceVelocity = ((xa - particles.oldPosition(face.a)) / dt +
                                       (xb - particles.oldPosition(face.b)) / dt +
                                       (xc - particles.oldPosition(face.c)) / dt) /
                                      3.0;
        const Vector3d v = faceVelocity - wind;
        const double speed = std::sqrt((v.x() * v.x() + v.y() * v.y()) + v.z() * v.z());
        if (speed < 1e-4) continue;

        const Vector3d normal = (xb - xa).cross(xc - xa);
        const double normalLength = normal.norm();
        const double area = 0.5 * normalLength;
        if (area < 1e-6) continue;

        const Vector3d unit = normal / normalLength;
        const double cosine = v.dot(unit) / speed;
        // -1/2 rho s^2 A cos, evaluated in this order.
        const double magnitude = area * (speed * (speed * (density * -0.5))) * cosine;
        const Vector3d share = unit * magnitude / 3.0;

        // Faces share particles: the additions are atomic.
        particles.addForce(face.a, share);
        particles.addForce(face.b, share);
        particles.addForce(face.c, share);
    }
}

template void AerodynamicForce::applyFaces<ParticleArrayAccess>(const ParticleArrayAccess&, int, int,
                                                                const Vector3d&, double) const;
template void AerodynamicForce::applyFaces<CompactParticleAccess>(const CompactParticleAccess&, int, int,
                                                                  const Vector3d&, double) const;

void AerodynamicForce::apply(std::vector<Particle>& particles, double dt) {
    checkApply(particles, dt);
    Vector3d wind;
    if (!beginApply(dt, wind)) return;
    const ParticleArrayAccess access(particles);
    const int faceCount = getFaceCount();
    if (faceCount < kMinParallelFaces) {
        applyFaces(access, 0, faceCount, wind, dt);
        return;
    }
#pragma omp parallel
    {
        const long long count = faceCount;
        const int threads = omp_get_num_threads();
        const int t = omp_get_thread_num();
        applyFaces(access, static_cast<int>(count * t / threads), static_cast<int>(count * (t + 1) / threads), wind,
                   dt);
    }
}

} // namespace Velor
