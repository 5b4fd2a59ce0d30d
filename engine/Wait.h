#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Velor {

// Every wait of the thread pool goes the same way: it spins with pause
// instructions for a while (the awaited thread is a microsecond or two
// away), then gives its core away at every round (on a busy machine the core
// goes to whoever needs it, the awaited thread among them; on an idle one
// the yield returns at once), then sleeps on a futex word until woken.
struct WaitBudget {
    std::chrono::nanoseconds spin;  // pause only, from the start of the wait
    std::chrono::nanoseconds yield; // yielding, until this long after the start; then asleep
};

// A futex word that waiters sleep on, and how many sleep (or are about to).
// Whoever makes a waiter's condition hold calls wake() after it.
class Sleepers {
public:
    // Wakes one sleeper; a woken sleeper wakes the others (a wake costs its
    // caller most where cores sleep deeply, as in virtual machines).
    void wake();
    // Wakes every sleeper (a waker with time to spare: the end of a team).
    void wakeAll();

    template <class Done>
    friend bool waitFor(const Done& done, const WaitBudget& budget, Sleepers& sleepers,
                        std::chrono::steady_clock::time_point deadline);

private:
    // The sleep of waitFor: until done() holds.
    template <class Done>
    void sleepUntil(const Done& done);
    void sleepWhile(std::uint32_t sequence);
    // Wakes up to `count` sleepers, if any sleep.
    void wakeUp(int count);

    std::atomic<std::uint32_t> m_sequence{0}; // moved by every wake that finds sleepers
    std::atomic<int> m_count{0};
};

// One pause of a spinning thread.
void cpuRelax();
// Gives the core away.
void yieldCore();

template <class Done>
bool waitFor(const Done& done, const WaitBudget& budget, Sleepers& sleepers,
             std::chrono::steady_clock::time_point deadline);

// Waits until done() holds, within `budget` before it sleeps on `sleepers`.
// done() is called often; it reads what others write (with acquire loads
// where the waiter goes on to read what they wrote before).
template <class Done>
void waitFor(const Done& done, const WaitBudget& budget, Sleepers& sleepers) {
    waitFor(done, budget, sleepers, std::chrono::steady_clock::time_point::max());
}

// The same, giving up (false) once `deadline` has passed; the deadline is
// looked at with the clock, every 64 rounds, and never once asleep (it
// should fall within the budget's yielding).
template <class Done>
bool waitFor(const Done& done, const WaitBudget& budget, Sleepers& sleepers,
             std::chrono::steady_clock::time_point deadline) {
    if (done()) return true;
    if (budget.yield.count() <= 0) {
        sleepers.sleepUntil(done);
        return true;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (;;) {
        // The clock is read every 64 rounds: a read costs about 20 pauses.
        for (int round = 0; round < 64; ++round) {
            cpuRelax();
            if (done()) return true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        const auto waited = now - start;
        if (waited < budget.spin) continue;
        if (waited >= budget.yield) break;
        yieldCore();
        if (done()) return true;
    }
    sleepers.sleepUntil(done);
    return true;
}

template <class Done>
void Sleepers::sleepUntil(const Done& done) {
    for (;;) {
        // Counted, then a second look, against the waker's store of the
        // condition, then its look at the count (Sleepers::wake): the fences
        // order each side's two, so either this sees the condition or the
        // waker sees the count and moves the sequence read here.
        // (acquire: the count cannot be raised before the sequence is read,
        // or a wake between the two would be missed.)
        const std::uint32_t sequence = m_sequence.load(std::memory_order_acquire);
        m_count.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const bool ready = done();
        if (!ready) sleepWhile(sequence);
        m_count.fetch_sub(1, std::memory_order_relaxed);
        // One woken sleeper wakes the rest.
        if (!ready && m_count.load(std::memory_order_relaxed) > 0) wakeAll();
        if (ready || done()) return;
    }
}

} // namespace Velor
