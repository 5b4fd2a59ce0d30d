/*
 * Tests the engine's particle: its defaults, damped position-based integration, fixed particles,
 * mass accumulation, velocity from displacement and force accumulation across threads. Tests also
 * cover the Pin record's mode values and accessors. Most tests add forces with addForce, call
 * integrate, then check the position, old position and force accumulator it leaves.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include "engine/Particle.h"
#include "engine/Records.h"

using Velor::Particle;
using Velor::Vector3d;

TEST(Particle, NewParticleRestsWithoutForces) {
    Particle p(Vector3d(1, 2, 3));
    EXPECT_EQ(p.getOldPosition(), p.getPosition());
    EXPECT_EQ(p.getInverseMass(), 1.0);
    EXPECT_EQ(p.getDamping(), 0.99);
    p.integrate(0.1);
    EXPECT_EQ(p.getPosition(), Vector3d(1, 2, 3));
}

TEST(Particle, IntegrationAppliesAccelerationTimesInverseMass) {
    Particle p(Vector3d::Zero());
    p.setInverseMass(2.0);
    p.addForce(Vector3d(0, -9.81, 0));
    p.integrate(0.1);
    EXPECT_NEAR(p.getPosition().y(), -0.1962, 1e-12);
    EXPECT_EQ(p.getOldPosition(), Vector3d::Zero());
    EXPECT_EQ(p.getForceAccumulator(), Vector3d::Zero());
}

// The first step moves -9.81 × 0.0001 = -0.000981. The forces were cleared by that step, so the
// second displacement is only the damped carry-over, 0.99 times the first.
TEST(Particle, DampingKeepsNinetyNinePercentOfLastDisplacement) {
    Particle p(Vector3d::Zero());
    p.addForce(Vector3d(0, -9.81, 0));
    p.integrate(0.01);
    const double first = p.getPosition().y();
    EXPECT_DOUBLE_EQ(first, -0.000981);
    p.integrate(0.01);
    EXPECT_DOUBLE_EQ(p.getPosition().y() - first, 0.99 * first);
}

// Zero and negative inverse masses both pin the particle: the old position snaps to the current
// one, so no velocity remains, and the forces are still cleared.
TEST(Particle, FixedOrNegativeInverseMassNeverMoves) {
    for (double w : {0.0, -1.0}) {
        Particle p(Vector3d(0, 1, 0));
        p.setOldPosition(Vector3d(0, 2, 0));
        p.setInverseMass(w);
        p.addForce(Vector3d(5, 5, 5));
        p.integrate(0.1);
        EXPECT_EQ(p.getPosition(), Vector3d(0, 1, 0)) << "w=" << w;
        EXPECT_EQ(p.getOldPosition(), Vector3d(0, 1, 0)) << "w=" << w;
        EXPECT_EQ(p.getForceAccumulator(), Vector3d::Zero()) << "w=" << w;
    }
}

// Mass 1 plus 0.5 gives 1.5, inverse 1/1.5; a fixed particle stays fixed.
TEST(Particle, AddMassAccumulatesOnTopOfCurrentMass) {
    Particle p(Vector3d::Zero());
    p.addMass(0.5);
    EXPECT_DOUBLE_EQ(p.getInverseMass(), 1.0 / 1.5);
    Particle fixed(Vector3d::Zero());
    fixed.setInverseMass(0.0);
    fixed.addMass(3.0);
    EXPECT_EQ(fixed.getInverseMass(), 0.0);
}

// 0.01 over 0.1 gives 0.1; a time step of 5e-8, zero or a negative one yields zero.
TEST(Particle, VelocityIsZeroBelowMinimumTimeStep) {
    Particle p(Vector3d(0.01, 0, 0));
    p.setOldPosition(Vector3d::Zero());
    EXPECT_EQ(p.getVelocity(5e-8), Vector3d::Zero());
    EXPECT_EQ(p.getVelocity(0.0), Vector3d::Zero());
    EXPECT_EQ(p.getVelocity(-1.0), Vector3d::Zero());
    EXPECT_NEAR(p.getVelocity(0.1).x(), 0.1, 1e-15);
}

// These components and their sums are exact in double, so any lost update shows as inequality.
TEST(Particle, ConcurrentForceAdditionsLoseNothing) {
    Particle p(Vector3d::Zero());
    const int n = 200000;
#pragma omp parallel for num_threads(8) schedule(static)
    for (int i = 0; i < n; ++i) p.addForce(Vector3d(1.0, 2.0, 0.5));
    EXPECT_EQ(p.getForceAccumulator(), Vector3d(n * 1.0, n * 2.0, n * 0.5));
}

TEST(Records, PinModeValuesAndPinAccessors) {
    EXPECT_EQ(static_cast<unsigned>(Velor::NONE), 0u);
    EXPECT_EQ(static_cast<unsigned>(Velor::TOP_CORNERS), 1u);
    EXPECT_EQ(static_cast<unsigned>(Velor::BY_HEIGHT), 2u);
    Velor::Pin pin{Velor::NONE, 0.0, 0.1};
    pin.setMode(Velor::BY_HEIGHT);
    pin.setThreshold(0.25);
    EXPECT_EQ(pin.getPinMode(), Velor::BY_HEIGHT);
    EXPECT_EQ(pin.getThreshold(), 0.25);
}
