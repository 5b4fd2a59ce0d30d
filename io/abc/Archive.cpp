/*
 * Builds an Alembic-style archive in memory as a tree of objects, each holding a compound of
 * sampled and compound properties, and lays it out as data blocks and groups in an Ogawa stream.
 * Samples set on a SampledProperty become references to payloads, which ArchiveWriter stores once
 * per distinct size and hash, plus a running digest. Nothing is laid out until complete runs,
 * called directly or by the destructor. complete walks the tree bottom-up: children before
 * parents, and property groups before their headers, so every group refers only to blocks already
 * written. It then writes the archive metadata, the time samplings with the largest sample counts
 * gathered during the walk, the indexed-metadata table and the root group. OArchive and OObject
 * are handles sharing ownership of one writer; a handle without a writer or node answers with
 * empty values.
 */
#include "io/abc/Archive.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "engine/MessageText.h"
#include "io/abc/ArchiveWriter.h"

namespace Velor::Abc {

const char* const kWriterVersion = "Velor Ogawa writer 1.0 (Alembic 1.8.12 layout)";

namespace {

// Metadata index meaning that the string follows inline in the header; metaDataIndex uses 0 for
// empty metadata and 1 to 254 for table entries.
constexpr std::uint8_t kInlineMetaData = 255;
// Capping the table at 254 entries keeps every table index below the inline marker.
constexpr std::size_t kMaxIndexedMetaData = 254;
// Longer strings always go inline, because a table entry stores its length in one byte when
// complete writes the table.
constexpr std::size_t kMaxIndexedLength = 255;

// Size hint of a header: the width that holds every hinted field.
int sizeHint(std::size_t largest) {
    // Example: a largest field of 300 gives hint 1, so hinted fields take two bytes; 70000 gives
    // hint 2 and four bytes.
    if (largest <= 0xFF) return 0;
    if (largest <= 0xFFFF) return 1;
    return 2;
}

// Info bits of a property header.
constexpr std::uint32_t kHasTimeSampling = 0x100;
// Flags occupy bits 8 to 11; writeHeader puts the kind in bits 0-1, the hint in 2-3, the pod from
// bit 4, the extent from bit 12 and the metadata index from bit 20.
constexpr std::uint32_t kHasFirstLast = 0x200;
constexpr std::uint32_t kHomogeneous = 0x400;
constexpr std::uint32_t kConstant = 0x800;

} // namespace

// ---- helpers ------------------------------------------------------------

std::size_t podSize(Pod pod) {
    // A pod outside these cases has size 0, so setSample treats its samples as empty.
    switch (pod) {
    case Pod::Int32:
    case Pod::Float32:
        return 4;
    case Pod::Float64:
        return 8;
    }
    return 0;
}

void Bytes::raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    m_bytes.insert(m_bytes.end(), b, b + n);
}

// The value is truncated to the chosen width, and the two-byte form copies it in host byte order;
// callers take the hint from sizeHint over the largest field so it fits.
void Bytes::hinted(std::uint32_t v, int hint) {
    if (hint == 0) {
        u8(static_cast<std::uint8_t>(v));
    } else if (hint == 1) {
        const auto v16 = static_cast<std::uint16_t>(v);
        raw(&v16, 2);
    } else {
        u32(v);
    }
}

// Pairs with an empty value are dropped, so {a=1, b=, c=2} serialises to "a=1;c=2" and all-empty
// metadata serialises to an empty string.
std::string MetaData::serialize() const {
    std::string out;
    for (const auto& [key, value] : m_pairs) {
        if (value.empty()) continue;
        if (!out.empty()) out += ';';
        out += key;
        out += '=';
        out += value;
    }
    return out;
}

// ---- sampled properties -------------------------------------------------

void SampledProperty::count(const Digest& digest) {
    // The first sample's digest starts the accumulator; every later one, repeats included, is
    // combined into it.
    m_accumulated = m_numSamples == 0 ? digest : combineDigests(m_accumulated, digest);
    m_lastDigest = digest;
    ++m_numSamples;
}

