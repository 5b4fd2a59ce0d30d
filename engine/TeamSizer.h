#pragma once

#include "engine/Team.h"

namespace Velor {

// How many threads a solver's team uses, from what its stages measured:
// results do not depend on the team, so the team may shrink when its
// helpers do not pay for themselves (a busy machine, several simulations at
// once) and grow again when trying more pays. The judgement rests on the
// median of recent windows, so that a stall now and then (a helper's core
// taken for a while) moves nothing; trials of a larger team come less often
// after each failed one.
class TeamSizer {
public:
    // The size for the next substep, at most `limit` (the work's and the
    // machine's limit).
    int size(int limit);
    // What a substep run at `size` measured (Team::stats()). `settled` is
    // false while caches and helpers warm up (the solver's first update):
    // it is not judged then.
    void measured(int size, const TeamStats& stats, bool settled = true);

    // The present choice (0 until the first call of size(): a new sizer
    // starts at the limit).
    int current() const { return m_size; }

private:
    static constexpr int kHistory = 8;
    double median() const;
    void shrinkTo(int size);

    int m_size = 0;         // 0: the limit
    int m_trialFrom = 0;    // the size a trial grew from (0: no trial)
    double m_trialBase = 0; // the speed-up at that size
    double m_lastSpeedUp = 0; // the median speed-up at the present size
    int m_failures = 0;     // trials in a row that did not pay
    long long m_substeps = 0;
    long long m_nextTrial = 0;
    TeamStats m_window;     // measurements not yet judged
    double m_history[kHistory] = {}; // speed-ups of the last windows at the present size
    int m_judged = 0;       // windows judged at the present size
};

} // namespace Velor
