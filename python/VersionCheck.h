#pragma once

#include <cstring>
#include <string>

namespace Velor {

// The interpreter check of the module entry: the running interpreter's version
// string must start with the major.minor the module was built for, and the
// next character must not be a digit (so a 3.11 build refuses "3.110").
inline bool interpreterVersionMatches(const char* compiled, const char* runtime) {
    const std::size_t len = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, len) != 0) return false;
    const char next = runtime[len];
    return !(next >= '0' && next <= '9');
}

inline std::string versionMismatchMessage(const char* compiled, const char* runtime) {
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + runtime + ".";
}

} // namespace Velor
