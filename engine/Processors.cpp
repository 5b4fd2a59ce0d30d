#include "engine/Processors.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace Velor {

namespace {

int affinityCount() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

// A decimal number, the whole text. strtoll saturates a number beyond 64 bits
// at LLONG_MAX (or LLONG_MIN), which is kept: a quota or period that large
// counts as the largest there is.
bool parseNumber(const std::string& text, long long& value) {
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0';
}

// "max 100000" or "<quota> <period>" (microseconds): the processors the
// quota buys, rounded up and at most INT_MAX (a quota beyond 64 bits buys
// that many: no machine has them, so it caps nothing); 0 for no quota or a
// text that is not one.
int quotaOf(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    std::string period;
    if (!(in >> quota >> period) || quota == "max") return 0;
    long long q = 0;
    long long p = 0;
    if (!parseNumber(quota, q) || !parseNumber(period, p) || q <= 0 || p <= 0) return 0;
    // Rounded up without q + p - 1, which overflows near the 64-bit limit.
    const long long cpus = q / p + (q % p != 0 ? 1 : 0);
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

// What the OpenMP runtime said when the engine loaded (see Processors.h).
struct OpenMPStart {
    bool fromEnvironment; // OMP_NUM_THREADS held a thread count
    int reported;         // omp_get_max_threads() then
};

// A count the runtime takes from OMP_NUM_THREADS: a positive number, the
// first of a list.
bool threadCountIn(const char* text) {
    if (text == nullptr) return false;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    while (end != text && std::isspace(static_cast<unsigned char>(*end))) ++end;
    return end != text && n > 0 && (*end == '\0' || *end == ',');
}

const OpenMPStart& openMPStart() {
    static const OpenMPStart start{threadCountIn(std::getenv("OMP_NUM_THREADS")), omp_get_max_threads()};
    return start;
}

// Read as the engine loads, before the program can call omp_set_num_threads.
[[maybe_unused]] const bool g_openMPStartRead = (openMPStart(), true);

// The OpenMP thread limit the program gave, 0 when it gave none.
int givenThreadLimit() {
    const OpenMPStart& start = openMPStart();
    const int now = omp_get_max_threads();
    return start.fromEnvironment || now != start.reported ? now : 0;
}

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
    const int threads = givenThreadLimit();
    if (threads > 0) n = std::min(n, threads);
    return std::max(1, n);
}

void forgetCgroupLimit() { g_cgroupLimit.store(-1, std::memory_order_relaxed); }

} // namespace Velor
