#include "python/Bindings.h"

#include <string>
#include <tuple>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "io/OBJLoader.h"

namespace Velor::Bindings {

namespace {

// The flag with the file's vertices and triangle corners; both lists are
// empty when the file could not be read.
std::tuple<bool, std::vector<Vector3d>, std::vector<int>> bindOBJLoaderLoad(const std::string& path) {
    std::vector<Vector3d> vertices;
    std::vector<int> indices;
    const bool ok = OBJLoader::load(path, vertices, indices);
    return {ok, std::move(vertices), std::move(indices)};
}

} // namespace

void bindOBJLoader(py::module_& m) {
    py::class_<OBJLoader>(m, "OBJLoader").def_static("load", &bindOBJLoaderLoad, py::arg("path"));
}

} // namespace Velor::Bindings
