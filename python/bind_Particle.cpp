/*
 * Exposes particles to Python through ParticleHandle, whose get() yields the Particle that each
 * method acts on. A handle made by the constructor here owns a new particle, while
 * Solver.get_particles hands out handles that are views into the solver, so the same methods then
 * read and change the solver's particles.
 */
#include "python/Bindings.h"

#include "python/Common.h"

namespace Velor::Bindings {

void bindParticle(py::module_& m) {
    using H = ParticleHandle;
    // The position getters declare a Vector3d return type, so Python receives a copy, not a
    // reference into the particle.
    py::class_<H>(m, "Particle")
        .def(py::init([](const Vector3d& initialPos) {
                 // The handle takes a fresh Particle at the given position.
                 return std::make_unique<H>(Particle(initialPos));
             }),
             py::arg("initial_pos"))
        .def("get_position", [](H& self) -> Vector3d { return self.get().getPosition(); })
        .def("set_position", [](H& self, const Vector3d& p) { self.get().setPosition(p); },
             py::arg("position"))
        .def("get_old_position", [](H& self) -> Vector3d { return self.get().getOldPosition(); })
        .def("set_old_position", [](H& self, const Vector3d& p) { self.get().setOldPosition(p); },
             py::arg("old_position"))
        .def("get_inverse_mass", [](H& self) { return self.get().getInverseMass(); })
        .def("set_inverse_mass", [](H& self, double w) { self.get().setInverseMass(w); },
             py::arg("inverse_mass"))
        // The time step has no keyword name.
        .def("get_velocity", [](H& self, double dt) { return self.get().getVelocity(dt); })
        .def("add_force", [](H& self, const Vector3d& f) { self.get().addForce(f); },
             py::arg("force"))
        .def("integrate", [](H& self, double dt) { self.get().integrate(dt); }, py::arg("dt"));
}

} // namespace Velor::Bindings
