/*
 * Checks GravityForce and AerodynamicForce by applying each once to a few particles and reading
 * their force accumulators. Gravity is scaled per particle by its inverse mass. Aerodynamic force
 * is found per triangle face from the wind relative to the face, with a gust factor driven by
 * accumulated step time, and split among the face's corners. Further cases cover faces that must
 * receive nothing and face indices outside the particle array.
 */
#include <gtest/gtest.h>

#include "engine/Force.h"

#include <cmath>
#include <stdexcept>
#include <vector>

using Velor::AeroFace;
using Velor::AerodynamicForce;
using Velor::GravityForce;
using Velor::Particle;
using Velor::Vector3d;

TEST(GravityForce, ScalesByInverseMassAndSkipsFixedParticles) {
    // The first particle keeps its default inverse mass; the expected −9.81 shows that default to
    // be 1. Particle 1 then gets 0.5 × −9.81 = −4.905.
    std::vector<Particle> particles(3, Particle(Vector3d::Zero()));
    particles[1].setInverseMass(0.5);
    // Inverse mass 0 marks a fixed particle, which must receive no force at all.
    particles[2].setInverseMass(0.0);
    GravityForce gravity(Vector3d(0, -9.81, 0));
    gravity.apply(particles, 0.01);
    EXPECT_EQ(particles[0].getForceAccumulator(), Vector3d(0, -9.81, 0));
    EXPECT_EQ(particles[1].getForceAccumulator(), Vector3d(0, -4.905, 0));
    EXPECT_EQ(particles[2].getForceAccumulator(), Vector3d::Zero());

    gravity.setGravity(Vector3d(1, 0, 0));
    EXPECT_EQ(gravity.getGravity(), Vector3d(1, 0, 0));
}

namespace {

// One resting triangle of area 0.5 in the plane z = 0, normal +z.
std::vector<Particle> restingTriangle() {
    return {Particle(Vector3d(0, 0, 0)), Particle(Vector3d(1, 0, 0)), Particle(Vector3d(0, 1, 0))};
}

// A single face joining particles 0, 1 and 2, shared by the single-triangle tests.
const std::vector<AeroFace> kFace{{0, 1, 2}};

} // namespace

TEST(AerodynamicForce, WindAlongNormalPushesDownwindWithGust) {
    auto particles = restingTriangle();
    const double density = 1.2;
    AerodynamicForce aero(kFace, Vector3d(0, 0, 2), density);
    aero.apply(particles, 0.01);

    // time = 0.01 -> gust 1.5 + 0.5 sin(0.05); the face sees v = -W.
    const double gust = 1.5 + 0.5 * std::sin(0.05);
    // Worked: gust ≈ 1.525, so s ≈ 3.05 and s² ≈ 9.30. The force is 0.5 · 1.2 · 9.30 · 0.5 (the
    // area) ≈ 2.79, or about 0.93 per corner.
    const double s = 2.0 * gust;
    const double expectedShare = 0.5 * density * s * s * 0.5 / 3.0; // along +z, downwind
    for (const Particle& p : particles) {
        EXPECT_NEAR(p.getForceAccumulator().z(), expectedShare, 1e-12);
        EXPECT_EQ(p.getForceAccumulator().x(), 0.0);
        EXPECT_EQ(p.getForceAccumulator().y(), 0.0);
    }
}

TEST(AerodynamicForce, FacesThatReceiveNothing) {
    struct Case {
        const char* name;
        std::vector<Vector3d> positions;
        Vector3d wind;
        double dt;
    };
    // Each case must leave every accumulator at zero: a step under 1e-6 is skipped, a zero
    // relative wind has no pressure, collinear points give no area, and in-plane wind has no
    // normal component.
    const Case cases[] = {
        {"step below 1e-6", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 0, 5}, 5e-7},
        {"at rest in still air", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 0, 0}, 0.01},
        {"collinear particles", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 0, 5}, 0.01},
        {"wind along the face", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3, 1, 0}, 0.01},
    };
    for (const Case& c : cases) {
        std::vector<Particle> particles;
        for (const Vector3d& x : c.positions) particles.emplace_back(x);
        AerodynamicForce aero(kFace, c.wind, 1.0);
        aero.apply(particles, c.dt);
        for (const Particle& p : particles) EXPECT_EQ(p.getForceAccumulator(), Vector3d::Zero()) << c.name;
    }
}

TEST(AerodynamicForce, TinyStepDoesNotAdvanceGustTime) {
    auto reference = restingTriangle();
    AerodynamicForce fresh(kFace, Vector3d(0, 0, 2), 1.0);
    fresh.apply(reference, 0.01);

    auto particles = restingTriangle();
    AerodynamicForce aero(kFace, Vector3d(0, 0, 2), 1.0);
    // The 5e-7 step is below the threshold and must not add to gust time. The 0.01 step that
    // follows must then match a fresh force's first step exactly.
    aero.apply(particles, 5e-7);
    aero.apply(particles, 0.01);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(particles[i].getForceAccumulator(), reference[i].getForceAccumulator());
}

TEST(AerodynamicForce, SharedParticleSumsBothFaces) {
    // Two coplanar faces sharing particles 0 and 2.
    std::vector<Particle> particles{Particle(Vector3d(0, 0, 0)), Particle(Vector3d(1, 0, 0)),
                                    Particle(Vector3d(0, 1, 0)), Particle(Vector3d(-1, 0, 0))};
    // Both faces have area 0.5 and normal +z. Particles 0 and 2 belong to both, so they collect
    // two equal shares, while 1 and 3 get one each.
    AerodynamicForce both({{0, 1, 2}, {0, 2, 3}}, Vector3d(0, 0, 1), 1.0);
    both.apply(particles, 0.01);
    const double single = particles[1].getForceAccumulator().z();
    EXPECT_GT(single, 0.0);
    EXPECT_NEAR(particles[0].getForceAccumulator().z(), 2.0 * single, 1e-15);
    EXPECT_NEAR(particles[2].getForceAccumulator().z(), 2.0 * single, 1e-15);
    EXPECT_NEAR(particles[3].getForceAccumulator().z(), single, 1e-15);
}

TEST(AerodynamicForce, FaceOutsideParticleArrayThrowsBeforeApplyingAny) {
    auto particles = restingTriangle();
    // Face {0,1,3} names particle 3 of a three-particle array. The throw must come before the
    // valid first face adds anything.
    AerodynamicForce aero({{0, 1, 2}, {0, 1, 3}}, Vector3d(0, 0, 2), 1.0);
    EXPECT_THROW(aero.apply(particles, 0.01), std::out_of_range);
    for (const Particle& p : particles) EXPECT_EQ(p.getForceAccumulator(), Vector3d::Zero());

    // A negative index is refused with the same exception.
    AerodynamicForce negative({{0, -1, 2}}, Vector3d(0, 0, 2), 1.0);
    EXPECT_THROW(negative.apply(particles, 0.01), std::out_of_range);
}
