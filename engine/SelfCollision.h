#pragma once

#include "engine/ParticleAccess.h"

#include <cstdint>
#include <vector>

namespace Velor {

class SpatialHash;

// The solver's self-collision pass: every movable particle i in ascending
// order queries the spatial hash for the particles above it within the
// thickness (every distance test of the query sees the positions before any
// of i's contacts), then solves one contact with each candidate that is not
// joined to it by a constraint, in the order of the query.
//
// The result is the one of the plain loop (SpatialHash::query, dropping the
// entries up to i, a binary search in the adjacency list, a ContactConstraint
// per pair); what differs is the work:
// - the positions are kept in a copy ordered like the hash's entries, so that
//   a bucket's run is read from contiguous memory;
// - the buckets a particle's box covers, each cut to its entries above the
//   particle, are kept while the box stays the same (the entries of a bucket
//   change only with a build);
// - adjacency is marked in a flag array instead of being searched.
class SelfCollision {
public:
    struct Parameters {
        double dt;
        double thickness;
        double compliance;
        double staticFriction;
        double kineticFriction;
    };

    // Every kept box belongs to the previous build.
    void onHashBuilt();

    // One pass over particles [0, count). Throws std::out_of_range before any
    // contact when a movable particle must query a hash that was never built
    // or was built over more particles than count.
    void run(const CompactParticleAccess& particles, int count, const SpatialHash& hash,
             const std::vector<std::vector<int>>& adjacency, const Parameters& parameters);

private:
    struct Range {
        int begin;
        int end;
    };
    struct Box {
        std::int32_t low[3];
        std::int32_t high[3];
        bool operator==(const Box& o) const {
            return low[0] == o.low[0] && low[1] == o.low[1] && low[2] == o.low[2] && high[0] == o.high[0] &&
                   high[1] == o.high[1] && high[2] == o.high[2];
        }
    };
    struct KeptBox {
        Box box;
        unsigned stamp = 0; // the build the ranges belong to; 0: none
        int first = 0;      // ranges [first, first + count) of m_ranges
        int count = 0;
    };

    // Candidates of particle i at point into m_candidates.
    void queryKept(int i, const Vector3d& point, const Box& box, const SpatialHash& hash);
    void queryWalk(int i, const Vector3d& point, const Box& box, const SpatialHash& hash,
                   const CompactParticleAccess& particles, bool slots);

    unsigned m_stamp = 1;
    double m_keptRadius = -1.0;
    double m_keptCellSize = -1.0;
    std::vector<KeptBox> m_kept;
    std::vector<Range> m_ranges;
    std::vector<Vector3d> m_slotPositions; // positions in the hash's entry order
    std::vector<int> m_candidates;
    std::vector<char> m_adjacent;
};

} // namespace Velor
