#pragma once

// How the file layer names and reads files: every reader and writer refuses a
// path with a NUL byte, and readers take only regular files.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace Velor::FileAccess {

// Throws std::invalid_argument "Path has an embedded NUL byte: " + the path
// (its NUL bytes shown as \x00) when `path` holds a NUL byte. The operating
// system reads a path up to its first NUL, so such a path would silently name
// another, shorter file.
void requireNoNul(const std::string& path);

enum class ReadStatus {
    Read,       // the whole file is in the buffer (for InputFile: the file is open)
    CannotOpen, // missing, not permitted, or failed while reading
    NotRegular, // a directory, device, FIFO or socket
};

// Reads the whole regular file at `path` into `bytes` (replacing what it
// held). Anything else counts as a file that cannot be read: the path is
// opened without blocking (a FIFO without a writer does not wait) and judged
// by what the open descriptor is, so a path that changes after a check cannot
// slip a device or pipe in. The buffer is left empty unless the result is
// Read. Throws std::invalid_argument for a path with a NUL byte.
ReadStatus readRegularFile(const std::string& path, std::string& bytes);
ReadStatus readRegularFile(const std::string& path, std::vector<std::uint8_t>& bytes);

// A regular file opened by the same rules as readRegularFile, read through a
// stream as its reader consumes it, so that a reader which stops early (a
// parser at its first bad byte) never holds more than a small buffer of the
// file. The buffer is on the heap: readers may run on threads with small
// stacks. Throws std::invalid_argument for a path with a NUL byte.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Read when the file is open; the stream then reads it. Otherwise the
    // stream is at its end from the start.
    ReadStatus status() const { return m_status; }
    std::istream& stream() { return m_stream; }

    // True once reading failed after the file was opened. The stream ends at
    // the failure, so what it gave up to then is not the whole file.
    bool readFailed() const;

private:
    class Buffer;
    std::unique_ptr<Buffer> m_buffer;
    ReadStatus m_status;
    std::istream m_stream;
};

} // namespace Velor::FileAccess
