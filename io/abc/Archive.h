#pragma once

// A small writer of Alembic archives on the Ogawa back end, enough for
// animated polygon meshes under transforms: an archive with time samplings,
// a tree of objects, and for meshes one sample per frame.
//
// Handles (OArchive, OObject and the geometry classes of Geom.h) share the
// archive: the file is completed when the last handle to it goes away, at
// which point every group, header and hash is written. Samples are streamed
// to the file as they are set. Failures while creating the file or writing
// throw std::runtime_error; failures while completing it are reported through
// ArchiveOptions::onCompletionError, since they happen in a destructor.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velor::Abc {

class ArchiveWriter;
class ObjectWriter;

// Library version the files claim (major * 10000 + minor * 100 + patch): the
// layout written here is that of Alembic 1.8.12.
constexpr std::int32_t kLibraryVersion = 10812;
extern const char* const kWriterVersion;

// Sample times: sample i lies at storedTimes[0] + i * timePerCycle.
struct TimeSampling {
    double timePerCycle = 1.0;
    std::vector<double> storedTimes{0.0};

    static TimeSampling uniform(double timePerCycle, double startTime = 0.0) {
        return TimeSampling{timePerCycle, {startTime}};
    }
};

// Key/value metadata, serialised as "key=value" pairs sorted by key and
// joined by ';' (pairs with an empty value are left out).
class MetaData {
public:
    MetaData() = default;
    MetaData(std::initializer_list<std::pair<const std::string, std::string>> pairs) : m_pairs(pairs) {}
    void set(const std::string& key, const std::string& value) { m_pairs[key] = value; }
    std::string serialize() const;

private:
    std::map<std::string, std::string> m_pairs;
};

struct ArchiveOptions {
    // Stored as the archive metadata "_ai_AlembicVersion".
    std::string versionString = kWriterVersion;
    // Receives the message of a failure while the file is being completed.
    // Without one the message goes to standard error.
    std::function<void(const std::string&)> onCompletionError;
};

class OObject {
public:
    OObject() = default;
    // A new child of parent. Throws std::runtime_error when the parent is not
    // valid, the name is empty or holds '/', or a sibling has the same name.
    OObject(const OObject& parent, const std::string& name, const MetaData& metaData = {});

    bool valid() const { return m_node != nullptr; }
    const std::string& getName() const;
    std::string getFullName() const;
    std::size_t getNumChildren() const;

protected:
    // The parent itself, after checking that it is valid and that its
    // archive has the time sampling; for the constructors of derived objects.
    static const OObject& checkedParent(const OObject& parent, std::uint32_t timeSampling);

    std::shared_ptr<ArchiveWriter> m_archive;
    ObjectWriter* m_node = nullptr; // owned by the archive's object tree

    friend class OArchive;
};

class OArchive {
public:
    OArchive() = default;
    // Creates (or truncates) the file at path. Throws std::runtime_error.
    explicit OArchive(const std::string& path, ArchiveOptions options = {});

    bool valid() const { return m_writer != nullptr; }
    const std::string& getPath() const;

    // Index of the sampling in this archive; an equal sampling added before
    // keeps its index. Index 0 is the default sampling (1 s from 0).
    std::uint32_t addTimeSampling(const TimeSampling& sampling);
    std::size_t getNumTimeSamplings() const;

    OObject getTop() const;

private:
    std::shared_ptr<ArchiveWriter> m_writer;
};

} // namespace Velor::Abc
