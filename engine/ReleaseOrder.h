#pragma once

#include <cstddef>
#include <vector>

namespace Velor {

// Shortens an owning list to `size` elements from its last element back, so
// that what was added last is released first.
template <typename T>
void releaseBackTo(std::vector<T>& list, std::size_t size) {
    while (list.size() > size) list.pop_back();
}

// Empties an owning list the same way.
template <typename T>
void releaseBackToFront(std::vector<T>& list) {
    releaseBackTo(list, 0);
}

} // namespace Velor
