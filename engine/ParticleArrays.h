#pragma once

#include "engine/Particle.h"
#include "engine/ParticleAccess.h"

#include <vector>

namespace Velor {

// The solver's working copy of its particles during a frame: one contiguous
// array per field, so that a pass reads only what it needs (the projection
// reads positions and inverse masses: 32 bytes of a particle's 88). Gathered
// from the particle records when a frame starts and scattered back when it
// ends, or around any call that reads or writes the records meanwhile.
struct ParticleArrays {
    std::vector<Vector3d> positions;
    std::vector<Vector3d> oldPositions;
    std::vector<Vector3d> accumulators;
    std::vector<double> inverseMasses;
    std::vector<double> dampings;

    int size() const { return static_cast<int>(positions.size()); }
    void resize(int count);

    // Records [begin, end) into the arrays (every field) and back (the fields
    // a frame changes: position, old position, accumulator).
    void gather(const std::vector<Particle>& particles, int begin, int end);
    void scatter(std::vector<Particle>& particles, int begin, int end) const;

    CompactParticleAccess access() {
        return CompactParticleAccess(positions.data(), oldPositions.data(), inverseMasses.data(),
                                     accumulators.data());
    }
};

} // namespace Velor
