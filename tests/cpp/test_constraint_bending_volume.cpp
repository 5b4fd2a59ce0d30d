#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/Constraint.h"

using namespace Velor;

namespace {

std::vector<Particle> makeParticles(const std::vector<Vector3d>& positions, double inverseMass = 1.0) {
    std::vector<Particle> particles;
    for (const Vector3d& p : positions) {
        particles.emplace_back(p);
        particles.back().setInverseMass(inverseMass);
    }
    return particles;
}

// One grid quad of the given spacing: hinge a-b along the diagonal, wings c
// and d the other two corners, c lifted out of the plane by `lift`.
std::vector<Particle> quad(double spacing, double lift) {
    return makeParticles({{0, 0, 0}, {spacing, spacing, 0}, {spacing, 0, lift}, {0, spacing, 0}});
}

double angleOf(const std::vector<Particle>& p) {
    return BendingConstraint::computeAngle(p[0].getPosition(), p[1].getPosition(), p[2].getPosition(),
                                           p[3].getPosition());
}

void expectUnchanged(const std::vector<Particle>& before, const std::vector<Particle>& after) {
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].getPosition(), after[i].getPosition()) << "particle " << i;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Bending

TEST(BendingConstraint, AngleConvention) {
    // Flat with the wings on opposite sides: 0; folding either way gives a sign;
    // wings folded onto each other: pi.
    EXPECT_EQ(angleOf(quad(0.1, 0.0)), 0.0);
    EXPECT_NEAR(angleOf(quad(0.1, 0.01)), -std::atan(0.01 / (0.1 / std::sqrt(2.0))), 1e-12);
    EXPECT_NEAR(angleOf(quad(0.1, -0.01)), std::atan(0.01 / (0.1 / std::sqrt(2.0))), 1e-12);
    const Vector3d a(0, 0, 0), b(1, 0, 0), wing(0.5, 1, 0);
    EXPECT_NEAR(BendingConstraint::computeAngle(a, b, wing, wing), M_PI, 1e-12);
}

TEST(BendingConstraint, LiftedWingIsFlattenedByOneSolve) {
    std::vector<Particle> p = quad(0.1, 0.01);
    const std::vector<Particle> before = p;
    EXPECT_NEAR(angleOf(p), -0.14, 0.001);

    BendingConstraint c(0, 1, 2, 3, 0.0, 0.0);
    c.solve(p, 1.0 / 600.0);
    // What is left is the linearisation error of one step: about 1e-4.
    EXPECT_NEAR(angleOf(p), 1.15e-4, 2e-5);
    EXPECT_GT(c.getLambda(), 0.0);  // C < 0

    // The wings move down, the hinge up; the four gradients sum to zero.
    EXPECT_LT(p[2].getPosition().z(), before[2].getPosition().z());
    EXPECT_LT(p[3].getPosition().z(), before[3].getPosition().z());
    EXPECT_GT(p[0].getPosition().z(), before[0].getPosition().z());
    EXPECT_GT(p[1].getPosition().z(), before[1].getPosition().z());
    Vector3d shift = Vector3d::Zero();
    for (std::size_t i = 0; i < p.size(); ++i) {
        shift += p[i].getPosition() - before[i].getPosition();
    }
    EXPECT_LT(shift.norm(), 1e-15);
}

TEST(BendingConstraint, DrivesTowardsANonZeroRestAngle) {
    std::vector<Particle> p = quad(0.1, 0.0);
    BendingConstraint c(0, 1, 2, 3, -0.1, 0.0);
    c.solve(p, 0.01);
    EXPECT_NEAR(angleOf(p), -0.1, 2e-3);
    // Only the target differs from the flat case: the lifted side is c's.
    EXPECT_GT(p[2].getPosition().z(), 0.0);
}

TEST(BendingConstraint, CompliantSolveMovesLess) {
    std::vector<Particle> rigid = quad(0.1, 0.01);
    std::vector<Particle> soft = rigid;
    BendingConstraint rigidC(0, 1, 2, 3, 0.0, 0.0);
    BendingConstraint softC(0, 1, 2, 3, 0.0, 1.0);
    rigidC.solve(rigid, 0.01);
    softC.solve(soft, 0.01);
    EXPECT_LT(std::abs(angleOf(rigid)), std::abs(angleOf(soft)));
    EXPECT_LT(angleOf(soft), 0.0);
    EXPECT_GT(softC.getLambda(), 0.0);
    EXPECT_LT(softC.getLambda(), rigidC.getLambda());
}

