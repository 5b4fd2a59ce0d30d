#include "engine/Team.h"

#include <chrono>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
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

// A waiting thread spins while it has a core of its own: between barriers of
// the projection the wait is a few microseconds, and across a serial stage
// (the self-collision pass) a core that slept comes back slow for a while,
// which would stall the team's next barriers. It sleeps instead when the
// wait grows long, and every thread of the team sleeps from the moment one
// finds it was taken off its core (two looks at the clock far apart) until
// the leader says to forget it (each substep), or always when the team has
// more threads than the process has processors: then the machine has more
// threads than cores, and spinning would only keep the others from running.
constexpr auto kSpinLimit = std::chrono::milliseconds(50);
constexpr auto kPreempted = std::chrono::milliseconds(2);

int processorCount() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

} // namespace

void TeamBarrier::reset(int size) {
    m_size = size < 1 ? 1 : size;
    m_arrived.store(0, std::memory_order_relaxed);
    m_oversubscribed = m_size > processorCount();
    m_crowded.store(m_oversubscribed, std::memory_order_relaxed);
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
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (released()) return;
            cpuRelax();
        }
        if (m_crowded.load(std::memory_order_relaxed)) break;
        const Clock::time_point now = Clock::now();
        if (now - last > kPreempted) {
            m_crowded.store(true, std::memory_order_relaxed);
            break;
        }
        if (now - start > kSpinLimit) break;
        last = now;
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
