#include <gtest/gtest.h>

#include "engine/Team.h"
#include "engine/TeamSizer.h"

#include <algorithm>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velor;

// The team of threads the frame loop runs on: its stages, its pool and how a
// solver sizes it.

TEST(Team, EveryIndexOfAStageRunsOnceBeforeTheStageEnds) {
    // More threads than most machines have cores: members that lose their
    // core must not lose blocks, and a stage must not end before all ran.
    for (int size : {2, 5, 16}) {
        Team team(size);
        ASSERT_GE(team.capacity(), 1);
        std::vector<int> runs(10007, 0);
        std::atomic<long long> sum{0};
        for (int stage = 0; stage < 200; ++stage) {
            const int count = 1 + (stage * 977) % 10007;
            team.forEach(count, 7, 1.0, [&](int begin, int end, int worker) {
                ASSERT_GE(worker, 0);
                ASSERT_LT(worker, team.capacity());
                for (int i = begin; i < end; ++i) ++runs[i];
                sum.fetch_add(end - begin);
            });
            // What the stage wrote is all there once it returns.
            for (int i = 0; i < count; ++i) ASSERT_EQ(runs[i], 1) << size << " threads, stage " << stage;
            std::fill(runs.begin(), runs.begin() + count, 0);
            if (stage % 50 == 49) team.rest();
            if (stage == 100) team.resize(std::max(1, team.capacity() / 2));
        }
        EXPECT_GT(sum.load(), 0);
    }
}

namespace {

// Every index of a stage of 4096 runs: the team works after what went before.
void expectEveryIndexRuns(Team& team) {
    std::vector<int> seen(4096, 0);
    team.forRange(4096, 16, 1.0, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) seen[i] = 1;
    });
    for (int v : seen) ASSERT_EQ(v, 1);
}

} // namespace

TEST(Team, AnExceptionOfAnyMemberReachesTheLeaderAndTheTeamGoesOn) {
    Team team(4);
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> ran{0};
        EXPECT_THROW(team.forRange(4096, 16, 1.0,
                                   [&](int begin, int end) {
                                       ran.fetch_add(1);
                                       if (begin <= 3000 && 3000 < end) throw std::runtime_error("block failed");
                                   }),
                     std::runtime_error);
        EXPECT_GE(ran.load(), 1);
        expectEveryIndexRuns(team);
    }
}

namespace {

// A pass that counts how often each index of each stage ran; stage `failing`
// throws in its first block.
struct CountingPass {
    int* hits;
    int indices;
    int failing;
    int count(int) const { return indices; }
    bool serial(int) const { return false; }
    double weight(int) const { return 1.0; }
    void after(int) const {}
    void operator()(int begin, int end, int, int stage) const {
        for (int i = begin; i < end; ++i) ++hits[stage * indices + i];
        if (stage == failing && begin == 0) throw std::runtime_error("stage failed");
    }
};

} // namespace

TEST(Team, APassThatFailedRunsNoMoreBlocksOnceItHasThrown) {
    // Members may already hold blocks of the stage after the failing one;
    // none may run once the failure has reached the caller (they would write
    // into the next pass here). More members than cores make members lose
    // their core in the middle.
    for (int size : {4, 16}) {
        Team team(size);
        const int stages = 40;
        const int indices = 64 * team.capacity();
        std::vector<int> hits(static_cast<std::size_t>(stages) * indices, 0);
        for (int round = 0; round < 100; ++round) {
            EXPECT_THROW(team.runPass(stages, 4, CountingPass{hits.data(), indices, round % stages}),
                         std::runtime_error);
            std::fill(hits.begin(), hits.end(), 0);
            team.runPass(stages, 4, CountingPass{hits.data(), indices, -1});
            for (std::size_t k = 0; k < hits.size(); ++k) {
                ASSERT_EQ(hits[k], 1) << size << " threads, round " << round << ", stage " << k / indices;
            }
        }
    }
}

namespace {

// A pass with serial parts: stage s has `count(s)` indices and a serial part
// when `serialEvery` divides s + 1 (so the last stage has one when it
// divides the stage count). A serial part checks that its stage's blocks
// all ran and that no block of a later stage has begun; the one of stage
// `failing` throws.
struct SerialPass {
    std::atomic<int>* ran; // blocks' indices run, by stage
    int stages;
    int indices;
    int serialEvery;
    int failing;
    std::atomic<int>* wrong;
    int count(int s) const { return s % 3 == 2 ? 0 : indices; }
    bool serial(int s) const { return (s + 1) % serialEvery == 0; }
    double weight(int) const { return 1.0; }
    void operator()(int begin, int end, int, int s) const { ran[s].fetch_add(end - begin); }
    void after(int s) const {
        if (ran[s].load() != count(s)) wrong->fetch_add(1);
        for (int later = s + 1; later < stages; ++later) {
            if (ran[later].load() != 0) wrong->fetch_add(1);
        }
        if (s == failing) throw std::runtime_error("serial part failed");
    }
};

} // namespace

