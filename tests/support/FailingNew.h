#pragma once

#include <new>

// The native tests' global operator new (FailingNew.cpp), which can be told
// to fail: once armed on a thread, that thread's allocations succeed `allowed`
// more times and then every one throws std::bad_alloc (the nothrow forms
// return null) until it is disarmed, as when memory runs out half way through
// an operation. Other threads are never refused.

namespace Velor::Testing {

void failAllocationsAfter(long allowed);
void stopFailingAllocations();

// Runs `operation` with the allocations after its first `allowed` ones
// refused: true when it threw std::bad_alloc, false when it got to its end.
// Disarmed again either way.
template <class Operation>
bool refusedAfter(long allowed, Operation&& operation) {
    failAllocationsAfter(allowed);
    try {
        operation();
    } catch (const std::bad_alloc&) {
        stopFailingAllocations();
        return true;
    } catch (...) {
        stopFailingAllocations();
        throw;
    }
    stopFailingAllocations();
    return false;
}

} // namespace Velor::Testing
