/*
 * Builds the external forces for a step. Gravity adds one constant vector to every particle with
 * non-zero inverse mass. The aerodynamic force works in two passes: a per-face pass computes each
 * face's force share into a per-face buffer, then a per-particle pass adds those shares using the
 * corner groups made in the constructor. Because each particle is one group, the second pass
 * writes each accumulator from one range only, in ascending corner order. apply first checks the
 * indices, then advances the gust time, then runs the two passes.
 */
#include "engine/Force.h"

#include "engine/Team.h"
#include "engine/TeamWork.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace Velor {

// The test is on the exact dynamic type, so a class derived from GravityForce or AerodynamicForce
// gives Other.
ForceKind forceKindOf(const Force& force) {
    const std::type_info& t = typeid(force);
    if (t == typeid(GravityForce)) return ForceKind::Gravity;
    if (t == typeid(AerodynamicForce)) return ForceKind::Aerodynamic;
    return ForceKind::Other;
}

// --- GravityForce -------------------------------------------------------------

GravityForce::GravityForce(const Vector3d& gravity) : m_gravity(gravity) {}

void GravityForce::apply(std::vector<Particle>& particles, double /*dt*/) {
    const int n = static_cast<int>(particles.size());
    const Vector3d gravity = m_gravity;
    Team team(teamSizeFor({{Work::ForceParticles, n}}));
    team.forRange(n, scaleOf(Work::ForceParticles).grain, 1.0, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            // Pinned particles (inverse mass 0) get no gravity. Each index is written only by the
            // range that holds it.
            if (particles[i].getInverseMass() != 0.0) particles[i].addForce(gravity);
        }
    });
}

// --- AerodynamicForce -----------------------------------------------------------

AerodynamicForce::AerodynamicForce(const std::vector<AeroFace>& faces, const Vector3d& windVelocity,
                                   double airDensity)
    : m_faces(faces), m_windVelocity(windVelocity), m_airDensity(airDensity), m_time(0.0) {
    // Every corner, grouped by the particle it names, in ascending corner
    // order within a group: a stable sort of the corners by particle.
    const std::size_t corners = 3 * m_faces.size();
    // Corner 3f + j is corner j of face f, so dividing a corner by 3 gives back its face.
    std::vector<int> particle(corners);
    for (std::size_t f = 0; f < m_faces.size(); ++f) {
        particle[3 * f] = m_faces[f].a;
        particle[3 * f + 1] = m_faces[f].b;
        particle[3 * f + 2] = m_faces[f].c;
    }
    m_corners.resize(corners);
    std::iota(m_corners.begin(), m_corners.end(), 0);
    // Without faces, m_groupStarts holds only 0 and m_groupParticles stays empty, so there are no
    // groups.
    if (corners == 0) {
        m_groupStarts.assign(1, 0);
        return;
    }
    const auto [low, high] = std::minmax_element(particle.begin(), particle.end());
    const long long range = static_cast<long long>(*high) - *low + 1;
    // A counting sort is used when the index range is at most 2 * corners + 1024; otherwise a
    // stable sort is used. For example, 3 faces give 9 corners, and particles 0..5 give a range of
    // 6, so the counting sort is chosen.
    if (range <= 2 * static_cast<long long>(corners) + 1024) {
        // Dense indices (every cloth): a counting sort keeps the order.
        std::vector<int> count(static_cast<std::size_t>(range) + 1, 0);
        // Each count is stored one slot ahead, so the running sum gives each particle's first
        // slot. For corner particles {2, 0, 2}, count goes from [0,1,0,2] to [0,1,1,3], and
        // placement yields m_corners = [1, 0, 2].
        for (int p : particle) ++count[static_cast<std::size_t>(p - *low) + 1];
        std::partial_sum(count.begin(), count.end(), count.begin());
        for (std::size_t k = 0; k < corners; ++k) m_corners[count[static_cast<std::size_t>(particle[k] - *low)]++] = static_cast<int>(k);
    } else {
        std::stable_sort(m_corners.begin(), m_corners.end(),
                         [&particle](int l, int r) { return particle[l] < particle[r]; });
    }
    // A new group starts wherever the particle changes. The final push of `corners` closes the
    // last group, so group g spans [m_groupStarts[g], m_groupStarts[g + 1]).
    for (std::size_t k = 0; k < corners; ++k) {
        const int p = particle[m_corners[k]];
        if (k == 0 || p != particle[m_corners[k - 1]]) {
            m_groupParticles.push_back(p);
            m_groupStarts.push_back(static_cast<int>(k));
        }
    }
    m_groupStarts.push_back(static_cast<int>(corners));
}

namespace {

void checkFaceIndex(int index, std::size_t count) {
    if (index < 0 || static_cast<std::size_t>(index) >= count) {
        throw std::out_of_range("AerodynamicForce: particle index " + std::to_string(index) +
                                " out of range for " + std::to_string(count) + " particles");
    }
}

} // namespace

