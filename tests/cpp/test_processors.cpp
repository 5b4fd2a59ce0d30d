#include <gtest/gtest.h>

#include "engine/Processors.h"

#include <omp.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

using namespace Velor;

// The processors a team may use: the affinity mask, the cgroup quota and the
// OpenMP thread limit.

namespace {

// A cgroup v2 tree of our own: the cpu.max text of each cgroup on a path.
class CgroupTree {
public:
    CgroupTree() : m_root(std::filesystem::temp_directory_path() / ("velor_cgroup_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
    }
    ~CgroupTree() { std::filesystem::remove_all(m_root); }
    void quota(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(m_root.string() + path);
        std::ofstream(m_root.string() + (path == "/" ? "" : path) + "/cpu.max") << text << "\n";
    }
    std::string root() const { return m_root.string(); }

private:
    std::filesystem::path m_root;
};

} // namespace

TEST(Processors, ACgroupQuotaCapsThemRoundedUpTheLeastOnThePathWinning) {
    CgroupTree tree;
    tree.quota("/", "max 100000");
    tree.quota("/user.slice", "250000 100000");      // 2.5 processors
    tree.quota("/user.slice/job", "max 100000");
    const std::string self = "0::/user.slice/job\n";
    EXPECT_EQ(cgroupProcessorLimit(self, tree.root()), 3);
    tree.quota("/user.slice/job", "50000 100000");    // half a processor
    EXPECT_EQ(cgroupProcessorLimit(self, tree.root()), 1);

    const struct {
        const char* self;
        int limit;
    } cases[] = {
        {"0::/\n", 0},                                  // the root has no quota
        {"12:cpu,cpuacct:/user.slice/job\n", 0},        // cgroup v1 only: not read
        {"0::/elsewhere\n", 0},                         // no cpu.max on the path
        {"0::/user.slice/../../etc\n", 0},             // a path that leaves the tree
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroupProcessorLimit(c.self, tree.root()), c.limit) << c.self;

    // What one cpu.max text allows. A number beyond 64 bits counts as the
    // largest one: such a quota is as good as none.
    const struct {
        const char* text;
        int limit;
    } quotas[] = {
        {"garbage 100000", 0},
        {"max 100000", 0},
        {"100000 100000", 1},
        {"100001 100000", 2},
        {"0 100000", 0},
        {"100000 0", 0},
        {"100000 -100000", 0},
        {"100000", 0},
        {"12x 100000", 0},
        {"99999999999999999999 100000", INT_MAX},
        {"-99999999999999999999 100000", 0},
        {"9223372036854775807 100000", INT_MAX},
        {"9223372036854775807 1", INT_MAX},
        {"9223372036854775807 9223372036854775807", 1},
        {"9223372036854775806 9223372036854775807", 1},
        {"100000 99999999999999999999", 1},
    };
    for (const auto& q : quotas) {
        tree.quota("/odd", q.text);
        EXPECT_EQ(cgroupProcessorLimit("0::/odd\n", tree.root()), q.limit) << q.text;
    }
}

TEST(Processors, TheAffinityMaskAndTheOpenMPLimitCapThem) {
    const int all = usableProcessors();
    ASSERT_GE(all, 1);
    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    EXPECT_EQ(usableProcessors(), 1);
    omp_set_num_threads(previous);
#if defined(__linux__)
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usableProcessors(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(usableProcessors(), all);
#endif
}
