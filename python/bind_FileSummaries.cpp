#include "python/Bindings.h"

namespace Velor::Bindings {

void bindFileSummaries(py::module_& /*m*/) {}

} // namespace Velor::Bindings
