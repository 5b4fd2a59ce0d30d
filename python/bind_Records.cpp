/*
 * Exposes the small record types: the Triangle and AeroFace index triples, the PinMode enum, Pin
 * settings and ClothMaterial.
 */
#include "python/Bindings.h"

#include "engine/Records.h"

namespace Velor::Bindings {

void bindRecords(py::module_& m) {
    // Fields are readable and writable, so a Triangle can be edited after construction;
    // Cloth.get_triangles_native returns these records.
    py::class_<Triangle>(m, "Triangle")
        .def(py::init<int, int, int>(), py::arg("a"), py::arg("b"), py::arg("c"))
        .def_readwrite("a", &Triangle::a)
        .def_readwrite("b", &Triangle::b)
        .def_readwrite("c", &Triangle::c);

    // Not exported into the module: members are reached as PinMode.NONE etc.
    py::enum_<PinMode>(m, "PinMode")
        .value("TOP_CORNERS", PinMode::TOP_CORNERS)
        .value("BY_HEIGHT", PinMode::BY_HEIGHT)
        .value("NONE", PinMode::NONE);

    // Pin uses the default holder; get_pin_mode needs the cast to pick the const overload that
    // returns a reference.
    py::class_<Pin>(m, "Pin")
        .def(py::init<PinMode, double, double>(), py::arg("mode"), py::arg("compliance"),
             py::arg("threshold"))
        .def("get_pin_mode", static_cast<const PinMode& (Pin::*)() const>(&Pin::getPinMode))
        .def("get_compliance", &Pin::getCompliance)
        .def("get_threshold", &Pin::getThreshold)
        .def("set_mode", &Pin::setMode, py::arg("pin_mode"))
        .def("set_compliance", &Pin::setCompliance, py::arg("compliance"))
        .def("set_threshold", &Pin::setThreshold, py::arg("threshold"));

    // Held by shared_ptr so one material can be shared, as the Shared<ClothMaterial> arguments of
    // Cloth expect. The constructor keywords structural, shear and bending set the values read
    // back through structural_compliance, shear_compliance and bending_compliance.
    py::class_<ClothMaterial, std::shared_ptr<ClothMaterial>>(m, "ClothMaterial")
        .def(py::init<double, double, double, double>(), py::arg("density"),
             py::arg("structural"), py::arg("shear"), py::arg("bending"))
        .def_property("density", &ClothMaterial::getDensity, &ClothMaterial::setDensity)
        .def_property("structural_compliance", &ClothMaterial::getStructuralCompliance,
                      &ClothMaterial::setStructuralCompliance)
        .def_property("shear_compliance", &ClothMaterial::getShearCompliance,
                      &ClothMaterial::setShearCompliance)
        .def_property("bending_compliance", &ClothMaterial::getBendingCompliance,
                      &ClothMaterial::setBendingCompliance);

    // Same three fields as Triangle but a separate type, as AerodynamicForce takes a list of
    // AeroFace.
    py::class_<AeroFace>(m, "AeroFace")
        .def(py::init<int, int, int>(), py::arg("a"), py::arg("b"), py::arg("c"))
        .def_readwrite("a", &AeroFace::a)
        .def_readwrite("b", &AeroFace::b)
        .def_readwrite("c", &AeroFace::c);
}

} // namespace Velor::Bindings
