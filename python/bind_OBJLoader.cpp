#include "python/Bindings.h"

namespace Velor::Bindings {

void bindOBJLoader(py::module_& /*m*/) {}

} // namespace Velor::Bindings
