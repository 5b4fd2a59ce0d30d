/*
 * Platform parts of the waits: a pause instruction on x86, a yield, and on Linux a private futex
 * sleep and wake on the sequence word.
 */
#include "engine/Wait.h"

#include <climits>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Velor {

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

void yieldCore() { std::this_thread::yield(); }

void Sleepers::sleepWhile(std::uint32_t sequence) {
#if defined(__linux__)
    // Returns at once if a wake already moved the word past `sequence`.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&m_sequence), FUTEX_WAIT_PRIVATE, sequence, nullptr, nullptr,
            0);
#else
    // Without a futex, this yields while the sequence stands, and sleepUntil keeps looping on
    // done().
    if (m_sequence.load() == sequence) std::this_thread::yield();
#endif
}

void Sleepers::wake() { wakeUp(1); }

void Sleepers::wakeAll() { wakeUp(INT_MAX); }

void Sleepers::wakeUp(int count) {
    // Pairs with the fence of a sleeper's second look (sleepUntil).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // With no sleeper counted there is no system call, and the sequence stays put.
    if (m_count.load(std::memory_order_relaxed) == 0) return;
    m_sequence.fetch_add(1, std::memory_order_relaxed);
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&m_sequence), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
#else
    (void)count;
#endif
}

} // namespace Velor
