#include "io/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <streambuf>

#include "engine/MessageText.h"

namespace Velor::FileAccess {

namespace {

// How much of a file one read takes. Buffers of this size live on the heap:
// a reader may run on a thread whose whole stack is smaller than this.
constexpr std::size_t kChunkBytes = std::size_t(1) << 16;

// Closes the descriptor when the read is done, whichever way it ends.
class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    void adopt(int fd) { m_fd = fd; }
    int get() const { return m_fd; }

    // Up to `size` bytes into `into`: their count, 0 at the end of the file,
    // -1 when the read failed. An interrupted read is retried.
    ssize_t read(char* into, std::size_t size) const {
        ssize_t n;
        do {
            n = ::read(m_fd, into, size);
        } while (n < 0 && errno == EINTR);
        return n;
    }

private:
    int m_fd = -1;
};

// The one way the file layer opens a file for reading. On Read, `file` holds
// the open descriptor and `size` the file's size when it was opened.
ReadStatus openRegular(const std::string& path, Descriptor& file, off_t& size) {
    requireNoNul(path);

    // A path that names no regular file is refused before it is opened, so
    // that no device sees an open; the descriptor is judged again below,
    // since the path may have changed in between.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return ReadStatus::CannotOpen;
    if (!S_ISREG(info.st_mode)) return ReadStatus::NotRegular;

    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ReadStatus::CannotOpen;
    file.adopt(fd);
    if (::fstat(fd, &info) != 0) return ReadStatus::CannotOpen;
    if (!S_ISREG(info.st_mode)) return ReadStatus::NotRegular;
    size = info.st_size;
    return ReadStatus::Read;
}

template <class Bytes>
ReadStatus readInto(const std::string& path, Bytes& bytes) {
    Descriptor file;
    off_t size = 0;
    const ReadStatus status = openRegular(path, file, size);
    bytes.clear();
    if (status != ReadStatus::Read) return status;

    // The size is a hint: a file that grows or shrinks while it is read
    // gives the bytes that arrived before its end.
    if (size > 0) bytes.reserve(static_cast<std::size_t>(size));
    const std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
    for (;;) {
        const ssize_t n = file.read(chunk.get(), kChunkBytes);
        if (n == 0) break;
        if (n < 0) {
            bytes.clear();
            return ReadStatus::CannotOpen;
        }
        bytes.insert(bytes.end(), chunk.get(), chunk.get() + n);
    }
    return ReadStatus::Read;
}

} // namespace

// Refills from the descriptor one chunk at a time; a failed read ends the
// stream and is remembered.
class InputFile::Buffer final : public std::streambuf {
public:
    ReadStatus open(const std::string& path) {
        off_t size = 0;
        const ReadStatus status = openRegular(path, m_file, size);
        if (status == ReadStatus::Read) m_chunk.reset(new char[kChunkBytes]);
        return status;
    }
    bool failed() const { return m_failed; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (!m_chunk || m_failed) return traits_type::eof();
        const ssize_t n = m_file.read(m_chunk.get(), kChunkBytes);
        if (n <= 0) {
            if (n < 0) m_failed = true;
            return traits_type::eof();
        }
        setg(m_chunk.get(), m_chunk.get(), m_chunk.get() + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    Descriptor m_file;
    std::unique_ptr<char[]> m_chunk; // set once the file is open
    bool m_failed = false;
};

InputFile::InputFile(const std::string& path)
    : m_buffer(std::make_unique<Buffer>()), m_status(m_buffer->open(path)), m_stream(m_buffer.get()) {}

InputFile::~InputFile() = default;

bool InputFile::readFailed() const { return m_buffer->failed(); }

void requireNoNul(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("Path has an embedded NUL byte: " + printable(path));
    }
}

ReadStatus readRegularFile(const std::string& path, std::string& bytes) { return readInto(path, bytes); }

ReadStatus readRegularFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    return readInto(path, bytes);
}

} // namespace Velor::FileAccess
