#include "python/Bindings.h"

namespace Velor::Bindings {

void bindCloth(py::module_& /*m*/) {}

} // namespace Velor::Bindings
