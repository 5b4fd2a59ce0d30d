#include "engine/Team.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace Velor {

// --- Processors -----------------------------------------------------------------

namespace {

int affinityCount() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

// "max 100000" or "<quota> <period>" (microseconds): the processors the
// quota buys, rounded up; 0 for no quota or a text that is not one.
int quotaOf(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
    char* end = nullptr;
    const long long q = std::strtoll(quota.c_str(), &end, 10);
    if (end == quota.c_str() || *end != '\0' || q <= 0) return 0;
    const long long cpus = (q + period - 1) / period;
    return static_cast<int>(std::min<long long>(cpus, INT_MAX));
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::string text;
    std::getline(in, text, '\0');
    return text.size() > 4096 ? text.substr(0, 4096) : text;
}

std::atomic<int> g_cgroupLimit{-1}; // -1: not read yet

} // namespace

int cgroupProcessorLimit(const std::string& selfCgroup, const std::string& root) {
    // The v2 entry reads "0::<path>"; v1 entries have a controller list
    // between the colons and are not read.
    std::istringstream lines(selfCgroup);
    std::string line;
    std::string path;
    bool found = false;
    while (std::getline(lines, line)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
            found = true;
            break;
        }
    }
    if (!found || path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return 0;
    // The quota of the cgroup and of every ancestor holds; the least wins.
    int limit = 0;
    for (;;) {
        const int q = quotaOf(readSmallFile(root + (path == "/" ? "" : path) + "/cpu.max"));
        if (q > 0) limit = limit == 0 ? q : std::min(limit, q);
        if (path == "/" || path.empty()) break;
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return limit;
}

int usableProcessors() {
    int limit = g_cgroupLimit.load(std::memory_order_relaxed);
    if (limit < 0) {
        limit = cgroupProcessorLimit(readSmallFile("/proc/self/cgroup"), "/sys/fs/cgroup");
        g_cgroupLimit.store(limit, std::memory_order_relaxed);
    }
    int n = affinityCount();
    if (limit > 0) n = std::min(n, limit);
    return std::max(1, std::min(n, omp_get_max_threads()));
}

// --- Clocks and waits --------------------------------------------------------------

std::uint64_t stageTicks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

double TeamStats::speedUp() const {
    if (!(leaderUnits > 0.0) || !(wallTicks > 0.0)) return 0.0;
    return leaderTicks * (units / leaderUnits) / wallTicks;
}

namespace {

using Clock = std::chrono::steady_clock;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Sleeps while *word holds `expected` (or returns at once when it does not).
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
    if (word.load() == expected) std::this_thread::yield();
#endif
}

void futexWakeAll(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    (void)word;
#endif
}

// A helper spins this long for the next stage before it sleeps: stages of
// one pass follow each other within microseconds; a longer gap is serial
// work of the leader, or the end of a frame.
constexpr auto kHelperSpin = std::chrono::microseconds(50);
// The leader waits for blocks other members run: spinning first, then
// giving its core away (a helper taken off its core may be waiting for
// one), then asleep until the last block is done.
constexpr auto kLeaderSpin = std::chrono::microseconds(20);
constexpr auto kLeaderYield = std::chrono::microseconds(500);

// Blocks of a stage: a few per member, so that a member that runs late
// leaves blocks for the others to take.
constexpr int kBlocksPerMember = 4;
constexpr int kMaxBlocks = 1024;
constexpr int kMaxMembers = 256;

// A helper's stack.
constexpr std::size_t kHelperStack = std::size_t{4} << 20;

// Whether the address space has room for one more thread. glibc ends the
// process ("cannot allocate memory for thread-local data") when a new
// thread's bookkeeping finds no memory left, instead of failing the thread's
// creation: under a limit of the address space, a helper is made only while
// its stack and a margin fit below the limit.
bool roomForThread() {
#if defined(__linux__)
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            unsigned long long kib = 0;
            status >> kib;
            const unsigned long long used = kib * 1024;
            const unsigned long long margin = 2 * kHelperStack + (std::size_t{64} << 20);
            return used < limit.rlim_cur && limit.rlim_cur - used > margin;
        }
        status.ignore(4096, '\n');
    }
    return false;
#else
    return true;
#endif
}

// The stage word: generation (39 bits), blocks (16), the rest flag and the
// team size (8 bits). A new word is published for every stage, for the
// start and end of a team and for every change of its size.
struct StageWord {
    static std::uint64_t pack(std::uint64_t generation, int blocks, bool rest, int size) {
        return (generation << 25) | (static_cast<std::uint64_t>(blocks) << 9) | (rest ? 256u : 0u) |
               static_cast<std::uint64_t>(size);
    }
    static std::uint64_t generation(std::uint64_t w) { return w >> 25; }
    static int blocks(std::uint64_t w) { return static_cast<int>((w >> 9) & 0xFFFF); }
    static bool rest(std::uint64_t w) { return (w & 256u) != 0; }
    static int size(std::uint64_t w) { return static_cast<int>(w & 255u); }
};

