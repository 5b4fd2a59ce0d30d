#include "python/Bindings.h"

namespace Velor::Bindings {

void bindWorld(py::module_& /*m*/) {}

} // namespace Velor::Bindings
