/*
 * Writes an Ogawa file front to back. The constructor writes the unfrozen header; writeData and
 * writeGroup append blocks and return references taken from the running end offset m_end; freeze
 * patches the header last and closes the stream. Every byte goes through put, which advances m_end
 * and throws once the stream has failed, so no reference is ever returned for a block whose write
 * failed.
 */
#include "io/abc/OgawaStream.h"

#include <stdexcept>

#include "io/FileAccess.h"

namespace Velor::Abc {

namespace {
// The header holds the 5-byte magic at 0-4, the frozen byte at 5, the version at 6-7 and the u64
// root offset at 8-15.
constexpr std::size_t kHeaderSize = 16;
constexpr std::streamoff kFrozenOffset = 5;
constexpr std::streamoff kRootOffset = 8;
} // namespace

OgawaStream::OgawaStream(const std::string& path) : m_path(path) {
    FileAccess::requireNoNul(path);
    m_out.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!m_out) throw std::runtime_error("Could not open file: " + path);
    // Magic, frozen flag (0 while writing), version 1 as a big-endian u16,
    // and the root offset, still 0.
    const std::uint8_t header[kHeaderSize] = {'O', 'g', 'a', 'w', 'a', 0x00, 0x00, 0x01};
    // The unlisted bytes 8-15 are zero-initialised, and m_end becomes 16, so the first block
    // starts at offset 16.
    put(header, sizeof header);
}

void OgawaStream::check(const char* what) {
    if (!m_out) throw std::runtime_error(std::string("Could not ") + what + " file: " + m_path);
}

void OgawaStream::put(const void* bytes, std::size_t size) {
    m_out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    check("write");
    m_end += size;
}

std::uint64_t OgawaStream::writeData(const void* head, std::size_t headSize, const void* body,
                                     std::size_t bodySize) {
    const std::uint64_t size = headSize + bodySize;
    // Nothing is written, so m_end does not move.
    if (size == 0) return kEmptyData;
    const std::uint64_t at = m_end;
    // The size prefix counts head and body together and is written as the raw u64.
    put(&size, sizeof size);
    if (headSize) put(head, headSize);
    if (bodySize) put(body, bodySize);
    // A data block written at offset 16 gets the reference 16 | 2^63, which tells it apart from a
    // group at 16.
    return at | kEmptyData;
}

std::uint64_t OgawaStream::writeGroup(const std::vector<std::uint64_t>& children) {
    if (children.empty()) return kEmptyGroup;
    const std::uint64_t at = m_end;
    const std::uint64_t count = children.size();
    put(&count, sizeof count);
    // Children are stored verbatim as the references that earlier writes returned.
    put(children.data(), children.size() * sizeof(std::uint64_t));
    return at;
}

void OgawaStream::freeze(std::uint64_t rootGroup) {
    // Seeking flushes what is buffered, so the root offset reaches the file
    // before the frozen flag does.
    m_out.seekp(kRootOffset);
    put(&rootGroup, sizeof rootGroup);
    m_out.seekp(kFrozenOffset);
    const std::uint8_t frozen = 0xFF;
    put(&frozen, 1);
    m_out.flush();
    check("write");
    m_out.close();
    check("close");
}

} // namespace Velor::Abc
