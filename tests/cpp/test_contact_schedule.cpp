#include <gtest/gtest.h>

#include "engine/ContactSchedule.h"
#include "engine/Team.h"

#include <cstring>
#include <random>
#include <vector>

using namespace Velor;

// The pass's layout for the team: particle i's work reads and writes i and
// the entries of its list; run on the team, the nodes must give the plain
// loop's result whatever their lanes.

namespace {

using Lists = std::vector<std::vector<int>>;

// Lists of entries above each particle: near ones (a strip of the cloth),
// and in folded parts, entries far ahead (another layer).
Lists randomLists(unsigned seed, int count, int folded) {
    std::mt19937 random(seed);
    Lists lists(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int entries = static_cast<int>(random() % 4 == 0 ? random() % 12 : 0);
        for (int k = 0; k < entries; ++k) {
            int j = i + 1 + static_cast<int>(random() % 40);
            if (i < folded && random() % 2 == 0) j = count / 2 + static_cast<int>(random() % (count / 2));
            if (j > i && j < count) lists[i].push_back(j);
        }
    }
    return lists;
}

// The work of particle i: an update of i and of its entries whose result
// depends on the order of the particles whose sets meet.
void solve(const Lists& lists, int i, double* values) {
    for (int j : lists[i]) {
        const double d = values[j] - values[i];
        values[i] += 0.25 * d + 1e-3;
        values[j] -= 0.125 * d - 1e-4 * i;
    }
    values[i] = values[i] * 1.0000001 + 1e-6;
}

ContactSchedule scheduleOf(const Lists& lists, int first, int lanes, double nodeCost) {
    ContactSchedule schedule;
    schedule.build(first, static_cast<int>(lists.size()), lanes, nodeCost, [&](int i, auto&& f) {
        for (int j : lists[i]) f(j);
    });
    return schedule;
}

struct Body {
    const Lists* lists;
    const ContactSchedule* schedule;
    double* values;

    void operator()(int node, int, int) const {
        const ContactSchedule::Node& n = schedule->node(node);
        for (int i = n.begin; i < n.end; ++i) solve(*lists, i, values);
    }
};

} // namespace

TEST(ContactSchedule, TheTeamGivesThePlainLoopsResultBitwise) {
    const struct {
        int count;
        int first;
        int folded;
        double nodeCost;
    } cases[] = {{4000, 0, 0, 40.0}, {4000, 37, 1500, 40.0}, {3000, 5, 3000, 200.0}, {50, 0, 50, 1.0}};
    for (const auto& c : cases) {
        const Lists lists = randomLists(11u + static_cast<unsigned>(c.count + c.folded), c.count, c.folded);
        std::vector<double> expected(static_cast<std::size_t>(c.count));
        for (int i = 0; i < c.count; ++i) expected[i] = 1.0 + 1e-3 * i;
        std::vector<double> start = expected;
        for (int pass = 0; pass < 3; ++pass) {
            for (int i = c.first; i < c.count; ++i) solve(lists, i, expected.data());
        }
        for (int size : {1, 2, 3, 8}) {
            for (int lanes : {1, 2, size, 3 * size}) {
                ContactSchedule schedule = scheduleOf(lists, c.first, lanes, c.nodeCost);
                ASSERT_FALSE(schedule.empty());
                // The nodes cover the particles from the first one on, in order.
                int next = c.first;
                for (int k = 0; k < schedule.nodeCount(); ++k) {
                    ASSERT_EQ(schedule.node(k).begin, next);
                    ASSERT_LT(schedule.node(k).begin, schedule.node(k).end);
                    next = schedule.node(k).end;
                }
                ASSERT_EQ(next, c.count);
                std::vector<double> values = start;
                Team team(size);
                for (int pass = 0; pass < 3; ++pass) {
                    team.runGraph(schedule.graph(), 1, Body{&lists, &schedule, values.data()});
                }
                EXPECT_EQ(0, std::memcmp(values.data(), expected.data(), values.size() * sizeof(double)))
                    << "count " << c.count << " folded " << c.folded << " team " << size << " lanes " << lanes;
            }
        }
    }
}

TEST(ContactSchedule, SpreadsIndependentParticlesAndKeepsAChainOnOneLane) {
    const int count = 2000;
    Lists apart(count);
    for (int i = 0; i < count; i += 3) apart[i] = {i + 1};
    const ContactSchedule spread = scheduleOf(apart, 0, 8, 20.0);
    EXPECT_LT(spread.spanShare(), 1.0 / 8 + 0.02);

    Lists chain(count);
    for (int i = 0; i + 1 < count; ++i) chain[i] = {i + 1};
    const ContactSchedule chained = scheduleOf(chain, 0, 8, 20.0);
    EXPECT_DOUBLE_EQ(chained.spanShare(), 1.0);
    for (int k = 1; k < chained.nodeCount(); ++k) {
        EXPECT_EQ(chained.graph().laneOf(k), chained.graph().laneOf(0)) << "a chain stays where its particles are";
    }
}
