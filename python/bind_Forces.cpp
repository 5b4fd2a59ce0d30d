/*
 * Exposes forces: GravityForce with a settable gravity vector, and AerodynamicForce built from
 * AeroFace triangles, a wind velocity and an air density.
 */
#include "python/Bindings.h"


#include "engine/Force.h"
#include "python/Common.h"

namespace Velor::Bindings {

void bindForces(py::module_& m) {
    // No constructor, so from Python Force serves only as the base type that World.add_force
    // accepts.
    py::class_<Force, std::shared_ptr<Force>>(m, "Force");

    py::class_<GravityForce, Force, std::shared_ptr<GravityForce>>(m, "GravityForce")
        .def(py::init<const Vector3d&>(), py::arg("gravity"))
        .def("set_gravity", &GravityForce::setGravity, py::arg("gravity"))
        .def("get_gravity", &GravityForce::getGravity);

    py::class_<AerodynamicForce, Force, std::shared_ptr<AerodynamicForce>>(m, "AerodynamicForce")
        .def(py::init([](const List<AeroFace>& faces, const Vector3d& windVelocity, double airDensity) {
                 // The face list is unwrapped to its items vector.
                 return std::make_shared<AerodynamicForce>(faces.items, windVelocity, airDensity);
             }),
             py::arg("faces"), py::arg("wind_velocity"), py::arg("air_density"));
}

} // namespace Velor::Bindings
