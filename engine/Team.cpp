/*
 * Times stages with a tick counter, rates a team's speed-up, and ties a Team to the process-wide
 * Pool. The constructor acquires the pool and its helpers, or leaves the team unpooled when it
 * cannot; the destructor gives the pool back. run and runNodes hand a pass or a task graph to the
 * pool with the team's active size and its stats.
 */
#include "engine/Team.h"

#include "engine/Assert.h"
#include "engine/Pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace Velor {

// --- Clocks -------------------------------------------------------------------------

std::uint64_t stageTicks() {
#if defined(__x86_64__) || defined(__i386__)
    // The processor's time-stamp counter on x86; elsewhere the steady clock's raw count.
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

double stageTicksPerSecond() {
    // The counter's rate against the steady clock, from the first call on;
    // settled once a tenth of a second lies between the two readings.
    using Steady = std::chrono::steady_clock;
    // Both first readings are taken once, at the first call.
    static const std::uint64_t ticks0 = stageTicks();
    static const Steady::time_point time0 = Steady::now();
    static std::atomic<double> settled{0.0};
    const double known = settled.load(std::memory_order_relaxed);
    if (known > 0.0) return known;
    const double seconds = std::chrono::duration<double>(Steady::now() - time0).count();
    const double ticks = static_cast<double>(stageTicks() - ticks0);
    if (seconds < 1e-3 || !(ticks > 0.0)) return 3e9; // a guess until a millisecond has passed
    const double rate = ticks / seconds;
    if (seconds >= 0.1) settled.store(rate, std::memory_order_relaxed);
    return rate;
}

double TeamStats::speedUp() const {
    if (!(leaderUnits > 0.0) || !(wallTicks > 0.0)) return 0.0;
    // The leader's ticks scaled to all units, over the wall time: 100 leader ticks for 100 of 400
    // units in 120 wall ticks give 100 * 4 / 120, about 3.3.
    return leaderTicks * (units / leaderUnits) / wallTicks;
}

// --- Team ---------------------------------------------------------------------------

Team::Team(int size, int active) {
    size = std::clamp(size, 1, Pool::kMaxMembers);
    // A team of one, or one whose tryAcquire fails or that gets no helpers, stays unpooled.
    if (size <= 1) return;
    Pool& pool = Pool::instance();
    if (!pool.tryAcquire()) return;
    // The capacity counts the helpers the pool reports plus the leader.
    const int helpers = pool.ensureHelpers(size - 1);
    if (helpers == 0) {
        pool.release();
        return;
    }
    m_pooled = true;
    m_stageBody = pool.bodyRoom();
    m_capacity = helpers + 1;
    // An active count of 0 or less takes the whole capacity.
    m_size = active <= 0 ? m_capacity : std::min(active, m_capacity);
    pool.setTeamSize(m_size);
}

Team::~Team() {
    if (!m_pooled) return;
    Pool& pool = Pool::instance();
    // The team size goes to 0 before the pool is released.
    pool.setTeamSize(0);
    pool.release();
}

void Team::resize(int size) {
    // Clamped to 1 through capacity; the pool hears only of a change.
    size = std::clamp(size, 1, m_capacity);
    if (size == m_size) return;
    m_size = size;
    if (m_pooled) Pool::instance().setTeamSize(size);
}

void Team::rest() {
    if (m_pooled && m_size > 1) Pool::instance().rest();
}

void Team::wakeSoon() {
    if (m_pooled && m_size > 1) Pool::instance().wakeSoon();
}

void Team::run(TeamPass::BlockFunction work, TeamPass::ShapeFunction shape, const void* body, int stages, int count,
               int argument, int grain, double weight, const TeamPass::LeaderCalls* leader) {
    VELOR_ASSERT(m_pooled && m_size > 1 && m_size <= m_capacity, "a pass runs on a team that holds the pool");
    VELOR_ASSERT(stages >= 1 && stages <= kMaxPassStages, "a pass is announced in parts the pool has room for");
    VELOR_ASSERT(grain >= 1 && (leader != nullptr || (weight > 0.0 && std::isfinite(weight))),
                 "a stage has a grain and a weight");
    Pool::instance().runPass(Pool::Request{work, shape, body, stages, count, argument, grain, weight, leader, m_size},
                             m_stats);
}

void Team::runNodes(TaskGraph& graph, int rounds, TeamPass::NodeFunction work, const void* body) {
    VELOR_ASSERT(m_pooled && m_size > 1 && m_size <= m_capacity, "a graph runs on a team that holds the pool");
    Pool::instance().runGraph(graph, rounds, work, body, m_size, m_stats);
}

} // namespace Velor
