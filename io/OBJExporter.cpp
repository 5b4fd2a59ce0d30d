#include "io/OBJExporter.h"

namespace Velor {

void OBJExporter::exportOBJ(const std::string&, const Cloth&, const Solver&) {}

} // namespace Velor