void SampledProperty::setSample(ArchiveWriter& archive, const void* data, std::size_t elementCount) {
    // Example: 10 elements of extent 3 as Float32 give 10 * 3 * 4 = 120 bytes.
    const std::size_t size = elementCount * m_extent * podSize(m_pod);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const Digest key = size ? murmur3x64_128(bytes, size) : Digest{};
    Digest digest = key;
    // Folding in the element count keeps array samples with equal bytes but different dimensions
    // apart.
    if (m_isArray) {
        // An array sample is identified by its dimensions and its key.
        Bytes dims;
        dims.u64(elementCount);
        dims.digest(key);
        digest = dims.spooky();
    }

    // Repeats are detected by comparing raw bytes with the last stored sample, not by comparing
    // digests.
    const bool repeat = m_numSamples > 0 && size == m_last.size() &&
                        (size == 0 || std::memcmp(bytes, m_last.data(), size) == 0);
    if (repeat) {
        count(digest); // a repeat: counted, stored later only if a change follows
        return;
    }

    // An empty sample is never stored; it gets the stream's empty-data reference.
    const std::uint64_t ref = size ? archive.storeSample(key, bytes, size) : OgawaStream::kEmptyData;
    const std::uint32_t index = m_numSamples;
    // Trace for A, A, B, B, C: B at index 2 sets the first change to 2; C at index 4 inserts 4 - 1
    // - 2 = 1 copy of B. The stored list is A, B, B, C; repeats before the first change and after
    // the last one are never stored.
    if (index > 0) {
        if (m_firstChanged == 0) {
            m_firstChanged = index;
        } else {
            // Repeats of the sample at L before this change are stored again.
            m_stored.insert(m_stored.end(), index - 1 - m_lastChanged, m_stored.back());
        }
        m_lastChanged = index;
    }
    m_stored.push_back(ref);
    m_last.assign(bytes, bytes + size);
    // These stay true only while every stored sample had exactly one element, or none.
    m_scalarLike = m_scalarLike && elementCount == 1;
    m_allEmpty = m_allEmpty && elementCount == 0;
    count(digest);
}

void SampledProperty::repeatPrevious() {
    // Counts one more copy of the last sample without storing anything; only valid after at least
    // one sample.
    if (m_numSamples == 0) throw std::logic_error("No previous sample to repeat in property " + m_name);
    count(m_lastDigest);
}

std::uint64_t SampledProperty::write(ArchiveWriter& archive) {
    // A constant property reports one sample to its time sampling's maximum, and a property
    // without samples reports none.
    archive.noteSampleCount(m_timeSampling, m_numSamples == 0 ? 0 : (isConstant() ? 1 : m_numSamples));

    std::vector<std::uint64_t> refs;
    // Array properties pair each payload reference with an empty dimensions reference.
    refs.reserve(m_stored.size() * (m_isArray ? 2 : 1));
    for (std::uint64_t ref : m_stored) {
        refs.push_back(ref);
        if (m_isArray) refs.push_back(OgawaStream::kEmptyData); // rank-1 dimensions follow from the size
    }
    const std::uint64_t group = archive.stream().writeGroup(refs);

    const TimeSampling& sampling = archive.timeSampling(m_timeSampling);
    Bytes h;
    h.str(m_name);
    h.str(m_metaData);
    h.u8(static_cast<std::uint8_t>(m_pod));
    h.u8(m_extent);
    // Scalar headers carry one extra zero byte that array headers lack.
    if (!m_isArray) h.u8(0);
    h.f64(sampling.timePerCycle);
    h.u32(static_cast<std::uint32_t>(sampling.storedTimes.size()));
    for (double t : sampling.storedTimes) h.f64(t);
    // m_hash is read later by the parent compound and the owning object, so write must run before
    // either hashes its children.
    if (m_numSamples > 0) h.digest(m_accumulated);
    m_hash = h.spooky();
    return group;
}

