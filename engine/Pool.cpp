#include "engine/Pool.h"

#include "engine/Assert.h"
#include "engine/Processors.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <new>
#include <string>

#if defined(__linux__)
#include <signal.h>
#include <sys/resource.h>
#endif

namespace Velor {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The budgets of the pool's waits (Wait.h): pause-spinning until the first
// figure, yielding until the second, then asleep.
//
// Helpers on a team, for the next pass: passes of one substep follow each
// other within microseconds; a longer gap is serial work of the leader, or
// the end of a frame.
constexpr WaitBudget kBetweenPasses{microseconds(2), microseconds(50)};
// ... when the leader said the next one comes soon (Team::wakeSoon), or a
// pass is about to be announced: a core that slept comes back slowly.
constexpr WaitBudget kBetweenPassesSoon{microseconds(2), milliseconds(2)};
// ... when it said it works alone for a while (Team::rest): asleep at once.
constexpr WaitBudget kAsleep{microseconds(0), microseconds(0)};
// A helper whose team ended, for the next team: a program that runs update
// after update starts the next one within microseconds.
constexpr WaitBudget kLinger{microseconds(2), microseconds(300)};
// Members and leader inside a pass, for the blocks of others, a stage's
// release or the members' leaving: a member taken off its core may be
// waiting for one, so the wait gives its core away before long.
constexpr WaitBudget kInPass{microseconds(20), microseconds(500)};
// The leader of a failed pass, for its members to leave: never asleep (a
// member leaving wakes nobody), and rare.
constexpr WaitBudget kDrain{microseconds(20), std::chrono::hours(24)};

// The leader takes the shares of members that have not shown up for a stage
// after this long, and any block nobody holds after the second.
constexpr microseconds kShowUp(1);
constexpr microseconds kTakeAll(100);

// Graph passes. A member with nothing ready of its own takes another lane's
// ready node once it has waited unclaimed this long: a member that is
// running claims its next node within a few hundred nanoseconds of its
// readiness (or is busy with a node of another of its lanes, which the
// others may then take), while one that slept through the pass
// start comes back after tens of microseconds, and one whose core went to
// another thread after milliseconds; the lanes of a member that has not
// come into the pass at all are taken at once. It looks at other lanes at
// most this often, and while lanes of its own are left, only once it has
// waited the second time: its looks take the lanes' cache lines from their
// owners, who move the cursors on, and a member waits for its neighbours
// a few hundred nanoseconds a node when they run.
constexpr std::chrono::nanoseconds kTakeNode(3000);
constexpr std::chrono::nanoseconds kLookAround(500);
constexpr std::chrono::nanoseconds kLookDelay(2000);
// ... and waits pause-spinning for this long before it gives its core away
// between looks.
constexpr std::chrono::nanoseconds kGraphSpin(20000);

// How helpers wait between passes (m_mode).
enum Mode : int { kSpin = 0, kSoon = 1, kRest = 2 };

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
    const long long blocks = static_cast<long long>(size) * std::clamp<long long>(perMember, 1, Pool::kBlocksPerMember);
    const int result = static_cast<int>(std::min<long long>({blocks, count, TeamPass::kMaxBlocks}));
    VELOR_ASSERT(result >= 1 && result <= count && result <= TeamPass::kMaxBlocks,
                 "a stage has between one block and one per index");
    return result;
}

// The blocks of member m's share begin at shareBegin(m) and end where the
// next member's begin: the members' shares cover the blocks, one after
// another (the team's static schedule).
int shareBegin(int member, int blocks, int size) {
    return static_cast<int>(static_cast<long long>(member) * blocks / size);
}

Pool* g_pool = nullptr;
std::once_flag g_poolOnce;

} // namespace

// --- The pool and its helpers --------------------------------------------------------

Pool& Pool::instance() {
    // Never destroyed: helpers may sleep in it while the process exits.
    std::call_once(g_poolOnce, [] { g_pool = new Pool(); });
    return *g_pool;
}

