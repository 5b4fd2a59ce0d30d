#pragma once

#include "engine/Particle.h"
#include "engine/ParticleAccess.h"
#include "engine/Records.h"

#include <vector>

namespace Velor {

// Something that adds to the particles' force accumulators once per substep,
// before the prediction.
class Force {
public:
    virtual ~Force() = default;
    virtual void apply(std::vector<Particle>& particles, double dt) = 0;
};

// A constant force on every movable particle. Particle::addForce scales by
// the inverse mass, so a heavier particle accelerates less.
class GravityForce final : public Force {
public:
    explicit GravityForce(const Vector3d& gravity);

    void apply(std::vector<Particle>& particles, double dt) override;

    void setGravity(const Vector3d& gravity) { m_gravity = gravity; }
    const Vector3d& getGravity() const { return m_gravity; }

private:
    Vector3d m_gravity;
};

// Pressure drag on cloth faces along their normals, against a gusting wind.
//
// Faces share particles. So that the sums do not depend on the threads, an
// apply on several threads works in two stages: the faces' shares, each face
// on its own, then every particle adds the shares of its faces in ascending
// face order (a then b then c within a face), as one thread adding face
// after face would.
class AerodynamicForce final : public Force {
public:
    // Copies the faces and lists each particle's faces (indices outside the
    // particle array are refused by apply, not here).
    AerodynamicForce(const std::vector<AeroFace>& faces, const Vector3d& windVelocity, double airDensity);

    // Throws std::out_of_range (before touching any particle) when a face
    // names a particle outside the array.
    void apply(std::vector<Particle>& particles, double dt) override;
    // Throws exactly what apply(particles, dt) would throw, and changes
    // nothing: an apply with dt below 1e-6 touches nothing and throws nothing.
    void checkApply(const std::vector<Particle>& particles, double dt) const;

    // apply in parts, for callers that run it on a team: beginApply advances
    // the gust and gives the wind of this apply (false: dt below 1e-6,
    // nothing to apply); computeShares works out each share of faces
    // [begin, end) into shares[f] (acts[f] = 0 where the face gets nothing);
    // addShares adds them to the particles of groups [begin, end) of
    // getParticleGroupCount(). The faces must name existing particles
    // (checkApply).
    bool beginApply(double dt, Vector3d& wind);
    template <class Access>
    void computeShares(const Access& particles, int begin, int end, const Vector3d& wind, double dt,
                       Vector3d* shares, unsigned char* acts) const;
    template <class Access>
    void addShares(const Access& particles, int begin, int end, const Vector3d* shares,
                   const unsigned char* acts) const;
    int getFaceCount() const { return static_cast<int>(m_faces.size()); }
    // Groups of the particles the faces name, one per particle.
    int getParticleGroupCount() const { return static_cast<int>(m_groupParticles.size()); }

private:
    std::vector<AeroFace> m_faces;
    Vector3d m_windVelocity;
    double m_airDensity;
    double m_time; // total dt applied so far; drives the gust phase
    // The faces of each particle: group g is particle m_groupParticles[g]
    // with the corners m_corners[m_groupStarts[g] .. m_groupStarts[g + 1]),
    // each 3 * face + corner (0 for a, 1 for b, 2 for c), ascending.
    std::vector<int> m_groupParticles;
    std::vector<int> m_groupStarts;
    std::vector<int> m_corners;
};

// The kinds the solver's frame loop knows, told by the exact type (the one
// place that tells them): any other kind is applied through Force::apply.
enum class ForceKind : unsigned char { Gravity, Aerodynamic, Other };
ForceKind forceKindOf(const Force& force);

} // namespace Velor
