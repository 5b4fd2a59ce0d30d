#include "io/OBJExporter.h"

#include <filesystem>
#include <fstream>
#include <locale>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "engine/Cloth.h"
#include "engine/MessageText.h"
#include "engine/Solver.h"
#include "io/FileAccess.h"

namespace Velor {

void OBJExporter::exportOBJ(const std::string& path, const Cloth& cloth, const Solver& solver) {
    FileAccess::requireNoNul(path);
    const std::vector<int>& ids = cloth.getParticleIndices();
    const std::vector<Particle>& particles = solver.getParticles();

    // Every vertex line reads a solver particle: refuse a cloth that names
    // particles this solver does not have before touching the file.
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (ids[k] < 0 || static_cast<std::size_t>(ids[k]) >= particles.size()) {
            throw std::out_of_range("OBJExporter: particle id " + std::to_string(ids[k]) + " at position " +
                                    std::to_string(k) + " of cloth '" + printable(cloth.getName()) +
                                    "' is not one of the " + std::to_string(particles.size()) +
                                    " particles of the solver");
        }
    }

    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw std::runtime_error("Could not open file: " + path);
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) throw std::runtime_error("Could not open file: " + path);
    out.imbue(std::locale::classic());

    // Face corners refer to the first vertex line of their particle id
    // (1-based); 0 in the table means the id is not in the cloth's list.
    std::vector<int> firstLine(particles.size(), 0);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        int& line = firstLine[static_cast<std::size_t>(ids[k])];
        if (line == 0) line = static_cast<int>(k) + 1;
    }
    const auto lineOf = [&firstLine](int id) {
        if (id < 0 || static_cast<std::size_t>(id) >= firstLine.size() || firstLine[id] == 0) return 1;
        return firstLine[id];
    };

    for (int id : ids) {
        const Vector3d& x = particles[static_cast<std::size_t>(id)].getPosition();
        out << "v " << x.x() << " " << x.y() << " " << x.z() << "\n";
    }
    for (const Triangle& t : cloth.getTriangles()) {
        out << "f " << lineOf(t.a) << " " << lineOf(t.b) << " " << lineOf(t.c) << "\n";
    }

    out.close();
    if (out.fail()) throw std::runtime_error("Could not open file: " + path);
}

} // namespace Velor
