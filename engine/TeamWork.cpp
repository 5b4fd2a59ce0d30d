/*
 * Picks a team size from the most demanding of several amounts of work.
 */
#include "engine/TeamWork.h"

#include "engine/Processors.h"

#include <algorithm>

namespace Velor {

int teamSizeFor(std::initializer_list<WorkAmount> works) {
    long long threads = 1;
    // Integer division: 20000 substep particles at 8192 per thread give 2 threads.
    for (const WorkAmount& w : works) threads = std::max(threads, w.amount / scaleOf(w.work).perThread);
    if (threads <= 1) return 1;
    return static_cast<int>(std::min<long long>(threads, usableProcessors()));
}

} // namespace Velor