Pool::Pool() : m_threads(new std::vector<pthread_t>()) {
#if defined(__linux__)
    CPU_ZERO(&m_helperMask);
    pthread_atfork(nullptr, nullptr, &Pool::afterForkInChild);
#endif
}

void Pool::afterForkInChild() {
    if (g_pool != nullptr) g_pool->resetAfterFork();
}

void Pool::resetAfterFork() {
    // Only the forking thread lives on: the helpers are gone, and whatever
    // another thread held is abandoned, a pass of its team among them: the
    // pass is closed and every count of the parent's threads forgotten, so
    // that the child's own helpers start from a pool at rest. A team the
    // forking thread leads goes on with its leader alone (it claims every
    // block it publishes). The old thread records stay reachable: the list
    // is kept, not freed.
    static std::vector<std::vector<pthread_t>*> abandoned;
    abandoned.push_back(m_threads);
    m_threads = new std::vector<pthread_t>();
    new (&m_threadsMutex) std::mutex();
    new (&m_failureMutex) std::mutex();
    m_helperCount.store(0, std::memory_order_relaxed);
    m_inPass.store(0, std::memory_order_relaxed);
    for (Stamp& entered : m_entered) entered.number.store(0, std::memory_order_relaxed);
    m_pass.store(m_pass.load(std::memory_order_relaxed) & ~std::uint64_t{1}, std::memory_order_relaxed);
    m_failed.store(false, std::memory_order_relaxed);
    m_failure = nullptr;
    m_mode.store(kSpin, std::memory_order_relaxed);
    new (&m_sleepers) Sleepers();
    for (Roster& roster : m_rosters) new (&roster.sleepers) Sleepers();
#if defined(__linux__)
    CPU_ZERO(&m_helperMask);
#endif
    if (m_busy.load(std::memory_order_relaxed) && m_owner != std::this_thread::get_id()) {
        m_teamSize.store(0, std::memory_order_relaxed);
        m_busy.store(false, std::memory_order_relaxed);
    }
    forgetCgroupLimit();
}

