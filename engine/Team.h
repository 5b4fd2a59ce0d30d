#pragma once

#include "engine/TaskGraph.h"
#include "engine/TeamPass.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace Velor {

// A team of threads led by the calling thread, for parallel stages of work
// (Box2D's solver stages): every member claims the blocks of its own share
// of a stage, and a stage ends when every block has run, not when every
// member has arrived. The members done with their own share take the shares
// of helpers that have not shown up (the leader after a microsecond), and
// the leader any block nobody holds after a while, so that a member that is
// late or was taken off its core holds nobody up but for the block it holds,
// and a stage finishes even when the machine gives the helpers nothing.
//
// The helpers come from one pool per process (Pool.h). They spin briefly
// between stages, then sleep; after rest() they sleep at once, and after a
// team ends they wait a few hundred microseconds for the next. They run on
// the affinity mask of the leader as it makes its team. The pool serves one
// team at a time: a team made while another one runs (in another thread, or
// further up this thread's stack) gets no helpers and its leader runs every
// stage alone. A process forked while the pool has helpers starts its own
// pool afresh.
//
// Results never depend on the team: a stage's indices must be independent
// of each other (no two write the same memory, none reads what another
// writes), and which thread runs an index must not change what it computes.
class Team {
public:
    // At most `size` threads, the leader included (clamped to at least 1),
    // of which `active` take part at first (0: all).
    explicit Team(int size, int active = 0);
    ~Team();
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // The threads that take part in the next stages, and the most there can be.
    int size() const { return m_size; }
    int capacity() const { return m_capacity; }
    // Between stages: 1 to capacity(). Helpers beyond the size sleep.
    void resize(int size);

    // One stage: calls f(begin, end, worker) for blocks [begin, end) covering
    // [0, count), on the team, and returns when every block has run; worker
    // is 0 on the leader and 1 to capacity() - 1 on the helpers, fixed for
    // the team's life. Blocks hold at least `grain` indices. `weight` is the
    // cost of an index in any unit (the same for every stage of a
    // measurement). An exception of f ends the stage (blocks not yet begun
    // are skipped) and is rethrown on the leader, the first one when several
    // threw.
    template <class F>
    void forEach(int count, int grain, double weight, const F& f) {
        forEachWith(count, grain, weight, 0, [f](int begin, int end, int worker, int) { f(begin, end, worker); });
    }
    // The same with f(begin, end).
    template <class F>
    void forRange(int count, int grain, double weight, const F& f) {
        forEachWith(count, grain, weight, 0, [f](int begin, int end, int, int) { f(begin, end); });
    }
    // The same with f(begin, end, worker, argument).
    template <class F>
    void forEachWith(int count, int grain, double weight, int argument, const F& f);

    // A pass: stages 0 to stages - 1 one after the other, the members going
    // from one to the next by themselves (the leader announces the pass, not
    // each stage). Stage s runs pass(begin, end, worker, s) in blocks over
    // [0, pass.count(s)) (0: no blocks), then, when pass.serial(s), the
    // leader alone runs pass.after(s) while the others wait. pass.weight(s)
    // is the cost of an index of stage s. count and serial must depend on s
    // alone (every member asks them); after may throw, which ends the pass
    // and is rethrown.
    template <class Pass>
    void runPass(int stages, int grain, const Pass& pass);

    // A graph (TaskGraph.h): `rounds` rounds of its nodes, node n of round r
    // as body(n, r, worker), each once its predecessors have run; returns
    // when every node of every round has. Each member takes the nodes of its
    // share of the lanes in program order and waits only for what its next
    // one needs; the members with nothing of their own to do take the ready
    // nodes that a member late or off its core leaves waiting. On one thread
    // the nodes run in program order. body must not throw.
    template <class Body>
    void runGraph(TaskGraph& graph, int rounds, const Body& body);

    // The leader works alone for a while (a serial stage, a caller's own
    // code): the helpers sleep until the next stage instead of spinning.
    void rest();
    // The next stage comes soon (a serial stage nears its end): sleeping
    // helpers wake now and wait for it spinning, since a core that slept
    // comes back slowly. The rest of the leader's work should take a few
    // hundred microseconds.
    void wakeSoon();

    // The largest body a stage or pass copies beside the pool's stage
    // (TeamPass.h says why); a pass of more stages is announced in parts.
    static constexpr std::size_t kInlineBody = TeamPass::kInlineBody;
    static constexpr int kMaxPassStages = TeamPass::kMaxStages;

