#pragma once

#include <string>
#include <vector>

#include "engine/Particle.h"

namespace Velor {

// Reads triangle meshes from Wavefront OBJ files.
class OBJLoader {
public:
    // Appends the file's vertices and three 0-based vertex indices per triangle
    // (faces with more corners are triangulated) to the two lists. Indices are
    // relative to the file's own vertices. Returns false, with the lists
    // unchanged, when the file cannot be read (a directory, device, FIFO or
    // socket counts as a file that cannot be read) or a face names a vertex
    // the file does not have. Material libraries are read only when they are
    // regular files; any other is reported missing. The reader's warnings go
    // to standard output after "OBJ Warning: ", its errors to standard error
    // after "OBJ Error: ". Throws std::invalid_argument for a path with a NUL
    // byte, before anything is read.
    static bool load(const std::string& path, std::vector<Vector3d>& vertices, std::vector<int>& indices);
};

} // namespace Velor