// The helpers of the process and the state of the stage they work on.
class Pool {
public:
    static Pool& instance();

    // The pool serves one team at a time.
    bool tryAcquire();
    void release();
    // Makes helpers until there are `wanted` (as far as the system allows);
    // returns how many there are, at most `wanted`.
    int ensureHelpers(int wanted);

    void startTeam(int size) { publish(0, false, size, true); }
    void resizeTeam(int size, bool grown) { publish(0, false, size, grown); }
    void endTeam() { publish(0, false, 0, false); }
    void rest(int size) { publish(0, true, size, false); }

    // The leader's part of a stage: publishes it, runs blocks, waits for the
    // rest. Returns the work it ran itself (indices times weight).
    double runStage(void (*function)(void*, int, int, int), void* context, int count, int blocks, int size,
                    double weight, std::uint64_t& started, std::uint64_t& ownDone, std::uint64_t& allDone);
    // The first exception of the last stage, if one was thrown; cleared.
    std::exception_ptr takeFailure();

private:
    Pool();
    static void afterForkInChild();
    void resetAfterFork();

    void publish(int blocks, bool rest, int size, bool wakeRoster);
    void helperMain(int index);
    // Claims and runs blocks of the stage `word`; returns how many it ran
    // and adds their work to `units`.
    int sweep(std::uint64_t word, int index, int size, double* units);
    bool claim(int block, std::uint64_t generation) {
        std::atomic<std::uint64_t>& stamp = m_stamps[block];
        std::uint64_t seen = stamp.load(std::memory_order_relaxed);
        return seen < generation && stamp.compare_exchange_strong(seen, generation, std::memory_order_acq_rel);
    }
    void runBlock(int block, int blocks, int worker, double* units);
    void finish(int completed, int blocks);
    void fail();

    // The stage word and the futex words beside it.
    alignas(64) std::atomic<std::uint64_t> m_word{0};
    std::atomic<std::uint32_t> m_sequence{0}; // grows with every word: helpers on the team sleep on it
    std::atomic<int> m_stageSleepers{0};
    alignas(64) std::atomic<std::uint32_t> m_roster{0}; // grows when a team starts or grows: helpers off it sleep on it
    std::atomic<int> m_rosterSleepers{0};
    alignas(64) std::atomic<std::uint32_t> m_done{0}; // blocks of the stage run
    std::atomic<int> m_leaderWaiting{0};
    alignas(64) std::atomic<std::uint64_t> m_stamps[kMaxBlocks]; // generation each block was last claimed in
    alignas(64) std::atomic<bool> m_failed{false};

    // The stage, written by the leader before its word.
    void (*m_function)(void*, int, int, int) = nullptr;
    void* m_context = nullptr;
    int m_count = 0;
    double m_weight = 0.0;
    std::uint64_t m_generation = 0; // the leader's counter

    std::mutex m_failureMutex;
    std::exception_ptr m_failure;

    std::atomic<bool> m_busy{false};
    std::thread::id m_owner;
    std::mutex m_threadsMutex;
    std::vector<pthread_t>* m_threads;
    std::atomic<int> m_helperCount{0};
};

Pool* g_pool = nullptr;
std::once_flag g_poolOnce;

Pool& Pool::instance() {
    // Never destroyed: helpers may sleep in it while the process exits.
    std::call_once(g_poolOnce, [] { g_pool = new Pool(); });
    return *g_pool;
}

Pool::Pool() : m_threads(new std::vector<pthread_t>()) {
    for (auto& stamp : m_stamps) stamp.store(0, std::memory_order_relaxed);
#if defined(__linux__)
    pthread_atfork(nullptr, nullptr, &Pool::afterForkInChild);
#endif
}

void Pool::afterForkInChild() {
    if (g_pool != nullptr) g_pool->resetAfterFork();
}

