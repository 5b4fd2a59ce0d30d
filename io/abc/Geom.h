#pragma once

// Transform and polygon-mesh objects of the archive writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Imath/ImathVec.h>

#include "io/abc/Archive.h"

namespace Velor::Abc {

class SampledProperty;

// A transform object (schema AbcGeom_Xform_v3). It carries no samples: its
// schema compound stays empty, which readers take as the identity.
class OXform : public OObject {
public:
    OXform() = default;
    OXform(const OObject& parent, const std::string& name, std::uint32_t timeSampling = 0);

    std::uint32_t getTimeSampling() const { return m_timeSampling; }

private:
    std::uint32_t m_timeSampling = 0;
};

// One mesh sample. Each list left null is taken over from the previous
// sample; the first sample needs all three.
struct PolyMeshSample {
    const std::vector<Imath::V3f>* positions = nullptr;
    const std::vector<std::int32_t>* faceIndices = nullptr;
    const std::vector<std::int32_t>* faceCounts = nullptr;
};

// The sampled properties of a mesh: self bounds, positions, face indices and
// face counts on the mesh's time sampling. A copy refers to the same mesh.
class OPolyMeshSchema {
public:
    OPolyMeshSchema() = default;

    bool valid() const { return m_positions != nullptr; }
    // Appends the next sample; the self bounds are the box of its positions.
    // Throws std::runtime_error for a first sample without all three lists
    // and for write failures.
    void set(const PolyMeshSample& sample);
    std::size_t getNumSamples() const;

private:
    friend class OPolyMesh;

    std::shared_ptr<ArchiveWriter> m_archive;
    SampledProperty* m_selfBounds = nullptr;
    SampledProperty* m_positions = nullptr;
    SampledProperty* m_faceIndices = nullptr;
    SampledProperty* m_faceCounts = nullptr;
};

// A polygon-mesh object (schema AbcGeom_PolyMesh_v1).
class OPolyMesh : public OObject {
public:
    OPolyMesh() = default;
    OPolyMesh(const OObject& parent, const std::string& name, std::uint32_t timeSampling = 0);

    OPolyMeshSchema& getSchema() { return m_schema; }

private:
    OPolyMeshSchema m_schema;
};

} // namespace Velor::Abc
