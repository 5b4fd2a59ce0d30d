#pragma once

#include "engine/TaskGraph.h"
#include "engine/TeamPass.h"
#include "engine/Wait.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace Velor {

// The helper threads of the process, and the pass a team runs on them
// (Team.h says what a team does; this says how). The pool knows nothing of
// teams: a team hands it passes in the form of TeamPass.h.
//
// A pass is published as a plain array of stage shapes, made visible by one
// release store of its generation (m_pass, with its open bit). The leader
// closes a pass when it ends and writes the next one's shapes over it; a
// member reads a stage's shape, then looks at m_pass again (a seqlock): a
// shape read while the pass stood still is its own, else the member is late
// and leaves. A member reads the pass's work only once it holds one of its
// blocks, and a pass cannot end while a block is held.
//
// In a stage every member claims the blocks of its own share (the members'
// shares cover the blocks one after another), a block at a time, by moving
// its stamp up to the stage's number. The shares of helpers that have not
// begun theirs are taken by the members that are done with their own: the
// leader, member 0, after a microsecond, whole, from the first block on; a
// helper at once, from the share's end backward until its owner begins it.
// The leader also takes any block nobody holds after a hundred
// microseconds. The member whose blocks complete the stage releases it (the
// leader does, after its serial part, when the stage has one), and the
// members go on once it is released.
// Why only the shares not begun (Box2D's symmetric rule has every member
// claim forward from its share, then backward, so that the members beside
// a late one take its blocks): measured with several simulations at once,
// that rule lost a tenth of their frames per second. A helper is the thread
// that loses its core on a busy machine, and a member that began its share
// is at most a block behind with the share's particles in its cache; so
// what the others take is the share of a member that is not running: one
// whose core went to another thread (the scheduler may put two helpers on
// one core after they slept), which would otherwise leave its whole share
// to the leader and double the stage.
//
// A graph pass (TaskGraph.h) is a pass of one stage whose work is a graph's
// nodes: each member claims the next node of one of its lanes (the lanes
// are shared out as blocks are) by moving the lane's cursor on, once every
// predecessor of that node has completed, choosing among its lanes the
// ready node that comes first in the program. A member with nothing ready
// of its own takes the ready node of another lane once that node has waited
// unclaimed for a while (its owner is late, asleep or off its core), and
// goes on taking that lane's nodes while they are ready and nobody else
// claims them. The members leave when every node is claimed; the leader
// waits until every node has completed. A graph's memory may go only once
// every member that entered a pass over it has left that pass (retire).
//
// Every wait is waitFor (Wait.h) with a budget of its own (Pool.cpp),
// except a graph member's claim loop, which pause-spins between its looks
// at the lanes and yields its core after a while, and the retiring of a
// graph (retireUpTo), which yields until the members have left it.
class Pool {
public:
    static constexpr int kMaxMembers = 256;
    // Blocks of a stage: a few per member, so that a member that runs late
    // leaves blocks for the others to take.
    static constexpr int kBlocksPerMember = 4;

    static Pool& instance();

    // The pool serves one team at a time.
    bool tryAcquire();
    void release();
    // Makes helpers until there are `wanted` (as far as the system allows),
    // and puts every helper on the leader's processors; returns how many
    // there are, at most `wanted`.
    int ensureHelpers(int wanted);

    // A team of `size` members starts, grows or shrinks, ends.
    void setTeamSize(int size);
    // Between passes the helpers sleep at once (rest) or spin longer than
    // usual (soon) until the next pass; either holds until the next pass.
    void rest();
    void wakeSoon();

    // What a pass is: its stages' work and shapes, and the leader's own
    // calls (see Team::run).
    struct Request {
        TeamPass::BlockFunction work;
        TeamPass::ShapeFunction shape; // null: one stage of `count` indices of `weight`
        const void* body;
        int stages;
        int count;
        int argument;
        int grain;
        double weight;
        const TeamPass::LeaderCalls* leader;
        int size;
    };
    // The leader's part of a pass.
    void runPass(const Request& request, TeamStats& stats);
    // The leader's part of a graph pass: `rounds` rounds of the graph's
    // nodes, node by node through work(body, node, round, worker).
    void runGraph(TaskGraph& graph, int rounds, TeamPass::NodeFunction work, const void* body, int size,
                  TeamStats& stats);

    // Where a team copies the body of a pass when it is small.
    void* bodyRoom() { return m_inlineBody; }

    // Returns once no member is inside a pass up to `pass` (a graph of such
    // a pass may go then).
    static void retireUpTo(std::uint64_t pass);

private:
    Pool();
    static void afterForkInChild();
    void resetAfterFork();

    // A helper's life (helperMain): parked off the team, waiting on it for
    // a pass, inside a pass, or lingering after its team ended for the next
    // one. Only the helper itself reads and writes its state.
    enum class HelperState { Parked, Waiting, Working, Lingering };
    static void enter(HelperState& state, HelperState next);
    void helperMain(int index);
    // Enters the newest pass if it is open and newer than `last`: false when
    // there was none to enter.
    bool enterPass(std::uint64_t& last, int index);
    // A graph pass: its graph, work, body and run.
    struct GraphRun {
        TaskGraph* graph;
        TeamPass::NodeFunction work;
        const void* body;
        TaskGraph::Run run;
        int rounds;
        std::uint64_t pass; // its number (m_entered)
    };
    // A member's part of the graph pass under way: claims and runs nodes
    // until every node is claimed. With `stats` (the leader), its time and
    // work in the nodes it ran are counted there.
    void graphMember(const GraphRun& run, int member, int size, TeamStats* stats);

