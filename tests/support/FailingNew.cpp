// Replaces every form of the global operator new and delete of the native
// tests with malloc and free, so that one thread's allocations can be made to
// fail (FailingNew.h). The aligned forms are left to the library: they pair
// with each other.

#include "FailingNew.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local long t_allowed = -1; // -1: not armed

void* allocate(std::size_t size) {
    if (t_allowed == 0) throw std::bad_alloc();
    if (t_allowed > 0) --t_allowed;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

namespace Velor::Testing {

void failAllocationsAfter(long allowed) { t_allowed = allowed; }
void stopFailingAllocations() { t_allowed = -1; }

} // namespace Velor::Testing

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
