// A preloadable allocator for the tests: once armed, every allocation made
// on a thread other than the process's first fails, as it would when memory
// runs out while the engine's helper threads work.
//   LD_PRELOAD=libvelor_failing_allocator.so; velor_test_fail_helper_allocations(1) arms it.

#include <cerrno>
#include <cstddef>

#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

namespace {

volatile int g_armed = 0;

bool refused() {
    if (g_armed == 0 || syscall(SYS_gettid) == getpid()) return false;
    errno = ENOMEM;
    return true;
}

} // namespace

void velor_test_fail_helper_allocations(int armed) { g_armed = armed; }

void* malloc(std::size_t size) { return refused() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) { return refused() ? nullptr : __libc_calloc(count, size); }
void* realloc(void* pointer, std::size_t size) { return refused() ? nullptr : __libc_realloc(pointer, size); }
void* memalign(std::size_t alignment, std::size_t size) {
    return refused() ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return refused() ? nullptr : __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (refused()) return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"
