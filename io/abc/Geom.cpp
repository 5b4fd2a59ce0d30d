/*
 * Builds the transform and polygon-mesh objects on top of OObject and streams mesh samples into
 * the archive. Each constructor checks the parent and time sampling, creates the object node with
 * its schema metadata, and adds the schema compound under the object's properties. A mesh also
 * adds four sampled properties to that compound and hands their pointers, with a shared archive
 * handle, to its OPolyMeshSchema. Every OPolyMeshSchema::set then appends exactly one sample to
 * each of the four properties, either new data or a repeat.
 */
#include "io/abc/Geom.h"

#include <stdexcept>

#include <Imath/ImathBox.h>

#include "io/abc/ArchiveWriter.h"

namespace Velor::Abc {

namespace {

const char* const kXformSchema = "AbcGeom_Xform_v3";
const char* const kPolyMeshSchema = "AbcGeom_PolyMesh_v1";
const char* const kGeomBase = "AbcGeom_GeomBase_v1";

} // namespace

// checkedParent runs while the base is being initialised, so an invalid parent or an unknown time
// sampling throws before any child node is added to the tree.
OXform::OXform(const OObject& parent, const std::string& name, std::uint32_t timeSampling)
    : OObject(checkedParent(parent, timeSampling), name,
              MetaData{{"schema", kXformSchema}, {"schemaObjTitle", std::string(kXformSchema) + ":.xform"}}),
      m_timeSampling(timeSampling) {
    // The compound is added at construction and nothing is ever added under it; m_timeSampling is
    // only recorded for getTimeSampling.
    m_node->properties().addCompound(".xform", MetaData{{"schema", kXformSchema}}.serialize());
}

OPolyMesh::OPolyMesh(const OObject& parent, const std::string& name, std::uint32_t timeSampling)
    : OObject(checkedParent(parent, timeSampling), name,
              MetaData{{"schema", kPolyMeshSchema},
                       {"schemaBaseType", kGeomBase},
                       {"schemaObjTitle", std::string(kPolyMeshSchema) + ":.geom"}}) {
    CompoundProperty& geom = m_node->properties().addCompound(
        ".geom", MetaData{{"schema", kPolyMeshSchema}, {"schemaBaseType", kGeomBase}}.serialize());
    // The schema keeps its own archive handle, so a schema copy that outlives the mesh object
    // still keeps the file from being completed.
    m_schema.m_archive = m_archive;
    // A scalar of six doubles (min x, y, z, then max x, y, z), filled in that order at the end of
    // set.
    m_schema.m_selfBounds = &geom.addSampled(".selfBnds", MetaData{{"interpretation", "box"}}.serialize(),
                                             false, Pod::Float64, 6, timeSampling);
    m_schema.m_positions =
        &geom.addSampled("P", MetaData{{"geoScope", "vtx"}, {"interpretation", "point"}}.serialize(), true,
                         Pod::Float32, 3, timeSampling);
    m_schema.m_faceIndices = &geom.addSampled(".faceIndices", "", true, Pod::Int32, 1, timeSampling);
    m_schema.m_faceCounts = &geom.addSampled(".faceCounts", "", true, Pod::Int32, 1, timeSampling);
}

// All four properties advance together on every set, so the positions count is the mesh's sample
// count; a default schema has none and reports 0.
std::size_t OPolyMeshSchema::getNumSamples() const { return m_positions ? m_positions->numSamples() : 0; }

void OPolyMeshSchema::set(const PolyMeshSample& sample) {
    // Only the OPolyMesh constructor sets m_positions, so a default-constructed schema throws
    // here.
    if (!valid()) throw std::runtime_error("Setting a sample on an invalid mesh");
    const bool first = m_positions->numSamples() == 0;
    // repeatPrevious needs an earlier sample, so the first call cannot leave a list out.
    if (first && !(sample.positions && sample.faceIndices && sample.faceCounts))
        throw std::runtime_error("The first mesh sample needs positions, face indices and face counts");

    ArchiveWriter& archive = *m_archive;
    // Positions, face indices, face counts, then the bounds: the order in
    // which the library writes a sample's blocks.
    if (sample.positions)
        m_positions->setSample(archive, sample.positions->data(), sample.positions->size());
    else
        m_positions->repeatPrevious();
    if (sample.faceIndices)
        m_faceIndices->setSample(archive, sample.faceIndices->data(), sample.faceIndices->size());
    else
        m_faceIndices->repeatPrevious();
    if (sample.faceCounts)
        m_faceCounts->setSample(archive, sample.faceCounts->data(), sample.faceCounts->size());
    else
        m_faceCounts->repeatPrevious();

    // Unchanged positions give an unchanged box, so the bounds are repeated even when only the
    // faces change.
    if (!sample.positions) {
        m_selfBounds->repeatPrevious();
        return;
    }
    // Box of the points as doubles; no points leave Imath's empty box.
    Imath::Box3d bounds;
    // Points (0, 1, 2) and (3, -1, 5) give the box {0, -1, 2, 3, 1, 5}.
    for (const Imath::V3f& p : *sample.positions) bounds.extendBy(Imath::V3d(p));
    const double box[6] = {bounds.min.x, bounds.min.y, bounds.min.z, bounds.max.x, bounds.max.y, bounds.max.z};
    // One element of extent 6, which keeps the bounds sample scalar-like.
    m_selfBounds->setSample(archive, box, 1);
}

} // namespace Velor::Abc
