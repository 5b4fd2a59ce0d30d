/*
 * Makes the three logging levels callable as static Logger methods taking one message.
 */
#include "python/Bindings.h"

#include "io/Logger.h"

namespace Velor::Bindings {

void bindLogger(py::module_& m) {
    py::class_<Logger>(m, "Logger")
        .def_static("info", &Logger::info, py::arg("message"))
        .def_static("warn", &Logger::warn, py::arg("message"))
        .def_static("error", &Logger::error, py::arg("message"));
}

} // namespace Velor::Bindings
