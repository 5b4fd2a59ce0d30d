/*
 * Tests the pair and single-particle constraints: what each one skips, the lambda accessors, the
 * particle index lists, and the distance, stitch, pin and contact projections. Each test builds
 * particles with given inverse masses, calls solve once or twice with a time step, and checks
 * positions, old positions and the accumulated lambda exactly or to 1e-15. Contact friction acts
 * on the velocity implied by position minus old position, so old positions are part of the state
 * being checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/Collider.h"
#include "engine/Constraint.h"

using namespace Velor;

namespace {

// inverseMasses is indexed by the same index as positions, so it must have at least as many
// entries; each position becomes a new particle whose inverse mass is then set.
std::vector<Particle> makeParticles(const std::vector<Vector3d>& positions, const std::vector<double>& inverseMasses) {
    std::vector<Particle> particles;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        particles.emplace_back(positions[i]);
        particles.back().setInverseMass(inverseMasses[i]);
    }
    return particles;
}

// Old positions are compared as well as positions because contact friction writes old positions;
// the ASSERT on size returns from this helper only, not from the calling test.
void expectSameState(const std::vector<Particle>& before, const std::vector<Particle>& after) {
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].getPosition(), after[i].getPosition()) << "particle " << i;
        EXPECT_EQ(before[i].getOldPosition(), after[i].getOldPosition()) << "particle " << i;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Projections that must leave everything alone, the multiplier included.

struct SkipCase {
    std::string name;
    std::vector<Vector3d> positions;
    std::vector<double> inverseMasses;
    // A factory, so each case builds its constraint after its particles; handing it back as a base
    // pointer runs setLambda, solve and getLambda through the Constraint interface.
    std::function<std::unique_ptr<Constraint>()> make;
};

TEST(ConstraintSkips, NothingMovesAndLambdaIsKept) {
    const std::vector<SkipCase> cases = {
        {"distance closer than 1e-6", {{0, 0, 0}, {5e-7, 0, 0}}, {1, 1},
         [] { return std::make_unique<DistanceConstraint>(0, 1, 1.0, 0.0); }},
        {"distance between fixed particles", {{0, 0, 0}, {2, 0, 0}}, {0, 0},
         [] { return std::make_unique<DistanceConstraint>(0, 1, 1.0, 0.0); }},
        {"stitch closer than 1e-6", {{0, 0, 0}, {0, 9e-7, 0}}, {1, 1},
         [] { return std::make_unique<StitchConstraint>(0, 1, 0.0); }},
        {"stitch between fixed particles", {{0, 0, 0}, {1, 0, 0}}, {0, 0},
         [] { return std::make_unique<StitchConstraint>(0, 1, 0.5); }},
        {"pin within 1e-6 of its target", {{1, 2, 3 + 5e-7}}, {1},
         [] { return std::make_unique<PinConstraint>(0, Vector3d(1, 2, 3), 0.0); }},
        {"rigid pin on a fixed particle", {{1, 0, 0}}, {0},
         [] { return std::make_unique<PinConstraint>(0, Vector3d(0, 0, 0), 0.0); }},
    };
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Particle> particles = makeParticles(c.positions, c.inverseMasses);
        const std::vector<Particle> before = particles;
        std::unique_ptr<Constraint> constraint = c.make();
        // A non-zero lambda set beforehand lets the check below tell a kept multiplier from one
        // reset to zero.
        constraint->setLambda(0.25);
        constraint->solve(particles, 0.01);
        expectSameState(before, particles);
        EXPECT_EQ(constraint->getLambda(), 0.25);
    }
}

TEST(ConstraintBase, LambdaAccessorsAndReset) {
    DistanceConstraint c(0, 1, 1.0, 0.0);
    EXPECT_EQ(c.getLambda(), 0.0);
    c.setLambda(-2.5);
    EXPECT_EQ(c.getLambda(), -2.5);
    Constraint& base = c;
    // Reached through a Constraint reference, so the reset works from the base interface.
    base.resetLambda();
    EXPECT_EQ(c.getLambda(), 0.0);
}

TEST(ConstraintBase, ParticleIndicesPerKind) {
    std::vector<Particle> particles = makeParticles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 1, 1, 1});
    auto sphere = std::make_shared<SphereCollider>(Vector3d::Zero(), 1.0, 0.0);
    const std::vector<Triangle> tetra = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

    EXPECT_EQ(DistanceConstraint(3, 7, 1.0, 0.0).getParticleIndices(), (std::vector<int>{3, 7}));
    EXPECT_EQ(StitchConstraint(4, 2, 0.0).getParticleIndices(), (std::vector<int>{4, 2}));
    EXPECT_EQ(PinConstraint(5, Vector3d::Zero(), 0.0).getParticleIndices(), (std::vector<int>{5}));
    EXPECT_EQ(ContactConstraint(1, 9, 0.1, 0.0, 0.5, 0.3).getParticleIndices(), (std::vector<int>{1, 9}));
    EXPECT_EQ(BendingConstraint(0, 1, 2, 3, 0.0, 0.0).getParticleIndices(), (std::vector<int>{0, 1, 2, 3}));
    // The test expects an empty list here even though the triangles refer to particles 0 to 3.
    EXPECT_TRUE(VolumeConstraint(tetra, particles, 0.0).getParticleIndices().empty());
    EXPECT_EQ(AttachmentConstraint(6, sphere, 2, 0.0, 0.0).getParticleIndices(), (std::vector<int>{6}));
}

// ---------------------------------------------------------------------------
// Distance and stitch

TEST(DistanceConstraint, RigidWithOneFixedEndReachesRestLength) {
    // Rigid, with particle 1 fixed: the error is 2 - 1 = 1 and the inverse masses sum to 1, so
    // deltaLambda = -1 and particle 0 moves the whole error along -x to exactly (1, 0, 0).
    std::vector<Particle> particles = makeParticles({{2, 0, 0}, {0, 0, 0}}, {1, 0});
    DistanceConstraint c(0, 1, 1.0, 0.0);
    c.solve(particles, 0.01);
    EXPECT_EQ(particles[0].getPosition(), Vector3d(1, 0, 0));
    EXPECT_EQ(particles[1].getPosition(), Vector3d(0, 0, 0));
    EXPECT_EQ(c.getLambda(), -1.0);
}

TEST(DistanceConstraint, EqualMassesShareTheError) {
    // The distance of 3 exceeds the rest length by 2; equal inverse masses split it, so each end
    // moves 1 towards the other.
    std::vector<Particle> particles = makeParticles({{0, 0, 0}, {0, 3, 0}}, {1, 1});
    DistanceConstraint c(0, 1, 1.0, 0.0);
    c.solve(particles, 0.01);
    EXPECT_NEAR(particles[0].getPosition().y(), 1.0, 1e-15);
    EXPECT_NEAR(particles[1].getPosition().y(), 2.0, 1e-15);
}

// compliance 0.01 at dt 0.1 gives alphaTilde 1: the first solve closes a third
// of the gap (deltaLambda = -1 / (1 + 1 + 1)); the second, fed the accumulated
// lambda, finds the compliant equilibrium already reached. This also shows the
// class's own compliance is used.
TEST(DistanceConstraint, CompliantProjectionAccumulatesLambda) {
    std::vector<Particle> particles = makeParticles({{2, 0, 0}, {0, 0, 0}}, {1, 1});
    DistanceConstraint c(0, 1, 1.0, 0.01);
    c.solve(particles, 0.1);
    EXPECT_NEAR(c.getLambda(), -1.0 / 3.0, 1e-15);
    EXPECT_NEAR(particles[0].getPosition().x(), 2.0 - 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(particles[1].getPosition().x(), 1.0 / 3.0, 1e-15);
    // Traced: the gap is now 4/3 - 1 = 1/3 and alphaTilde * lambda = -1/3, so the numerator -C -
    // alphaTilde * lambda is 0 and nothing moves.
    c.solve(particles, 0.1);
    EXPECT_NEAR(c.getLambda(), -1.0 / 3.0, 1e-15);
    EXPECT_NEAR(particles[0].getPosition().x() - particles[1].getPosition().x(), 4.0 / 3.0, 1e-15);
}

TEST(StitchConstraint, RigidStitchJoinsTheParticles) {
    // A stitch has rest length 0: the gap of 0.5 over summed inverse masses 2 gives deltaLambda =
    // -0.25, so each particle moves 0.25 and they meet at the midpoint (0.15, 0.2, 0).
    std::vector<Particle> particles = makeParticles({{0, 0, 0}, {0.3, 0.4, 0}}, {1, 1});
    StitchConstraint c(0, 1, 0.0);
    c.solve(particles, 0.01);
    EXPECT_NEAR((particles[0].getPosition() - particles[1].getPosition()).norm(), 0.0, 1e-15);
    EXPECT_NEAR(particles[0].getPosition().x(), 0.15, 1e-15);
    EXPECT_NEAR(c.getLambda(), -0.25, 1e-15);
    // Joined: the next solve leaves everything alone.
    const std::vector<Particle> joined = particles;
    // Now closer than 1e-6, so this solve takes the skip path and lambda stays -0.25.
    c.solve(particles, 0.01);
    expectSameState(joined, particles);
    EXPECT_NEAR(c.getLambda(), -0.25, 1e-15);
}

// ---------------------------------------------------------------------------
// Pin

TEST(PinConstraint, RigidPinMovesParticleToTarget) {
    // The particle sits 1 from the target with inverse mass 1, so deltaLambda = -1 and the whole
    // distance is covered.
    std::vector<Particle> particles = makeParticles({{0, 1, 0}}, {1});
    PinConstraint c(0, Vector3d(0, 0, 0), 0.0);
    c.solve(particles, 0.01);
    EXPECT_EQ(particles[0].getPosition(), Vector3d(0, 0, 0));
    EXPECT_EQ(c.getLambda(), -1.0);
}

TEST(PinConstraint, CompliantPinOnFixedParticleChangesOnlyLambda) {
    std::vector<Particle> particles = makeParticles({{0, 2, 0}}, {0});
    // Compliance 1 at dt 1 gives alphaTilde 1, so deltaLambda = -2 / (0 + 1) = -2 even though the
    // particle cannot move; the rigid pin on a fixed particle in the skip cases changes nothing at
    // all.
    PinConstraint c(0, Vector3d(0, 0, 0), 1.0);
    c.solve(particles, 1.0);
    EXPECT_EQ(particles[0].getPosition(), Vector3d(0, 2, 0));
    EXPECT_EQ(c.getLambda(), -2.0);
}

// ---------------------------------------------------------------------------
// Contact

TEST(ContactConstraint, NoContactCases) {
    struct Case {
        std::string name;
        Vector3d b;
        double wa;
        double wb;
        double compliance;
    };
    const std::vector<Case> cases = {
        {"exactly the thickness apart", {0.1, 0, 0}, 1, 1, 0.0},
        {"farther than the thickness", {0, 0.5, 0}, 1, 1, 0.0},
        {"coincident", {1e-7, 0, 0}, 1, 1, 0.0},
        {"both fixed, rigid", {0.05, 0, 0}, 0, 0, 0.0},
        {"both fixed, compliant", {0.05, 0, 0}, 0, 0, 1e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Particle> particles = makeParticles({{0, 0, 0}, c.b}, {c.wa, c.wb});
        // Particle a gets tangential motion, so friction would show in the old positions if it
        // ran; every case expects them unchanged.
        particles[0].setOldPosition(Vector3d(0, -0.01, 0));
        const std::vector<Particle> before = particles;
        // Arguments in this file's use: particles, thickness 0.1, compliance, then the static and
        // kinetic friction coefficients.
        ContactConstraint contact(0, 1, 0.1, c.compliance, 0.5, 0.3);
        contact.solve(particles, 0.01);
        expectSameState(before, particles);
        EXPECT_EQ(contact.getLambda(), 0.0);
    }
}

TEST(ContactConstraint, WithoutTangentialMotionOnlyPushes) {
    // Moving along the normal only: no friction.
    std::vector<Particle> particles = makeParticles({{0.05, 0, 0}, {0, 0, 0}}, {1, 1});
    // Particle a moved only along x, the contact normal, so there is no tangential part to resist.
    particles[0].setOldPosition(Vector3d(0.06, 0, 0));
    ContactConstraint contact(0, 1, 0.1, 0.0, 0.5, 0.3);
    contact.solve(particles, 0.01);
    // The gap to the thickness is 0.1 - 0.05 = 0.05; shared by unit inverse masses, deltaLambda =
    // 0.025 pushes a to 0.075 and b to -0.025.
    EXPECT_NEAR(particles[0].getPosition().x(), 0.075, 1e-15);
    EXPECT_NEAR(particles[1].getPosition().x(), -0.025, 1e-15);
    EXPECT_EQ(particles[0].getOldPosition(), Vector3d(0.06, 0, 0));
    EXPECT_EQ(particles[1].getOldPosition(), Vector3d(0, 0, 0));
    // The test expects lambda to stay 0 after the push as well.
    EXPECT_EQ(contact.getLambda(), 0.0);
}

// Particles 0.05 apart along x with thickness 0.1 and unit inverse masses:
// deltaLambda = 0.025. Particle a slid 0.01 along y in this step.
class SlidingContact : public ::testing::Test {
protected:
    void SetUp() override {
        particles = makeParticles({{0.05, 0, 0}, {0, 0, 0}}, {1, 1});
        // Particle a's old position is 0.01 lower in y, the tangential slide of this step.
        particles[0].setOldPosition(Vector3d(0.05, -0.01, 0));
    }
    // Relative tangential (y) velocity implied by position minus old position.
    double relativeTangentialVelocity(double dt) const {
        return particles[0].getVelocity(dt).y() - particles[1].getVelocity(dt).y();
    }
    std::vector<Particle> particles;
};

TEST_F(SlidingContact, StaticFrictionCancelsTangentialDisplacement) {
    // 0.01 < deltaLambda * 1.0: static.
    ContactConstraint contact(0, 1, 0.1, 0.0, 1.0, 0.3);
    contact.solve(particles, 0.01);
    const Vector3d ma = particles[0].getPosition() - particles[0].getOldPosition();
    const Vector3d mb = particles[1].getPosition() - particles[1].getOldPosition();
    // Static friction removes the relative tangential displacement, so both particles end up with
    // the same displacement over the step.
    EXPECT_NEAR(ma.y(), mb.y(), 1e-15);
    EXPECT_NEAR(ma.z(), mb.z(), 1e-15);
    // Shared by inverse mass: a gives back half, b takes half.
    EXPECT_NEAR(particles[0].getPosition().y(), -0.005, 1e-15);
    EXPECT_NEAR(particles[1].getPosition().y(), 0.005, 1e-15);
    EXPECT_EQ(particles[0].getOldPosition(), Vector3d(0.05, -0.01, 0));
    EXPECT_EQ(particles[1].getOldPosition(), Vector3d(0, 0, 0));
    // Then pushed apart to the thickness along x.
    EXPECT_NEAR(particles[0].getPosition().x(), 0.075, 1e-15);
    EXPECT_NEAR(particles[1].getPosition().x(), -0.025, 1e-15);
}

TEST_F(SlidingContact, KineticFrictionSlowsThroughOldPositions) {
    // 0.01 >= deltaLambda * 0.1: kinetic. With dt 0.1 the relative tangential
    // velocity is 0.1; the cap is min(0.1, 0.025 * mu_k / 0.1).
    struct Case {
        double kineticFriction;
        double velocityAfter;
    };
    const std::vector<Case> cases = {
        {0.0, 0.1},   // no kinetic friction: unchanged
        {0.2, 0.05},  // cap 0.05
        {1.0, 0.0},   // cap would be 0.25: limited to the velocity, never reversed
    };
    const double dt = 0.1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kineticFriction);
        // Rerun by hand so each case starts from the fixture's positions, since solve changes the
        // particles.
        SetUp();
        EXPECT_NEAR(relativeTangentialVelocity(dt), 0.1, 1e-15);
        ContactConstraint contact(0, 1, 0.1, 0.0, 0.1, c.kineticFriction);
        contact.solve(particles, dt);
        // With mu_k 0.2 the relative velocity drops by 0.05 to 0.05, which is an old-position
        // shift of 0.005 at dt 0.1.
        EXPECT_NEAR(relativeTangentialVelocity(dt), c.velocityAfter, 1e-14);
        // Positions change by the push only.
        EXPECT_NEAR((particles[0].getPosition() - Vector3d(0.075, 0, 0)).norm(), 0.0, 1e-15);
        EXPECT_NEAR((particles[1].getPosition() - Vector3d(-0.025, 0, 0)).norm(), 0.0, 1e-15);
        // Equal inverse masses share the change equally; it stays tangential.
        EXPECT_NEAR(particles[0].getOldPosition().y() + particles[1].getOldPosition().y(), -0.01, 1e-15);
        EXPECT_EQ(particles[0].getOldPosition().x(), 0.05);
        EXPECT_EQ(particles[1].getOldPosition().x(), 0.0);
        EXPECT_EQ(contact.getLambda(), 0.0);
    }
}

TEST(ContactConstraint, CompliantPushSharesByInverseMass) {
    // alphaTilde = 1e-4 / 0.01^2 = 1, D = 1 + 0 + 1 = 2: deltaLambda = 0.05 / 2.
    std::vector<Particle> particles = makeParticles({{0, 0.05, 0}, {0, 0, 0}}, {1, 0});
    ContactConstraint contact(0, 1, 0.1, 1e-4, 0.5, 0.3);
    contact.solve(particles, 0.01);
    // Particle b is fixed, so a takes the whole step of 0.025 and ends 0.075 from b, short of the
    // thickness because of the compliance.
    EXPECT_NEAR(particles[0].getPosition().y(), 0.075, 1e-15);
    EXPECT_EQ(particles[1].getPosition(), Vector3d(0, 0, 0));
}
