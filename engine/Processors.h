#pragma once

#include <string>

namespace Velor {

// The processors the calling thread may use now: its affinity mask, capped by
// the CPU quota of its cgroup (v2 "cpu.max" of the cgroup and its ancestors,
// rounded up) and by the OpenMP thread limit (OMP_NUM_THREADS or
// omp_set_num_threads). At least 1.
int usableProcessors();

// The quota part of the above, read from a cgroup v2 tree: `selfCgroup` is the
// text of /proc/self/cgroup, `root` the cgroup mount. 0 when no quota applies;
// a quota too large to count (beyond 64 bits) allows INT_MAX processors.
int cgroupProcessorLimit(const std::string& selfCgroup, const std::string& root);

// The quota is read once and kept; a forked child, which may be moved to
// another cgroup, reads it afresh after this.
void forgetCgroupLimit();

} // namespace Velor
