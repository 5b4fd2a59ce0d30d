#include "engine/NeighbourListPolicy.h"

#include <algorithm>

namespace Velor {

bool NeighbourListPolicy::wanted() {
    if (m_pause == 0) return true;
    --m_pause;
    return false;
}

void NeighbourListPolicy::listsStarted() {
    m_served = 0;
    m_passes = 0;
    m_listSeconds = 0.0;
}

bool NeighbourListPolicy::keep(double moved, double farMove, long long escaped, int count) {
    m_drift = moved / std::max(m_passes, 1);
    const double escapes = m_team > 1 ? kKeptEscapes : kKeptEscapesAlone;
    return moved < kKeptMoveShare * farMove && escaped <= escapes * count;
}

bool NeighbourListPolicy::passEnded(const Pass& pass) {
    if (pass.timed) {
        if (pass.listsInUse) {
            m_listSeconds += pass.seconds;
            ++m_passes;
        } else {
            m_searchSeconds =
                m_searchSeconds > 0.0 ? m_searchSeconds + kSearchEase * (pass.seconds - m_searchSeconds) : pass.seconds;
        }
    }
    // The radius of the next lists: room for a few times the largest move a
    // contact of this pass made, at once when moves grow, slowly when they
    // shrink.
    if (pass.listsInUse) {
        const double room = std::max(kMoveRoom * pass.farthest, m_team > 1 ? 0.0 : kDriftRoom * m_drift);
        const double wanted = pass.farMovers > 0 || !pass.listedAtEnd
                                  ? kMaxRadius
                                  : std::clamp(1.0 + room / pass.thickness, kMinRadius, kMaxRadius);
        m_nextRadius = wanted >= m_nextRadius ? wanted : std::max(wanted, m_nextRadius - kRadiusEase);
    }
    // Their reach: wider where contacts move particles out of their boxes
    // often enough (the reach of the lists in use bounds what was seen, so a
    // narrower one comes back only when it would rarely fail).
    if (pass.listedAtEnd && pass.queries > 0) {
        const double share = kEscapeSample * static_cast<double>(pass.escapes) / static_cast<double>(pass.queries);
        if (share > kWidenAbove && m_team > 1) {
            m_nextReach = kWideReach;
        } else if (share < kNarrowBelow) {
            m_nextReach = 1.0;
        }
    }
    // The lists go on while they hold and serve.
    if (!pass.listsInUse) return false;
    const bool served = 2 * pass.answered >= pass.queries;
    if (served) ++m_served;
    return served && pass.listedAtEnd;
}

void NeighbourListPolicy::ended() {
    // On a team, lists that served their own pass paid for themselves. On
    // one thread they paid when the passes they served (their finding and
    // checks included) took less on average than the recent passes of
    // searches; before any such pass, when they served a few passes.
    bool paid = m_served >= kMinListServed;
    if (m_team > 1) {
        paid = m_served >= 1;
    } else if (m_searchSeconds > 0.0 && m_passes > 0) {
        paid = m_listSeconds / m_passes < kPaidShare * m_searchSeconds;
    }
    if (!paid) {
        m_failures = std::min(m_failures + 1, kMaxBackOff);
        m_pause = 1 << m_failures;
    } else {
        m_failures = 0;
    }
}

void NeighbourListPolicy::dropped() {
    m_served = 0;
    m_passes = 0;
    ended();
}

} // namespace Velor