TEST(Team, MembersWaitForTheSerialPartsOfAPassIncludingAtItsEnd) {
    // Serial parts between stages and at the end of the pass, stages
    // without indices, and a serial part that throws (the last one too):
    // the members hold back until each serial part is done, and the team
    // goes on after a failure.
    struct Case {
        int stages;
        int serialEvery;
        int failing;
    };
    const Case cases[] = {{12, 4, -1}, {12, 3, -1}, {1, 1, -1}, {12, 4, 11}, {12, 4, 3}, {1, 1, 0}};
    for (int size : {3, 16}) {
        Team team(size);
        for (const Case& c : cases) {
            for (int round = 0; round < 20; ++round) {
                std::vector<std::atomic<int>> ran(c.stages);
                std::atomic<int> wrong{0};
                const SerialPass pass{ran.data(), c.stages, 50 * team.capacity(), c.serialEvery, c.failing, &wrong};
                if (c.failing >= 0) {
                    EXPECT_THROW(team.runPass(c.stages, 4, pass), std::runtime_error);
                } else {
                    team.runPass(c.stages, 4, pass);
                    for (int s = 0; s < c.stages; ++s) ASSERT_EQ(ran[s].load(), pass.count(s)) << "stage " << s;
                }
                ASSERT_EQ(wrong.load(), 0) << size << " threads, " << c.stages << " stages, serial every "
                                           << c.serialEvery << ", failing " << c.failing;
            }
        }
        // The team still runs every block after the failures.
        expectEveryIndexRuns(team);
    }
}

TEST(Team, ATeamMadeWhileAnotherRunsLeadsItselfAlone) {
    // The pool serves one team: a team made inside a stage of another (a
    // caller's own code run by the solver) gets no helpers and still works.
    int outerCapacity = 0;
    {
        Team outer(4);
        outerCapacity = outer.capacity();
        outer.forRange(1, 1, 1.0, [&](int, int) {
            Team inner(4);
            EXPECT_EQ(inner.capacity(), 1);
            int total = 0;
            inner.forRange(100, 1, 1.0, [&](int begin, int end) { total += end - begin; });
            EXPECT_EQ(total, 100);
        });
    }
    Team after(4); // the pool is free again
    EXPECT_EQ(after.capacity(), outerCapacity);
}

TEST(TeamSizer, ShrinksATeamThatDoesNotPayAndTriesAgainLater) {
    // Times in milliseconds' worth of ticks: a window lasts a few.
    const double ms = 1e-3 * stageTicksPerSecond();
    const auto window = [ms](double leader, double wall, double leaderShare) {
        TeamStats stats;
        stats.leaderTicks = leader * ms / 20.0;
        stats.wallTicks = wall * ms / 20.0;
        stats.units = 1000.0;
        stats.leaderUnits = 1000.0 * leaderShare;
        stats.stages = 10;
        return stats;
    };
    TeamSizer sizer;
    EXPECT_EQ(sizer.size(8), 8);
    // A stall now and then moves nothing: the median of the windows pays.
    for (int w = 0; w < 40; ++w) {
        sizer.measured(8, w % 7 == 3 ? window(100.0, 900.0, 0.125) : window(100.0, 200.0, 0.125));
        ASSERT_EQ(sizer.size(8), 8) << w;
    }
    // The leader does everything and waits as long again: the team is in
    // the way, and goes back to its leader at once.
    for (int w = 0; w < 3; ++w) sizer.measured(8, window(100.0, 250.0, 1.0));
    EXPECT_EQ(sizer.size(8), 1);
    // Later a trial of two threads comes, and stays when it pays.
    int size = 1;
    for (int s = 0; s < 1000 && size == 1; ++s) {
        sizer.measured(1, TeamStats{});
        size = sizer.size(8);
    }
    ASSERT_EQ(size, 2);
    for (int w = 0; w < 5; ++w) sizer.measured(2, window(50.0, 55.0, 0.5));
    EXPECT_EQ(sizer.size(2), 2);
    EXPECT_DOUBLE_EQ(window(50.0, 55.0, 0.5).speedUp(), 100.0 / 55.0);
    // The first substep of a team is not judged.
    for (int w = 0; w < 10; ++w) sizer.measured(2, window(100.0, 1000.0, 1.0), false);
    EXPECT_EQ(sizer.size(2), 2);
}

namespace {

// In a child of fork: teams of `size` run stages and check every index ran
// once; exits 0 when they did, 1 when not (a hang ends by the alarm).
[[noreturn]] void runTeamsAndExit(int size) {
    alarm(5);
    std::vector<int> runs(5000, 0);
    for (int stage = 0; stage < 50; ++stage) {
        Team team(size);
        const int count = 1 + (stage * 311) % 5000;
        team.forRange(count, 3, 1.0, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) ++runs[i];
        });
        for (int i = 0; i < count; ++i) {
            if (runs[i] != 1) _exit(1);
        }
        std::fill(runs.begin(), runs.begin() + count, 0);
    }
    _exit(0);
}

} // namespace

TEST(Team, AChildForkedWhileAnotherThreadLeadsATeamRunsTeamsOfItsOwn) {
    // The other thread's pass is abandoned in the child, in whatever state
    // the fork found it: the child's own helpers must not follow it.
    for (int size : {3, 4, 8}) {
        std::atomic<bool> stop{false};
        std::thread leader([&] {
            // Short stages: a fork often lands inside one.
            std::vector<int> sink(2000, 0);
            while (!stop.load()) {
                Team team(size);
                for (int stage = 0; stage < 20; ++stage) {
                    team.forRange(2000, 16, 1.0, [&](int begin, int end) {
                        for (int i = begin; i < end; ++i) sink[i] += 1;
                    });
                }
            }
        });
        int bad = 0;
        for (int child = 0; child < 60; ++child) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) runTeamsAndExit(size);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
        }
        stop.store(true);
        leader.join();
        EXPECT_EQ(bad, 0) << "of 60 children forked while a team of " << size << " ran";
    }
}
