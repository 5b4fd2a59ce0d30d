/*
 * Pins three hash routines to fixed 128-bit results: murmur3x64_128 over small payloads,
 * spookyV2_128 over counting bytes of chosen lengths, and combineDigests over two digests. Helpers
 * build the byte inputs and render a Digest as lowercase hex, first byte first, so results compare
 * as plain strings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/abc/Hash.h"

using Velor::Abc::Digest;

namespace {

// Two hex digits per byte, high nibble first, so byte 0xa3 becomes "a3" and a 16-byte digest
// becomes 32 characters.
std::string hex(const Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Bytes 00 01 02 ... (i mod 256).
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
    return v;
}

// Writes each value as four little-endian bytes: 3 becomes 03 00 00 00, and -1, cast to uint32,
// becomes ff ff ff ff.
std::vector<std::uint8_t> int32s(std::initializer_list<std::int32_t> values) {
    std::vector<std::uint8_t> v;
    for (std::int32_t x : values)
        for (int b = 0; b < 4; ++b) v.push_back(static_cast<std::uint8_t>(std::uint32_t(x) >> (8 * b)));
    return v;
}

// Reads the first 32 characters as 16 bytes, two characters each; a string shorter than 32
// characters makes substr or stoi throw.
Digest fromHex(const std::string& s) {
    Digest d{};
    for (std::size_t i = 0; i < 16; ++i) d[i] = static_cast<std::uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return d;
}

} // namespace

TEST(AbcHash, MurmurSampleKeys) {
    struct Case {
        std::vector<std::uint8_t> payload;
        const char* key;
    };
    // The two six-value index lists hold the same values in a different order, so a hash that
    // ignored byte order would give them one key.
    const Case cases[] = {
        {{}, "00000000000000000000000000000000"},
        {{0x01}, "16fe7483905cce7a85670e43e4678877"},
        {{0x30}, "80a346d5bedec92a095e873ce5e98d3a"},
        {int32s({3, 3}), "1171dea6747ab509fdaefbe74f7195af"},
        {int32s({0, 1, 2, 0, 2, 3}), "5d89da6cd965e01c3a99d14adb101d2b"},
        {int32s({0, 1, 2, 2, 3, 0}), "d014addbb9d0797ce08e859894ba59c9"},
        {counting(100), "ca5140c199996fb0990734c8936dbd0f"},
        {counting(300), "116e53684c44b3016f376da8137c4634"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(Velor::Abc::murmur3x64_128(c.payload.data(), c.payload.size())), c.key)
            << "payload of " << c.payload.size() << " bytes";
}

// Lengths chosen to cross every branch: empty, short tails under and over 8
// bytes, whole 32-byte chunks, the last short length and the long path with
// and without a partial block.
TEST(AbcHash, SpookyOverCountingBytes) {
    struct Case {
        std::size_t length;
        const char* hash;
    };
    const Case cases[] = {
        {0, "1909f56bfc062723c751e8b465ee728b"},   {1, "8012290418f4e28a291d2d4e715d311f"},
        {15, "8b27dc65de86aad9104a2a55640524da"},  {32, "d23f62e2680bf5578b1994f9ef243989"},
        {191, "2f46bbb5033a047138b693a8d00a7dfe"}, {192, "541aa3b2943fd102d3858d75db93a30e"},
        {300, "fa61cc33373b867ccfe7295f8a750acc"},
    };
    for (const Case& c : cases) {
        const auto msg = counting(c.length);
        EXPECT_EQ(hex(Velor::Abc::spookyV2_128(msg.data(), msg.size())), c.hash) << "length " << c.length;
    }
}

TEST(AbcHash, CombineIsShortEndOfBothDigests) {
    // ShortEnd over the words (1, 2, 3, 4).
    const Digest acc = fromHex("01000000000000000200000000000000");
    const Digest next = fromHex("03000000000000000400000000000000");
    EXPECT_EQ(hex(Velor::Abc::combineDigests(acc, next)), "fe2e6b4ccec65bd06314af59e2ff1686");
}