    const TeamStats& stats() const { return m_stats; }
    void resetStats() { m_stats = TeamStats{}; }

private:
    // A pass of `stages` stages numbered from `argument` (shape null: one
    // stage of `count` indices and the weight `weight`), its body at `body`.
    void run(TeamPass::BlockFunction work, TeamPass::ShapeFunction shape, const void* body, int stages, int count,
             int argument, int grain, double weight, const TeamPass::LeaderCalls* leader);
    void runNodes(TaskGraph& graph, int rounds, TeamPass::NodeFunction work, const void* body);
    // The body where the helpers read it: copied beside the stage when it
    // can be and differs from what is there.
    template <class Body>
    const void* place(const Body& body);

    int m_size = 1;
    int m_capacity = 1;
    bool m_pooled = false;                  // holds the pool
    void* m_stageBody = nullptr;            // room for a body beside the stage (with the pool)
    const void* m_bodyKind = nullptr;       // what the room holds: a body of this kind,
    std::size_t m_bodySize = 0;             // this many bytes
    TeamStats m_stats;
};

template <class Body>
const void* Team::place(const Body& body) {
    if constexpr (std::is_trivially_copyable_v<Body> && std::is_trivially_destructible_v<Body> &&
                  sizeof(Body) <= kInlineBody && alignof(Body) <= 64) {
        // A body equal to the last one stays where it is (and in the helpers'
        // caches). Each body type has its own kind: the address of a static.
        static const char kind = 0;
        if (m_bodyKind != &kind || m_bodySize != sizeof(Body) ||
            std::memcmp(m_stageBody, static_cast<const void*>(&body), sizeof(Body)) != 0) {
            new (m_stageBody) Body(body);
            m_bodyKind = &kind;
            m_bodySize = sizeof(Body);
        }
        return m_stageBody;
    } else {
        return static_cast<const void*>(&body);
    }
}

template <class F>
void Team::forEachWith(int count, int grain, double weight, int argument, const F& f) {
    if (count <= 0) return;
    if (m_size <= 1) {
        f(0, count, 0, argument);
        return;
    }
    const TeamPass::BlockFunction work = [](const void* body, int begin, int end, int worker, int argument) {
        (*static_cast<const F*>(body))(begin, end, worker, argument);
    };
    run(work, nullptr, place(f), 1, count, argument, grain, weight, nullptr);
}

template <class Pass>
void Team::runPass(int stages, int grain, const Pass& pass) {
    if (stages <= 0) return;
    if (m_size <= 1) {
        for (int s = 0; s < stages; ++s) {
            const int count = pass.count(s);
            if (count > 0) pass(0, count, 0, s);
            if (pass.serial(s)) pass.after(s);
        }
        return;
    }
    const TeamPass::BlockFunction work = [](const void* body, int begin, int end, int worker, int stage) {
        (*static_cast<const Pass*>(body))(begin, end, worker, stage);
    };
    const TeamPass::ShapeFunction shape = [](const void* body, int stage) {
        const Pass& p = *static_cast<const Pass*>(body);
        return TeamPass::Shape{p.count(stage), p.serial(stage)};
    };
    const TeamPass::LeaderCalls leader{
        &pass, [](const void* p, int stage) { return static_cast<const Pass*>(p)->weight(stage); },
        [](const void* p, int stage) { static_cast<const Pass*>(p)->after(stage); }};
    const void* body = place(pass);
    for (int first = 0; first < stages; first += kMaxPassStages) {
        run(work, shape, body, std::min(kMaxPassStages, stages - first), 0, first, grain, 0.0, &leader);
    }
}

template <class Body>
void Team::runGraph(TaskGraph& graph, int rounds, const Body& body) {
    if (rounds <= 0 || graph.empty()) return;
    if (m_size <= 1 || graph.laneCount() <= 1) {
        const int nodes = graph.nodeCount();
        for (int r = 0; r < rounds; ++r) {
            for (int n = 0; n < nodes; ++n) body(n, r, 0);
        }
        return;
    }
    const TeamPass::NodeFunction work = [](const void* b, int node, int round, int worker) {
        (*static_cast<const Body*>(b))(node, round, worker);
    };
    runNodes(graph, rounds, work, place(body));
}

} // namespace Velor
