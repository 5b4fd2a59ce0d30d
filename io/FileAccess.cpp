#include "io/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "engine/MessageText.h"

namespace Velor::FileAccess {

namespace {

// Closes the descriptor when the read is done, whichever way it ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

template <class Buffer>
ReadStatus readInto(const std::string& path, Buffer& bytes) {
    requireNoNul(path);
    bytes.clear();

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
    const Descriptor file(fd);
    if (::fstat(fd, &info) != 0) return ReadStatus::CannotOpen;
    if (!S_ISREG(info.st_mode)) return ReadStatus::NotRegular;

    // The size is a hint: a file that grows or shrinks while it is read
    // gives the bytes that arrived before its end.
    if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            bytes.clear();
            return ReadStatus::CannotOpen;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return ReadStatus::Read;
}

} // namespace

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
