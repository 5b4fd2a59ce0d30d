/*
 * Exposes World to Python. Cloths, colliders and forces are added as shared objects, or colliders
 * are made in place by the four add collider calls with a name. Gravity, wind, air density and
 * thickness are plain settings. move_collider places a collider by index with a rotation given as
 * x, y, z, w.
 */
#include "python/Bindings.h"

#include <pybind11/stl.h>

#include "engine/Cloth.h"
#include "engine/Collider.h"
#include "engine/Force.h"
#include "engine/World.h"
#include "python/Common.h"

namespace Velor::Bindings {

namespace {

void bindWorldMoveCollider(World& world, std::size_t index, const Vector3d& newPosition,
                           const Vector4d& newRotation) {
    // Converts the x, y, z, w rotation with toQuaternion before moveCollider; for example, (0, 0,
    // 0, 1) gives the identity rotation.
    world.moveCollider(index, newPosition, toQuaternion(newRotation));
}

} // namespace

void bindWorld(py::module_& m) {
    // Held by shared_ptr; get_colliders is the one accessor bound with reference_internal, while
    // get_cloths uses the default policy.
    py::class_<World, std::shared_ptr<World>>(m, "World")
        .def(py::init<>())
        .def("add_cloth", [](World& self, Shared<Cloth> cloth) { self.addCloth(cloth.ptr); },
             py::arg("cloth"))
        .def("add_collider", [](World& self, Shared<Collider> collider) { self.addCollider(collider.ptr); },
             py::arg("collider"))
        .def("add_force", [](World& self, Shared<Force> force) { self.addForce(force.ptr); },
             py::arg("force"))
        .def("clear", &World::clear)
        .def("add_plane_collider", &World::addPlaneCollider, py::arg("position"), py::arg("normal"),
             py::arg("friction"), py::arg("name"))
        .def("add_sphere_collider", &World::addSphereCollider, py::arg("center"), py::arg("radius"),
             py::arg("friction"), py::arg("name"))
        .def("add_capsule_collider", &World::addCapsuleCollider, py::arg("start"), py::arg("end"),
             py::arg("radius"), py::arg("friction"), py::arg("name"))
        .def("add_mesh_collider", &World::addMeshCollider, py::arg("path"), py::arg("friction"),
             py::arg("name"))
        .def("set_gravity", &World::setGravity, py::arg("gravity"))
        .def("set_wind", &World::setWind, py::arg("wind"))
        .def("set_air_density", &World::setAirDensity, py::arg("density"))
        .def("set_thickness", &World::setThickness, py::arg("thickness"))
        .def("get_thickness", &World::getThickness)
        .def("get_gravity", &World::getGravity)
        .def("get_wind", &World::getWind)
        .def("get_air_density", &World::getAirDensity)
        .def("get_cloths", &World::getCloths)
        .def("get_colliders", &World::getColliders, py::return_value_policy::reference_internal)
        .def("move_collider", &bindWorldMoveCollider, py::arg("index"), py::arg("new_position"),
             py::arg("new_rotation"));
}

} // namespace Velor::Bindings
