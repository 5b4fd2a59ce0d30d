/*
 * Exposes the OBJ export of one cloth, which takes the cloth and the solver along with the file
 * name.
 */
#include "python/Bindings.h"

#include "engine/Cloth.h"
#include "engine/Solver.h"
#include "io/OBJExporter.h"

namespace Velor::Bindings {

void bindOBJExporter(py::module_& m) {
    // A constructor is bound, though export_obj is static and needs no instance.
    py::class_<OBJExporter>(m, "OBJExporter")
        .def(py::init<>())
        .def_static("export_obj", &OBJExporter::exportOBJ, "Exports a specific cloth instance to an OBJ file",
                    py::arg("filename"), py::arg("cloth"), py::arg("solver"));
}

} // namespace Velor::Bindings
