#pragma once

// The two hash functions of the archive format: sample keys are
// MurmurHash3 x64 128-bit (seed 0) of the sample bytes; property and object
// hashes are SpookyHash V2 128-bit (seeds 0, 0). Both are public-domain
// algorithms, implemented here from their definitions. Results are the two
// 64-bit halves as 16 little-endian bytes, the order they take in the file.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Velor::Abc {

using Digest = std::array<std::uint8_t, 16>;

Digest murmur3x64_128(const void* data, std::size_t size);
Digest spookyV2_128(const void* data, std::size_t size);

// One step of the per-sample accumulation of a property hash: SpookyHash's
// final mixing (ShortEnd) over (acc, next), keeping the first two words.
Digest combineDigests(const Digest& acc, const Digest& next);

} // namespace Velor::Abc
