#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/Particle.h"

namespace Velor {

// Records the animation of several cloths into one Alembic archive: per
// cloth a transform "<name>_xform" with a polygon mesh "<name>_mesh" under
// it, sampled every 1/60 s from time 0. open() writes sample 0 with the
// topology; every writeFrame() appends one positions-only sample per cloth.
// Positions and triangle corners arrive as global particle ids; each cloth's
// mesh numbers its vertices in the order of its own particle ids.
class AlembicExporter {
public:
    AlembicExporter();
    // Completes an archive that is still open.
    ~AlembicExporter();

    AlembicExporter(const AlembicExporter&) = delete;
    AlembicExporter& operator=(const AlembicExporter&) = delete;

    // Starts a new archive at path with one cloth per name: cloth i has the
    // particles particle_indices[i] and the triangle corners global_indices[i]
    // (global ids, three per triangle). Every particle id must index
    // global_positions. A previous archive is completed. Returns false after
    // logging "Alembic Exception: " and the reason when anything fails; the
    // cloths exported before the failure stay exported. A path with a NUL
    // byte throws std::invalid_argument before anything is touched.
    bool open(const std::string& path, const std::vector<std::string>& names,
              const std::vector<Vector3d>& global_positions, const std::vector<std::vector<int>>& global_indices,
              const std::vector<std::vector<int>>& particle_indices);

    // Appends one positions-only sample to every exported cloth, at the next
    // 1/60 s step whatever time says. Does nothing without exported cloths.
    // Throws std::out_of_range, before writing anything, when a cloth's
    // particle id does not index global_positions; write failures throw.
    void writeFrame(const std::vector<Vector3d>& global_positions, double time);

    // Releases the cloths and the archive, which completes the file.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Velor
