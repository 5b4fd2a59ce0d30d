/*
 * Binds AlembicExporter for Python. open and write_frame take NumPy arrays and Python lists, turn
 * them into engine vectors, and call the exporter. toPositions reads an (N, 3) float array row by
 * row. toIndices forces each element of an index list into a one-dimensional int array. close is
 * bound directly.
 */
#include "python/Bindings.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "io/AlembicExporter.h"
#include "python/Common.h"

namespace Velor::Bindings {

namespace {

// Rows of an (N, 3) array as 3-vectors; strides are honoured, so transposed
// and sliced arrays read correctly.
std::vector<Vector3d> toPositions(const py::array_t<double>& array) {
    const auto rows = array.unchecked<2>(); // ValueError for another dimension count
    // For example, a (4, 2) array is refused here, after the dimension check has already passed.
    if (rows.shape(1) != 3) throw std::runtime_error("global_positions must have shape (N, 3)");
    // N = 0 gives an empty list of positions.
    std::vector<Vector3d> positions(static_cast<std::size_t>(rows.shape(0)));
    for (py::ssize_t r = 0; r < rows.shape(0); ++r)
        positions[static_cast<std::size_t>(r)] = Vector3d(rows(r, 0), rows(r, 1), rows(r, 2));
    return positions;
}

// One element of an index list, cast by NumPy to 32-bit ints (floats are
// truncated; NumPy's own error for values it cannot convert).
std::vector<int> toIndices(py::handle item) {
    // forcecast converts a plain list or an array of another dtype, copying it when needed.
    const py::array_t<int, py::array::forcecast> array(py::reinterpret_borrow<py::object>(item));
    // A two-dimensional element, such as a (k, 3) triangle array, is refused here like a wrong
    // dimension count in toPositions.
    const auto values = array.unchecked<1>();
    std::vector<int> indices(static_cast<std::size_t>(values.shape(0)));
    for (py::ssize_t i = 0; i < values.shape(0); ++i) indices[static_cast<std::size_t>(i)] = values(i);
    return indices;
}

bool bindAlembicExporterOpen(AlembicExporter& self, const std::string& path, const List<std::string>& nameList,
                             const py::array_t<double>& global_positions, const py::list& global_indices,
                             const py::list& particle_indices) {
    const std::vector<std::string>& names = nameList.items;
    // The lengths are checked before anything is converted. For example, 2 names with 3 particle
    // index lists throws at once.
    if (global_indices.size() != names.size() || particle_indices.size() != names.size())
        throw std::runtime_error("names, global_indices_list, and particle_indices_list must have the same length");
    const std::vector<Vector3d> positions = toPositions(global_positions);
    std::vector<std::vector<int>> corners;
    std::vector<std::vector<int>> particles;
    corners.reserve(names.size());
    particles.reserve(names.size());
    for (std::size_t j = 0; j < names.size(); ++j) {
        // Entry j of both index lists belongs to names[j], so the three lists stay aligned by
        // position.
        corners.push_back(toIndices(global_indices[j]));
        particles.push_back(toIndices(particle_indices[j]));
    }
    // The exporter's bool result goes back to Python unchanged.
    return self.open(path, names, positions, corners, particles);
}

void bindAlembicExporterWriteFrame(AlembicExporter& self, const py::array_t<double>& global_positions,
                                   double time) {
    self.writeFrame(toPositions(global_positions), time);
}

} // namespace

void bindAlembicExporter(py::module_& m) {
    py::class_<AlembicExporter>(m, "AlembicExporter")
        .def(py::init<>())
        .def("open", &bindAlembicExporterOpen, py::arg("path"), py::arg("names"), py::arg("global_positions"),
             py::arg("global_indices"), py::arg("particle_indices"))
        .def("write_frame", &bindAlembicExporterWriteFrame, py::arg("global_positions"), py::arg("time"))
        .def("close", &AlembicExporter::close);
}

} // namespace Velor::Bindings
