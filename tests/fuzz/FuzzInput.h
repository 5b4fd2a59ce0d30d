#pragma once

// Shared by the fuzz harnesses: every reader takes a path, so each input is
// written to a scratch file first (in /dev/shm when it exists, to keep the
// disk out of the loop).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace VelorFuzz {

inline std::string scratchPath(const char* extension) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/velor-fuzz-" + std::to_string(getpid()) + extension;
}

// Writes the bytes to the harness's scratch file and removes it again when
// the input is done.
class ScratchFile {
public:
    ScratchFile(const uint8_t* data, std::size_t size, const char* extension)
        : m_path(scratchPath(extension)) {
        std::FILE* f = std::fopen(m_path.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        if (std::fclose(f) != 0) std::abort();
    }
    ~ScratchFile() { std::remove(m_path.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Runs one reader call. The readers report bad input by the exceptions of
// their interface, all derived from std::exception; those are the expected
// outcome for most inputs. Running out of memory is not: a reader must refuse
// a size it cannot hold before it allocates, so std::bad_alloc is left to
// terminate the run.
template <class Call>
void expectOnlyReaderErrors(Call&& call) {
    try {
        call();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
}

} // namespace VelorFuzz
