// StateSerializer: static save, load and header read of binary snapshots.
// The solver and world are lent for the call; load changes them in place.

#include "python/Bindings.h"

#include "engine/Solver.h"
#include "engine/World.h"
#include "io/StateSerializer.h"

namespace Velor::Bindings {

void bindStateSerializer(py::module_& m) {
    py::class_<StateSerializer>(m, "StateSerializer")
        .def_static("load", &StateSerializer::load, py::arg("path"), py::arg("solver"), py::arg("world"))
        .def_static("save", &StateSerializer::save, py::arg("path"), py::arg("solver"), py::arg("world"))
        .def_static("get_state_info", &StateSerializer::getStateInfo, py::arg("path"));
}

} // namespace Velor::Bindings
