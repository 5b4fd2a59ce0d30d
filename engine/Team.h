#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace Velor {

// --- Processors -----------------------------------------------------------------

// The processors the calling thread may use now: its affinity mask, capped by
// the CPU quota of its cgroup (v2 "cpu.max" of the cgroup and its ancestors,
// rounded up) and by the OpenMP thread limit (OMP_NUM_THREADS or
// omp_set_num_threads). At least 1.
int usableProcessors();

// The quota part of the above, read from a cgroup v2 tree: `selfCgroup` is the
// text of /proc/self/cgroup, `root` the cgroup mount. 0 when no quota applies.
int cgroupProcessorLimit(const std::string& selfCgroup, const std::string& root);

// --- Teams ----------------------------------------------------------------------

// What the leader of a team measured of its stages since the last reset: its
// own time in them, their wall time, and the work (indices times weight) done
// by the whole team and by the leader. Times are in the units of stageTicks().
struct TeamStats {
    double leaderTicks = 0.0;
    double wallTicks = 0.0;
    double units = 0.0;
    double leaderUnits = 0.0;
    int stages = 0;

    // The time the leader alone would have taken over the wall time: the
    // team's speed-up, estimated from the leader's own rate of work.
    double speedUp() const;
};

// A cheap monotonic clock for ratios of short durations (the processor's
// time-stamp counter where it has one).
std::uint64_t stageTicks();

// A team of threads led by the calling thread, for parallel stages of work
// (Box2D's solver stages): the leader publishes a stage of blocks, every
// member claims blocks (first those of its own share of the range, then
// any left), and the stage ends when every block has run. A member that is
// late or was taken off its core holds nobody up unless it holds a block,
// and the leader runs whatever nobody claimed, so a stage finishes even when
// the machine gives the helpers nothing.
//
// The helpers come from one pool per process. They spin briefly between
// stages, then sleep; between teams, and after rest(), they sleep at once.
// The pool serves one team at a time: a team made while another one runs (in
// another thread, or further up this thread's stack) gets no helpers and its
// leader runs every stage alone. A process forked while the pool has helpers
// starts its own pool afresh.
//
// Results never depend on the team: a stage's indices must be independent
// of each other (no two write the same memory, none reads what another
// writes), and which thread runs an index must not change what it computes.
class Team {
public:
    // At most `size` threads, the leader included (clamped to at least 1).
    explicit Team(int size);
    ~Team();
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // The threads that take part in the next stages, and the most there can be.
    int size() const { return m_size; }
    int capacity() const { return m_capacity; }
    // Between stages: 1 to capacity(). Helpers beyond the size sleep.
    void resize(int size);

    // Calls f(begin, end, worker) for blocks [begin, end) covering [0, count),
    // on the team, and returns when every block has run; worker is 0 on the
    // leader and 1 to capacity() - 1 on the helpers, fixed for the team's
    // life. Blocks hold at least `grain` indices. `weight` is the cost of
    // an index in any unit (the same for every stage of a measurement). An
    // exception of f ends the stage (blocks not yet begun are skipped) and
    // is rethrown on the leader, the first one when several threw.
    template <class F>
    void forEach(int count, int grain, double weight, F&& f);
    // The same with f(begin, end).
    template <class F>
    void forRange(int count, int grain, double weight, F&& f) {
        forEach(count, grain, weight, [&f](int begin, int end, int) { f(begin, end); });
    }
    // The leader works alone for a while (a serial stage, a caller's own
    // code): the helpers sleep until the next stage instead of spinning.
    void rest();

    const TeamStats& stats() const { return m_stats; }
    void resetStats() { m_stats = TeamStats{}; }

private:
    using BlockFunction = void (*)(void* context, int begin, int end, int worker);
    void runStage(BlockFunction function, void* context, int count, int grain, double weight);

    int m_size = 1;
    int m_capacity = 1;
    bool m_pooled = false; // holds the pool
    TeamStats m_stats;
};

template <class F>
void Team::forEach(int count, int grain, double weight, F&& f) {
    if (count <= 0) return;
    if (m_size <= 1) {
        f(0, count, 0);
        return;
    }
    using Body = std::remove_reference_t<F>;
    const BlockFunction function = [](void* context, int begin, int end, int worker) {
        (*static_cast<Body*>(context))(begin, end, worker);
    };
    runStage(function, const_cast<void*>(static_cast<const void*>(&f)), count, grain, weight);
}

// How many threads a solver's team uses, from what its stages measured:
// results do not depend on the team, so the team may shrink when its
// helpers do not pay for themselves (a busy machine, several simulations at
// once) and grow again when trying more pays. Trials of a larger team come
// less often after each failed one.
class TeamSizer {
public:
    // The size for the next substep, at most `limit` (the work's and the
    // machine's limit).
    int size(int limit);
    // What a substep run at `size` measured (Team::stats()).
    void measured(int size, const TeamStats& stats);

    // The present choice (0 until the first call of size(): a new sizer
    // starts at the limit).
    int current() const { return m_size; }

private:
    int m_size = 0;         // 0: the limit
    int m_trialFrom = 0;    // the size a trial grew from (0: no trial)
    double m_trialBase = 0; // the speed-up at that size
    double m_lastSpeedUp = 0;
    int m_failures = 0;     // trials in a row that did not pay
    int m_poorRuns = 0;     // windows in a row that did not pay (not hopelessly)
    long long m_substeps = 0;
    long long m_nextTrial = 0;
    TeamStats m_window;     // measurements not yet judged
};

} // namespace Velor
