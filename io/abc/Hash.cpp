/*
 * Computes the 128-bit digests the archive writer uses: MurmurHash3 x64 128 and SpookyHash V2,
 * both with zero seeds, plus a fold of two digests through Spooky's short end mix. Input is read
 * as little-endian 64-bit words through memcpy, which is why a big-endian host is rejected at
 * compile time. Each digest is the first state word's 8 bytes followed by the second's. Spooky
 * picks a short path for messages under 192 bytes and a 96-byte block path otherwise.
 */
#include "io/abc/Hash.h"

#include <cstring>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The archive writer assumes a little-endian host."
#endif

namespace Velor::Abc {

namespace {

// Every caller here passes k from 1 to 63; k of 0 would make the right shift 64 bits, which is
// undefined.
inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// memcpy avoids unaligned or aliasing reads; on the required little-endian host the first byte
// becomes the lowest.
inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Little-endian integer of the first n (< 8) bytes.
inline std::uint64_t loadPartial(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    // Bytes 01 02 03 with n = 3 give 0x030201; n of 0 gives 0.
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

// h1 fills bytes 0 to 7 and h2 bytes 8 to 15, each in host (little-endian) order.
Digest toDigest(std::uint64_t h1, std::uint64_t h2) {
    Digest d;
    std::memcpy(d.data(), &h1, 8);
    std::memcpy(d.data() + 8, &h2, 8);
    return d;
}

// ---- MurmurHash3 x64 128 ------------------------------------------------

constexpr std::uint64_t kC1 = 0x87C37B91114253D5ull;
constexpr std::uint64_t kC2 = 0x4CF5AD432745937Full;

// Final avalanche applied to each lane after the length is mixed in.
inline std::uint64_t fmix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    k ^= k >> 33;
    return k;
}

inline std::uint64_t scrambleK1(std::uint64_t k1) { return rotl(k1 * kC1, 31) * kC2; }
inline std::uint64_t scrambleK2(std::uint64_t k2) { return rotl(k2 * kC2, 33) * kC1; }

// ---- SpookyHash V2 ------------------------------------------------------

constexpr std::uint64_t kSpookyConst = 0xDEADBEEFDEADBEEFull;
constexpr std::size_t kBlockBytes = 96;  // 12 words
constexpr std::size_t kShortLimit = 192; // messages below this take the short path

// The 12-step mixes of the short path, written as one rotation table over the
// four state words: step i updates x = h[i+2], then z = h[i] from x and y = h[i+3].
void shortMix(std::uint64_t h[4]) {
    static constexpr int kRot[12] = {50, 52, 30, 41, 54, 48, 38, 37, 62, 34, 5, 36};
    for (int i = 0; i < 12; ++i) {
        std::uint64_t& x = h[(i + 2) & 3];
        x = rotl(x, kRot[i]);
        x += h[(i + 3) & 3];
        h[i & 3] ^= x;
    }
}

// Step i xors q = h[i+2] into p = h[i+3], rotates q, then adds it to p; the finish of spookyShort
// and the whole of combineDigests.
void shortEnd(std::uint64_t h[4]) {
    static constexpr int kRot[11] = {15, 52, 26, 51, 28, 9, 47, 54, 32, 25, 63};
    for (int i = 0; i < 11; ++i) {
        std::uint64_t& p = h[(i + 3) & 3];
        std::uint64_t& q = h[(i + 2) & 3];
        p ^= q;
        q = rotl(q, kRot[i]);
        p += q;
    }
}

// Example: length 20 runs no 32-byte chunk, mixes bytes 0 to 15 as one 16-byte step, leaving
// remainder 4 for loadPartial.
Digest spookyShort(const std::uint8_t* msg, std::size_t length) {
    std::uint64_t h[4] = {0, 0, kSpookyConst, kSpookyConst}; // a, b, c, d
    std::size_t remainder = length % 32;
    const std::uint8_t* p = msg;
    if (length >= 16) {
        // end stops at the last whole 32-byte chunk; a 40-byte message runs one chunk and keeps
        // remainder 8.
        for (const std::uint8_t* end = msg + (length / 32) * 32; p < end; p += 32) {
            h[2] += load64(p);
            h[3] += load64(p + 8);
            shortMix(h);
            h[0] += load64(p + 16);
            h[1] += load64(p + 24);
        }
        if (remainder >= 16) {
            h[2] += load64(p);
            h[3] += load64(p + 8);
            shortMix(h);
            p += 16;
            remainder -= 16;
        }
    }
    // Only the low 8 bits of the length survive the shift, enough for every length below 192.
    h[3] += std::uint64_t(length) << 56;
    // A message that is an exact multiple of 16 bytes, including the empty one, adds the constant
    // to both words in place of tail bytes.
    if (remainder == 0) {
        h[2] += kSpookyConst;
        h[3] += kSpookyConst;
    } else if (remainder >= 8) {
        h[2] += load64(p);
        h[3] += loadPartial(p + 8, remainder - 8);
    } else {
        h[2] += loadPartial(p, remainder);
    }
    shortEnd(h);
    return toDigest(h[0], h[1]);
}

// Absorbs one 96-byte block as twelve words; each step touches neighbours modulo 12, so the state
// wraps around.
void spookyMix(const std::uint8_t* block, std::uint64_t s[12]) {
    static constexpr int kRot[12] = {11, 32, 43, 31, 17, 28, 39, 57, 55, 54, 22, 46};
    for (int i = 0; i < 12; ++i) {
        s[i] += load64(block + 8 * i);
        s[(i + 2) % 12] ^= s[(i + 10) % 12];
        s[(i + 11) % 12] ^= s[i];
        s[i] = rotl(s[i], kRot[i]);
        s[(i + 11) % 12] += s[(i + 1) % 12];
    }
}

void spookyEndPartial(std::uint64_t s[12]) {
    static constexpr int kRot[12] = {44, 15, 34, 21, 38, 33, 10, 13, 38, 53, 42, 54};
    for (int i = 0; i < 12; ++i) {
        s[(i + 11) % 12] += s[(i + 1) % 12];
        s[(i + 2) % 12] ^= s[(i + 11) % 12];
        s[(i + 1) % 12] = rotl(s[(i + 1) % 12], kRot[i]);
    }
}

// Example: 200 bytes give two full blocks (192 bytes) and a tail of 8.
Digest spookyLong(const std::uint8_t* msg, std::size_t length) {
    std::uint64_t s[12];
    for (int i = 0; i < 12; i += 3) {
        s[i] = 0;                // seed 1
        s[i + 1] = 0;            // seed 2
        s[i + 2] = kSpookyConst;
    }
    const std::size_t blocks = length / kBlockBytes;
    for (std::size_t b = 0; b < blocks; ++b) spookyMix(msg + b * kBlockBytes, s);

    // The tail goes into a zeroed block whose last byte holds its length.
    const std::size_t remainder = length - blocks * kBlockBytes;
    // remainder is at most 95, so the copy never reaches index 95, which then holds the tail
    // length.
    std::uint8_t last[kBlockBytes] = {};
    std::memcpy(last, msg + blocks * kBlockBytes, remainder);
    last[kBlockBytes - 1] = static_cast<std::uint8_t>(remainder);
    for (int i = 0; i < 12; ++i) s[i] += load64(last + 8 * i);
    // The tail block is added once, then three end rounds mix it through all twelve words.
    for (int round = 0; round < 3; ++round) spookyEndPartial(s);
    return toDigest(s[0], s[1]);
}

} // namespace

// Two 64-bit lanes consume 16 bytes per block; the seed is 0 for both.
Digest murmur3x64_128(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint64_t h1 = 0, h2 = 0;
    const std::size_t blocks = size / 16;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint8_t* p = bytes + 16 * b;
        h1 ^= scrambleK1(load64(p));
        h1 = rotl(h1, 27) + h2;
        h1 = h1 * 5 + 0x52DCE729;
        h2 ^= scrambleK2(load64(p + 8));
        h2 = rotl(h2, 31) + h1;
        h2 = h2 * 5 + 0x38495AB5;
    }
    const std::uint8_t* tail = bytes + 16 * blocks;
    const std::size_t rest = size & 15;
    // The tail fills h1 with up to 8 bytes and h2 with the rest; size 21 leaves rest 5, which goes
    // to h1 alone.
    if (rest > 8) h2 ^= scrambleK2(loadPartial(tail + 8, rest - 8));
    if (rest > 0) h1 ^= scrambleK1(loadPartial(tail, rest < 8 ? rest : 8));

    // Mixing in the size keeps messages that differ only in trailing zero bytes apart.
    h1 ^= size;
    h2 ^= size;
    h1 += h2;
    h2 += h1;
    h1 = fmix(h1);
    h2 = fmix(h2);
    h1 += h2;
    h2 += h1;
    return toDigest(h1, h2);
}

Digest spookyV2_128(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // A 191-byte message takes the short path, a 192-byte one the block path.
    return size < kShortLimit ? spookyShort(bytes, size) : spookyLong(bytes, size);
}

// acc fills the first two state words and next the last two; after the short end mix the first two
// words become the result.
Digest combineDigests(const Digest& acc, const Digest& next) {
    std::uint64_t h[4] = {load64(acc.data()), load64(acc.data() + 8), load64(next.data()),
                          load64(next.data() + 8)};
    shortEnd(h);
    return toDigest(h[0], h[1]);
}

} // namespace Velor::Abc
