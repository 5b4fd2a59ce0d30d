#include "python/Bindings.h"

namespace Velor::Bindings {

void bindPresetsAndScenes(py::module_& /*m*/) {}

} // namespace Velor::Bindings