void SampledProperty::writeHeader(ArchiveWriter& archive, Bytes& out) const {
    const bool constant = isConstant();
    // The range is written only when it cannot be inferred: changes spanning exactly indices 1 to
    // n-1 are implicit, so A, A, B, B, C with range 2..4 is explicit.
    const bool explicitRange = !constant && !(m_firstChanged == 1 && m_lastChanged + 1 == m_numSamples);
    const std::uint8_t mdIndex = archive.metaDataIndex(m_metaData);
    // The first and last changed indices are below the sample count, so the hint chosen here
    // covers them too.
    const int hint = sizeHint(std::max({m_metaData.size(), m_name.size(), std::size_t(m_numSamples),
                                        std::size_t(m_timeSampling)}));
    // Kind 1 for scalars; for arrays, 3 when every stored sample had one element, otherwise 2.
    const std::uint32_t kind = !m_isArray ? 1 : (m_scalarLike ? 3 : 2);
    const bool homogeneous = !m_isArray || m_extent == 1 || m_allEmpty;

    std::uint32_t info = kind | (std::uint32_t(hint) << 2) | (std::uint32_t(m_pod) << 4);
    if (m_timeSampling != 0) info |= kHasTimeSampling;
    if (explicitRange) info |= kHasFirstLast;
    if (homogeneous) info |= kHomogeneous;
    if (constant) info |= kConstant;
    info |= std::uint32_t(m_extent) << 12;
    info |= std::uint32_t(mdIndex) << 20;

    // Field order: info word, sample count, optional range, optional time sampling index, then the
    // name and any inline metadata with their hinted lengths.
    out.u32(info);
    out.hinted(m_numSamples, hint);
    if (explicitRange) {
        out.hinted(m_firstChanged, hint);
        out.hinted(m_lastChanged, hint);
    }
    if (m_timeSampling != 0) out.hinted(m_timeSampling, hint);
    out.hinted(static_cast<std::uint32_t>(m_name.size()), hint);
    out.str(m_name);
    if (mdIndex == kInlineMetaData) {
        out.hinted(static_cast<std::uint32_t>(m_metaData.size()), hint);
        out.str(m_metaData);
    }
}

// ---- compound properties ------------------------------------------------

SampledProperty& CompoundProperty::addSampled(std::string name, std::string metaData, bool isArray, Pod pod,
                                              std::uint8_t extent, std::uint32_t timeSampling) {
    auto p = std::make_unique<SampledProperty>(std::move(name), std::move(metaData), isArray, pod, extent,
                                               timeSampling);
    // The child lives on the heap under its unique_ptr, so this reference stays valid as the
    // vector grows.
    SampledProperty& ref = *p;
    m_children.push_back(std::move(p));
    return ref;
}

CompoundProperty& CompoundProperty::addCompound(std::string name, std::string metaData) {
    auto p = std::make_unique<CompoundProperty>(std::move(name), std::move(metaData));
    CompoundProperty& ref = *p;
    m_children.push_back(std::move(p));
    return ref;
}

std::vector<std::uint64_t> CompoundProperty::writeChildren(ArchiveWriter& archive) {
    // The last property is written first, as the library releases them.
    std::vector<std::uint64_t> refs(m_children.size());
    // The refs keep declaration order even though the children are written in reverse.
    for (std::size_t i = m_children.size(); i-- > 0;) refs[i] = m_children[i]->write(archive);
    return refs;
}

std::uint64_t CompoundProperty::writeHeaders(ArchiveWriter& archive) {
    Bytes headers;
    // All child headers go into one data block, in declaration order.
    for (const auto& child : m_children) child->writeHeader(archive, headers);
    return archive.stream().writeData(headers.data());
}

std::uint64_t CompoundProperty::write(ArchiveWriter& archive) {
    std::uint64_t group = OgawaStream::kEmptyGroup;
    // A compound without children gets the empty group and no header block; its hash then covers
    // only its name and metadata.
    if (!m_children.empty()) {
        std::vector<std::uint64_t> refs = writeChildren(archive);
        refs.push_back(writeHeaders(archive));
        group = archive.stream().writeGroup(refs);
    }
    Bytes h;
    for (const auto& child : m_children) h.digest(child->hash());
    h.str(m_name);
    h.str(m_metaData);
    m_hash = h.spooky();
    return group;
}

