#pragma once

#include <vector>

namespace Velor {

// Empties an owning list from the last element to the first, so that what was
// added last is released first.
template <typename T>
void releaseBackToFront(std::vector<T>& list) {
    while (!list.empty()) list.pop_back();
}

} // namespace Velor
