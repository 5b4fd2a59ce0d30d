// Entry point and module body of _weftkit_core.

#include <pybind11/pybind11.h>

#include <exception>

#include "python/Bindings.h"
#include "python/Text.h"
#include "python/VersionCheck.h"

namespace py = pybind11;

namespace Velor::Bindings {

void defineModule(py::module_& m) {
    m.doc() = "Velor: Professional XPBD Simulation Engine";
    // Engine texts may hold any bytes; they reach Python without failing to decode.
    registerExceptionTranslator();
    // Table order decides how signatures name classes (a class registered
    // later shows as its C++ name) and must not change.
    bindRecords(m);
    bindFileSummaries(m);
    bindForces(m);
    bindParticle(m);
    bindConstraints(m);
    bindColliders(m);
    bindWorld(m);
    bindSolver(m);
    bindCloth(m);
    bindOBJLoader(m);
    bindPresetsAndScenes(m);
    bindStateSerializer(m);
    bindLogger(m);
    bindAlembicExporter(m);
    bindOBJExporter(m);
    guardUninitialisedValues(m);
}

} // namespace Velor::Bindings

#define VELOR_STR2(x) #x
#define VELOR_STR(x) VELOR_STR2(x)

extern "C" PYBIND11_EXPORT PyObject* PyInit__weftkit_core() {
    static const char* compiled = VELOR_STR(PY_MAJOR_VERSION) "." VELOR_STR(PY_MINOR_VERSION);
    const char* runtime = Py_GetVersion();
    if (!Velor::interpreterVersionMatches(compiled, runtime)) {
        PyErr_SetString(PyExc_ImportError, Velor::versionMismatchMessage(compiled, runtime).c_str());
        return nullptr;
    }
    py::detail::get_internals();
    static PyModuleDef moduleDef;
    auto m = py::module_::create_extension_module("_weftkit_core", nullptr, &moduleDef);
    try {
        Velor::Bindings::defineModule(m);
        return m.ptr();
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
