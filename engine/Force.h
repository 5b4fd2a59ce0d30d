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
class AerodynamicForce final : public Force {
public:
    AerodynamicForce(const std::vector<AeroFace>& faces, const Vector3d& windVelocity, double airDensity);

    // Throws std::out_of_range (before touching any particle) when a face
    // names a particle outside the array.
    void apply(std::vector<Particle>& particles, double dt) override;
    // Throws exactly what apply(particles, dt) would throw, and changes
    // nothing: an apply with dt below 1e-6 touches nothing and throws nothing.
    void checkApply(const std::vector<Particle>& particles, double dt) const;

    // apply in two parts, for callers that share the faces among threads:
    // beginApply advances the gust and gives the wind of this apply (false:
    // dt below 1e-6, nothing to apply); applyFaces adds the force of faces
    // [begin, end). The faces must name existing particles (checkApply).
    bool beginApply(double dt, Vector3d& wind);
    template <class Access>
    void applyFaces(const Access& particles, int begin, int end, const Vector3d& wind, double dt) const;
    int getFaceCount() const { return static_cast<int>(m_faces.size()); }

private:
    std::vector<AeroFace> m_faces;
    Vector3d m_windVelocity;
    double m_airDensity;
    double m_time; // total dt applied so far; drives the gust phase
};

} // namespace Velor
