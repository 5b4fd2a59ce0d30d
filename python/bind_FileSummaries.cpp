// Read-only views of the scene and snapshot summary records. Each property refers into its
// record (reference_internal), so a FabricInfo taken from a header keeps the
// header alive.

#include "python/Bindings.h"

#include <pybind11/stl.h>

#include "io/SceneHeader.h"
#include "io/StateSerializer.h"

namespace Velor::Bindings {

// The version byte as a number, not as a one-character string.
static int bindStateInfoVersion(const StateInfo& info) {
    return info.version;
}

void bindFileSummaries(py::module_& m) {
    using FabricInfo = SceneHeader::FabricInfo;
    using ColliderInfo = SceneHeader::ColliderInfo;

    py::class_<FabricInfo>(m, "FabricInfo")
        .def_readonly("name", &FabricInfo::name)
        .def_readonly("type", &FabricInfo::type)
        .def_readonly("rows", &FabricInfo::rows)
        .def_readonly("cols", &FabricInfo::cols)
        .def_readonly("spacing", &FabricInfo::spacing)
        .def_readonly("source", &FabricInfo::source)
        .def_readonly("material", &FabricInfo::material)
        .def_readonly("pin_mode", &FabricInfo::pin_mode);

    py::class_<ColliderInfo>(m, "ColliderInfo")
        .def_readonly("name", &ColliderInfo::name)
        .def_readonly("type", &ColliderInfo::type)
        .def_readonly("summary", &ColliderInfo::summary);

    py::class_<SceneHeader>(m, "SceneHeader")
        .def_readonly("version", &SceneHeader::version)
        .def_readonly("name", &SceneHeader::name)
        .def_readonly("physics_preset", &SceneHeader::physics_preset)
        .def_readonly("fabrics", &SceneHeader::fabrics)
        .def_readonly("colliders", &SceneHeader::colliders);

    py::class_<StateInfo>(m, "StateInfo")
        .def_property_readonly("version", &bindStateInfoVersion)
        .def_readonly("frame", &StateInfo::frame)
        .def_readonly("timestamp", &StateInfo::timestamp)
        .def_readonly("particle_count", &StateInfo::particle_count);
}

} // namespace Velor::Bindings
