// ConfigLoader, SceneLoader and SceneExporter: static-only classes whose
// members call the file layer directly.

#include "python/Bindings.h"

#include "engine/Solver.h"
#include "engine/World.h"
#include "io/ConfigLoader.h"
#include "io/SceneExporter.h"
#include "io/SceneLoader.h"

namespace Velor::Bindings {

// Binds the preset, scene loading and scene export calls; the solver and world are passed in and
// used by the file layer for the call.
void bindPresetsAndScenes(py::module_& m) {
    // Material and physics presets load and save separately; only the save calls take a name.
    py::class_<ConfigLoader>(m, "ConfigLoader")
        .def_static("load_material", &ConfigLoader::loadMaterial, py::arg("filepath"), py::arg("material"))
        .def_static("load_physics", &ConfigLoader::loadPhysics, py::arg("filepath"), py::arg("solver"),
                    py::arg("world"))
        .def_static("save_material", &ConfigLoader::saveMaterial, py::arg("filepath"), py::arg("material"),
                    py::arg("name"))
        .def_static("save_physics", &ConfigLoader::savePhysics, py::arg("filepath"), py::arg("solver"),
                    py::arg("world"), py::arg("name"));

    // get_scene_header needs only the path, while load_scene also takes the solver and world.
    py::class_<SceneLoader>(m, "SceneLoader")
        .def_static("load_scene", &SceneLoader::loadScene, py::arg("filepath"), py::arg("solver"),
                    py::arg("world"))
        .def_static("get_scene_header", &SceneLoader::getSceneHeader, py::arg("filepath"));

    // Here name comes before solver and world, unlike the preset savers, where it comes last.
    py::class_<SceneExporter>(m, "SceneExporter")
        .def_static("save_scene", &SceneExporter::saveScene, py::arg("filepath"), py::arg("name"),
                    py::arg("solver"), py::arg("world"));
}

} // namespace Velor::Bindings
