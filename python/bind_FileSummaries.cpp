// Read-only views of the scene and snapshot summary records. Each property refers into its
// record (reference_internal), so a FabricInfo taken from a header keeps the
// header alive; text fields are copied out as str.

#include "python/Bindings.h"

#include <pybind11/stl.h>

#include "io/SceneHeader.h"
#include "io/StateSerializer.h"
#include "python/Text.h"

namespace Velor::Bindings {

// The version byte as a number, not as a one-character string.
static int bindStateInfoVersion(const StateInfo& info) {
    return info.version;
}

void bindFileSummaries(py::module_& m) {
    using FabricInfo = SceneHeader::FabricInfo;
    using ColliderInfo = SceneHeader::ColliderInfo;

    py::class_<FabricInfo>(m, "FabricInfo")
        .def_property_readonly("name", textOf(&FabricInfo::name))
        .def_property_readonly("type", textOf(&FabricInfo::type))
        .def_readonly("rows", &FabricInfo::rows)
        .def_readonly("cols", &FabricInfo::cols)
        .def_readonly("spacing", &FabricInfo::spacing)
        .def_property_readonly("source", textOf(&FabricInfo::source))
        .def_property_readonly("material", textOf(&FabricInfo::material))
        .def_property_readonly("pin_mode", textOf(&FabricInfo::pin_mode));

    py::class_<ColliderInfo>(m, "ColliderInfo")
        .def_property_readonly("name", textOf(&ColliderInfo::name))
        .def_property_readonly("type", textOf(&ColliderInfo::type))
        .def_property_readonly("summary", textOf(&ColliderInfo::summary));

    py::class_<SceneHeader>(m, "SceneHeader")
        .def_readonly("version", &SceneHeader::version)
        .def_property_readonly("name", textOf(&SceneHeader::name))
        .def_property_readonly("physics_preset", textOf(&SceneHeader::physics_preset))
        .def_readonly("fabrics", &SceneHeader::fabrics)
        .def_readonly("colliders", &SceneHeader::colliders);

    py::class_<StateInfo>(m, "StateInfo")
        .def_property_readonly("version", &bindStateInfoVersion)
        .def_readonly("frame", &StateInfo::frame)
        .def_readonly("timestamp", &StateInfo::timestamp)
        .def_readonly("particle_count", &StateInfo::particle_count);
}

} // namespace Velor::Bindings
