#pragma once

// Double to float with a defined result for every input. A plain cast of a
// finite double beyond the float range is undefined behaviour in C++; this
// gives what IEEE 754 rounding to nearest (ties to even) gives instead: the
// largest float up to half a unit beyond it, an infinity of the same sign
// from there on. Values within range, infinities and NaN convert as the cast
// converts them.

#include <limits>

namespace Velor {

inline float narrowToFloat(double value) {
    // Halfway between the largest float (2^128 - 2^104) and 2^128: from here
    // on rounding to nearest, with the tie going to the even 2^128, overflows.
    constexpr double kOverflow = 0x1.ffffffp127;
    constexpr float kLargest = std::numeric_limits<float>::max();
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    if (value >= kOverflow) return kInfinity;
    if (value <= -kOverflow) return -kInfinity;
    if (value > static_cast<double>(kLargest)) return kLargest;
    if (value < -static_cast<double>(kLargest)) return -kLargest;
    return static_cast<float>(value);
}

} // namespace Velor
