#include "python/Bindings.h"

#include <pybind11/eigen.h>

#include "engine/Particle.h"

namespace Velor::Bindings {

void bindParticle(py::module_& m) {
    py::class_<Particle>(m, "Particle")
        .def(py::init<const Vector3d&>(), py::arg("initial_pos"))
        .def("get_position", &Particle::getPosition, py::return_value_policy::copy)
        .def("set_position", &Particle::setPosition, py::arg("position"))
        .def("get_old_position", &Particle::getOldPosition, py::return_value_policy::copy)
        .def("set_old_position", &Particle::setOldPosition, py::arg("old_position"))
        .def("get_inverse_mass", &Particle::getInverseMass)
        .def("set_inverse_mass", &Particle::setInverseMass, py::arg("inverse_mass"))
        .def("get_velocity", &Particle::getVelocity)
        .def("add_force", &Particle::addForce, py::arg("force"))
        .def("integrate", &Particle::integrate, py::arg("dt"));
}

} // namespace Velor::Bindings
