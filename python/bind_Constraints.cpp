/*
 * Exposes the constraint types so Python can construct them; Constraint itself adds only
 * reset_lambda, which each subclass inherits. AttachmentConstraint ties a particle to a collider
 * either at a target vertex or at a local anchor.
 */
#include "python/Bindings.h"

#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "python/Common.h"

namespace Velor::Bindings {

void bindConstraints(py::module_& m) {
    // Held by the default unique_ptr and bound with no constructor, so only subclasses are created
    // from Python.
    py::class_<Constraint>(m, "Constraint").def("reset_lambda", &Constraint::resetLambda);

    // Keyword names here are camelCase (idA, restLength), unlike the snake_case names of
    // AttachmentConstraint.
    py::class_<DistanceConstraint, Constraint>(m, "DistanceConstraint")
        .def(py::init<int, int, double, double>(), py::arg("idA"), py::arg("idB"),
             py::arg("restLength"), py::arg("compliance"));

    py::class_<BendingConstraint, Constraint>(m, "BendingConstraint")
        .def(py::init<int, int, int, int, double, double>(), py::arg("idA"), py::arg("idB"),
             py::arg("idC"), py::arg("idD"), py::arg("restAngle"), py::arg("compliance"));

    // Tried in this order: an int third argument picks the vertex form, a
    // 3-vector the local-anchor form.
    py::class_<AttachmentConstraint, Constraint>(m, "AttachmentConstraint")
        .def(py::init([](int particleId, Shared<Collider> collider, int targetVertexId, double compliance,
                         double restLength) {
                 // make_unique matches the default unique_ptr holder; the collider goes in as the
                 // shared pointer in the wrapper's ptr.
                 return std::make_unique<AttachmentConstraint>(particleId, collider.ptr, targetVertexId,
                                                               compliance, restLength);
             }),
             py::arg("particle_id"), py::arg("collider"), py::arg("target_vertex_id"),
             py::arg("compliance") = 0.0, py::arg("rest_length") = 0.0)
        .def(py::init([](int particleId, Shared<Collider> collider, const Vector3d& localAnchor,
                         double compliance, double restLength) {
                 // Same defaults as the vertex form: zero compliance and zero rest length.
                 return std::make_unique<AttachmentConstraint>(particleId, collider.ptr, localAnchor,
                                                               compliance, restLength);
             }),
             py::arg("particle_id"), py::arg("collider"), py::arg("local_anchor"),
             py::arg("compliance") = 0.0, py::arg("rest_length") = 0.0)
        .def("get_particle_id", &AttachmentConstraint::getParticleId);
}

} // namespace Velor::Bindings