bool Pool::tryAcquire() {
    bool expected = false;
    // acquire: pairs with the release of the pool by the team before.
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

void Pool::setTeamSize(int size) {
    // seq_cst: the helpers' acquire loads of the size (helperMain) pair with
    // it, and the wakes below come after it.
    const int previous = m_teamSize.exchange(size, std::memory_order_seq_cst);
    // Helpers joining wake on their rosters; helpers leaving are told on the
    // word they wait on between passes.
    for (int index = std::max(previous, 1); index < size; ++index) m_rosters[index].sleepers.wake();
    if (size < previous) m_sleepers.wakeAll();
}

void Pool::rest() {
    // Spinning helpers see it and sleep; sleeping ones stay asleep. release:
    // pairs with the helpers' acquire load of the mode (helperMain).
    m_mode.store(kRest, std::memory_order_release);
}

void Pool::wakeSoon() {
    // release: as in rest().
    m_mode.store(kSoon, std::memory_order_release);
    m_sleepers.wakeAll();
}

void Pool::enter(HelperState& state, HelperState next) {
    VELOR_ASSERT((state == HelperState::Parked && next == HelperState::Waiting) ||
                     (state == HelperState::Lingering && (next == HelperState::Waiting || next == HelperState::Parked)) ||
                     (state == HelperState::Waiting && (next == HelperState::Working || next == HelperState::Lingering)) ||
                     (state == HelperState::Working && next == HelperState::Waiting),
                 "a helper goes Parked -> Waiting <-> Working, Waiting -> Lingering -> Waiting or Parked");
    state = next;
}

void Pool::helperMain(int index) {
    // The thread-local state of the C++ runtime (what a thrown exception
    // needs) is allocated on a thread's first use of it, and a failure to
    // allocate it then ends the process: it is made here, before any work,
    // while there is memory for a thread at all.
    (void)std::uncaught_exceptions();

    HelperState state = HelperState::Parked;
    // Passes published before this helper existed are not its own.
    std::uint64_t last = m_pass.load(std::memory_order_relaxed) >> 1;
    Roster& roster = m_rosters[index];
    // acquire: pairs with the leader's exchange of the size (setTeamSize).
    const auto onTeam = [&] { return m_teamSize.load(std::memory_order_acquire) > index; };
    for (;;) {
        switch (state) {
        case HelperState::Parked:
        case HelperState::Lingering:
            // Off the team: asleep on the roster until a team takes this
            // helper; right after a team ended, spinning a little first.
            waitFor(onTeam, state == HelperState::Lingering ? kLinger : kAsleep, roster.sleepers);
            enter(state, HelperState::Waiting);
            break;
        case HelperState::Waiting: {
            // On the team: a pass to follow, a change of how to wait, or the
            // end of the team.
            // acquire: pairs with rest() and wakeSoon(); the pass's own
            // acquire load is in enterPass.
            const int mode = m_mode.load(std::memory_order_acquire);
            const auto news = [&] {
                const std::uint64_t pass = m_pass.load(std::memory_order_relaxed);
                return ((pass & 1) != 0 && (pass >> 1) > last) || !onTeam() ||
                       m_mode.load(std::memory_order_relaxed) != mode;
            };
            waitFor(news, mode == kRest ? kAsleep : mode == kSoon ? kBetweenPassesSoon : kBetweenPasses, m_sleepers);
            if (!onTeam()) {
                enter(state, HelperState::Lingering);
                break;
            }
            enter(state, HelperState::Working);
            enterPass(last, index); // nothing when the news was a change of how to wait
            enter(state, HelperState::Waiting);
            break;
        }
        case HelperState::Working:
            VELOR_ASSERT(false, "a helper works only inside enterPass");
            break;
        }
    }
}

Pool::StageShape Pool::shapeOf(int stage) const {
    const StageSlot& slot = m_stages[stage];
    return StageShape{slot.count.load(std::memory_order_relaxed), slot.blocks.load(std::memory_order_relaxed),
                      slot.serial.load(std::memory_order_relaxed)};
}

bool Pool::enterPass(std::uint64_t& last, int index) {
    // acquire: pairs with the release store that published the pass
    // (runPass); what the leader wrote of it before is visible after.
    const std::uint64_t pass = m_pass.load(std::memory_order_acquire);
    if ((pass & 1) == 0 || (pass >> 1) <= last) return false;
    last = pass >> 1;
    // Counted in, then a second look: against the close of a failed pass (a
    // store, then its look at the count), one of the two sees the other.
    m_inPass.fetch_add(1, std::memory_order_seq_cst);
    // What was read of the pass is its own while m_pass still holds it: the
    // leader closes a pass before it writes the next one over it (with a
    // release fence between; the acquire fence here pairs with it).
    const auto current = [&] {
        std::atomic_thread_fence(std::memory_order_acquire);
        return m_pass.load(std::memory_order_relaxed) == pass;
    };
    // The pass this member is inside, before the second look: against the
    // close of a pass and a retiring of its graph (retireUpTo: a store, then
    // a look at the slots), one of the two sees the other.
    m_entered[index].number.store(pass >> 1, std::memory_order_seq_cst);
    const bool open = m_pass.load(std::memory_order_seq_cst) == pass;
    const int size = m_passSize.load(std::memory_order_relaxed);
    const int stages = m_stageCount.load(std::memory_order_relaxed);
    TaskGraph* const graph = m_graph.load(std::memory_order_relaxed);
    if (open && graph != nullptr) {
        const GraphRun run{graph, m_nodeWork.load(std::memory_order_relaxed), m_nodeBody.load(std::memory_order_relaxed),
                           TaskGraph::Run{m_graphTag.load(std::memory_order_relaxed),
                                          m_graphBase.load(std::memory_order_relaxed)},
                           m_graphRounds.load(std::memory_order_relaxed), pass >> 1};
        if (current() && index < size) {
            graphMember(run, index, size, nullptr);
            m_sleepers.wake(); // the leader may wait for the nodes this member ran
        }
    } else if (open && current() && index < size) {
        for (int s = 0; s < stages; ++s) {
            const StageShape shape = shapeOf(s);
            if (!current()) break;
            if (shape.blocks > 0) {
                // Its own share, then what the members not running left.
                if (finish(s, shape, sweep(pass >> 1, s, shape, index, size, nullptr)) < shape.blocks) {
                    finish(s, shape, takeShares(pass >> 1, s, shape, index, size, false, nullptr));
                }
            }
            // After the last stage there is nothing to wait for, unless the
            // leader runs a serial part there: through it the member waits
            // as it does within a pass, since the next pass comes as soon as
            // it ends.
            if (s + 1 == stages && !shape.serial) break;
            // acquire: pairs with the release of the stage (releaseStages);
            // the blocks before it are all done and visible.
            waitFor([&] { return m_released.load(std::memory_order_acquire) > s || !current(); }, kInPass,
                    m_sleepers);
            if (m_failed.load(std::memory_order_relaxed)) break;
        }
    }
    m_inPass.fetch_sub(1, std::memory_order_seq_cst);
    // release: whatever this member read of the pass it read before.
    m_entered[index].number.store(0, std::memory_order_release);
    return true;
}

// --- A pass ------------------------------------------------------------------------

bool Pool::claim(int member, int local, std::uint64_t number) {
    std::atomic<std::uint64_t>& stamp = m_stamps[member * kBlocksPerMember + local].number;
    std::uint64_t seen = stamp.load(std::memory_order_relaxed);
    // acq_rel is not needed: a claim hands over no data (the pass's data was
    // published before; a block's writes go out through finish).
    return seen < number && stamp.compare_exchange_strong(seen, number, std::memory_order_relaxed);
}

int Pool::sweep(std::uint64_t pass, int stage, const StageShape& shape, int member, int size, double* units) {
    const std::uint64_t number = stageNumber(pass, stage);
    int completed = 0;
    const int begin = shareBegin(member, shape.blocks, size);
    const int end = shareBegin(member + 1, shape.blocks, size);
    VELOR_ASSERT(end - begin <= kBlocksPerMember, "a share has a stamp for each of its blocks");
    m_began[member].number.store(number, std::memory_order_relaxed);
    for (int b = begin; b < end; ++b) {
        if (!claim(member, b - begin, number)) continue;
        runBlock(b, stage, shape, member, units);
        ++completed;
    }
    return completed;
}

int Pool::takeShares(std::uint64_t pass, int stage, const StageShape& shape, int taker, int size, bool all,
                     double* units) {
    // The leader takes a share nobody began (its first block unclaimed)
    // whole, from its first block on: on a busy machine a helper that shows
    // up late is likely to lose its core again, so what the leader began it
    // finishes. A helper takes blocks from the end of a share whose owner
    // has not begun it, backward until the owner shows up, so that the
    // helpers share a stalled member's blocks with the leader and meet it in
    // the middle. With `all` (the leader), every block nobody holds is taken
    // (a member that began and then lost its core). The leader's share is
    // its own: it always shows up. Takers start at different shares.
    const std::uint64_t number = stageNumber(pass, stage);
    int completed = 0;
    for (int k = 1; k < size; ++k) {
        const int member = (taker + k) % size;
        if (member == 0) continue;
        const int begin = shareBegin(member, shape.blocks, size);
        const int end = shareBegin(member + 1, shape.blocks, size);
        const auto take = [&](int b) {
            if (!claim(member, b - begin, number)) return;
            runBlock(b, stage, shape, taker, units);
            ++completed;
        };
        if (taker == 0) {
            if (!all && m_stamps[member * kBlocksPerMember].number.load(std::memory_order_relaxed) >= number) continue;
            for (int b = begin; b < end; ++b) take(b);
        } else {
            const std::atomic<std::uint64_t>& began = m_began[member].number;
            for (int b = end - 1; b >= begin && began.load(std::memory_order_relaxed) < number; --b) take(b);
        }
    }
    return completed;
}

void Pool::runBlock(int block, int stage, const StageShape& shape, int worker, double* units) {
    // The block is held: the pass cannot end, and its work stands still.
    const int begin = static_cast<int>(static_cast<long long>(shape.count) * block / shape.blocks);
    const int end = static_cast<int>(static_cast<long long>(shape.count) * (block + 1) / shape.blocks);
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

int Pool::finish(int stage, const StageShape& shape, int completed) {
    if (completed == 0) return 0;
    // acq_rel: each member's blocks go out with its add, and the member that
    // completes the stage sees them all before it releases the stage.
    const int now = m_done[stage].fetch_add(completed, std::memory_order_acq_rel) + completed;
    if (now != shape.blocks) return now;
    if (shape.serial) {
        m_sleepers.wake(); // the leader runs the serial part (it may sleep meanwhile)
    } else {
        releaseStages(stage + 1);
    }
    return now;
}

void Pool::releaseStages(int released) {
    // release: pairs with the acquire of the members waiting for it
    // (enterPass) and of the leader (runPass).
    m_released.store(released, std::memory_order_release);
    m_sleepers.wake();
}

void Pool::close() {
    // seq_cst: against a member's count and second look (enterPass).
    m_pass.store(m_pass.load(std::memory_order_relaxed) & ~std::uint64_t{1}, std::memory_order_seq_cst);
}

void Pool::abort(int stages) {
    // The members skip what they hold and leave at the next release; the
    // caller goes on with the data only once none is inside (seq_cst: the
    // other side of the close against enterPass).
    m_failed.store(true, std::memory_order_relaxed);
    releaseStages(stages);
    close();
    waitFor([&] { return m_inPass.load(std::memory_order_seq_cst) == 0; }, kDrain, m_sleepers);
    m_failed.store(false, std::memory_order_relaxed);
}

void Pool::runPass(const Request& request, TeamStats& stats) {
    const int size = request.size;
    VELOR_ASSERT(size >= 2 && size <= kMaxMembers && request.stages >= 1 && request.stages <= TeamPass::kMaxStages,
                 "a pass has members and stages the pool has room for");
    // The last pass is closed: a member late for it that reads what is
    // written here sees the pass gone (release: pairs with the acquire fence
    // of a member's second look).
    std::atomic_thread_fence(std::memory_order_release);
    const std::uint64_t pass = ++m_generation;
    m_work = request.work;
    m_body = request.body;
    m_argument = request.argument;
    m_stageCount.store(request.stages, std::memory_order_relaxed);
    m_passSize.store(size, std::memory_order_relaxed);
    StageShape shapes[TeamPass::kMaxStages];
    for (int s = 0; s < request.stages; ++s) {
        const TeamPass::Shape shape = request.shape == nullptr ? TeamPass::Shape{request.count, false}
                                                               : request.shape(request.body, request.argument + s);
        shapes[s] = StageShape{std::max(shape.count, 0), blocksFor(shape.count, request.grain, size), shape.serial};
        StageSlot& slot = m_stages[s];
        slot.count.store(shapes[s].count, std::memory_order_relaxed);
        slot.blocks.store(shapes[s].blocks, std::memory_order_relaxed);
        slot.serial.store(shapes[s].serial, std::memory_order_relaxed);
        m_done[s].store(0, std::memory_order_relaxed);
    }
    m_released.store(0, std::memory_order_relaxed);
    m_mode.store(kSpin, std::memory_order_relaxed);
    const std::uint64_t published = stageTicks();
    // release: publishes everything above; pairs with enterPass's acquire.
    m_pass.store(pass << 1 | 1, std::memory_order_release);
    m_sleepers.wake();

    std::uint64_t stageStart = published;
    for (int s = 0; s < request.stages; ++s) {
        const StageShape shape = shapes[s];
        if (shape.blocks > 0) {
            double units = 0.0;
            const std::uint64_t started = stageTicks();
            finish(s, shape, sweep(pass, s, shape, 0, size, &units));
            const std::uint64_t ownDone = stageTicks();
            // acquire: pairs with the completing member's acq_rel add (a
            // stage with a serial part) or its release of the stage. Members
            // late for the stage leave their shares to the leader.
            const auto complete = [&] {
                return shape.serial ? m_done[s].load(std::memory_order_acquire) == shape.blocks
                                    : m_released.load(std::memory_order_acquire) > s;
            };
            if (!complete() && !waitFor(complete, kInPass, m_sleepers, std::chrono::steady_clock::now() + kShowUp)) {
                finish(s, shape, takeShares(pass, s, shape, 0, size, false, &units));
                if (!waitFor(complete, kInPass, m_sleepers, std::chrono::steady_clock::now() + kTakeAll)) {
                    finish(s, shape, takeShares(pass, s, shape, 0, size, true, &units));
                    waitFor(complete, kInPass, m_sleepers);
                }
            }
            const std::uint64_t allDone = stageTicks();
            const double weight =
                request.leader != nullptr ? request.leader->weight(request.leader->pass, request.argument + s)
                                          : request.weight;
            // The leader's units count the shares it took over, its time in
            // them does not: a team whose members run late looks slower than
            // it is, and the sizer gives it up sooner. Several simulations at
            // once need that (counted as work, the shares kept teams that
            // merely broke even: 0.85 x the throughput of one-thread copies
            // at P = 4, N = 64). Members that run late for a while (helpers
            // back from sleeping through a long serial pass, on a machine
            // that gave their cores away meanwhile) cost less than that bias
            // since the other helpers share the late ones' blocks.
            stats.leaderTicks += static_cast<double>(ownDone - started);
            stats.wallTicks += static_cast<double>(allDone - stageStart);
            stats.units += shape.count * weight;
            stats.leaderUnits += units * weight;
            ++stats.stages;
            if (m_failed.load(std::memory_order_relaxed)) {
                abort(request.stages);
                std::exception_ptr failure;
                {
                    std::lock_guard<std::mutex> lock(m_failureMutex);
                    failure = m_failure;
                    m_failure = nullptr;
                }
                std::rethrow_exception(failure);
            }
        }
        if (shape.serial) {
            try {
                request.leader->after(request.leader->pass, request.argument + s);
            } catch (...) {
                abort(request.stages);
                throw;
            }
            releaseStages(s + 1);
        } else if (shape.blocks == 0) {
            releaseStages(s + 1);
        }
        stageStart = stageTicks();
    }
    close();
}

// --- A graph pass ---------------------------------------------------------------------

void Pool::graphMember(const GraphRun& run, int member, int size, TeamStats* stats) {
    TaskGraph& g = *run.graph;
    const int lanes = g.laneCount();
    const int nodes = g.nodeCount();
    const int rounds = run.rounds;
    const std::uint64_t base = run.run.base;
    // Its own lanes, as a member's share of a stage's blocks.
    const int first = shareBegin(member, lanes, size);
    const int last = shareBegin(member + 1, lanes, size);
    const double perSecond = stageTicksPerSecond();
    const auto ticksOf = [perSecond](std::chrono::nanoseconds d) {
        return static_cast<std::uint64_t>(perSecond * 1e-9 * static_cast<double>(d.count()));
    };
    const std::uint64_t takeTicks = ticksOf(kTakeNode);
    const std::uint64_t lookTicks = ticksOf(kLookAround);
    const std::uint64_t lookDelayTicks = ticksOf(kLookDelay);
    const std::uint64_t spinTicks = ticksOf(kGraphSpin);

    // The next node of lane l at cursor c: false when the lane is done (or
    // the run is over: `over`).
    struct Next {
        int node;
        int round;
    };
    bool over = false;
    const auto nextOf = [&](int l, std::uint64_t c, Next& next) {
        if (TaskGraph::runOf(c) != run.run.tag) {
            over = true;
            return false;
        }
        const int length = g.laneLength(l);
        const int position = TaskGraph::positionOf(c);
        if (position >= rounds * length) return false;
        next.round = position / length;
        next.node = g.laneNode(l, position - next.round * length);
        return true;
    };
    // The leader's time counts in the nodes of its own lanes only, their
    // units in all it ran: as with the shares of a stage it takes over, a
    // team whose members run late looks slower than it is (Pool::runPass).
    const auto runNode = [&](const Next& next, int l) {
        const bool own = l >= first && l < last;
        const std::uint64_t started = stats != nullptr && own ? stageTicks() : 0;
        run.work(run.body, next.node, next.round, member);
        g.complete(next.node, next.round, base);
        if (stats != nullptr) {
            if (own) stats->leaderTicks += static_cast<double>(stageTicks() - started);
            stats->leaderUnits += g.weight(next.node);
        }
    };
    // Whether the member whose share holds lane l has come into the pass
    // (the leader has): one that has not yet does not claim in it soon.
    const auto ownerInside = [&](int l) {
        const int owner = static_cast<int>(((static_cast<long long>(l) + 1) * size - 1) / lanes);
        return owner == 0 || m_entered[owner].number.load(std::memory_order_relaxed) == run.pass;
    };
    // Claims node `next` of lane l at cursor c (relaxed: a claim hands over
    // no data; the predecessors' stamps did).
    const auto claim = [&](int l, std::uint64_t c) {
        return g.cursor(l).compare_exchange_strong(c, c + 1, std::memory_order_relaxed);
    };

    // What this member saw of the other lanes: the cursor whose node it saw
    // ready, since when, and whether it has taken the lane over (it goes on
    // taking its nodes while nobody else claims one).
    // Only the graph's lanes are set: this runs once per member and substep.
    struct Watch {
        std::uint64_t cursor;
        std::uint64_t since;
        bool adopted;
    };
    Watch watches[TaskGraph::kMaxLanes];
    std::fill_n(watches, lanes, Watch{~std::uint64_t{0}, 0, false});
    int adopted = 0; // lanes taken over
    std::uint64_t lastLook = 0;
    std::uint64_t idleSince = 0;
    bool idle = false;

    for (;;) {
        // Its own lanes and those it took over: the ready node that comes
        // first in the program.
        int best = -1;
        std::uint64_t bestCursor = 0;
        long long bestAt = 0;
        Next bestNext{0, 0};
        bool ownLeft = false;
        const auto consider = [&](int l) {
            const std::uint64_t c = g.cursor(l).load(std::memory_order_relaxed);
            Next next;
            if (!nextOf(l, c, next)) return false;
            const long long at = static_cast<long long>(next.round) * nodes + next.node;
            if ((best < 0 || at < bestAt) && g.ready(next.node, next.round, base)) {
                best = l;
                bestCursor = c;
                bestAt = at;
                bestNext = next;
            }
            return true;
        };
        for (int l = first; l < last; ++l) ownLeft = consider(l) || ownLeft;
        for (int l = 0; adopted > 0 && l < lanes; ++l) {
            Watch& w = watches[l];
            if (!w.adopted) continue;
            // Given back once somebody else claims in it, or it is done.
            if (g.cursor(l).load(std::memory_order_relaxed) != w.cursor || !consider(l)) {
                w.adopted = false;
                --adopted;
            }
        }
        if (over) return;
        if (best >= 0) {
            Watch& w = watches[best];
            if (claim(best, bestCursor)) {
                runNode(bestNext, best);
                if (w.adopted) w.cursor = bestCursor + 1;
            } else if (w.adopted) {
                w.adopted = false; // its owner is back
                --adopted;
            }
            idle = false;
            continue;
        }

        // Nothing ready of its own: a look at the other lanes, now and then.
        const std::uint64_t now = stageTicks();
        if (!idle) {
            idle = true;
            idleSince = now;
        }
        bool othersLeft = false;
        bool took = false;
        if (now - lastLook >= lookTicks && (!ownLeft || now - idleSince >= lookDelayTicks)) {
            lastLook = now;
            for (int k = 0; k < lanes - (last - first) && !took; ++k) {
                const int l = (last + k) % lanes;
                Watch& w = watches[l];
                if (w.adopted) continue; // looked at above
                const std::uint64_t c = g.cursor(l).load(std::memory_order_relaxed);
                Next next;
                if (!nextOf(l, c, next)) continue;
                othersLeft = true;
                if (!g.ready(next.node, next.round, base)) {
                    w.cursor = ~std::uint64_t{0};
                    continue;
                }
                if (w.cursor != c) {
                    w = Watch{c, now, false};
                    continue;
                }
                if (now - w.since < takeTicks && ownerInside(l)) continue;
                if (claim(l, c)) {
                    runNode(next, l);
                    w = Watch{c + 1, now, true};
                    ++adopted;
                    took = true;
                }
            }
            if (over) return;
            if (took) {
                idle = false;
                continue;
            }
            if (!ownLeft && !othersLeft) return; // every node is claimed
        }
        cpuRelax();
        if (now - idleSince >= spinTicks) yieldCore();
    }
}

void Pool::runGraph(TaskGraph& graph, int rounds, TeamPass::NodeFunction work, const void* body, int size,
                    TeamStats& stats) {
    VELOR_ASSERT(size >= 2 && size <= kMaxMembers && rounds >= 1 && !graph.empty(),
                 "a graph pass has members, rounds and nodes");
    // The last pass is closed (as in runPass).
    std::atomic_thread_fence(std::memory_order_release);
    const std::uint64_t pass = ++m_generation;
    const TaskGraph::Run run = graph.beginRun(rounds);
    m_graph.store(&graph, std::memory_order_relaxed);
    m_nodeWork.store(work, std::memory_order_relaxed);
    m_nodeBody.store(body, std::memory_order_relaxed);
    m_graphTag.store(run.tag, std::memory_order_relaxed);
    m_graphBase.store(run.base, std::memory_order_relaxed);
    m_graphRounds.store(rounds, std::memory_order_relaxed);
    m_passSize.store(size, std::memory_order_relaxed);
    m_mode.store(kSpin, std::memory_order_relaxed);
    graph.setRetire(&Pool::retireUpTo, pass);
    const std::uint64_t published = stageTicks();
    // release: publishes everything above; pairs with enterPass's acquire.
    m_pass.store(pass << 1 | 1, std::memory_order_release);
    m_sleepers.wake();

    graphMember(GraphRun{&graph, work, body, run, rounds, pass}, 0, size, &stats);
    // Every node is claimed; the members complete theirs and wake the leader.
    waitFor([&] { return graph.completed(); }, kInPass, m_sleepers);
    stats.wallTicks += static_cast<double>(stageTicks() - published);
    stats.units += graph.totalWeight() * rounds;
    // As many stages as a lane's nodes in all rounds: what the run stands
    // for in barriers, so that the sizer's windows close after as much time
    // as with stages (TeamSizer.cpp), not only after eight whole runs.
    stats.stages += std::max(1, rounds * graph.nodeCount() / std::max(1, graph.laneCount()));
    close();
    // The next pass of another kind finds no graph (written while closed).
    m_graph.store(nullptr, std::memory_order_relaxed);
    graph.endRun();
}

void Pool::retireUpTo(std::uint64_t pass) {
    if (g_pool == nullptr) return;
    Pool& pool = *g_pool;
    // seq_cst: against a member's store of its slot and its second look at
    // the pass (enterPass); the pass was closed before this.
    const int helpers = pool.m_helperCount.load(std::memory_order_seq_cst);
    for (int index = 1; index <= helpers && index < kMaxMembers; ++index) {
        const std::atomic<std::uint64_t>& entered = pool.m_entered[index].number;
        for (;;) {
            const std::uint64_t inside = entered.load(std::memory_order_seq_cst);
            if (inside == 0 || inside > pass) break;
            yieldCore();
        }
    }
}

} // namespace Velor
