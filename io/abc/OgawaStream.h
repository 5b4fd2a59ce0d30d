#pragma once

// The Ogawa container: a 16-byte header, then data blocks (u64 size + bytes)
// and group blocks (u64 count + child references) appended back to back. A
// reference is a block's file offset, with bit 63 set for data; the empty
// group and the empty data are never stored and have the fixed references
// below. The file is complete only once the root offset is in the header and
// the header's frozen byte is set, which freeze() does as its last write.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace Velor::Abc {

class OgawaStream {
public:
    static constexpr std::uint64_t kEmptyGroup = 0;
    static constexpr std::uint64_t kEmptyData = 1ull << 63;

    // Creates (or truncates) the file and writes the unfrozen header.
    // Throws std::runtime_error when the file cannot be created.
    explicit OgawaStream(const std::string& path);

    OgawaStream(const OgawaStream&) = delete;
    OgawaStream& operator=(const OgawaStream&) = delete;

    // Appends one data block holding head followed by body; an empty block
    // is not stored and yields kEmptyData.
    std::uint64_t writeData(const void* head, std::size_t headSize, const void* body = nullptr,
                            std::size_t bodySize = 0);
    std::uint64_t writeData(const std::vector<std::uint8_t>& bytes) {
        return writeData(bytes.data(), bytes.size());
    }

    // Appends one group block; an empty group yields kEmptyGroup.
    std::uint64_t writeGroup(const std::vector<std::uint64_t>& children);

    // Writes the root group's offset into the header, then marks the file
    // complete, and closes it. Every write failure throws std::runtime_error.
    void freeze(std::uint64_t rootGroup);

    const std::string& path() const { return m_path; }

private:
    void put(const void* bytes, std::size_t size);
    void check(const char* what);

    std::string m_path;
    std::ofstream m_out;
    std::uint64_t m_end = 0; // offset of the next block
};

} // namespace Velor::Abc
