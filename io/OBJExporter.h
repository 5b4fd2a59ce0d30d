#pragma once

#include <string>

namespace Velor {

class Cloth;
class Solver;

// Writes the current shape of one cloth as a text OBJ file: one "v" line per
// particle id of the cloth, then one "f" line per triangle with 1-based
// indices into those vertex lines.
class OBJExporter {
public:
    // Throws std::out_of_range when a particle id of the cloth is not a
    // particle of the solver, and std::runtime_error "Could not open file: "
    // + path when the file cannot be opened or written.
    static void exportOBJ(const std::string& path, const Cloth& cloth, const Solver& solver);
};

} // namespace Velor
