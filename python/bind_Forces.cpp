#include "python/Bindings.h"

namespace Velor::Bindings {

void bindForces(py::module_& /*m*/) {}

} // namespace Velor::Bindings