void Pool::resetAfterFork() {
    // Only the forking thread lives on: the helpers are gone, and whatever
    // another thread held is abandoned. A team the forking thread leads
    // goes on with its leader alone (it runs every block it publishes).
    // Their records stay reachable: the old list is kept, not freed.
    static std::vector<std::vector<pthread_t>*> abandoned;
    abandoned.push_back(m_threads);
    m_threads = new std::vector<pthread_t>();
    new (&m_threadsMutex) std::mutex();
    new (&m_failureMutex) std::mutex();
    m_helperCount.store(0, std::memory_order_relaxed);
    m_stageSleepers.store(0, std::memory_order_relaxed);
    m_rosterSleepers.store(0, std::memory_order_relaxed);
    m_leaderWaiting.store(0, std::memory_order_relaxed);
    if (m_busy.load(std::memory_order_relaxed) && m_owner != std::this_thread::get_id()) {
        m_busy.store(false, std::memory_order_relaxed);
    }
    g_cgroupLimit.store(-1, std::memory_order_relaxed);
}

bool Pool::tryAcquire() {
    bool expected = false;
    if (!m_busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    m_owner = std::this_thread::get_id();
    return true;
}

void Pool::release() {
    m_owner = std::thread::id();
    m_busy.store(false, std::memory_order_release);
}

int Pool::ensureHelpers(int wanted) {
    wanted = std::min(wanted, kMaxMembers - 1);
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    int have = m_helperCount.load(std::memory_order_relaxed);
#if defined(__linux__)
    while (have < wanted) {
        if (!roomForThread()) break;
        try {
            m_threads->reserve(m_threads->size() + 1);
        } catch (const std::bad_alloc&) {
            break;
        }
        struct Start {
            Pool* pool;
            int index;
        };
        Start* start = new (std::nothrow) Start{this, have + 1};
        if (start == nullptr) break;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kHelperStack);
        // Helpers take no signal: they go to the threads of the program.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t thread;
        const int rc = pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                const Start s = *static_cast<Start*>(arg);
                delete static_cast<Start*>(arg);
                s.pool->helperMain(s.index);
                return nullptr;
            },
            start);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete start;
            break;
        }
        pthread_detach(thread);
        m_threads->push_back(thread);
        ++have;
        m_helperCount.store(have, std::memory_order_relaxed);
    }
#endif
    return std::min(have, wanted);
}

void Pool::publish(int blocks, bool rest, int size, bool wakeRoster) {
    const std::uint64_t word = StageWord::pack(++m_generation, blocks, rest, size);
    // seq_cst pairs with the sleepers' count and check: either a helper
    // about to sleep sees the new word, or this sees it counted and wakes it.
    m_word.store(word, std::memory_order_seq_cst);
    m_sequence.fetch_add(1, std::memory_order_seq_cst);
    if (m_stageSleepers.load(std::memory_order_seq_cst) > 0) futexWakeAll(m_sequence);
    if (wakeRoster) {
        m_roster.fetch_add(1, std::memory_order_seq_cst);
        if (m_rosterSleepers.load(std::memory_order_seq_cst) > 0) futexWakeAll(m_roster);
    }
}

void Pool::runBlock(int block, int blocks, int worker, double* units) {
    const long long count = m_count;
    const int begin = static_cast<int>(count * block / blocks);
    const int end = static_cast<int>(count * (block + 1) / blocks);
    if (m_failed.load(std::memory_order_relaxed)) return; // the stage ends: skipped
    try {
        m_function(m_context, begin, end, worker);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        if (!m_failure) m_failure = std::current_exception();
        m_failed.store(true, std::memory_order_relaxed);
    }
    if (units != nullptr) *units += (end - begin) * m_weight;
}

int Pool::sweep(std::uint64_t word, int index, int size, double* units) {
    const std::uint64_t generation = StageWord::generation(word);
    const int blocks = StageWord::blocks(word);
    if (blocks == 0) return 0;
    int completed = 0;
    // First the blocks of its own share and on while nobody has them (the
    // team's static schedule when everyone is on time), then any block left,
    // from the end (the share of the member that started last).
    const int start = static_cast<int>(static_cast<long long>(index) * blocks / size);
    for (int k = start; k < blocks && claim(k, generation); ++k) {
        runBlock(k, blocks, index, units);
        ++completed;
    }
    for (int k = blocks - 1; k >= 0; --k) {
        if (claim(k, generation)) {
            runBlock(k, blocks, index, units);
            ++completed;
        }
    }
    return completed;
}

void Pool::finish(int completed, int blocks) {
    if (completed == 0) return;
    const std::uint32_t done = m_done.fetch_add(static_cast<std::uint32_t>(completed), std::memory_order_seq_cst) +
                               static_cast<std::uint32_t>(completed);
    if (done == static_cast<std::uint32_t>(blocks) && m_leaderWaiting.load(std::memory_order_seq_cst) != 0) {
        futexWakeAll(m_done);
    }
}

