#include "python/Bindings.h"

namespace Velor::Bindings {

void bindStateSerializer(py::module_& /*m*/) {}

} // namespace Velor::Bindings