    struct StageShape {
        int count;
        int blocks;
        bool serial;
    };
    // Stage s's shape as the leader wrote it (relaxed loads: the caller
    // checks m_pass after).
    StageShape shapeOf(int stage) const;
    // The stage number that block stamps move up to: unique over every
    // stage of every pass, and growing.
    static std::uint64_t stageNumber(std::uint64_t pass, int stage) {
        return (pass << 9) | static_cast<std::uint64_t>(stage + 1);
    }
    static_assert(TeamPass::kMaxStages < 512, "a stage number has 9 bits for the stage");
    // A member's part of stage s: the blocks of its share it can claim;
    // returns how many it ran, adding their indices to `units`.
    int sweep(std::uint64_t pass, int stage, const StageShape& shape, int member, int size, double* units);
    // What a member (`taker`) does beyond its share: the blocks of helpers
    // that have not begun theirs, or (`all`, the leader) every block nobody
    // holds.
    int takeShares(std::uint64_t pass, int stage, const StageShape& shape, int taker, int size, bool all,
                   double* units);
    // Block `local` of member m's share.
    bool claim(int member, int local, std::uint64_t number);
    void runBlock(int block, int stage, const StageShape& shape, int worker, double* units);
    // Counts `completed` blocks of stage s done; the member completing a
    // stage without a serial part releases it. Returns the blocks done then
    // (0 when it counted none).
    int finish(int stage, const StageShape& shape, int completed);
    void releaseStages(int released);
    // The pass ends early: every stage released, the pass closed, and no
    // member inside any more when this returns.
    void abort(int stages);
    void close();

    // The body of a pass, copied here when it is small (by the team).
    alignas(64) unsigned char m_inlineBody[TeamPass::kInlineBody];

    // --- The pass, written by the leader while it is closed -------------------
    // Read by a member only once it holds a block of the pass.
    TeamPass::BlockFunction m_work = nullptr;
    const void* m_body = nullptr;
    int m_argument = 0;
    // A graph pass (null for other passes) and its GraphRun: read by any
    // member at its entry, and checked against m_pass after.
    std::atomic<TaskGraph*> m_graph{nullptr};
    std::atomic<TeamPass::NodeFunction> m_nodeWork{nullptr};
    std::atomic<const void*> m_nodeBody{nullptr};
    std::atomic<std::uint32_t> m_graphTag{0};
    std::atomic<std::uint64_t> m_graphBase{0};
    std::atomic<int> m_graphRounds{0};
    // Read by any member, and checked against m_pass after.
    std::atomic<int> m_stageCount{0};
    std::atomic<int> m_passSize{0}; // the members of the pass
    struct alignas(16) StageSlot {
        std::atomic<int> count{0};
        std::atomic<int> blocks{0};
        std::atomic<bool> serial{false};
    };
    StageSlot m_stages[TeamPass::kMaxStages];

    // --- What members and leader share -----------------------------------
    // The pass's generation times two, plus one while it is open. The
    // leader's release store of an open value publishes the pass; members
    // load it with acquire before they read anything of the pass.
    alignas(64) std::atomic<std::uint64_t> m_pass{0};
    // Members inside a pass: raised before a member's second look at m_pass
    // (enterPass), lowered when it leaves; a failed pass waits until none is
    // inside (abort).
    alignas(64) std::atomic<int> m_inPass{0};
    // Stages of the current pass released (the members go on past them).
    alignas(64) std::atomic<int> m_released{0};
    // Blocks of each stage done.
    alignas(64) std::atomic<int> m_done[TeamPass::kMaxStages] = {};
    // The team: helpers 1 to size - 1 are on it; and how they wait between
    // passes (kSpin, kSoon, kRest).
    alignas(64) std::atomic<int> m_teamSize{0};
    std::atomic<int> m_mode{0};
    // On-team waits of helpers and leader sleep here; each helper off the
    // team on its own roster, so that waking one wakes no other.
    Sleepers m_sleepers;
    struct alignas(64) Roster {
        Sleepers sleepers;
    };
    Roster m_rosters[kMaxMembers];
    // The stamp of each block: the number of the stage it was last claimed
    // in, one per cache line, by its place in its share: a member's claims
    // of its own blocks stay in its own cache lines whatever the stages'
    // block counts.
    struct alignas(64) Stamp {
        std::atomic<std::uint64_t> number{0};
    };
    Stamp m_stamps[kMaxMembers * kBlocksPerMember];
    // The number of the stage each member last began its own share in,
    // written by the member alone (relaxed: it hands over no data, as a
    // claim does).
    Stamp m_began[kMaxMembers];
    // The pass each helper is inside (0: none), for retireUpTo.
    Stamp m_entered[kMaxMembers];

    // A failed block's exception; m_failed tells the members to skip the
    // rest (relaxed: the exception itself is handed over under the mutex).
    std::atomic<bool> m_failed{false};
    std::mutex m_failureMutex;
    std::exception_ptr m_failure;

    std::uint64_t m_generation = 0; // the leader's pass counter
    std::atomic<bool> m_busy{false};
    std::thread::id m_owner;
    std::mutex m_threadsMutex;
    std::vector<pthread_t>* m_threads;
    std::atomic<int> m_helperCount{0};
#if defined(__linux__)
    cpu_set_t m_helperMask{}; // the processors the helpers were last put on
#endif
};

} // namespace Velor