TEST(BendingConstraint, SkipCases) {
    struct Case {
        std::string name;
        std::vector<Particle> particles;
        double restAngle;
        double dt;
    };
    std::vector<Particle> fixed = quad(0.1, 0.01);
    for (Particle& q : fixed) {
        q.setInverseMass(0.0);
    }
    const std::vector<Case> cases = {
        {"flat quad at rest angle 0", quad(0.1, 0.0), 0.0, 0.01},
        {"time step below 1e-6", quad(0.1, 0.01), 0.0, 5e-7},
        {"hinge shorter than 1e-6", makeParticles({{0, 0, 0}, {5e-7, 0, 0}, {0, 1, 0.1}, {0, -1, 0}}), 0.0, 0.01},
        // |N_c|^2 = 6.25e-10 on a grid of spacing 0.005.
        {"degenerate wing", quad(0.005, 0.0005), 0.0, 0.01},
        {"within 1e-6 of the rest angle", quad(0.1, 0.01), angleOf(quad(0.1, 0.01)) + 5e-7, 0.01},
        {"rigid on fixed particles", fixed, 0.0, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Particle> p = c.particles;
        BendingConstraint constraint(0, 1, 2, 3, c.restAngle, 0.0);
        constraint.setLambda(0.5);
        constraint.solve(p, c.dt);
        expectUnchanged(c.particles, p);
        EXPECT_EQ(constraint.getLambda(), 0.5);
    }
}

// One projection step moves along the gradient of the angle: from lambda 0
// and without compliance it moves particle i by w_i * deltaLambda * grad_i
// theta and leaves lambda at deltaLambda, so the gradient it used is read
// back as (x_i' - x_i) / (w_i * lambda) and compared with central
// differences of computeAngle, on seeded random quads of three kinds.
TEST(BendingConstraint, ProjectionStepsAlongTheAngleGradient) {
    struct Kind {
        const char* name;
        double wingTurn; // of wing d from wing c about the hinge; NaN: four random points
    };
    const Kind kinds[] = {
        {"random", std::nan("")},
        {"nearly flat", M_PI - 1e-3},
        {"nearly flat, folded the other way", -(M_PI - 1e-3)},
        {"strongly folded", 0.05},
        {"strongly folded the other way", -0.05},
    };
    const std::array<double, 4> inverseMasses = {0.5, 1.0, 2.0, 1.5};
    const double h = 1e-6;
    std::mt19937 random(20);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const auto randomVector = [&] { return Vector3d(unit(random), unit(random), unit(random)); };

    for (const Kind& kind : kinds) {
        int accepted = 0;
        for (int tries = 0; accepted < 6 && tries < 100; ++tries) {
            std::array<Vector3d, 4> x;
            if (std::isnan(kind.wingTurn)) {
                for (Vector3d& v : x) v = randomVector();
            } else {
                // Wings at heights of 0.2 to 1 off the hinge, anywhere along its line.
                x[0] = randomVector();
                x[1] = x[0] + randomVector();
                const Vector3d axis = (x[1] - x[0]).normalized();
                const Vector3d u = axis.cross(randomVector()).normalized();
                const Vector3d v = axis.cross(u);
                const auto along = [&] { return x[0] + (x[1] - x[0]) * (0.5 + unit(random)); };
                x[2] = along() + u * (0.6 + 0.4 * unit(random));
                x[3] = along() + (u * std::cos(kind.wingTurn) + v * std::sin(kind.wingTurn)) *
                                     (0.6 + 0.4 * unit(random));
            }
            // Degenerate quads (a short hinge, a wing near its line) and angles
            // near the wrap at +-pi, where differences jump, are not compared.
            const Vector3d e = x[1] - x[0];
            const double hinge = e.norm();
            if (hinge < 0.2 || e.cross(x[2] - x[0]).norm() < 0.2 * hinge ||
                e.cross(x[3] - x[0]).norm() < 0.2 * hinge) {
                continue;
            }
            const double theta = BendingConstraint::computeAngle(x[0], x[1], x[2], x[3]);
            if (std::abs(theta) > M_PI - 0.01) continue;
            ++accepted;
            SCOPED_TRACE(std::string(kind.name) + " quad " + std::to_string(accepted) + ", angle " +
                         std::to_string(theta));

            std::vector<Particle> p;
            for (int i = 0; i < 4; ++i) {
                p.emplace_back(x[i]);
                p.back().setInverseMass(inverseMasses[i]);
            }
            BendingConstraint c(0, 1, 2, 3, theta + 0.05, 0.0);
            c.solve(p, 0.01);
            const double deltaLambda = c.getLambda();
            ASSERT_NE(deltaLambda, 0.0);

            double weighted = 0.0; // sum of w_i |grad_i theta|^2
            for (int i = 0; i < 4; ++i) {
                Vector3d difference;
                for (int axis = 0; axis < 3; ++axis) {
                    std::array<Vector3d, 4> plus = x, minus = x;
                    plus[i][axis] += h;
                    minus[i][axis] -= h;
                    difference[axis] = (BendingConstraint::computeAngle(plus[0], plus[1], plus[2], plus[3]) -
                                        BendingConstraint::computeAngle(minus[0], minus[1], minus[2], minus[3])) /
                                       (2 * h);
                }
                const Vector3d used = (p[i].getPosition() - x[i]) / (inverseMasses[i] * deltaLambda);
                EXPECT_LT((used - difference).norm(), 1e-6 * std::max(1.0, difference.norm()))
                    << "particle " << i << ": step " << used.transpose() << ", differences "
                    << difference.transpose();
                weighted += inverseMasses[i] * difference.squaredNorm();
            }
            // The step's length is that of the linearised constraint.
            EXPECT_NEAR(deltaLambda, 0.05 / weighted, 1e-6 * std::abs(deltaLambda));
        }
        EXPECT_EQ(accepted, 6) << kind.name;
    }
}

// ---------------------------------------------------------------------------
// Volume

namespace {

const std::vector<Vector3d> kTetra = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// Counter-clockwise seen from outside.
const std::vector<Triangle> kOutward = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
const std::vector<Triangle> kInward = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};

} // namespace

