/*
 * Exposes ClothMesh and Cloth to Python. A ClothMesh fills the Cloth passed as out_cloth, either
 * as a rows by cols grid or from given positions and triangle indices, with the Solver passed
 * alongside. Both builders take an optional placement whose rotation arrives as a 4-vector and is
 * turned into a quaternion here. A Cloth is made from a name and a shared ClothMaterial, and its
 * triangles come back either as one flat int list or as Triangle records.
 */
#include "python/Bindings.h"

#include <pybind11/stl.h>

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/Solver.h"
#include "python/Common.h"
#include "python/Text.h"

namespace Velor::Bindings {

namespace {

// Takes the rotation as x, y, z, w and converts it with toQuaternion before calling initGrid; with
// the defaults, (0, 0, 0, 1) is the identity, so the grid is not rotated and the zero translation
// does not move it.
void bindClothMeshInitGrid(ClothMesh& self, int rows, int cols, double spacing, Cloth& outCloth,
                           Solver& solver, const Vector3d& translation, const Vector4d& rotation) {
    self.initGrid(rows, cols, spacing, outCloth, solver, translation, toQuaternion(rotation));
}

// Unwraps the List arguments to their items vectors; mesh_path and the translation go to
// buildFromMesh unchanged, beside the converted rotation.
void bindClothMeshBuildFromMesh(ClothMesh& self, const List<Vector3d>& positions, const List<int>& indices,
                                Cloth& outCloth, Solver& solver, const std::string& meshPath,
                                const Vector3d& translation, const Vector4d& rotation) {
    self.buildFromMesh(positions.items, indices.items, outCloth, solver, meshPath, translation,
                       toQuaternion(rotation));
}

// Flat a0, b0, c0, a1, ... list of the cloth's triangles.
std::vector<int> bindClothGetTriangles(const Cloth& cloth) {
    std::vector<int> flat;
    // Three ints per triangle, so two triangles reserve and fill six slots: a0, b0, c0, a1, b1,
    // c1.
    flat.reserve(cloth.getTriangles().size() * 3);
    for (const Triangle& t : cloth.getTriangles()) {
        flat.push_back(t.a);
        flat.push_back(t.b);
        flat.push_back(t.c);
    }
    return flat;
}

// Returned by value, so Python gets copies: changing a returned Triangle's fields does not change
// the cloth.
std::vector<Triangle> bindClothGetTrianglesNative(const Cloth& cloth) { return cloth.getTriangles(); }

} // namespace

void bindCloth(py::module_& m) {
    // Plain tuples, converted like a given argument when a call falls back on
    // them, so that registering the methods does not load NumPy; help() shows
    // the arrays they become.
    const py::arg_v noTranslation("translation", py::make_tuple(0.0, 0.0, 0.0), "array([0., 0., 0.])");
    // The identity rotation in x, y, z, w order.
    const py::arg_v noRotation("rotation", py::make_tuple(0.0, 0.0, 0.0, 1.0), "array([0., 0., 0., 1.])");

    py::class_<ClothMesh, std::shared_ptr<ClothMesh>>(m, "ClothMesh")
        .def(py::init<>())
        .def("init_grid", &bindClothMeshInitGrid, py::arg("rows"), py::arg("cols"), py::arg("spacing"),
             py::arg("out_cloth"), py::arg("solver"), noTranslation, noRotation)
        .def("build_from_mesh", &bindClothMeshBuildFromMesh, py::arg("positions"), py::arg("indices"),
             py::arg("out_cloth"), py::arg("solver"), py::arg("mesh_path"), noTranslation, noRotation);

    py::class_<Cloth, std::shared_ptr<Cloth>>(m, "Cloth")
        .def(py::init([](const std::string& name, Shared<ClothMaterial> material) {
                 // Hands the shared pointer held in the wrapper's ptr to the Cloth constructor.
                 return std::make_shared<Cloth>(name, material.ptr);
             }),
             py::arg("name"), py::arg("material"))
        .def("get_name", [](const Cloth& self) { return Text{self.getName()}; })
        .def("get_particle_id", &Cloth::getParticleId, py::arg("row"), py::arg("col"))
        .def("get_material", &Cloth::getMaterial)
        .def("set_material",
             [](Cloth& self, Shared<ClothMaterial> material) { self.setMaterial(material.ptr); },
             py::arg("material"))
        .def("is_closed", &Cloth::isClosed)
        .def("get_rest_volume", &Cloth::getRestVolume)
        .def("get_pin", &Cloth::getPin)
        .def("set_pin", &Cloth::setPin, py::arg("pin"))
        .def("set_rest_volume", &Cloth::setRestVolume, py::arg("rest_volume"))
        .def("get_particle_indices", &Cloth::getParticleIndices)
        .def("get_aerofaces", &Cloth::getAeroFaces)
        .def("get_triangles", &bindClothGetTriangles)
        .def("get_triangles_native", &bindClothGetTrianglesNative);
}

} // namespace Velor::Bindings
