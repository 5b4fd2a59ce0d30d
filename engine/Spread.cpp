/*
 * Derives the chunk count (count over chunk, rounded up, with count clamped to at least 0 and
 * chunk to at least 1) and the stride of the spread order.
 */
#include "engine/Spread.h"

#include <algorithm>

namespace Velor {

Spread::Spread(int count, int chunk)
    : m_count(std::max(count, 0)),
      m_chunk(std::max(chunk, 1)),
      m_chunks(static_cast<int>((static_cast<long long>(std::max(count, 0)) + std::max(chunk, 1) - 1) /
                                std::max(chunk, 1))),
      m_stride(1) {
    if (m_chunks <= 2) return;
    // Near chunks / phi, then up to the first stride prime to the chunks.
    long long stride = std::max<long long>(1, static_cast<long long>(m_chunks * 0.6180339887498949));
    const auto gcd = [](long long a, long long b) {
        while (b != 0) {
            const long long t = a % b;
            a = b;
            b = t;
        }
        return a;
    };
    while (gcd(stride, m_chunks) != 1) ++stride;
    // Example: 4 chunks start the stride at 2, which shares 2 with 4, and settle on 3.
    m_stride = stride % m_chunks;
}

} // namespace Velor
