#pragma once

#include <atomic>

namespace Velor {

// A barrier for the threads of one parallel region. The frame loop passes one
// after every colour batch, some thousand times per frame, so it must cost
// microseconds whatever the runtime's wait policy: a waiting thread spins a
// little, then yields its core, then sleeps until the last thread arrives.
class TeamBarrier {
public:
    TeamBarrier() = default;
    TeamBarrier(const TeamBarrier&) = delete;
    TeamBarrier& operator=(const TeamBarrier&) = delete;

    // Not while a thread waits.
    void reset(int size);
    // Forgets that a waiting thread lost its core (the team's size may still
    // call for sleeping waits). The leader calls it where a new stretch of
    // short waits begins.
    void forgetPreemption() { m_crowded.store(m_oversubscribed, std::memory_order_relaxed); }
    int size() const { return m_size; }
    void arriveAndWait();

private:
    void wait(unsigned generation);

    alignas(64) std::atomic<int> m_arrived{0};
    alignas(64) std::atomic<unsigned> m_generation{0};
    std::atomic<int> m_sleepers{0};
    // Set when the team has more threads than the process has processors,
    // or once a waiting thread finds it lost its core: then waits sleep.
    std::atomic<bool> m_crowded{false};
    int m_size = 1;
    bool m_oversubscribed = false; // more threads than processors
};

// One thread's view of its team: its index, the team size, the shared
// barrier, and contiguous shares of an index range (as a static schedule).
struct Team {
    int index = 0;
    int size = 1;
    TeamBarrier* barrier = nullptr;

    void sync() const {
        if (size > 1) barrier->arriveAndWait();
    }
    bool leader() const { return index == 0; }
    void forgetPreemption() const {
        if (size > 1 && leader()) barrier->forgetPreemption();
    }
    // This thread's share [begin, end) of [0, count).
    void share(int count, int& begin, int& end) const {
        const long long c = count;
        begin = static_cast<int>(c * index / size);
        end = static_cast<int>(c * (index + 1) / size);
    }
};

} // namespace Velor
