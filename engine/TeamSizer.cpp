#include "engine/TeamSizer.h"

#include <algorithm>

namespace Velor {

namespace {

// A team slower than its leader alone (the median of its recent windows)
// shrinks. A trial of a larger team stays when it beats the team it grew
// from by kTrialGain, and a team grown from the leader alone must beat it
// by kMinSpeedUp.
constexpr double kShrinkBelow = 1.0;
constexpr double kMinSpeedUp = 1.25;
constexpr double kTrialGain = 1.15;
// Windows in a row below this say at once that the team is in the way (a
// busy machine): it goes back to its leader.
constexpr double kHopeless = 0.5;
constexpr int kHopelessRuns = 3;
// A judged window holds at least this many stages and lasts at least this
// long (a stall of a millisecond now and then spoils no window); the median
// is taken once this many windows were judged at a size.
constexpr int kWindowStages = 8;
constexpr double kWindowSeconds = 2e-3;
constexpr int kMinJudged = 5;
// Substeps before the next trial of a larger team: this many, doubled after
// every trial that failed, up to 2^kMaxBackoff times as many.
constexpr long long kTrialDelay = 16;
constexpr int kMaxBackoff = 8;

} // namespace

double TeamSizer::median() const {
    const int n = std::min(m_judged, kHistory);
    double sorted[kHistory];
    for (int k = 0; k < n; ++k) {
        // Insertion: a handful of values.
        int j = k;
        for (; j > 0 && sorted[j - 1] > m_history[k]; --j) sorted[j] = sorted[j - 1];
        sorted[j] = m_history[k];
    }
    return n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

int TeamSizer::size(int limit) {
    limit = std::max(limit, 1);
    if (m_size <= 0 || m_size > limit) {
        m_size = limit;
        m_judged = 0;
    }
    if (m_trialFrom == 0 && m_size < limit && m_substeps >= m_nextTrial) {
        m_trialFrom = m_size;
        m_trialBase = m_size > 1 ? m_lastSpeedUp : 1.0;
        m_size = std::min(limit, 2 * m_size);
        m_window = TeamStats{};
        m_judged = 0;
    }
    return m_size;
}

void TeamSizer::shrinkTo(int size) {
    m_size = std::max(size, 1);
    m_lastSpeedUp = 0.0;
    m_judged = 0;
    m_failures = std::min(m_failures + 1, kMaxBackoff);
    m_nextTrial = m_substeps + (kTrialDelay << m_failures);
}

void TeamSizer::measured(int size, const TeamStats& stats, bool settled) {
    ++m_substeps;
    if (size != m_size || !settled) {
        // The team could not be had at the size chosen, or its helpers may
        // be waking: nothing to judge.
        m_window = TeamStats{};
        return;
    }
    if (size <= 1) return;
    m_window.leaderTicks += stats.leaderTicks;
    m_window.wallTicks += stats.wallTicks;
    m_window.units += stats.units;
    m_window.leaderUnits += stats.leaderUnits;
    m_window.stages += stats.stages;
    if (m_window.stages < kWindowStages || m_window.wallTicks < kWindowSeconds * stageTicksPerSecond()) return;
    const double speedUp = m_window.leaderUnits > 0.0 ? m_window.speedUp() : static_cast<double>(size);
    m_window = TeamStats{};
    m_history[m_judged % kHistory] = speedUp;
    ++m_judged;

    // Hopeless windows in a row: the team is in the way.
    if (m_judged >= kHopelessRuns) {
        bool hopeless = true;
        for (int k = 1; k <= kHopelessRuns; ++k) hopeless = hopeless && m_history[(m_judged - k) % kHistory] < kHopeless;
        if (hopeless) {
            m_trialFrom = 0;
            shrinkTo(1);
            return;
        }
    }
    if (m_judged < kMinJudged) return;
    const double typical = median();
    if (m_trialFrom != 0) {
        // A trial stays when it pays better than the team it grew from.
        if (typical >= (m_trialFrom == 1 ? kMinSpeedUp : kTrialGain * m_trialBase)) {
            m_failures = 0;
            m_nextTrial = m_substeps + kTrialDelay;
            m_lastSpeedUp = typical;
            m_trialFrom = 0;
        } else {
            const int from = m_trialFrom;
            m_trialFrom = 0;
            shrinkTo(from);
        }
        return;
    }
    if (typical >= kShrinkBelow) {
        m_lastSpeedUp = typical;
        return;
    }
    // Shrink: to half while the team is not hopeless, else to the leader.
    shrinkTo(typical >= kHopeless ? size / 2 : 1);
}

} // namespace Velor
