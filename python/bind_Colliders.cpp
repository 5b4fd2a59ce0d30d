/*
 * Exposes the collider hierarchy and SpatialHash to Python. Collider carries the shared getters
 * and setters, and each shape subclass adds only its constructors. All colliders are held by
 * shared_ptr, matching the Shared<Collider> arguments that worlds, solvers and attachments take. A
 * SpatialHash is built from a particle list and then queried with a position and radius.
 */
#include "python/Bindings.h"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "engine/Collider.h"
#include "engine/SpatialHash.h"
#include "python/Common.h"
#include "python/Text.h"

namespace Velor::Bindings {

namespace {

// Mesh triangles: fixed triples of vertex indices.
using TriangleList = List<std::array<int, 3>, py::detail::fixed_size_caster<int, 3>>;

} // namespace

void bindColliders(py::module_& m) {
    // No constructor is bound, so Python gets colliders only from the subclasses below or from
    // engine calls that return them.
    py::class_<Collider, std::shared_ptr<Collider>>(m, "Collider")
        .def("get_friction", &Collider::getFriction)
        .def("set_friction", &Collider::setFriction, py::arg("friction"))
        .def("get_name", [](const Collider& self) { return Text{self.getName()}; })
        .def("set_name", &Collider::setName, py::arg("name"))
        .def("get_position", &Collider::getPosition)
        // x, y, z, w, as every rotation that enters the module.
        .def("get_rotation", [](const Collider& self) { return fromQuaternion(self.getRotation()); });

    py::class_<PlaneCollider, Collider, std::shared_ptr<PlaneCollider>>(m, "PlaneCollider")
        .def(py::init<const Vector3d&, const Vector3d&, double>(), py::arg("origin"), py::arg("normal"),
             py::arg("friction"));

    py::class_<SphereCollider, Collider, std::shared_ptr<SphereCollider>>(m, "SphereCollider")
        .def(py::init<const Vector3d&, double, double>(), py::arg("center"), py::arg("radius"),
             py::arg("friction"));

    // Radius comes first here, while World.add_capsule_collider takes start, end, then radius.
    py::class_<CapsuleCollider, Collider, std::shared_ptr<CapsuleCollider>>(m, "CapsuleCollider")
        .def(py::init<double, const Vector3d&, const Vector3d&, double>(), py::arg("radius"),
             py::arg("start"), py::arg("end"), py::arg("friction"));

    // Two constructors, tried in order: a str loads the mesh from mesh_path, while lists of
    // vertices and triangles build it from given geometry.
    py::class_<MeshCollider, Collider, std::shared_ptr<MeshCollider>>(m, "MeshCollider")
        .def(py::init<const std::string&, double>(), py::arg("mesh_path"), py::arg("friction"))
        .def(py::init([](const List<Vector3d>& vertices, const TriangleList& triangles, double friction) {
                 // Vertices and triangles are unwrapped to their items vectors before
                 // construction.
                 return std::make_shared<MeshCollider>(vertices.items, triangles.items, friction);
             }),
             py::arg("vertices"), py::arg("triangles"), py::arg("friction"))
        .def("get_mesh_path", [](const MeshCollider& self) { return Text{self.getMeshPath()}; })
        .def("get_world_vertices", &MeshCollider::getWorldVertices);

    // Held by the default unique_ptr, unlike the colliders; table_size and cell_size are given
    // only at construction, as no setters are bound.
    py::class_<SpatialHash>(m, "SpatialHash")
        .def(py::init<int, double>(), py::arg("table_size"), py::arg("cell_size"))
        .def("build", [](SpatialHash& self, const ParticleList& list) { self.build(list.particles); },
             py::arg("particles"))
        // The indices found go into out_neighbors in place (emptied first), and
        // the same list is returned.
        .def("query",
             [](const SpatialHash& self, const ParticleList& list, const Vector3d& pos, double radius,
                py::typing::List<int> outNeighbors) {
                 std::vector<int> found;
                 // The search fills a fresh C++ vector, not the caller's list.
                 self.query(list.particles, pos, radius, found);
                 // Converted before out_neighbors is touched, so a failed conversion leaves the
                 // caller's list as it was.
                 py::list fresh = py::cast(found);
                 outNeighbors.attr("clear")();
                 outNeighbors.attr("extend")(fresh);
                 // The caller's own list object is returned, not a copy.
                 return outNeighbors;
             },
             py::arg("particles"), py::arg("pos"), py::arg("radius"), py::arg("out_neighbors"));
}

} // namespace Velor::Bindings
