/*
 * Exposes Solver to Python. Particles enter by copy through add_particle and come back from
 * get_particles as handles that are views into the solver, each one keeping the solver's Python
 * object alive. Constraints, pins, stitches and attachments are added by particle id, and update
 * advances the given World by delta_time.
 */
#include "python/Bindings.h"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <new>

#include "engine/Collider.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "python/Common.h"

namespace Velor::Bindings {

void bindSolver(py::module_& m) {
    py::class_<Solver, std::shared_ptr<Solver>>(m, "Solver")
        .def(py::init<>())
        .def("update", &Solver::update, py::arg("world"), py::arg("delta_time"))
        .def("clear", &Solver::clear)
        // Copied before appending: the argument may be a view into this very
        // array, which the append can move.
        .def("add_particle",
             [](Solver& self, ParticleHandle& particle) {
                 const Particle copy = particle.get();
                 return self.addParticle(copy);
             },
             py::arg("particle"))
        .def("get_particles",
             [](Solver& self) {
                 // The Python object that holds this solver: every view keeps it alive.
                 py::object selfObject = py::cast(&self, py::return_value_policy::reference);
                 // The count is read once; the list gets exactly this many slots, each filled in
                 // the loop below.
                 const std::size_t count = self.getParticles().size();
                 // Made here, not by the binding layer's list, which reports a
                 // failed allocation as RuntimeError.
                 auto views = py::reinterpret_steal<py::typing::List<ParticleHandle>>(
                     PyList_New(static_cast<Py_ssize_t>(count)));
                 // PyList_New returns null with a Python error set when it fails.
                 if (!views) {
                     PyErr_Clear();
                     // The pending error is cleared and std::bad_alloc is thrown, which pybind11
                     // raises as MemoryError.
                     throw std::bad_alloc();
                 }
                 // PyList_SET_ITEM steals the reference, so release() hands each view to the list
                 // without a decref; slot i holds the view of particle i.
                 for (std::size_t i = 0; i < count; ++i)
                     PyList_SET_ITEM(views.ptr(), static_cast<Py_ssize_t>(i),
                                     ParticleHandle::view(selfObject, self, i).release().ptr());
                 return views;
             })
        .def("set_substeps", &Solver::setSubsteps, py::arg("substeps"))
        .def("set_iterations", &Solver::setIterations, py::arg("iterations"))
        .def("get_iterations", &Solver::getIterations)
        .def("get_substeps", &Solver::getSubsteps)
        .def("get_time", &Solver::getTime)
        .def("get_frame", &Solver::getFrame)
        .def("add_distance_constraint", &Solver::addDistanceConstraint, py::arg("p1"), py::arg("p2"),
             py::arg("compliance"))
        .def("add_bending_constraint", &Solver::addBendingConstraint, py::arg("p1"), py::arg("p2"),
             py::arg("p3"), py::arg("p4"), py::arg("rest_angle"), py::arg("compliance"))
        .def("add_volume_constraint",
             [](Solver& self, const List<Triangle>& triangles, const ParticleList& particles,
                double compliance) {
                 // Both lists are unwrapped: the triangle items and the particles vector inside
                 // ParticleList.
                 return self.addVolumeConstraint(triangles.items, particles.particles, compliance);
             },
             py::arg("triangles"), py::arg("particles"), py::arg("compliance"))
        .def("add_pin", &Solver::addPin, py::arg("particle_id"), py::arg("target_position"),
             py::arg("compliance") = 0.0)
        .def("unpin", &Solver::removePin, py::arg("particle_id"))
        .def("add_stitch", &Solver::addStitch, py::arg("idA"), py::arg("idB"), py::arg("compliance") = 0.0)
        .def("add_attachment",
             [](Solver& self, int particleId, Shared<Collider> collider, int targetVertexId, double compliance,
                double restLength) {
                 // Kept apart from add_attachment_local rather than overloaded, so the method name
                 // picks the vertex form or the anchor form.
                 self.addAttachment(particleId, collider.ptr, targetVertexId, compliance, restLength);
             },
             py::arg("particle_id"), py::arg("collider"), py::arg("target_vertex_id"),
             py::arg("compliance") = 0.0, py::arg("rest_length") = 0.0)
        .def("add_attachment_local",
             [](Solver& self, int particleId, Shared<Collider> collider, const Vector3d& localAnchor,
                double compliance, double restLength) {
                 // The anchor form, taking a local_anchor 3-vector in place of a vertex id.
                 self.addAttachmentLocal(particleId, collider.ptr, localAnchor, compliance, restLength);
             },
             py::arg("particle_id"), py::arg("collider"), py::arg("local_anchor"),
             py::arg("compliance") = 0.0, py::arg("rest_length") = 0.0)
        .def("remove_attachment", &Solver::removeAttachment, py::arg("particle_id"))
        .def("soft_reset", &Solver::softReset)
        .def("set_collision_compliance", &Solver::setCollisionCompliance, py::arg("compliance"));
}

} // namespace Velor::Bindings
