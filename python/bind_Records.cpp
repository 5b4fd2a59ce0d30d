#include "python/Bindings.h"

namespace Velor::Bindings {

void bindRecords(py::module_& /*m*/) {}

} // namespace Velor::Bindings