TEST(VolumeConstraint, TetrahedronInBothWindings) {
    const std::vector<Particle> p = makeParticles(kTetra);
    struct Case {
        std::string name;
        std::vector<Triangle> triangles;
        double signedVolume;
    };
    for (const Case& c : {Case{"outward", kOutward, 1.0 / 6.0}, Case{"inward", kInward, -1.0 / 6.0}}) {
        SCOPED_TRACE(c.name);
        VolumeConstraint v(c.triangles, p, 0.0);
        EXPECT_NEAR(v.computeVolume(p), c.signedVolume, 1e-15);
        EXPECT_NEAR(v.getRestVolume(), 1.0 / 6.0, 1e-15);
    }
    EXPECT_EQ(VolumeConstraint({}, p, 0.0).computeVolume(p), 0.0);
}

TEST(VolumeConstraint, OneRigidSolveRestoresCompressedVolumeInEitherWinding) {
    std::vector<Particle> rest = makeParticles(kTetra);
    VolumeConstraint outward(kOutward, rest, 0.0);
    VolumeConstraint inward(kInward, rest, 0.0);

    std::vector<Particle> a = rest;
    a[3].setPosition(Vector3d(0, 0, 0.9));
    std::vector<Particle> b = a;
    outward.solve(a, 0.01);
    inward.solve(b, 0.01);

    EXPECT_NEAR(std::abs(outward.computeVolume(a)), 1.0 / 6.0, 2e-3);
    EXPECT_NEAR(std::abs(inward.computeVolume(b)), 1.0 / 6.0, 2e-3);
    // Closer than before the solve (0.15).
    EXPECT_GT(std::abs(outward.computeVolume(a)), 0.16);
    // The winding flips V and the sign of the gradient together: same motion.
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR((a[i].getPosition() - b[i].getPosition()).norm(), 0.0, 1e-15) << "particle " << i;
    }
    // A second solve with the accumulated lambda refines further.
    outward.solve(a, 0.01);
    EXPECT_NEAR(std::abs(outward.computeVolume(a)), 1.0 / 6.0, 1e-4);
}

TEST(VolumeConstraint, FixedParticlesStayWhileTheOthersRestore) {
    std::vector<Particle> p = makeParticles(kTetra);
    VolumeConstraint v(kOutward, p, 0.0);
    p[3].setPosition(Vector3d(0, 0, 0.8));
    p[0].setInverseMass(0.0);
    p[1].setInverseMass(0.0);
    v.solve(p, 0.01);
    EXPECT_EQ(p[0].getPosition(), Vector3d(0, 0, 0));
    EXPECT_EQ(p[1].getPosition(), Vector3d(1, 0, 0));
    EXPECT_NEAR(v.computeVolume(p), 1.0 / 6.0, 5e-3);
    EXPECT_GT(p[3].getPosition().z(), 0.8);
}

TEST(VolumeConstraint, SkipCases) {
    struct Case {
        std::string name;
        std::vector<Triangle> triangles;
        std::vector<Vector3d> restPositions;
        std::vector<Vector3d> positions;
        double inverseMass;
        double compliance;
    };
    const std::vector<Vector3d> flat = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 0}};
    const std::vector<Vector3d> nearRest = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1 + 5e-7}};
    const std::vector<Vector3d> squashed = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.5}};
    const std::vector<Case> cases = {
        {"within a relative 1e-6 of the rest volume", kOutward, kTetra, nearRest, 1.0, 0.0},
        {"no triangles", {}, kTetra, squashed, 1.0, 0.0},
        {"rest volume 0", kOutward, flat, kTetra, 1.0, 0.0},
        {"current volume exactly 0", kOutward, kTetra, flat, 1.0, 0.0},
        {"rigid on fixed particles", kOutward, kTetra, squashed, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeConstraint v(c.triangles, makeParticles(c.restPositions), c.compliance);
        std::vector<Particle> p = makeParticles(c.positions, c.inverseMass);
        const std::vector<Particle> before = p;
        v.setLambda(0.5);
        v.solve(p, 0.01);
        expectUnchanged(before, p);
        EXPECT_EQ(v.getLambda(), 0.5);
    }
}
