#pragma once

namespace Velor {

// When the self-collision pass finds neighbour lists, how far they reach, and
// whether they paid. Nothing here changes a result, only the work: the lists
// answer exactly whatever their radius and reach (SelfCollision.h).
class NeighbourListPolicy {
public:
    // --- The tuning, and why ------------------------------------------------
    //
    // Lists found again in every pass pay on a team, whose members find them
    // while the leader waits for nothing else: lists that end before serving
    // one pass (a pass is served when they answer at least half its queries)
    // did not pay. On one thread, where finding them costs about a pass of
    // searches, they pay when their passes cost less than searching: less
    // than kPaidShare of the running mean of the passes without lists (lists
    // that merely break even do not: trying them again costs a finding),
    // each new pass of searches weighing kSearchEase in that mean; before any
    // pass of searches was timed, when they served kMinListServed passes.
    static constexpr int kMinListServed = 3;
    static constexpr double kSearchEase = 0.25;
    static constexpr double kPaidShare = 0.8;
    // Lists that did not pay are not found again for 2, 4, ... passes, each
    // failure in a row doubling the pause up to 2^kMaxBackOff passes.
    static constexpr int kMaxBackOff = 6;
    // A list's radius leaves room for kMoveRoom times the largest move a
    // contact made in the last pass (from kMinRadius to kMaxRadius
    // thicknesses); it comes down by at most kRadiusEase thicknesses a pass.
    // On one thread, where finding lists costs about a pass of searches, it
    // also leaves room for kDriftRoom times the drift of a pass (the largest
    // move between passes): with the lists kept while the moves stay below
    // kKeptMoveShare of half the limit (a fifth of the room), that lets
    // them serve about six passes.
    static constexpr double kMaxRadius = 2.0;
    static constexpr double kMinRadius = 1.25;
    static constexpr double kMoveRoom = 3.0;
    static constexpr double kRadiusEase = 0.05;
    static constexpr double kDriftRoom = 15.0;
    // A list's box is its particle's query box, or one reaching kWideReach
    // thicknesses each way where more than kWidenAbove of a pass's queries
    // left the query box since the lists were found (until fewer than
    // kNarrowBelow would): a wider box costs the team about 2.5 times the
    // cells to find. One moved particle in kEscapeSample is asked. On one
    // thread a wider box costs the leader itself the finding: its lists
    // search where they fail instead.
    static constexpr double kWideReach = 1.25;
    static constexpr double kWidenAbove = 0.02;
    static constexpr double kNarrowBelow = 0.005;
    static constexpr int kEscapeSample = 8;
    // Lists checked before a later pass are kept while no particle has moved
    // more than kKeptMoveShare of the way to a far mover since they were
    // found (the rest is left for the moves of the pass's own contacts), and
    // while at most this share of the particles have left their list's box:
    // few on a team (kKeptEscapes), whose members find new lists at once;
    // more on one thread (kKeptEscapesAlone), where a particle that left its
    // box costs a search of its own (as without lists) but new lists cost
    // the leader about five passes of searches.
    static constexpr double kKeptMoveShare = 0.8;
    static constexpr double kKeptEscapes = 0.03;
    static constexpr double kKeptEscapesAlone = 0.3;

    // --- Decisions ----------------------------------------------------------

    // Whether lists are to be found now (after a failure, false for a while:
    // each call counts the pause down).
    bool wanted();
    // The radius and reach of the next lists, in thicknesses.
    double radius() const { return m_nextRadius; }
    double reach() const { return m_nextReach; }
    // The team that finds and checks the lists.
    void setTeam(int size) { m_team = size; }
    // New lists: their passes are counted from here.
    void listsStarted();
    // What finding or checking the lists took.
    void addListSeconds(double seconds) { m_listSeconds += seconds; }
    // The check before a later pass found the largest move `moved` since the
    // lists were found (farMove: the move that makes a far mover) and
    // `escaped` of `count` particles out of their list's box: whether the
    // lists are kept.
    bool keep(double moved, double farMove, long long escaped, int count);

    // What a pass saw: whether lists were in use (from its start to its
    // end: the pass does not change that), whether they still answered at
    // its end (no far mover overflow), its far movers and the largest move
    // of a particle a contact moved, the sampled escapes, its queries and
    // how many the lists answered, its time (when timed).
    struct Pass {
        bool listsInUse;
        bool listedAtEnd;
        int farMovers;
        double farthest;
        double thickness;
        long long escapes;
        long long queries;
        long long answered;
        bool timed;
        double seconds;
    };
    // Adapts the next lists to the pass; whether the lists in use go on.
    bool passEnded(const Pass& pass);
    // The lists in use end (judged by the passes they served), or are given
    // up (memory: a failure whatever they served).
    void ended();
    void dropped();

private:
    double m_nextRadius = kMaxRadius; // the next lists' radius, in thicknesses
    double m_nextReach = 1.0;         // ... and how far their boxes reach
    int m_team = 1;                   // the team that finds the lists
    int m_pause = 0;                  // passes to run without lists
    int m_failures = 0;               // lists in a row that ended before they paid
    int m_served = 0;                 // passes the current lists served
    int m_passes = 0;                 // passes they were in use
    double m_listSeconds = 0.0;       // ... and what those passes and the lists' finding took
    double m_searchSeconds = 0.0;     // a running mean of the passes without lists
    double m_drift = 0.0;             // the largest move a pass of the last checked lists, on average
};

} // namespace Velor
