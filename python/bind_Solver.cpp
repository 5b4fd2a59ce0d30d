#include "python/Bindings.h"

namespace Velor::Bindings {

void bindSolver(py::module_& /*m*/) {}

} // namespace Velor::Bindings
