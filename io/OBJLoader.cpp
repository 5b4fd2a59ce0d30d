#include "io/OBJLoader.h"

#include <istream>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>

#include <tiny_obj_loader.h>

#include "io/FileAccess.h"

namespace Velor {

namespace {

// An input stream over bytes already in memory, without copying them.
class MemoryStream : private std::streambuf, public std::istream {
public:
    explicit MemoryStream(std::string& bytes) : std::istream(static_cast<std::streambuf*>(this)) {
        char* begin = bytes.data();
        setg(begin, begin, begin + bytes.size());
    }
};

// The parser's own material reader with no base directory, except that a
// material library is read only when it is a regular file: one that names a
// device, a FIFO or a directory (or holds a NUL byte, which would name
// another file) is reported as missing, with the parser's own warning.
class RegularMaterialReader : public tinyobj::MaterialReader {
public:
    bool operator()(const std::string& matId, std::vector<tinyobj::material_t>* materials,
                    std::map<std::string, int>* matMap, std::string* warn, std::string* err) override {
        std::string bytes;
        if (matId.find('\0') == std::string::npos &&
            FileAccess::readRegularFile(matId, bytes) == FileAccess::ReadStatus::Read) {
            MemoryStream in(bytes);
            tinyobj::LoadMtl(matMap, materials, &in, warn, err);
            return true;
        }
        if (warn) *warn += "Material file [ " + matId + " ] not found in a path : \n";
        return false;
    }
};

} // namespace

bool OBJLoader::load(const std::string& path, std::vector<Vector3d>& vertices, std::vector<int>& indices) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn;
    std::string err;

    // The file is read here rather than by the parser, which would read a
    // device or FIFO as an endless or blocking file.
    bool ok = false;
    std::string bytes;
    switch (FileAccess::readRegularFile(path, bytes)) {
    case FileAccess::ReadStatus::CannotOpen:
        err = "Cannot open file [" + path + "]\n";
        break;
    case FileAccess::ReadStatus::NotRegular:
        err = "Cannot open file [" + path + "]: not a regular file\n";
        break;
    case FileAccess::ReadStatus::Read: {
        MemoryStream in(bytes);
        RegularMaterialReader materialReader;
        ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, &materialReader,
                              /*triangulate=*/true, /*default_vcols_fallback=*/true);
        break;
    }
    }

    if (!warn.empty()) std::cout << "OBJ Warning: " << warn << std::endl;
    if (!err.empty()) std::cerr << "OBJ Error: " << err << std::endl;
    if (!ok) return false;

    const std::size_t k = attrib.vertices.size() / 3;

    // Every corner must name one of the file's own vertices. The reader keeps
    // out-of-range corners of triangles but silently drops polygons that have
    // one (it only warns), so both its warnings and the corners are checked,
    // before anything reaches the caller's lists.
    bool inRange = warn.find("Vertex indices out of bounds") == std::string::npos &&
                   warn.find("Face with invalid vertex index") == std::string::npos;
    for (const tinyobj::shape_t& shape : shapes) {
        for (const tinyobj::index_t& corner : shape.mesh.indices) {
            if (corner.vertex_index < 0 || static_cast<std::size_t>(corner.vertex_index) >= k) inRange = false;
        }
    }
    if (!inRange) {
        std::cerr << "OBJ Error: " << path << ": a face names a vertex outside the file's " << k << " vertices"
                  << std::endl;
        return false;
    }

    if (vertices.capacity() < k) vertices.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        vertices.emplace_back(static_cast<double>(attrib.vertices[3 * i + 0]),
                              static_cast<double>(attrib.vertices[3 * i + 1]),
                              static_cast<double>(attrib.vertices[3 * i + 2]));
    }
    for (const tinyobj::shape_t& shape : shapes) {
        for (const tinyobj::index_t& corner : shape.mesh.indices) {
            indices.push_back(corner.vertex_index);
        }
    }
    return true;
}

} // namespace Velor
