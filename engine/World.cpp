/*
 * Fills and empties the scene's lists of cloths, colliders and forces, and holds its environment
 * settings. Every add method appends to the end of its list. A collider's index for moveCollider
 * is therefore its position in the order of adding, counting the colliders built by the shortcuts.
 */
#include "engine/World.h"

#include "engine/Cloth.h"
#include "engine/Collider.h"
#include "engine/ReleaseOrder.h"

#include <stdexcept>
#include <utility>

namespace Velor {

World::World()
    : m_gravity(0.0, -9.81, 0.0), m_wind(Vector3d::Zero()), m_airDensity(0.1), m_thickness(0.02) {}

void World::addCloth(std::shared_ptr<Cloth> cloth) {
    // The check comes before the push, so a rejected pointer leaves the list unchanged.
    if (!cloth) {
        throw std::invalid_argument("World::addCloth: cloth is null");
    }
    m_cloths.push_back(std::move(cloth));
}

void World::addCollider(std::shared_ptr<Collider> collider) {
    if (!collider) {
        throw std::invalid_argument("World::addCollider: collider is null");
    }
    m_colliders.push_back(std::move(collider));
}

void World::addForce(std::shared_ptr<Force> force) {
    if (!force) {
        throw std::invalid_argument("World::addForce: force is null");
    }
    m_forces.push_back(std::move(force));
}

void World::clear() {
    // The lists are released in this order: cloths, then colliders, then forces.
    releaseBackToFront(m_cloths);
    releaseBackToFront(m_colliders);
    releaseBackToFront(m_forces);
}

void World::addPlaneCollider(const Vector3d& origin, const Vector3d& normal, double friction,
                             const std::string& name) {
    // The shortcuts check nothing; the collider is appended last, so a throw while building or
    // naming it leaves the list unchanged.
    auto collider = std::make_shared<PlaneCollider>(origin, normal, friction);
    collider->setName(name);
    m_colliders.push_back(std::move(collider));
}

void World::addSphereCollider(const Vector3d& center, double radius, double friction,
                              const std::string& name) {
    auto collider = std::make_shared<SphereCollider>(center, radius, friction);
    collider->setName(name);
    m_colliders.push_back(std::move(collider));
}

void World::addCapsuleCollider(Vector3d start, Vector3d end, double radius, double friction,
                               const std::string& name) {
    // The capsule's constructor takes the radius first.
    auto collider = std::make_shared<CapsuleCollider>(radius, start, end, friction);
    collider->setName(name);
    m_colliders.push_back(std::move(collider));
}

void World::moveCollider(std::size_t index, const Vector3d& position, const Quaterniond& rotation) {
    if (index < m_colliders.size()) {
        // The pose goes to the shared collider object itself, so every other holder of this
        // pointer sees it too.
        m_colliders[index]->transform(position, rotation);
    }
}

} // namespace Velor
