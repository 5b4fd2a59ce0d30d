#pragma once

namespace Velor {

// Spreads a stage whose indices cost unevenly (a collider near some
// particles only, a dense part of a cloth) over the members: its indices go
// in chunks, and chunk v of a block's range is chunk (v * stride) mod chunks
// of the range, so that every block draws its chunks from the whole range
// (the stride is near chunks / phi and prime to chunks, a permutation).
// Blocks then cost about the same, and the leader's rate of work stands for
// the team's.
class Spread {
public:
    Spread(int count, int chunk);
    int chunks() const { return m_chunks; }
    // Calls f(begin, end) for the indices of chunks [first, last) of the spread order.
    template <class F>
    void forChunks(int first, int last, const F& f) const {
        for (int v = first; v < last; ++v) {
            const int c = static_cast<int>(static_cast<long long>(v) * m_stride % m_chunks);
            const int begin = c * m_chunk;
            f(begin, begin + m_chunk < m_count ? begin + m_chunk : m_count);
        }
    }

private:
    int m_count;
    int m_chunk;
    int m_chunks;
    long long m_stride;
};

} // namespace Velor
