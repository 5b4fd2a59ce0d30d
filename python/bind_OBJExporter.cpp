#include "python/Bindings.h"

namespace Velor::Bindings {

void bindOBJExporter(py::module_& /*m*/) {}

} // namespace Velor::Bindings
