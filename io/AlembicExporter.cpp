#include "io/AlembicExporter.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "engine/MessageText.h"
#include "io/FileAccess.h"
#include "io/FloatNarrowing.h"
#include "io/Logger.h"
#include "io/abc/Archive.h"
#include "io/abc/Geom.h"

namespace Velor {

namespace {

constexpr double kFrameTime = 1.0 / 60.0;
const std::string kFailure = "Alembic Exception: ";

struct ExportedCloth {
    Abc::OXform xform;
    Abc::OPolyMesh mesh;         // child of xform
    Abc::OPolyMeshSchema schema; // every sample of the cloth goes through this copy
    std::vector<int> particleIds;
};

// Releases the cloths from the last to the first.
void release(std::vector<ExportedCloth>& cloths) {
    while (!cloths.empty()) cloths.pop_back();
}

// Throws std::out_of_range unless every id indexes the positions.
void checkIds(const std::vector<int>& ids, std::size_t positionCount, const std::string& cloth) {
    for (int id : ids)
        if (id < 0 || static_cast<std::size_t>(id) >= positionCount)
            throw std::out_of_range("particle id " + std::to_string(id) + " of cloth '" + printable(cloth) +
                                    "' is not one of the " + std::to_string(positionCount) + " positions");
}

void gatherPositions(const std::vector<Vector3d>& global, const std::vector<int>& ids,
                     std::vector<Imath::V3f>& out) {
    out.resize(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const Vector3d& p = global[static_cast<std::size_t>(ids[k])];
        out[k] = Imath::V3f(narrowToFloat(p.x()), narrowToFloat(p.y()), narrowToFloat(p.z()));
    }
}

// Global corner ids to the cloth's vertex numbers: a lookup table over the
// ids (the last position of a repeated id wins); a corner that is not one of
// the cloth's ids becomes vertex 0.
std::vector<std::int32_t> localFaceIndices(const std::vector<int>& ids, const std::vector<int>& corners) {
    const int largest = ids.empty() ? 0 : std::max(0, *std::max_element(ids.begin(), ids.end()));
    std::vector<int> local(static_cast<std::size_t>(largest) + 1, -1);
    for (std::size_t k = 0; k < ids.size(); ++k) local[static_cast<std::size_t>(ids[k])] = static_cast<int>(k);

    std::vector<std::int32_t> faceIndices;
    faceIndices.reserve(corners.size());
    for (int g : corners) {
        const int v = (g >= 0 && g <= largest) ? local[static_cast<std::size_t>(g)] : -1;
        faceIndices.push_back(v < 0 ? 0 : v);
    }
    return faceIndices;
}

bool samePath(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    const fs::path na = fs::absolute(a, ec).lexically_normal();
    if (ec) return a == b;
    const fs::path nb = fs::absolute(b, ec).lexically_normal();
    if (ec) return a == b;
    return na == nb;
}

} // namespace

struct AlembicExporter::Impl {
    Abc::OArchive archive;
    std::vector<ExportedCloth> cloths;
    std::vector<Imath::V3f> positions; // conversion buffer, reused per cloth and frame
};

AlembicExporter::AlembicExporter() : m_impl(std::make_unique<Impl>()) {}

AlembicExporter::~AlembicExporter() { close(); }

bool AlembicExporter::open(const std::string& path, const std::vector<std::string>& names,
                           const std::vector<Vector3d>& global_positions,
                           const std::vector<std::vector<int>>& global_indices,
                           const std::vector<std::vector<int>>& particle_indices) {
    Impl& impl = *m_impl;
    // Refused before the guard below: a path the system would cut short is a
    // fault of the call, not a failure of the archive.
    FileAccess::requireNoNul(path);
    try {
        if (global_indices.size() != names.size() || particle_indices.size() != names.size())
            throw std::invalid_argument(
                "names, global_indices_list, and particle_indices_list must have the same length");

        // The held archive still writes into its file: complete it before
        // the file is created anew.
        if (impl.archive.valid() && samePath(impl.archive.getPath(), path)) close();

        Abc::ArchiveOptions options;
        options.onCompletionError = [](const std::string& message) { Logger::error(kFailure + message); };
        Abc::OArchive archive(path, std::move(options));
        // The previous archive's file is completed once its cloths are
        // released below, which drops the last reference to it.
        impl.archive = archive;
        const std::uint32_t sampling = archive.addTimeSampling(Abc::TimeSampling::uniform(kFrameTime, 0.0));
        release(impl.cloths);
        impl.cloths.reserve(names.size());

        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::vector<int>& ids = particle_indices[i];
            checkIds(ids, global_positions.size(), names[i]);

            ExportedCloth cloth;
            cloth.xform = Abc::OXform(archive.getTop(), names[i] + "_xform", sampling);
            cloth.mesh = Abc::OPolyMesh(cloth.xform, names[i] + "_mesh", sampling);
            cloth.schema = cloth.mesh.getSchema();
            cloth.particleIds = ids;

            gatherPositions(global_positions, ids, impl.positions);
            const std::vector<std::int32_t> faceIndices = localFaceIndices(ids, global_indices[i]);
            // Indices after the last complete triangle stay without a face.
            const std::vector<std::int32_t> faceCounts(faceIndices.size() / 3, 3);

            Abc::PolyMeshSample sample;
            sample.positions = &impl.positions;
            sample.faceIndices = &faceIndices;
            sample.faceCounts = &faceCounts;
            cloth.schema.set(sample);
            impl.cloths.push_back(std::move(cloth));
        }
        return true;
    } catch (const std::exception& e) {
        Logger::error(kFailure + e.what());
        return false;
    }
}

void AlembicExporter::writeFrame(const std::vector<Vector3d>& global_positions, double /*time*/) {
    Impl& impl = *m_impl;
    if (impl.cloths.empty()) return;
    for (const ExportedCloth& cloth : impl.cloths) {
        const std::string& mesh = cloth.mesh.getName();
        checkIds(cloth.particleIds, global_positions.size(), mesh.substr(0, mesh.size() - 5)); // without "_mesh"
    }
    for (ExportedCloth& cloth : impl.cloths) {
        gatherPositions(global_positions, cloth.particleIds, impl.positions);
        Abc::PolyMeshSample sample;
        sample.positions = &impl.positions;
        cloth.schema.set(sample);
    }
}

void AlembicExporter::close() {
    release(m_impl->cloths);
    m_impl->archive = Abc::OArchive();
}

} // namespace Velor
