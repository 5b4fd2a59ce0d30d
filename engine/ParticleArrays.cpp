#include "engine/ParticleArrays.h"

namespace Velor {

void ParticleArrays::resize(int count) {
    positions.resize(count);
    oldPositions.resize(count);
    accumulators.resize(count);
    inverseMasses.resize(count);
    dampings.resize(count);
}

void ParticleArrays::gather(const std::vector<Particle>& particles, int begin, int end) {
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
    for (int i = begin; i < end; ++i) {
        Particle& p = particles[i];
        p.setPosition(positions[i]);
        p.setOldPosition(oldPositions[i]);
        p.setForceAccumulator(accumulators[i]);
    }
}

} // namespace Velor