double Pool::runStage(void (*function)(void*, int, int, int), void* context, int count, int blocks, int size,
                      double weight, std::uint64_t& started, std::uint64_t& ownDone, std::uint64_t& allDone) {
    m_function = function;
    m_context = context;
    m_count = count;
    m_weight = weight;
    m_failed.store(false, std::memory_order_relaxed);
    m_done.store(0, std::memory_order_relaxed);
    publish(blocks, false, size, false);
    started = stageTicks();

    double units = 0.0;
    const int completed = sweep(m_word.load(std::memory_order_relaxed), 0, size, &units);
    ownDone = stageTicks();
    const std::uint32_t all = static_cast<std::uint32_t>(blocks);
    const std::uint32_t done =
        m_done.fetch_add(static_cast<std::uint32_t>(completed), std::memory_order_acq_rel) +
        static_cast<std::uint32_t>(completed);
    if (done != all) {
        // Blocks other members hold are still running.
        const Clock::time_point start = Clock::now();
        bool asleep = false;
        for (int spins = 0; m_done.load(std::memory_order_acquire) != all; ++spins) {
            if ((spins & 63) != 63) {
                cpuRelax();
                continue;
            }
            const auto waited = Clock::now() - start;
            if (waited < kLeaderSpin) continue;
            if (waited < kLeaderYield) {
                std::this_thread::yield();
                continue;
            }
            m_leaderWaiting.store(1, std::memory_order_seq_cst);
            asleep = true;
            for (std::uint32_t seen = m_done.load(std::memory_order_seq_cst); seen != all;
                 seen = m_done.load(std::memory_order_seq_cst)) {
                futexWait(m_done, seen);
            }
            break;
        }
        if (asleep) m_leaderWaiting.store(0, std::memory_order_relaxed);
        allDone = stageTicks();
    } else {
        allDone = ownDone;
    }
    return units;
}

