#pragma once

#include <string>

namespace Velor {

// The processors the calling thread may use now: its affinity mask, capped by
// the CPU quota of its cgroup (v2 "cpu.max" of the cgroup and its ancestors,
// rounded up) and by an OpenMP thread limit when the program gave one. At
// least 1. The mask is read at every call: a process started on one
// processor and widened later gets the processors it has now.
//
// The OpenMP runtime fixes omp_get_max_threads() when it loads, from the
// affinity mask of that moment, whether or not the program asked for a
// limit, so its value alone says nothing. A limit counts as given when
// - OMP_NUM_THREADS holds a thread count (a number, or a list whose first
//   entry is one) as the engine loads: the runtime has read it by then, and
//   later changes of the environment reach neither; or
// - omp_get_max_threads() on the calling thread differs from what it
//   returned as the engine loaded: omp_set_num_threads was called since, on
//   this thread (the setting is each thread's own).
// A call that sets the value the runtime had again cannot be told from none,
// nor can one made before the engine loaded: the mask decides then.
int usableProcessors();

// The quota part of the above, read from a cgroup v2 tree: `selfCgroup` is the
// text of /proc/self/cgroup, `root` the cgroup mount. 0 when no quota applies;
// a quota too large to count (beyond 64 bits) allows INT_MAX processors.
int cgroupProcessorLimit(const std::string& selfCgroup, const std::string& root);

// The quota is read once and kept; a forked child, which may be moved to
// another cgroup, reads it afresh after this.
void forgetCgroupLimit();

} // namespace Velor
