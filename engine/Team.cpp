#include "engine/Team.h"

#include "engine/Assert.h"
#include "engine/Processors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <mutex>
#include <new>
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

// --- Clocks and waits --------------------------------------------------------------

std::uint64_t stageTicks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

double stageTicksPerSecond() {
    // The counter's rate against the steady clock, from the first call on;
    // settled once a tenth of a second lies between the two readings.
    using Steady = std::chrono::steady_clock;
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

void futexWakeOne(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    (void)word;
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
// ... and this long when the leader said work comes soon (Team::wakeSoon).
constexpr auto kSoonSpin = std::chrono::milliseconds(2);
// ... and this long, after a team it was on ended, for the next team.
constexpr auto kLinger = std::chrono::microseconds(300);
// A helper waiting for a word spins with pauses for this many rounds (a few
// microseconds), then gives its core away at every round: on a busy machine
// the core goes to whoever needs it (the leader among them), on an idle one
// the yield returns at once.
constexpr int kPureSpins = 256;

inline void pauseOrYield(int spins) {
    if (spins < kPureSpins) {
        cpuRelax();
    } else {
        std::this_thread::yield();
    }
}

// A wait for the blocks of others: spinning first, then giving the core
// away (a member taken off its core may be waiting for one), then asleep.
constexpr auto kWaitSpin = std::chrono::microseconds(20);
// The leader takes the blocks of members that have not shown up after a
// short spin, and any block nobody holds after this long.
constexpr auto kStealAll = std::chrono::microseconds(100);
constexpr auto kWaitYield = std::chrono::microseconds(500);

// Blocks of a stage: a few per member, so that a member that runs late
// leaves blocks for the others to take.
constexpr int kBlocksPerMember = 4;
constexpr int kMaxBlocks = 256;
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

// Blocks of a stage: a multiple of the team size, so that the members'
// shares are even (the stage lasts as long as its largest share), up to
// kBlocksPerMember each while they hold at least `grain` indices, and never
// more than the indices.
int blocksFor(int count, int grain, int size) {
    if (count <= 0) return 0;
    const long long perMember = static_cast<long long>(count) / (static_cast<long long>(size) * std::max(grain, 1));
    const long long blocks = static_cast<long long>(size) * std::clamp<long long>(perMember, 1, kBlocksPerMember);
    const int result = static_cast<int>(std::min<long long>({blocks, count, kMaxBlocks}));
    VELOR_ASSERT(result >= 1 && result <= count && result <= kMaxBlocks, "a stage has between one block and one per index");
    return result;
}

// The blocks [begin, end) of a member's share: the members' shares cover
// [0, blocks), one after another (the team's static schedule).
struct Share {
    int begin;
    int end;
};
Share shareOf(int member, int blocks, int size) {
    const Share share{static_cast<int>(static_cast<long long>(member) * blocks / size),
                      static_cast<int>(static_cast<long long>(member + 1) * blocks / size)};
    VELOR_ASSERT(0 <= share.begin && share.begin <= share.end && share.end <= blocks &&
                     (member + 1 < size || share.end == blocks),
                 "the members' shares cover the blocks");
    return share;
}

// The word the leader publishes: the first generation of its stages (45
// bits: years of stages at the highest rate), their number (9 bits: 0 for a
// word without work, at most Team::kMaxPassStages), the soon and rest flags
// and the team size (8 bits). A word is published for every stage or pass,
// for the start and end of a team and for every change of its size. Stage s
// of a word claims its blocks with generation first + s.
struct StageWord {
    static_assert(Team::kMaxPassStages < 512, "the stage count has 9 bits");
    static std::uint64_t pack(std::uint64_t generation, int stages, bool rest, int size, bool soon = false) {
        return (generation << 19) | (static_cast<std::uint64_t>(stages) << 10) | (soon ? 512u : 0u) |
               (rest ? 256u : 0u) | static_cast<std::uint64_t>(size);
    }
    static std::uint64_t generation(std::uint64_t w) { return w >> 19; }
    static int stages(std::uint64_t w) { return static_cast<int>((w >> 10) & 511u); }
    static bool soon(std::uint64_t w) { return (w & 512u) != 0; }
    static bool rest(std::uint64_t w) { return (w & 256u) != 0; }
    static int size(std::uint64_t w) { return static_cast<int>(w & 255u); }
};

// The helpers of the process and the state of the stages they work on.
//
// A stage's progress: the member whose blocks complete it stores
// 2 * generation + 1 (released), or 2 * generation when the leader has a
// serial part to run first, which releases it after. Members go on to the
// next stage once it is released. Progress only grows; a pass that ends
// early stores the release of its last stage and marks itself aborted.
class Pool {
public:
    static Pool& instance();

    // The pool serves one team at a time.
    bool tryAcquire();
    void release();
    // Makes helpers until there are `wanted` (as far as the system allows),
    // all on the caller's affinity mask; returns how many there are, at most
    // `wanted`.
    int ensureHelpers(int wanted);

    // A team of `size` members starts, grows or shrinks from `previous`, ends.
    void startTeam(int size) { resizeTeam(size, 1); }
    void resizeTeam(int size, int previous) {
        publish(0, false, size);
        wakeHelpers(previous, size);
    }
    void endTeam() { publish(0, false, 0); }
    void rest(int size) { publish(0, true, size); }
    void wakeSoon(int size) { publish(0, false, size, true); }

    // The leader's part of a pass (see Team::run).
    void runPass(Team::BlockFunction work, Team::ShapeFunction shape, const void* body, int stages, int count,
                 int argument, int grain, double weight, const Team::LeaderCalls* leader, int size,
                 TeamStats& stats);

    // The body of a stage, copied here when it is small (by the team).
    alignas(64) unsigned char m_inlineBody[Team::kInlineBody];

private:
    Pool();
    static void afterForkInChild();
    void resetAfterFork();

    void publish(int stages, bool rest, int size, bool soon = false);
    // Wakes the helpers asleep on the sequence: one here, the first awake
    // wakes the others (a wake costs its caller most where cores sleep
    // deeply, as in virtual machines).
    void wakeSleepers();
    // Wakes helpers [from, to) that sleep off the team.
    void wakeHelpers(int from, int to);
    void helperMain(int index);
    // A member's part of the pass of `word`, from its first stage on.
    void followPass(std::uint64_t word, int index);
    // The shape of stage s of the pass whose first generation is `first`,
    // as the leader wrote it; false when the pass is no longer the one the
    // slot describes (a member that runs late), and then nothing of the pass
    // may be touched.
    bool shapeOf(std::uint64_t first, int stage, Team::Shape& shape, int& blocks) const {
        const ShapeSlot& slot = m_shapes[stage];
        const std::uint64_t generation = first + static_cast<std::uint64_t>(stage);
        if (slot.generation.load(std::memory_order_acquire) != generation) return false;
        const std::uint64_t packed = slot.shape.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.generation.load(std::memory_order_relaxed) != generation) return false;
        shape.count = static_cast<int>(packed & 0xFFFFFFFFu);
        blocks = static_cast<int>((packed >> 32) & 0xFFFFu);
        shape.serial = ((packed >> 48) & 1u) != 0;
        return true;
    }
    // Claims and runs blocks of a stage; returns how many it ran and adds
    // their work to `units`. The leader also takes, after a short wait,
    // what nobody claimed (leftovers). Its units count those blocks while
    // its time in them counts as waiting: a team whose members run late
    // looks slower than it is, and the sizer gives it up sooner. Several
    // simulations at once gained from that bias when it was measured
    // without it (teams that broke even were kept), so it stays.
    int sweep(std::uint64_t generation, int stage, int count, int blocks, int index, int size, double* units);
    int sweepLeftovers(std::uint64_t generation, int stage, int count, int blocks, int size, bool all,
                       double* units);
    // Block `local` of member's share: its stamp is the member's own
    // whatever the stage's block count, so it stays in that member's cache.
    bool claim(int member, int local, std::uint64_t generation) {
        VELOR_ASSERT(0 <= local && local < kBlocksPerMember, "a share holds at most kBlocksPerMember blocks");
        std::atomic<std::uint64_t>& stamp = m_stamps[member * kBlocksPerMember + local].generation;
        std::uint64_t seen = stamp.load(std::memory_order_relaxed);
        return seen < generation && stamp.compare_exchange_strong(seen, generation, std::memory_order_acq_rel);
    }
    void runBlock(int block, int stage, int count, int blocks, int worker, double* units);
    // Counts `completed` blocks of stage s done; the member completing the
    // stage stores its progress.
    void finish(int stage, int completed, int blocks, std::uint64_t generation, bool serial);
    void storeProgress(std::uint64_t progress);
    // Waits until the progress reaches `target`. The leader (`leftovers`)
    // runs blocks nobody claimed once the wait outlasts a short spin.
    struct Leftovers {
        std::uint64_t generation;
        int stage;
        int count;
        int blocks;
        int size;
        bool serial;
        double* units;
    };
    void waitProgress(std::uint64_t target, const Leftovers* leftovers);

    // The word and the pass it announces, written by the leader (the word
    // last), in one cache line: a helper's one miss per pass. A member reads
    // the work only once it holds a block of the pass (which then cannot
    // end), and the shape of each stage from its slot, which says which pass
    // it describes.
    alignas(64) std::atomic<std::uint64_t> m_word{0};
    Team::BlockFunction m_work = nullptr;
    const void* m_body = nullptr;
    int m_argument = 0;
    std::atomic<bool> m_failed{false};
    std::atomic<std::uint64_t> m_aborted{0}; // the first generation of a pass that ended early
    alignas(64) std::atomic<int> m_inPass{0}; // members inside a pass (an abort waits for none)
    alignas(64) std::atomic<std::uint64_t> m_progress{0};
    alignas(64) std::atomic<int> m_sleepers{0};       // helpers and leader asleep on the sequence
    std::atomic<std::uint32_t> m_sequence{0};          // moved when there are sleepers to wake
    // Each helper off the team sleeps on its own roster word, which the
    // leader moves when a team takes it: waking a helper wakes no other.
    struct alignas(64) Roster {
        std::atomic<std::uint32_t> sequence{0};
        std::atomic<int> sleeping{0};
    };
    Roster m_rosters[kMaxMembers];
    // The generation each block was last claimed in, one per cache line,
    // by member and place in the member's share (not by block index, which
    // moves between members as stages differ in block count): a member's
    // claims of its own blocks stay in its own cache. The shape of
    // each stage of a pass (count, blocks and serial flag, under the tag of
    // its generation, written after them) and the blocks of each stage run:
    // packed, since a pass writes them all when it starts.
    struct alignas(64) Stamp {
        std::atomic<std::uint64_t> generation{0};
    };
    struct alignas(16) ShapeSlot {
        std::atomic<std::uint64_t> generation{0};
        std::atomic<std::uint64_t> shape{0};
    };
    alignas(64) std::atomic<std::uint32_t> m_done[Team::kMaxPassStages] = {};
    alignas(64) ShapeSlot m_shapes[Team::kMaxPassStages];
    Stamp m_stamps[kMaxMembers * kBlocksPerMember];

    alignas(64) std::uint64_t m_generation = 0; // the leader's counter
    std::mutex m_failureMutex;
    std::exception_ptr m_failure;

    std::atomic<bool> m_busy{false};
    std::thread::id m_owner;
    std::mutex m_threadsMutex;
    std::vector<pthread_t>* m_threads;
    std::atomic<int> m_helperCount{0};
#if defined(__linux__)
    cpu_set_t m_helperMask{}; // the affinity mask the helpers were last given
#endif
};

Pool* g_pool = nullptr;
std::once_flag g_poolOnce;

Pool& Pool::instance() {
    // Never destroyed: helpers may sleep in it while the process exits.
    std::call_once(g_poolOnce, [] { g_pool = new Pool(); });
    return *g_pool;
}

Pool::Pool() : m_threads(new std::vector<pthread_t>()) {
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
    m_sleepers.store(0, std::memory_order_relaxed);
    m_inPass.store(0, std::memory_order_relaxed);
    for (Roster& roster : m_rosters) roster.sleeping.store(0, std::memory_order_relaxed);
    if (m_busy.load(std::memory_order_relaxed) && m_owner != std::this_thread::get_id()) {
        m_busy.store(false, std::memory_order_relaxed);
    }
    forgetCgroupLimit();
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
    // The helpers run where the leader may run now: a helper keeps the mask
    // it was made with, so a mask changed since then (a process widened
    // after its helpers were made, or moved) is handed to every helper, once
    // per change. One read of the mask per team that has helpers, none per
    // stage; the pool is held, so no other leader changes the helpers' masks
    // meanwhile.
    cpu_set_t mask;
    const bool masked = sched_getaffinity(0, sizeof mask, &mask) == 0;
    if (masked && !CPU_EQUAL(&mask, &m_helperMask)) {
        for (pthread_t thread : *m_threads) pthread_setaffinity_np(thread, sizeof mask, &mask);
        m_helperMask = mask;
    }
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
        if (masked) pthread_attr_setaffinity_np(&attr, sizeof mask, &mask);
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

void Pool::publish(int stages, bool rest, int size, bool soon) {
    const std::uint64_t first = m_generation + 1;
    m_generation += static_cast<std::uint64_t>(std::max(stages, 1));
    const std::uint64_t word = StageWord::pack(first, stages, rest, size, soon);
    // seq_cst pairs with a sleeper's count and its second look: either the
    // sleeper sees the new word, or this sees it counted, moves the sequence
    // it sleeps on and wakes it.
    m_word.store(word, std::memory_order_seq_cst);
    wakeSleepers();
}

void Pool::wakeSleepers() {
    if (m_sleepers.load(std::memory_order_seq_cst) > 0) {
        m_sequence.fetch_add(1, std::memory_order_seq_cst);
        futexWakeOne(m_sequence);
    }
}

void Pool::wakeHelpers(int from, int to) {
    for (int index = std::max(from, 1); index < to; ++index) {
        Roster& roster = m_rosters[index];
        roster.sequence.fetch_add(1, std::memory_order_seq_cst);
        if (roster.sleeping.load(std::memory_order_seq_cst) != 0) futexWakeOne(roster.sequence);
    }
}

void Pool::storeProgress(std::uint64_t progress) {
    m_progress.store(progress, std::memory_order_seq_cst);
    wakeSleepers();
}

void Pool::runBlock(int block, int stage, int count, int blocks, int worker, double* units) {
    const int begin = static_cast<int>(static_cast<long long>(count) * block / blocks);
    const int end = static_cast<int>(static_cast<long long>(count) * (block + 1) / blocks);
    if (m_failed.load(std::memory_order_relaxed)) return; // the pass ends: skipped
    try {
        m_work(m_body, begin, end, worker, m_argument + stage);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        if (!m_failure) m_failure = std::current_exception();
        m_failed.store(true, std::memory_order_relaxed);
    }
    if (units != nullptr) *units += end - begin;
}

int Pool::sweep(std::uint64_t generation, int stage, int count, int blocks, int index, int size, double* units) {
    // Its own share of the blocks (the team's static schedule): a member's
    // claims stay in its own cache lines, and the last to finish completes
    // the stage without looking at anyone else's. The blocks of a member
    // that runs late are taken by the leader (sweepLeftovers).
    int completed = 0;
    const Share share = shareOf(index, blocks, size);
    for (int k = share.begin; k < share.end; ++k) {
        if (!claim(index, k - share.begin, generation)) continue;
        runBlock(k, stage, count, blocks, index, units);
        ++completed;
    }
    return completed;
}

int Pool::sweepLeftovers(std::uint64_t generation, int stage, int count, int blocks, int size, bool all,
                         double* units) {
    // A member that has begun its share is left to finish it (its particles
    // are in its cache, and it is at most a block behind); the shares of
    // members that have not shown up are taken whole. With `all`, any block
    // nobody holds is taken (a member that began and then lost its core).
    int completed = 0;
    for (int member = 1; member < size; ++member) {
        const Share share = shareOf(member, blocks, size);
        if (share.begin == share.end) continue;
        if (!all && m_stamps[member * kBlocksPerMember].generation.load(std::memory_order_relaxed) >= generation) {
            continue;
        }
        for (int k = share.begin; k < share.end; ++k) {
            if (claim(member, k - share.begin, generation)) {
                runBlock(k, stage, count, blocks, 0, units);
                ++completed;
            }
        }
    }
    return completed;
}

void Pool::finish(int stage, int completed, int blocks, std::uint64_t generation, bool serial) {
    if (completed == 0) return;
    std::atomic<std::uint32_t>& done = m_done[stage];
    const std::uint32_t now =
        done.fetch_add(static_cast<std::uint32_t>(completed), std::memory_order_acq_rel) +
        static_cast<std::uint32_t>(completed);
    if (now == static_cast<std::uint32_t>(blocks)) storeProgress(2 * generation + (serial ? 0 : 1));
}

void Pool::waitProgress(std::uint64_t target, const Leftovers* leftovers) {
    if (m_progress.load(std::memory_order_acquire) >= target) return;
    const Clock::time_point start = Clock::now();
    bool stoleAll = false;
    for (int spins = 0;; ++spins) {
        if (m_progress.load(std::memory_order_acquire) >= target) return;
        if ((spins & 63) != 63) {
            cpuRelax();
            continue;
        }
        const auto waited = Clock::now() - start;
        if (leftovers != nullptr && (spins == 63 || (!stoleAll && waited >= kStealAll))) {
            // Members that run late leave blocks nobody has taken.
            stoleAll = spins != 63;
            const int left = sweepLeftovers(leftovers->generation, leftovers->stage, leftovers->count,
                                            leftovers->blocks, leftovers->size, stoleAll, leftovers->units);
            finish(leftovers->stage, left, leftovers->blocks, leftovers->generation, leftovers->serial);
            continue;
        }
        if (waited < kWaitSpin) continue;
        if (waited < kWaitYield) {
            std::this_thread::yield();
            continue;
        }
        break;
    }
    for (;;) {
        const std::uint32_t sequence = m_sequence.load(std::memory_order_seq_cst);
        m_sleepers.fetch_add(1, std::memory_order_seq_cst);
        const bool reached = m_progress.load(std::memory_order_seq_cst) >= target;
        if (!reached) futexWait(m_sequence, sequence);
        m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
        if (!reached && m_sleepers.load(std::memory_order_seq_cst) > 0) futexWakeAll(m_sequence);
        if (reached || m_progress.load(std::memory_order_acquire) >= target) return;
    }
}

void Pool::runPass(Team::BlockFunction work, Team::ShapeFunction shape, const void* body, int stages, int count,
                   int argument, int grain, double weight, const Team::LeaderCalls* leader, int size,
                   TeamStats& stats) {
    m_work = work;
    m_body = body;
    m_argument = argument;
    const std::uint64_t first = m_generation + 1;
    const std::uint64_t last = first + static_cast<std::uint64_t>(stages) - 1;
    Team::Shape shapes[Team::kMaxPassStages];
    int blocks[Team::kMaxPassStages];
    for (int s = 0; s < stages; ++s) {
        shapes[s] = shape == nullptr ? Team::Shape{count, false} : shape(body, argument + s);
        blocks[s] = blocksFor(shapes[s].count, grain, size);
        ShapeSlot& slot = m_shapes[s];
        slot.generation.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.shape.store(static_cast<std::uint32_t>(std::max(shapes[s].count, 0)) |
                             static_cast<std::uint64_t>(blocks[s]) << 32 |
                             static_cast<std::uint64_t>(shapes[s].serial ? 1 : 0) << 48,
                         std::memory_order_relaxed);
        m_done[s].store(0, std::memory_order_relaxed);
        slot.generation.store(first + static_cast<std::uint64_t>(s), std::memory_order_release);
    }
    const std::uint64_t published = stageTicks();
    publish(stages, false, size);
    // A pass that ends early at stage s takes back the shapes of the stages
    // after it (so that a member running late finds no pass there, even long
    // after), releases its last stage, so that no member waits for it, and
    // says so.
    // It then waits until no member is inside the pass: a member may have
    // claimed a block of the next stage before the shapes went, and must be
    // out (having skipped it, since the pass failed) before the failure is
    // cleared and the caller goes on with the data.
    const auto abort = [&](int stage) {
        for (int later = stage + 1; later < stages; ++later) {
            m_shapes[later].generation.store(0, std::memory_order_seq_cst);
        }
        m_aborted.store(first, std::memory_order_seq_cst);
        storeProgress(2 * last + 1);
        for (int spins = 1; m_inPass.load(std::memory_order_seq_cst) != 0; ++spins) pauseOrYield(spins);
    };

    std::uint64_t stageStart = published;
    for (int s = 0; s < stages; ++s) {
        const std::uint64_t generation = first + static_cast<std::uint64_t>(s);
        const Team::Shape stageShape = shapes[s];
        const int stageBlocks = blocks[s];
        if (stageBlocks > 0) {
            double units = 0.0;
            const std::uint64_t started = stageTicks();
            finish(s, sweep(generation, s, stageShape.count, stageBlocks, 0, size, &units), stageBlocks, generation,
                   stageShape.serial);
            const std::uint64_t ownDone = stageTicks();
            const Leftovers leftovers{generation, s, stageShape.count, stageBlocks, size, stageShape.serial, &units};
            waitProgress(2 * generation, &leftovers);
            const std::uint64_t allDone = stageTicks();
            const double stageWeight = leader != nullptr ? leader->weight(leader->pass, argument + s) : weight;
            stats.leaderTicks += static_cast<double>(ownDone - started);
            stats.wallTicks += static_cast<double>(allDone - stageStart);
            stats.units += stageShape.count * stageWeight;
            stats.leaderUnits += units * stageWeight;
            ++stats.stages;
            if (m_failed.load(std::memory_order_acquire)) {
                abort(s);
                std::exception_ptr failure;
                {
                    std::lock_guard<std::mutex> lock(m_failureMutex);
                    failure = m_failure;
                    m_failure = nullptr;
                }
                m_failed.store(false, std::memory_order_relaxed);
                std::rethrow_exception(failure);
            }
        }
        if (stageShape.serial) {
            try {
                leader->after(leader->pass, argument + s);
            } catch (...) {
                abort(s);
                throw;
            }
        }
        if (stageShape.serial || stageBlocks == 0) storeProgress(2 * generation + 1);
        stageStart = stageTicks();
    }
}

void Pool::followPass(std::uint64_t word, int index) {
    const std::uint64_t first = StageWord::generation(word);
    const int stages = StageWord::stages(word);
    const int size = StageWord::size(word);
    for (int s = 0; s < stages; ++s) {
        const std::uint64_t generation = first + static_cast<std::uint64_t>(s);
        Team::Shape stageShape;
        int blocks = 0;
        if (!shapeOf(first, s, stageShape, blocks)) return; // the pass is over
        if (blocks > 0) {
            finish(s, sweep(generation, s, stageShape.count, blocks, index, size, nullptr), blocks, generation,
                   stageShape.serial);
        }
        // After the last stage there is nothing to wait for, unless the
        // leader runs a serial part there: through it the member waits as
        // it does within a pass, since the next word comes as soon as it
        // ends (a projection whose batches are all too small to share is
        // one serial stage, twice a substep).
        if (s + 1 == stages && !stageShape.serial) return;
        waitProgress(2 * generation + 1, nullptr);
        if (m_aborted.load(std::memory_order_relaxed) == first || m_failed.load(std::memory_order_relaxed)) return;
    }
}

void Pool::helperMain(int index) {
    std::uint64_t last = 0; // the last word this helper acted on
    for (;;) {
        // Off the team: asleep until a team takes it. Right after a team
        // ended, a helper that was on it stays awake a little: a program
        // that runs update after update starts the next team within
        // microseconds.
        std::uint64_t word = m_word.load(std::memory_order_acquire);
        if (last != 0 && StageWord::size(word) <= index) {
            const Clock::time_point start = Clock::now();
            for (int spins = 1; StageWord::size(word) <= index; ++spins) {
                pauseOrYield(spins);
                word = m_word.load(std::memory_order_acquire);
                if ((spins & 63) == 0 && Clock::now() - start > kLinger) break;
            }
        }
        Roster& roster = m_rosters[index];
        for (;;) {
            const std::uint32_t sequence = roster.sequence.load(std::memory_order_seq_cst);
            word = m_word.load(std::memory_order_seq_cst);
            if (StageWord::size(word) > index) break;
            roster.sleeping.store(1, std::memory_order_seq_cst);
            if (StageWord::size(m_word.load(std::memory_order_seq_cst)) <= index) futexWait(roster.sequence, sequence);
            roster.sleeping.store(0, std::memory_order_relaxed);
        }
        // On the team: every new word is a stage or pass, a rest, a change
        // of size or the end.
        for (;;) {
            if (word != last) {
                last = word;
                if (StageWord::size(word) <= index) break;
                if (StageWord::stages(word) > 0) {
                    m_inPass.fetch_add(1, std::memory_order_seq_cst);
                    followPass(word, index);
                    m_inPass.fetch_sub(1, std::memory_order_seq_cst);
                }
            }
            // Wait for the next word: spin a little (unless told to rest),
            // then sleep.
            if (!StageWord::rest(word)) {
                const Clock::time_point start = Clock::now();
                for (int spins = 1;; ++spins) {
                    pauseOrYield(spins);
                    word = m_word.load(std::memory_order_acquire);
                    if (word != last) break;
                    if ((spins & 63) == 0 && Clock::now() - start > (StageWord::soon(last) ? kSoonSpin : kHelperSpin)) {
                        break;
                    }
                }
                if (word != last) continue;
            }
            const std::uint32_t sequence = m_sequence.load(std::memory_order_seq_cst);
            m_sleepers.fetch_add(1, std::memory_order_seq_cst);
            const bool slept = m_word.load(std::memory_order_seq_cst) == last;
            if (slept) futexWait(m_sequence, sequence);
            m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
            if (slept && m_sleepers.load(std::memory_order_seq_cst) > 0) futexWakeAll(m_sequence);
            word = m_word.load(std::memory_order_acquire);
        }
    }
}

} // namespace

// --- Team -------------------------------------------------------------------------

Team::Team(int size, int active) {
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
    m_stageBody = pool.m_inlineBody;
    m_capacity = helpers + 1;
    m_size = active <= 0 ? m_capacity : std::min(active, m_capacity);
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
    const int previous = m_size;
    m_size = size;
    if (m_pooled) Pool::instance().resizeTeam(size, previous);
}

void Team::rest() {
    if (m_pooled && m_size > 1) Pool::instance().rest(m_size);
}

void Team::wakeSoon() {
    if (m_pooled && m_size > 1) Pool::instance().wakeSoon(m_size);
}

void Team::run(BlockFunction work, ShapeFunction shape, const void* body, int stages, int count, int argument,
               int grain, double weight, const LeaderCalls* leader) {
    VELOR_ASSERT(m_pooled && m_size > 1 && m_size <= m_capacity, "a pass runs on a team that holds the pool");
    VELOR_ASSERT(stages >= 1 && stages <= kMaxPassStages, "a pass is announced in parts the pool has room for");
    VELOR_ASSERT(grain >= 1 && (leader != nullptr || (weight > 0.0 && std::isfinite(weight))),
                 "a stage has a grain and a weight");
    g_pool->runPass(work, shape, body, stages, count, argument, grain, weight, leader, m_size, m_stats);
}

// --- Spread -------------------------------------------------------------------------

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
    m_stride = stride % m_chunks;
}

