#pragma once

#include <cstdio>
#include <cstdlib>

// VELOR_ASSERT(condition, "message"): an invariant that a fast path relies on
// without checking it itself. In a checked build (VELOR_CHECKED defined, or
// NDEBUG not defined) a false condition prints
//   file:line: assertion failed: message (condition)
// to stderr and aborts; in any other build the condition is compiled but never
// evaluated. The native tests link a checked copy of the engine, and a
// sanitized or fuzzing build checks everywhere (CMakeLists.txt); the module
// and the benchmarks of a plain build do not check.
//
// The file layer is compiled once and linked with either copy of the engine:
// assertions belong in the engine's source files, not in inline code of a
// header that io/ or python/ include.

#if defined(VELOR_CHECKED) || !defined(NDEBUG)
#define VELOR_ASSERTIONS 1
#else
#define VELOR_ASSERTIONS 0
#endif

namespace Velor {

inline constexpr bool kAssertionsOn = VELOR_ASSERTIONS != 0;

[[noreturn]] inline void assertionFailed(const char* file, int line, const char* condition, const char* message) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s (%s)\n", file, line, message, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace Velor

#if VELOR_ASSERTIONS
#define VELOR_ASSERT(condition, message) \
    ((condition) ? static_cast<void>(0) : ::Velor::assertionFailed(__FILE__, __LINE__, #condition, message))
#else
#define VELOR_ASSERT(condition, message) static_cast<void>(false && (condition))
#endif
