#include "python/Bindings.h"

namespace Velor::Bindings {

void bindColliders(py::module_& /*m*/) {}

} // namespace Velor::Bindings
