#include "python/Bindings.h"

namespace Velor::Bindings {

void bindConstraints(py::module_& /*m*/) {}

} // namespace Velor::Bindings
