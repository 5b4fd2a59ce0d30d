#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/Particle.h"
#include "engine/Rotation.h"

namespace Velor {

class Cloth;
class Collider;
class Force;

// The scene the solver advances: cloths, colliders, forces and the
// environment settings. Gravity, wind and air density are stored settings
// only; the simulation applies nothing but the forces in the force list.
class World {
public:
    World();

    // Each throws std::invalid_argument for an empty pointer.
    void addCloth(std::shared_ptr<Cloth> cloth);
    void addCollider(std::shared_ptr<Collider> collider);
    void addForce(std::shared_ptr<Force> force);

    // Shortcuts that build a collider, name it and append it.
    void addPlaneCollider(const Vector3d& origin, const Vector3d& normal, double friction,
                          const std::string& name);
    void addSphereCollider(const Vector3d& center, double radius, double friction,
                           const std::string& name);
    void addCapsuleCollider(Vector3d start, Vector3d end, double radius, double friction,
                            const std::string& name);
    // Throws std::runtime_error "Could not load mesh: <path>" when the file
    // cannot be read, std::invalid_argument for a path with a NUL byte; the
    // world is then unchanged.
    void addMeshCollider(const std::string& path, double friction, const std::string& name);

    // Empties the cloth, collider and force lists; the settings stay.
    void clear();

    // Installs a new pose on collider `index`; an index past the end is ignored.
    void moveCollider(std::size_t index, const Vector3d& position, const Quaterniond& rotation);

    void setGravity(const Vector3d& gravity) { m_gravity = gravity; }
    void setWind(const Vector3d& wind) { m_wind = wind; }
    void setAirDensity(double density) { m_airDensity = density; }
    void setThickness(double thickness) { m_thickness = thickness; }
    double getThickness() const { return m_thickness; }
    const Vector3d& getGravity() const { return m_gravity; }
    const Vector3d& getWind() const { return m_wind; }
    double getAirDensity() const { return m_airDensity; }
    std::vector<std::shared_ptr<Cloth>>& getCloths() { return m_cloths; }
    std::vector<std::shared_ptr<Collider>>& getColliders() { return m_colliders; }
    std::vector<std::shared_ptr<Force>>& getForces() { return m_forces; }

private:
    friend class StateSerializer; // a snapshot restores the environment and the collider poses

    std::vector<std::shared_ptr<Cloth>> m_cloths;
    std::vector<std::shared_ptr<Collider>> m_colliders;
    std::vector<std::shared_ptr<Force>> m_forces;
    Vector3d m_gravity;
    Vector3d m_wind;
    double m_airDensity;
    double m_thickness;
};

} // namespace Velor
