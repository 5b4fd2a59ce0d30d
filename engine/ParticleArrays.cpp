/*
 * Copies particle fields between the particle records and parallel per-field arrays that share the
 * records' indices. resize sizes all five arrays to one count. gather copies every field of
 * records [begin, end) into the arrays. scatter writes back only position, old position and
 * accumulator.
 */
#include "engine/ParticleArrays.h"

#include "engine/Assert.h"

namespace Velor {

// size() reads only the length of positions, so all five arrays are resized together to keep every
// index valid in each.
void ParticleArrays::resize(int count) {
    positions.resize(count);
    oldPositions.resize(count);
    accumulators.resize(count);
    inverseMasses.resize(count);
    dampings.resize(count);
}

void ParticleArrays::gather(const std::vector<Particle>& particles, int begin, int end) {
    // An empty range such as begin == end copies nothing.
    VELOR_ASSERT(0 <= begin && begin <= end && end <= size() && static_cast<std::size_t>(end) <= particles.size(),
                 "a gather stays within the records and the working arrays");
    for (int i = begin; i < end; ++i) {
        const Particle& p = particles[i];
        positions[i] = p.getPosition();
        oldPositions[i] = p.getOldPosition();
        accumulators[i] = p.getForceAccumulator();
        inverseMasses[i] = p.getInverseMass();
        dampings[i] = p.getDamping();
    }
}

void ParticleArrays::scatter(std::vector<Particle>& particles, int begin, int end) const {
    VELOR_ASSERT(0 <= begin && begin <= end && end <= size() && static_cast<std::size_t>(end) <= particles.size(),
                 "a scatter stays within the working arrays and the records");
    for (int i = begin; i < end; ++i) {
        // Inverse masses and dampings are not written back, so the records keep their own values.
        Particle& p = particles[i];
        p.setPosition(positions[i]);
        p.setOldPosition(oldPositions[i]);
        p.setForceAccumulator(accumulators[i]);
    }
}

} // namespace Velor
