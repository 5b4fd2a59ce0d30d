#pragma once

// Internals of the archive writer: the property and object trees kept in
// memory until the archive is completed, the sample store shared by the
// whole archive, and the layout of headers and hashes. Used by Archive.cpp
// and Geom.cpp only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/abc/Archive.h"
#include "io/abc/Hash.h"
#include "io/abc/OgawaStream.h"

namespace Velor::Abc {

enum class Pod : std::uint8_t { Int32 = 6, Float32 = 10, Float64 = 11 };
std::size_t podSize(Pod pod);

// Little-endian byte buffer for headers and hashed messages.
class Bytes {
public:
    void u8(std::uint8_t v) { m_bytes.push_back(v); }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void u64(std::uint64_t v) { raw(&v, 8); }
    void f64(double v) { raw(&v, 8); }
    void str(const std::string& s) { raw(s.data(), s.size()); }
    void digest(const Digest& d) { raw(d.data(), d.size()); }
    // An unsigned value in 1, 2 or 4 bytes as the size hint (0, 1, 2) says.
    void hinted(std::uint32_t v, int hint);
    void raw(const void* p, std::size_t n);

    const std::vector<std::uint8_t>& data() const { return m_bytes; }
    Digest spooky() const { return spookyV2_128(m_bytes.data(), m_bytes.size()); }

private:
    std::vector<std::uint8_t> m_bytes;
};

class PropertyWriter {
public:
    PropertyWriter(std::string name, std::string metaData) : m_name(std::move(name)), m_metaData(std::move(metaData)) {}
    virtual ~PropertyWriter() = default;

    // Writes the property's group (and everything under it) and computes its
    // hash; returns the group's reference.
    virtual std::uint64_t write(ArchiveWriter& archive) = 0;
    // Appends this property's header to a compound's header data.
    virtual void writeHeader(ArchiveWriter& archive, Bytes& out) const = 0;

    const std::string& name() const { return m_name; }
    const std::string& metaData() const { return m_metaData; }
    const Digest& hash() const { return m_hash; }

protected:
    std::string m_name;
    std::string m_metaData;
    Digest m_hash{};
};

// A scalar or array property. Samples are stored with repeat folding: sample
// 0, then every sample from the first change F to the last change L; the
// samples after L equal the one at L and are only counted.
class SampledProperty : public PropertyWriter {
public:
    SampledProperty(std::string name, std::string metaData, bool isArray, Pod pod, std::uint8_t extent,
                    std::uint32_t timeSampling)
        : PropertyWriter(std::move(name), std::move(metaData)), m_isArray(isArray), m_pod(pod),
          m_extent(extent), m_timeSampling(timeSampling) {}

    // Appends one sample of elementCount values (extent PODs each).
    void setSample(ArchiveWriter& archive, const void* data, std::size_t elementCount);
    // Appends a sample equal to the previous one. Requires one.
    void repeatPrevious();

    std::uint32_t numSamples() const { return m_numSamples; }
    bool isConstant() const { return m_firstChanged == 0; }

    std::uint64_t write(ArchiveWriter& archive) override;
    void writeHeader(ArchiveWriter& archive, Bytes& out) const override;

private:
    void count(const Digest& digest);

    bool m_isArray;
    Pod m_pod;
    std::uint8_t m_extent;
    std::uint32_t m_timeSampling;

    std::uint32_t m_numSamples = 0;
    std::uint32_t m_firstChanged = 0; // F: 0 while every sample equals sample 0
    std::uint32_t m_lastChanged = 0;  // L
    std::vector<std::uint64_t> m_stored; // data references of the stored samples
    std::vector<std::uint8_t> m_last;    // bytes of the latest sample
    Digest m_lastDigest{};
    Digest m_accumulated{}; // fold of every sample's digest, repeats included
    bool m_scalarLike = true; // every sample holds exactly one element
    bool m_allEmpty = true;   // every sample holds no element
};

class CompoundProperty : public PropertyWriter {
public:
    using PropertyWriter::PropertyWriter;

    SampledProperty& addSampled(std::string name, std::string metaData, bool isArray, Pod pod,
                                std::uint8_t extent, std::uint32_t timeSampling);
    CompoundProperty& addCompound(std::string name, std::string metaData);

    bool empty() const { return m_children.empty(); }
    const std::vector<std::unique_ptr<PropertyWriter>>& children() const { return m_children; }

    // Writes the children, last first; returns their references in order.
    std::vector<std::uint64_t> writeChildren(ArchiveWriter& archive);
    // Header data of the children (the last entry of a compound's group).
    std::uint64_t writeHeaders(ArchiveWriter& archive);

    std::uint64_t write(ArchiveWriter& archive) override;
    void writeHeader(ArchiveWriter& archive, Bytes& out) const override;

private:
    std::vector<std::unique_ptr<PropertyWriter>> m_children;
};

class ObjectWriter {
public:
    ObjectWriter(ObjectWriter* parent, std::string name, std::string metaData)
        : m_parent(parent), m_name(std::move(name)), m_metaData(std::move(metaData)), m_properties("", "") {}

    ObjectWriter& addChild(const std::string& name, std::string metaData);

    const std::string& name() const { return m_name; }
    const std::string& metaData() const { return m_metaData; }
    std::string fullName() const;
    std::size_t numChildren() const { return m_children.size(); }
    CompoundProperty& properties() { return m_properties; }

    struct Written {
        std::uint64_t group;
        Digest hash; // the entry of this object in its parent's children hash
    };
    Written write(ArchiveWriter& archive);

private:
    ObjectWriter* m_parent;
    std::string m_name;
    std::string m_metaData;
    CompoundProperty m_properties; // the object's top compound
    std::vector<std::unique_ptr<ObjectWriter>> m_children;
};

class ArchiveWriter {
public:
    ArchiveWriter(const std::string& path, ArchiveOptions options);
    ~ArchiveWriter();

    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    std::uint32_t addTimeSampling(const TimeSampling& sampling);
    const TimeSampling& timeSampling(std::uint32_t index) const;
    std::size_t numTimeSamplings() const { return m_samplings.size(); }
    ObjectWriter& top() { return m_top; }
    const std::string& path() const { return m_stream.path(); }

    // Stores one sample's key and bytes, or refers to an equal sample stored
    // before anywhere in the archive.
    std::uint64_t storeSample(const Digest& key, const void* bytes, std::size_t size);

    // Index of a metadata string in the archive's table (0 for the empty
    // string, 255 when it is written in place).
    std::uint8_t metaDataIndex(const std::string& metaData);
    // Records a property's sample count for its time sampling's maximum.
    void noteSampleCount(std::uint32_t timeSampling, std::uint32_t count);

    OgawaStream& stream() { return m_stream; }

private:
    void complete();

    OgawaStream m_stream;
    ArchiveOptions m_options;
    std::uint64_t m_layoutVersion;
    std::uint64_t m_libraryVersion;
    std::vector<TimeSampling> m_samplings;
    std::vector<std::uint32_t> m_maxSamples;
    std::vector<std::string> m_metaDataTable;
    std::map<std::pair<std::size_t, Digest>, std::uint64_t> m_samples;
    ObjectWriter m_top;
    bool m_completed = false;
};

} // namespace Velor::Abc