void CompoundProperty::writeHeader(ArchiveWriter& archive, Bytes& out) const {
    const std::uint8_t mdIndex = archive.metaDataIndex(m_metaData);
    const int hint = sizeHint(std::max(m_metaData.size(), m_name.size()));
    // A compound header carries only the hint and metadata index; its kind bits stay zero.
    out.u32((std::uint32_t(hint) << 2) | (std::uint32_t(mdIndex) << 20));
    out.hinted(static_cast<std::uint32_t>(m_name.size()), hint);
    out.str(m_name);
    if (mdIndex == kInlineMetaData) {
        out.hinted(static_cast<std::uint32_t>(m_metaData.size()), hint);
        out.str(m_metaData);
    }
}

// ---- objects ------------------------------------------------------------

ObjectWriter& ObjectWriter::addChild(const std::string& name, std::string metaData) {
    // Names are joined with '/' by fullName, so an empty name or one containing '/' is refused, as
    // is a name already used by a sibling.
    if (name.empty() || name.find('/') != std::string::npos)
        throw std::runtime_error("Invalid object name '" + printable(name) + "' under " +
                                 printable(fullName()));
    for (const auto& child : m_children)
        if (child->name() == name)
            throw std::runtime_error("Object name '" + printable(name) + "' already used under " +
                                     printable(fullName()));
    // Each child keeps a raw pointer to this object as its parent, which fullName follows upward.
    m_children.push_back(std::make_unique<ObjectWriter>(this, name, std::move(metaData)));
    return *m_children.back();
}

// Example: the root gives "/", its child "a" gives "/a", and a grandchild "b" gives "/a/b".
std::string ObjectWriter::fullName() const {
    if (!m_parent) return "/";
    const std::string parent = m_parent->fullName();
    return parent == "/" ? "/" + m_name : parent + "/" + m_name;
}

ObjectWriter::Written ObjectWriter::write(ArchiveWriter& archive) {
    // Children first, then the properties, then this object's own blocks.
    std::vector<std::uint64_t> childGroups;
    Bytes childHashes;
    for (const auto& child : m_children) {
        const Written w = child->write(archive);
        childGroups.push_back(w.group);
        childHashes.digest(w.hash);
    }
    // Property groups are written only after every child object's subtree.
    const std::vector<std::uint64_t> propertyGroups = m_properties.writeChildren(archive);

    Bytes propertyHashes;
    for (const auto& p : m_properties.children()) propertyHashes.digest(p->hash());
    const Digest propertiesHash = propertyHashes.spooky();
    // With no children, a default digest stands in rather than a hash of an empty buffer.
    const Digest childrenHash = m_children.empty() ? Digest{} : childHashes.spooky();

    // Child headers, then the 32-byte trailer of this object's two hashes.
    Bytes headers;
    // Object headers use fixed four-byte lengths and a one-byte metadata index, unlike the hinted
    // property headers.
    for (const auto& child : m_children) {
        headers.u32(static_cast<std::uint32_t>(child->name().size()));
        headers.str(child->name());
        const std::uint8_t mdIndex = archive.metaDataIndex(child->metaData());
        headers.u8(mdIndex);
        if (mdIndex == kInlineMetaData) {
            headers.u32(static_cast<std::uint32_t>(child->metaData().size()));
            headers.str(child->metaData());
        }
    }
    headers.digest(propertiesHash);
    headers.digest(childrenHash);
    const std::uint64_t headerData = archive.stream().writeData(headers.data());

    std::uint64_t properties = OgawaStream::kEmptyGroup;
    if (!m_properties.empty()) {
        std::vector<std::uint64_t> refs = propertyGroups;
        refs.push_back(m_properties.writeHeaders(archive));
        properties = archive.stream().writeGroup(refs);
    }

    // Group layout: properties first, then one group per child, then the header block last.
    std::vector<std::uint64_t> refs;
    refs.reserve(childGroups.size() + 2);
    refs.push_back(properties);
    refs.insert(refs.end(), childGroups.begin(), childGroups.end());
    refs.push_back(headerData);
    const std::uint64_t group = archive.stream().writeGroup(refs);

    // The object hash covers the child hashes, the properties hash, the metadata and the name, in
    // that order.
    Bytes h = childHashes;
    h.digest(propertiesHash);
    h.str(m_metaData);
    h.str(m_name);
    return Written{group, h.spooky()};
}

