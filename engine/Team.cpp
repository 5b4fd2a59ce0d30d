#include "engine/Team.h"

#include <chrono>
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

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits are short while every thread has a core; a thread that has waited
// this long is probably waiting for one that was descheduled, or for a long
// serial stage, and gives its core away.
constexpr auto kSpinTime = std::chrono::microseconds(40);
constexpr auto kYieldTime = std::chrono::microseconds(400);

} // namespace

void TeamBarrier::reset(int size) {
    m_size = size < 1 ? 1 : size;
    m_arrived.store(0, std::memory_order_relaxed);
}

void TeamBarrier::arriveAndWait() {
    const unsigned generation = m_generation.load(std::memory_order_acquire);
    if (m_arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == m_size) {
        m_arrived.store(0, std::memory_order_relaxed);
        // seq_cst pairs with the sleeper's increment below: either it sees the
        // new generation, or this thread sees it counted and wakes it.
        m_generation.store(generation + 1, std::memory_order_seq_cst);
        if (m_sleepers.load(std::memory_order_seq_cst) > 0) {
#if defined(__linux__)
            syscall(SYS_futex, reinterpret_cast<unsigned*>(&m_generation), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr,
                    nullptr, 0);
#endif
        }
        return;
    }
    wait(generation);
}

void TeamBarrier::wait(unsigned generation) {
    using Clock = std::chrono::steady_clock;
    const auto released = [&] { return m_generation.load(std::memory_order_acquire) != generation; };
    const auto start = Clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (released()) return;
            cpuRelax();
        }
        if (Clock::now() - start > kSpinTime) break;
    }
    for (;;) {
        if (released()) return;
        std::this_thread::yield();
        if (Clock::now() - start > kYieldTime) break;
    }
    m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (m_generation.load(std::memory_order_seq_cst) == generation) {
#if defined(__linux__)
        // Sleeps only while the generation still holds the value seen.
        syscall(SYS_futex, reinterpret_cast<unsigned*>(&m_generation), FUTEX_WAIT_PRIVATE, generation, nullptr,
                nullptr, 0);
#else
        std::this_thread::yield();
#endif
    }
    m_sleepers.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace Velor
