#include "engine/World.h"

#include <stdexcept>
#include <utility>

namespace Velor {

World::World()
    : m_gravity(0.0, -9.81, 0.0), m_wind(Vector3d::Zero()), m_airDensity(0.1), m_thickness(0.02) {}

void World::addCloth(std::shared_ptr<Cloth> cloth) {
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

// Elements are released from the last to the first.
template <typename T> static void releaseBackToFront(std::vector<T>& list) {
    while (!list.empty()) {
        list.pop_back();
    }
}

void World::clear() {
    releaseBackToFront(m_cloths);
    releaseBackToFront(m_colliders);
    releaseBackToFront(m_forces);
}

// Collider shortcuts and moveCollider follow once Collider.h is available.
void World::addPlaneCollider(const Vector3d&, const Vector3d&, double, const std::string&) {}
void World::addSphereCollider(const Vector3d&, double, double, const std::string&) {}
void World::addCapsuleCollider(Vector3d, Vector3d, double, double, const std::string&) {}
void World::addMeshCollider(const std::string&, double, const std::string&) {}
void World::moveCollider(std::size_t, const Vector3d&, const Quaterniond&) {}

} // namespace Velor