// Any corner index outside the particle array throws std::out_of_range. Steps under 1e-6 skip the
// check, as beginApply skips them too.
void AerodynamicForce::checkApply(const std::vector<Particle>& particles, double dt) const {
    if (dt < 1e-6) return;
    const std::size_t count = particles.size();
    for (const AeroFace& face : m_faces) {
        checkFaceIndex(face.a, count);
        checkFaceIndex(face.b, count);
        checkFaceIndex(face.c, count);
    }
}

// Returning false makes apply add nothing. m_time advances only for steps that act, so the gust
// phase ignores skipped steps.
bool AerodynamicForce::beginApply(double dt, Vector3d& wind) {
    if (dt < 1e-6) return false;
    m_time += dt;
    // Gust factor swings between 1 and 2 with period 2 pi / 5.
    const double gust = 1.0 + (0.5 * std::sin(5.0 * m_time) + 0.5);
    wind = m_windVelocity * gust;
    return true;
}

template <class Access>
void AerodynamicForce::computeShares(const Access& particles, int begin, int end, const Vector3d& wind, double dt,
                                     Vector3d* shares, unsigned char* acts) const {
    const double density = m_airDensity;
    for (int f = begin; f < end; ++f) {
        // This flag is cleared first so that addShares ignores faces that stop early; their shares
        // slots are left unwritten.
        acts[f] = 0;
        const AeroFace& face = m_faces[f];
        const Vector3d& xa = particles.position(face.a);
        const Vector3d& xb = particles.position(face.b);
        const Vector3d& xc = particles.position(face.c);

        // The face velocity is the mean of the corners' displacement over dt since their old
        // positions.
        const Vector3d faceVelocity = ((xa - particles.oldPosition(face.a)) / dt +
                                       (xb - particles.oldPosition(face.b)) / dt +
                                       (xc - particles.oldPosition(face.c)) / dt) /
                                      3.0;
        const Vector3d v = faceVelocity - wind;
        const double speed = std::sqrt((v.x() * v.x() + v.y() * v.y()) + v.z() * v.z());
        // Near-still air or a degenerate face contributes nothing.
        if (speed < 1e-4) continue;

        const Vector3d normal = (xb - xa).cross(xc - xa);
        const double normalLength = normal.norm();
        const double area = 0.5 * normalLength;
        if (area < 1e-6) continue;

        const Vector3d unit = normal / normalLength;
        const double cosine = v.dot(unit) / speed;
        // -1/2 rho s^2 A cos, evaluated in this order.
        const double magnitude = area * (speed * (speed * (density * -0.5))) * cosine;
        // The force is split equally among the three corners.
        shares[f] = unit * magnitude / 3.0;
        acts[f] = 1;
    }
}

template <class Access>
void AerodynamicForce::addShares(const Access& particles, int begin, int end, const Vector3d* shares,
                                 const unsigned char* acts) const {
    for (int g = begin; g < end; ++g) {
        const int p = m_groupParticles[g];
        const double w = particles.inverseMass(p);
        // The accumulator is read once, gains every acting face's share, and is written back once.
        Vector3d accumulator = particles.forceAccumulator(p);
        for (int k = m_groupStarts[g]; k < m_groupStarts[g + 1]; ++k) {
            const int face = m_corners[k] / 3;
            if (acts[face]) Particle::accumulate(accumulator, shares[face], w);
        }
        particles.setForceAccumulator(p, accumulator);
    }
}

// The templates are defined in this file, so both access kinds are instantiated here for callers
// elsewhere.
template void AerodynamicForce::computeShares<ParticleArrayAccess>(const ParticleArrayAccess&, int, int,
                                                                   const Vector3d&, double, Vector3d*,
                                                                   unsigned char*) const;
template void AerodynamicForce::computeShares<CompactParticleAccess>(const CompactParticleAccess&, int, int,
                                                                     const Vector3d&, double, Vector3d*,
                                                                     unsigned char*) const;
template void AerodynamicForce::addShares<ParticleArrayAccess>(const ParticleArrayAccess&, int, int,
                                                               const Vector3d*, const unsigned char*) const;
template void AerodynamicForce::addShares<CompactParticleAccess>(const CompactParticleAccess&, int, int,
                                                                 const Vector3d*, const unsigned char*) const;

void AerodynamicForce::apply(std::vector<Particle>& particles, double dt) {
    checkApply(particles, dt);
    Vector3d wind;
    if (!beginApply(dt, wind)) return;
    const ParticleArrayAccess access(particles);
    const int faceCount = getFaceCount();
    // There is one slot per face, so faces computed in parallel write disjoint entries.
    std::vector<Vector3d> shares(static_cast<std::size_t>(faceCount));
    std::vector<unsigned char> acts(static_cast<std::size_t>(faceCount));
    const WorkScale& faces = scaleOf(Work::Faces);
    Team team(teamSizeFor({{Work::Faces, faceCount}}));
    team.forRange(faceCount, faces.grain, faces.weight, [&](int begin, int end) {
        computeShares(access, begin, end, wind, dt, shares.data(), acts.data());
    });
    // The second pass reads shares of any face, so it must run after every face of the first pass
    // has been computed.
    team.forRange(getParticleGroupCount(), scaleOf(Work::ForceParticles).grain, 1.0,
                  [&](int begin, int end) { addShares(access, begin, end, shares.data(), acts.data()); });
}

} // namespace Velor
