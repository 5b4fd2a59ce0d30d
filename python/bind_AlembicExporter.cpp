#include "python/Bindings.h"

namespace Velor::Bindings {

void bindAlembicExporter(py::module_& /*m*/) {}

} // namespace Velor::Bindings
