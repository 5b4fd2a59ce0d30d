#include "engine/Force.h"

#include <Eigen/Geometry>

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

void AerodynamicForce::apply(std::vector<Particle>& particles, double dt) {
    checkApply(particles, dt);
    if (dt < 1e-6) return;

    m_time += dt;
    // Gust factor swings between 1 and 2 with period 2 pi / 5.
    const double gust = 1.0 + (0.5 * std::sin(5.0 * m_time) + 0.5);
    const Vector3d wind = m_windVelocity * gust;
    const double density = m_airDensity;

    const int faceCount = static_cast<int>(m_faces.size());
#pragma omp parallel for schedule(static) if (faceCount >= kMinParallelFaces)
    for (int f = 0; f < faceCount; ++f) {
        const AeroFace& face = m_faces[f];
        Particle& pa = particles[face.a];
        Particle& pb = particles[face.b];
        Particle& pc = particles[face.c];
        const Vector3d& xa = pa.getPosition();
        const Vector3d& xb = pb.getPosition();
        const Vector3d& xc = pc.getPosition();

        const Vector3d faceVelocity =
            ((xa - pa.getOldPosition()) / dt + (xb - pb.getOldPosition()) / dt + (xc - pc.getOldPosition()) / dt) /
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

        pa.addForce(share);
        pb.addForce(share);
        pc.addForce(share);
    }
}

} // namespace Velor