// --- TeamSizer ----------------------------------------------------------------------

namespace {

// A team slower than its leader alone (the median of its recent windows)
// shrinks. A trial of a larger team stays when it beats the team it grew
// from by kTrialGain, and a team grown from the leader alone must beat it
// by kMinSpeedUp.
constexpr double kShrinkBelow = 1.0;
constexpr double kMinSpeedUp = 1.25;
constexpr double kTrialGain = 1.15;
// Windows in a row below this say at once that the team is in the way (a
// busy machine): it goes back to its leader.
constexpr double kHopeless = 0.5;
constexpr int kHopelessRuns = 3;
// A judged window holds at least this many stages and lasts at least this
// long (a stall of a millisecond now and then spoils no window); the median
// is taken once this many windows were judged at a size.
constexpr int kWindowStages = 8;
constexpr double kWindowSeconds = 2e-3;
constexpr int kMinJudged = 5;
// Substeps before the next trial of a larger team: this many, doubled after
// every trial that failed, up to 2^kMaxBackoff times as many.
constexpr long long kTrialDelay = 16;
constexpr int kMaxBackoff = 8;

} // namespace

double TeamSizer::median() const {
    const int n = std::min(m_judged, kHistory);
    double sorted[kHistory];
    for (int k = 0; k < n; ++k) {
        // Insertion: a handful of values.
        int j = k;
        for (; j > 0 && sorted[j - 1] > m_history[k]; --j) sorted[j] = sorted[j - 1];
        sorted[j] = m_history[k];
    }
    return n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

int TeamSizer::size(int limit) {
    limit = std::max(limit, 1);
    if (m_size <= 0 || m_size > limit) {
        m_size = limit;
        m_judged = 0;
    }
    if (m_trialFrom == 0 && m_size < limit && m_substeps >= m_nextTrial) {
        m_trialFrom = m_size;
        m_trialBase = m_size > 1 ? m_lastSpeedUp : 1.0;
        m_size = std::min(limit, 2 * m_size);
        m_window = TeamStats{};
        m_judged = 0;
    }
    return m_size;
}

void TeamSizer::shrinkTo(int size) {
    m_size = std::max(size, 1);
    m_lastSpeedUp = 0.0;
    m_judged = 0;
    m_failures = std::min(m_failures + 1, kMaxBackoff);
    m_nextTrial = m_substeps + (kTrialDelay << m_failures);
}

void TeamSizer::measured(int size, const TeamStats& stats, bool settled) {
    ++m_substeps;
    if (size != m_size || !settled) {
        // The team could not be had at the size chosen, or its helpers may
        // be waking: nothing to judge.
        m_window = TeamStats{};
        return;
    }
    if (size <= 1) return;
    m_window.leaderTicks += stats.leaderTicks;
    m_window.wallTicks += stats.wallTicks;
    m_window.units += stats.units;
    m_window.leaderUnits += stats.leaderUnits;
    m_window.stages += stats.stages;
    if (m_window.stages < kWindowStages || m_window.wallTicks < kWindowSeconds * stageTicksPerSecond()) return;
    const double speedUp = m_window.leaderUnits > 0.0 ? m_window.speedUp() : static_cast<double>(size);
    m_window = TeamStats{};
    m_history[m_judged % kHistory] = speedUp;
    ++m_judged;

    // Hopeless windows in a row: the team is in the way.
    if (m_judged >= kHopelessRuns) {
        bool hopeless = true;
        for (int k = 1; k <= kHopelessRuns; ++k) hopeless = hopeless && m_history[(m_judged - k) % kHistory] < kHopeless;
        if (hopeless) {
            m_trialFrom = 0;
            shrinkTo(1);
            return;
        }
    }
    if (m_judged < kMinJudged) return;
    const double typical = median();
    if (m_trialFrom != 0) {
        // A trial stays when it pays better than the team it grew from.
        if (typical >= (m_trialFrom == 1 ? kMinSpeedUp : kTrialGain * m_trialBase)) {
            m_failures = 0;
            m_nextTrial = m_substeps + kTrialDelay;
            m_lastSpeedUp = typical;
            m_trialFrom = 0;
        } else {
            const int from = m_trialFrom;
            m_trialFrom = 0;
            shrinkTo(from);
        }
        return;
    }
    if (typical >= kShrinkBelow) {
        m_lastSpeedUp = typical;
        return;
    }
    // Shrink: to half while the team is not hopeless, else to the leader.
    shrinkTo(typical >= kHopeless ? size / 2 : 1);
}

} // namespace Velor