std::exception_ptr Pool::takeFailure() {
    if (!m_failed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(m_failureMutex);
    std::exception_ptr failure = m_failure;
    m_failure = nullptr;
    m_failed.store(false, std::memory_order_relaxed);
    return failure;
}

void Pool::helperMain(int index) {
    std::uint64_t last = 0; // the last word this helper acted on
    for (;;) {
        // Off the team: asleep until a team takes it.
        std::uint64_t word;
        for (;;) {
            const std::uint32_t roster = m_roster.load(std::memory_order_seq_cst);
            word = m_word.load(std::memory_order_seq_cst);
            if (StageWord::size(word) > index) break;
            m_rosterSleepers.fetch_add(1, std::memory_order_seq_cst);
            if (m_roster.load(std::memory_order_seq_cst) == roster) futexWait(m_roster, roster);
            m_rosterSleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
        // On the team: every new word is a stage, a rest, a change of size
        // or the end.
        for (;;) {
            if (word != last) {
                last = word;
                if (StageWord::size(word) <= index) break;
                finish(sweep(word, index, StageWord::size(word), nullptr), StageWord::blocks(word));
            }
            // Wait for the next word: spin a little (unless told to rest),
            // then sleep.
            if (!StageWord::rest(word)) {
                const Clock::time_point start = Clock::now();
                for (int spins = 1;; ++spins) {
                    cpuRelax();
                    word = m_word.load(std::memory_order_acquire);
                    if (word != last) break;
                    if ((spins & 63) == 0 && Clock::now() - start > kHelperSpin) break;
                }
                if (word != last) continue;
            }
            const std::uint32_t sequence = m_sequence.load(std::memory_order_seq_cst);
            word = m_word.load(std::memory_order_seq_cst);
            if (word != last) continue;
            m_stageSleepers.fetch_add(1, std::memory_order_seq_cst);
            if (m_sequence.load(std::memory_order_seq_cst) == sequence) futexWait(m_sequence, sequence);
            m_stageSleepers.fetch_sub(1, std::memory_order_seq_cst);
            word = m_word.load(std::memory_order_acquire);
        }
    }
}

} // namespace

// --- Team -------------------------------------------------------------------------

Team::Team(int size) {
    size = std::clamp(size, 1, kMaxMembers);
    if (size <= 1) return;
    Pool& pool = Pool::instance();
    if (!pool.tryAcquire()) return;
    const int helpers = pool.ensureHelpers(size - 1);
    if (helpers == 0) {
        pool.release();
        return;
    }
    m_pooled = true;
    m_capacity = helpers + 1;
    m_size = m_capacity;
    pool.startTeam(m_size);
}

Team::~Team() {
    if (!m_pooled) return;
    Pool& pool = Pool::instance();
    pool.endTeam();
    pool.release();
}

void Team::resize(int size) {
    size = std::clamp(size, 1, m_capacity);
    if (size == m_size) return;
    const bool grown = size > m_size;
    m_size = size;
    if (m_pooled) Pool::instance().resizeTeam(size, grown);
}

void Team::rest() {
    if (m_pooled && m_size > 1) Pool::instance().rest(m_size);
}

void Team::runStage(BlockFunction function, void* context, int count, int grain, double weight) {
    Pool& pool = Pool::instance();
    const long long byGrain = (static_cast<long long>(count) + std::max(grain, 1) - 1) / std::max(grain, 1);
    const int blocks = static_cast<int>(std::clamp<long long>(
        std::min<long long>(byGrain, static_cast<long long>(m_size) * kBlocksPerMember), 1, kMaxBlocks));
    std::uint64_t published = stageTicks();
    std::uint64_t started = 0, ownDone = 0, allDone = 0;
    const double own = pool.runStage(function, context, count, blocks, m_size, weight, started, ownDone, allDone);
    m_stats.leaderTicks += static_cast<double>(ownDone - started);
    m_stats.wallTicks += static_cast<double>(allDone - published);
    m_stats.units += count * weight;
    m_stats.leaderUnits += own;
    ++m_stats.stages;
    if (std::exception_ptr failure = pool.takeFailure()) std::rethrow_exception(failure);
}

// --- TeamSizer ----------------------------------------------------------------------

namespace {

// A team must beat its leader alone by this much, and use its threads at
// least this well, or it shrinks; a trial of a larger team must beat the
// smaller one by the third factor to stay.
constexpr double kMinSpeedUp = 1.25;
constexpr double kMinEfficiency = 0.25;
constexpr double kTrialGain = 1.15;
// Below this a team is judged at once; between it and the thresholds above
// after two substeps in a row.
constexpr double kHopeless = 0.7;
// Judged windows hold at least this many stages.
constexpr int kWindowStages = 8;
// Substeps before the next trial of a larger team: this many, doubled after
// every trial that failed, up to 2^kMaxBackoff times as many.
constexpr long long kTrialDelay = 16;
constexpr int kMaxBackoff = 8;

} // namespace

int TeamSizer::size(int limit) {
    limit = std::max(limit, 1);
    if (m_size <= 0 || m_size > limit) m_size = limit;
    if (m_trialFrom == 0 && m_size < limit && m_substeps >= m_nextTrial) {
        m_trialFrom = m_size;
        m_trialBase = m_size > 1 ? m_lastSpeedUp : 1.0;
        m_size = std::min(limit, 2 * m_size);
        m_window = TeamStats{};
    }
    return m_size;
}

void TeamSizer::measured(int size, const TeamStats& stats) {
    ++m_substeps;
    if (size != m_size) {
        // The team could not be had at the size chosen: nothing to judge.
        m_window = TeamStats{};
        return;
    }
    if (size <= 1) return;
    m_window.leaderTicks += stats.leaderTicks;
    m_window.wallTicks += stats.wallTicks;
    m_window.units += stats.units;
    m_window.leaderUnits += stats.leaderUnits;
    m_window.stages += stats.stages;
    if (m_window.stages < kWindowStages) return;
    const TeamStats window = m_window;
    m_window = TeamStats{};
    const double speedUp = window.leaderUnits > 0.0 ? window.speedUp() : static_cast<double>(size);
    const bool poor = speedUp < kMinSpeedUp || (size > 2 && speedUp < kMinEfficiency * size);

    const auto backOff = [&] {
        m_failures = std::min(m_failures + 1, kMaxBackoff);
        m_nextTrial = m_substeps + (kTrialDelay << m_failures);
    };
    if (m_trialFrom != 0) {
        // A trial: it stays when it pays better than the team it grew from.
        const bool better = !poor && speedUp >= kTrialGain * m_trialBase;
        if (better) {
            m_failures = 0;
            m_nextTrial = m_substeps + kTrialDelay;
            m_lastSpeedUp = speedUp;
        } else {
            m_size = m_trialFrom;
            backOff();
        }
        m_trialFrom = 0;
        return;
    }
    if (!poor) {
        m_lastSpeedUp = speedUp;
        m_poorRuns = 0;
        return;
    }
    if (speedUp >= kHopeless && ++m_poorRuns < 2) return;
    m_poorRuns = 0;
    // Shrink: to half when the team still pays a little, else to the leader.
    m_size = speedUp >= kMinSpeedUp ? std::max(2, size / 2) : (speedUp >= 1.0 ? std::max(1, size / 2) : 1);
    m_lastSpeedUp = 0.0;
    backOff();
}

} // namespace Velor