// ---- archive ------------------------------------------------------------

namespace {
std::uint64_t writeInt32(OgawaStream& stream, std::int32_t v) { return stream.writeData(&v, sizeof v); }
} // namespace

// Members initialise in declaration order, so m_stream must come before the two version blocks
// written here; sampling index 0 is the default one, which writeHeader leaves unflagged.
ArchiveWriter::ArchiveWriter(const std::string& path, ArchiveOptions options)
    : m_stream(path), m_options(std::move(options)), m_layoutVersion(writeInt32(m_stream, 0)),
      m_libraryVersion(writeInt32(m_stream, kLibraryVersion)), m_samplings{TimeSampling{}},
      m_top(nullptr, "ABC", "") {}

// A destructor must not throw, so completion failures go to the callback or to standard error
// instead.
ArchiveWriter::~ArchiveWriter() {
    if (m_completed) return;
    std::string failure;
    try {
        complete();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (failure.empty()) return;
    try {
        if (m_options.onCompletionError)
            m_options.onCompletionError(failure);
        else
            std::cerr << "Archive " << path() << " not completed: " << failure << std::endl;
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

void ArchiveWriter::complete() {
    // Setting the flag first keeps the destructor from running complete again after it has thrown.
    m_completed = true;
    // Sized here so the walk below can gather counts; noteSampleCount ignores calls made before
    // this.
    m_maxSamples.assign(m_samplings.size(), 0);
    const ObjectWriter::Written top = m_top.write(*this);

    Bytes metaData;
    // serialize drops empty values, so an empty version string leaves the archive metadata empty.
    metaData.str(MetaData{{"_ai_AlembicVersion", m_options.versionString}}.serialize());
    const std::uint64_t archiveMetaData = m_stream.writeData(metaData.data());

    Bytes samplings;
    for (std::size_t i = 0; i < m_samplings.size(); ++i) {
        samplings.u32(m_maxSamples[i]);
        samplings.f64(m_samplings[i].timePerCycle);
        samplings.u32(static_cast<std::uint32_t>(m_samplings[i].storedTimes.size()));
        for (double t : m_samplings[i].storedTimes) samplings.f64(t);
    }
    const std::uint64_t timeSamplings = m_stream.writeData(samplings.data());

    Bytes table;
    for (const std::string& s : m_metaDataTable) {
        // The one-byte length is enough because metaDataIndex tables only strings of at most 255
        // bytes.
        table.u8(static_cast<std::uint8_t>(s.size()));
        table.str(s);
    }
    const std::uint64_t indexedMetaData = m_stream.writeData(table.data());

    m_stream.freeze(m_stream.writeGroup(
        {m_layoutVersion, m_libraryVersion, top.group, archiveMetaData, timeSamplings, indexedMetaData}));
}

std::uint32_t ArchiveWriter::addTimeSampling(const TimeSampling& sampling) {
    constexpr double kAcyclic = DBL_MAX / 32.0;
    // The negated test also throws for a NaN time per cycle.
    if (!(sampling.timePerCycle > 0.0 && sampling.timePerCycle < kAcyclic))
        throw std::runtime_error("Time per cycle out of range: " + std::to_string(sampling.timePerCycle));
    if (sampling.storedTimes.empty()) throw std::runtime_error("A time sampling needs a stored time");
    // Stored times must rise strictly; equal neighbours or a NaN throw.
    for (std::size_t i = 1; i < sampling.storedTimes.size(); ++i)
        if (!(sampling.storedTimes[i] > sampling.storedTimes[i - 1]))
            throw std::runtime_error("Stored times of a time sampling must increase");

    for (std::size_t i = 0; i < m_samplings.size(); ++i) {
        const TimeSampling& s = m_samplings[i];
        // An equal sampling reuses its index, so adding the same sampling twice returns the same
        // number, which can be the default index 0.
        if (std::fabs(s.timePerCycle - sampling.timePerCycle) <= 1e-9 && s.storedTimes == sampling.storedTimes)
            return static_cast<std::uint32_t>(i);
    }
    m_samplings.push_back(sampling);
    return static_cast<std::uint32_t>(m_samplings.size() - 1);
}

const TimeSampling& ArchiveWriter::timeSampling(std::uint32_t index) const {
    if (index >= m_samplings.size()) throw std::out_of_range("No time sampling " + std::to_string(index));
    return m_samplings[index];
}

std::uint64_t ArchiveWriter::storeSample(const Digest& key, const void* bytes, std::size_t size) {
    // Payloads are deduplicated by size and key: a second identical sample gets the first one's
    // reference, and the key is written ahead of the bytes.
    const auto id = std::make_pair(size, key);
    const auto found = m_samples.find(id);
    if (found != m_samples.end()) return found->second;
    const std::uint64_t ref = m_stream.writeData(key.data(), key.size(), bytes, size);
    m_samples.emplace(id, ref);
    return ref;
}

std::uint8_t ArchiveWriter::metaDataIndex(const std::string& metaData) {
    if (metaData.empty()) return 0;
    if (metaData.size() > kMaxIndexedLength) return kInlineMetaData;
    const auto found = std::find(m_metaDataTable.begin(), m_metaDataTable.end(), metaData);
    // Table indices are 1-based: the first string added gets 1, and a later request for the same
    // string also gets 1.
    if (found != m_metaDataTable.end()) return static_cast<std::uint8_t>(found - m_metaDataTable.begin() + 1);
    if (m_metaDataTable.size() >= kMaxIndexedMetaData) return kInlineMetaData;
    m_metaDataTable.push_back(metaData);
    return static_cast<std::uint8_t>(m_metaDataTable.size());
}

void ArchiveWriter::noteSampleCount(std::uint32_t timeSampling, std::uint32_t count) {
    // Indices outside the sized range are ignored, including every call made before complete.
    if (timeSampling < m_maxSamples.size()) m_maxSamples[timeSampling] = std::max(m_maxSamples[timeSampling], count);
}

// ---- handles ------------------------------------------------------------

OArchive::OArchive(const std::string& path, ArchiveOptions options)
    : m_writer(std::make_shared<ArchiveWriter>(path, std::move(options))) {}

const std::string& OArchive::getPath() const {
    static const std::string none;
    // The static empty string gives a handle without a writer a reference that outlives the call.
    return m_writer ? m_writer->path() : none;
}

std::uint32_t OArchive::addTimeSampling(const TimeSampling& sampling) {
    if (!m_writer) throw std::runtime_error("No archive to add a time sampling to");
    return m_writer->addTimeSampling(sampling);
}

std::size_t OArchive::getNumTimeSamplings() const { return m_writer ? m_writer->numTimeSamplings() : 0; }

OObject OArchive::getTop() const {
    OObject top;
    if (m_writer) {
        top.m_archive = m_writer;
        // Points into the writer's top object, which lives as long as the shared writer.
        top.m_node = &m_writer->top();
    }
    return top;
}

OObject::OObject(const OObject& parent, const std::string& name, const MetaData& metaData) {
    if (!parent.valid())
        throw std::runtime_error("Cannot add object '" + printable(name) + "' to an invalid parent");
    m_node = &parent.m_node->addChild(name, metaData.serialize());
    m_archive = parent.m_archive;
}

const OObject& OObject::checkedParent(const OObject& parent, std::uint32_t timeSampling) {
    // Used only for the exception that an unknown sampling index throws; an invalid parent passes
    // through unchecked.
    if (parent.valid()) parent.m_archive->timeSampling(timeSampling); // throws for an unknown index
    return parent;
}

const std::string& OObject::getName() const {
    static const std::string none;
    return m_node ? m_node->name() : none;
}

std::string OObject::getFullName() const { return m_node ? m_node->fullName() : std::string(); }

std::size_t OObject::getNumChildren() const { return m_node ? m_node->numChildren() : 0; }

} // namespace Velor::Abc
