#pragma once

#include <cstddef>
#include <cstdint>

namespace Velor {

// The form in which a team hands its work to the pool of helper threads
// (Team.h builds it, Pool.h runs it), and what the leader measures of it.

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
// Roughly how many of those make a second.
double stageTicksPerSecond();

namespace TeamPass {

// The largest body a stage or pass copies beside the pool's stage, where
// every member reads it at once (a chain of pointers into the leader's stack
// would cost each helper a miss per link, at every stage). The body of a hot
// stage should capture what it needs by value.
constexpr std::size_t kInlineBody = 192;
// A pass of more stages is announced in parts of this many.
constexpr int kMaxStages = 256;
// A stage has at most this many blocks.
constexpr int kMaxBlocks = 256;

// What a member needs of a stage of a pass: its count and whether the
// leader runs a serial part after it.
struct Shape {
    int count;
    bool serial;
};
// Block [begin, end) of a stage (`argument`: the stage's number, or the
// argument of a single stage).
using BlockFunction = void (*)(const void* body, int begin, int end, int worker, int argument);
using ShapeFunction = Shape (*)(const void* body, int stage);
// The leader's own callbacks of a pass, on the caller's object.
struct LeaderCalls {
    const void* pass;
    double (*weight)(const void* pass, int stage);
    void (*after)(const void* pass, int stage);
};
// Node `node` of round `round` of a graph (TaskGraph.h). It must not throw.
using NodeFunction = void (*)(const void* body, int node, int round, int worker);

} // namespace TeamPass

} // namespace Velor
