/*
 * Tests ClothMesh, which fills a Solver with particles and constraints and a Cloth with indices,
 * triangles, aero faces and visual edges. It builds either a rows x cols grid with initGrid or a
 * mesh from a triangle list with buildFromMesh. Constraints are read through SolverTestAccess,
 * cast to distance or bending form, and compared by kind, particle ids, rest value and compliance,
 * in creation order. Refused builds and builds that run out of memory must leave both solver and
 * cloth exactly as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/Constraint.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "FailingNew.h"
#include "test_solver_access.h"

using namespace Velor;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Distinct compliances so that a constraint built with the wrong one shows.
constexpr double kStructural = 1e-7;
constexpr double kShear = 2e-6;
constexpr double kBending = 3e-5;

// Aggregate order is density, then the structural, shear and bending compliances.
std::shared_ptr<ClothMaterial> material(double density = 0.1) {
    return std::make_shared<ClothMaterial>(ClothMaterial{density, kStructural, kShear, kBending});
}

// One general constraint as the tests compare it.
struct Built {
    char kind; // 'd' distance, 'b' bending
    std::vector<int> ids;
    // A rest length for 'd' entries and a rest angle for 'b' entries.
    double rest;
    double compliance;
};

// Any other constraint type is recorded as '?' with zeros, so comparing it against a 'd' or 'b'
// entry fails.
std::vector<Built> generalConstraints(const Solver& solver) {
    std::vector<Built> out;
    for (const auto& c : SolverTestAccess::constraints(solver)) {
        if (auto d = dynamic_cast<const DistanceConstraint*>(c.get())) {
            out.push_back({'d', d->getParticleIndices(), d->getRestLength(), d->getCompliance()});
        } else if (auto b = dynamic_cast<const BendingConstraint*>(c.get())) {
            out.push_back({'b', b->getParticleIndices(), b->getRestAngle(), b->getCompliance()});
        } else {
            out.push_back({'?', c->getParticleIndices(), 0.0, 0.0});
        }
    }
    return out;
}

int countKind(const Solver& solver, char kind) {
    int n = 0;
    for (const Built& b : generalConstraints(solver)) {
        n += b.kind == kind;
    }
    return n;
}

// Inverts the stored inverse mass; an inverse mass of 0 would give infinity.
double mass(const Solver& solver, int i) { return 1.0 / solver.getParticles()[i].getInverseMass(); }

// Flattens triangles to consecutive a, b, c so they compare directly with index lists.
std::vector<int> flat(const std::vector<Triangle>& triangles) {
    std::vector<int> out;
    for (const Triangle& t : triangles) {
        out.insert(out.end(), {t.a, t.b, t.c});
    }
    return out;
}

std::vector<int> flat(const std::vector<AeroFace>& faces) {
    std::vector<int> out;
    for (const AeroFace& f : faces) {
        out.insert(out.end(), {f.a, f.b, f.c});
    }
    return out;
}

// A rotation of angle radians about the x axis.
Quaterniond aboutX(double angle) { return Quaterniond(Eigen::AngleAxisd(angle, Vector3d::UnitX())); }

} // namespace

// ---------------------------------------------------------------------------
// Grid

TEST(ClothGrid, TwoByTwoCreationOrder) {
    // Particle index is row * cols + col, with x taken from the column and y from the row;
    // particle 2 is row 1, column 0, at (0, 1, 0).
    Solver solver;
    Cloth cloth("sheet", material());
    ClothMesh().initGrid(2, 2, 1.0, cloth, solver);

    ASSERT_EQ(solver.getParticles().size(), 4u);
    const Vector3d expected[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(solver.getParticles()[i].getPosition(), expected[i]) << i;
    }
    EXPECT_EQ(cloth.getParticleIndices(), (std::vector<int>{0, 1, 2, 3}));

    const double diag = std::sqrt(2.0);
    // For one cell, particle 0 adds its right and down edges and both diagonals as shear, then the
    // hinge across diagonal 0-3 with wings 1 and 2 and rest 0 for a flat sheet. Particles 1 and 2
    // then add the remaining border edges.
    const std::vector<Built> want = {
        {'d', {0, 1}, 1.0, kStructural}, {'d', {0, 2}, 1.0, kStructural}, {'d', {0, 3}, diag, kShear},
        {'d', {1, 2}, diag, kShear},     {'b', {0, 3, 1, 2}, 0.0, kBending},   {'d', {1, 3}, 1.0, kStructural},
        {'d', {2, 3}, 1.0, kStructural},
    };
    const std::vector<Built> got = generalConstraints(solver);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].kind, want[k].kind) << k;
        EXPECT_EQ(got[k].ids, want[k].ids) << k;
        EXPECT_NEAR(got[k].rest, want[k].rest, 1e-12) << k;
        EXPECT_EQ(got[k].compliance, want[k].compliance) << k;
    }

    // The cell splits along 0-3 into (0, 1, 3) and (0, 3, 2), and the aero faces copy those
    // triangles.
    EXPECT_EQ(flat(cloth.getTriangles()), (std::vector<int>{0, 1, 3, 0, 3, 2}));
    EXPECT_EQ(flat(cloth.getAeroFaces()), (std::vector<int>{0, 1, 3, 0, 3, 2}));
    // One index pair for each distance constraint, in the order the constraints were created.
    EXPECT_EQ(cloth.getVisualEdges(), (std::vector<unsigned>{0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3}));
    EXPECT_EQ(cloth.getTopology(), ClothTopology::GRID);
    EXPECT_EQ(cloth.getRows(), 2);
    EXPECT_EQ(cloth.getCols(), 2);
    EXPECT_EQ(cloth.getSpacing(), 1.0);
    EXPECT_TRUE(cloth.getMeshPath().empty());
}

TEST(ClothGrid, LumpedMassesAddToTheInitialUnitMass) {
    const struct {
        const char* name;
        int rows, cols;
        double spacing, density;
        int particle;
        double mass;
    } cases[] = {
        // Each triangle's third is 0.1 * 0.5 / 3; particles 0 and 3 lie in both triangles.
        {"corner in two triangles", 2, 2, 1.0, 0.1, 0, 1.0 + 2 * 0.1 * 0.5 / 3},
        {"corner in two triangles", 2, 2, 1.0, 0.1, 3, 1.0 + 2 * 0.1 * 0.5 / 3},
        {"corner in one triangle", 2, 2, 1.0, 0.1, 1, 1.0 + 0.1 * 0.5 / 3},
        {"corner in one triangle", 2, 2, 1.0, 0.1, 2, 1.0 + 0.1 * 0.5 / 3},
        // Shares below 0.001 are raised to it: an interior point has six triangles.
        {"floor, interior point", 3, 3, 0.1, 0.1, 4, 1.006},
        {"zero density still gets the floor", 2, 2, 1.0, 0.0, 0, 1.002},
    };
    // At 3 x 3 with spacing 0.1, each share is 0.1 * 0.005 / 3, about 1.7e-4, so interior particle
    // 4 gets six floored shares and reaches 1.006. With zero density, particle 0's two floored
    // shares give 1.002.
    for (const auto& tc : cases) {
        Solver solver;
        Cloth cloth("c", material(tc.density));
        ClothMesh().initGrid(tc.rows, tc.cols, tc.spacing, cloth, solver);
        EXPECT_NEAR(mass(solver, tc.particle), tc.mass, 1e-12) << tc.name << ", particle " << tc.particle;
    }
}

TEST(ClothGrid, CountsForEveryShape) {
    // For r x c: r(c - 1) + c(r - 1) structural edges, 2(r - 1)(c - 1) shear edges, one hinge per
    // cell and two triangles per cell. For 3 x 4 that is 9 + 8 + 12 = 29 distances, 6 hinges and
    // 12 triangles; zero rows build nothing.
    const struct {
        int rows, cols;
        int particles, distances, bendings, triangles;
    } cases[] = {
        {1, 4, 4, 3, 0, 0},  // a single row: structural edges only
        {4, 1, 4, 3, 0, 0},  // a single column
        {3, 4, 12, 3 * 3 + 2 * 4 + 2 * 2 * 3, 2 * 3, 2 * 2 * 3},
        {1, 1, 1, 0, 0, 0},
        {0, 5, 0, 0, 0, 0},
    };
    for (const auto& tc : cases) {
        Solver solver;
        Cloth cloth("c", material());
        ClothMesh().initGrid(tc.rows, tc.cols, 0.5, cloth, solver);
        const std::string shape = std::to_string(tc.rows) + " x " + std::to_string(tc.cols);
        EXPECT_EQ(static_cast<int>(solver.getParticles().size()), tc.particles) << shape;
        EXPECT_EQ(static_cast<int>(cloth.getParticleIndices().size()), tc.particles) << shape;
        EXPECT_EQ(countKind(solver, 'd'), tc.distances) << shape;
        EXPECT_EQ(countKind(solver, 'b'), tc.bendings) << shape;
        EXPECT_EQ(static_cast<int>(cloth.getTriangles().size()), tc.triangles) << shape;
        EXPECT_EQ(cloth.getAeroFaces().size(), cloth.getTriangles().size()) << shape;
        // Two indices for each distance constraint, shear included.
        EXPECT_EQ(cloth.getVisualEdges().size(), 2u * static_cast<unsigned>(tc.distances)) << shape;
        EXPECT_EQ(cloth.getRows(), tc.rows) << shape;
        EXPECT_EQ(cloth.getCols(), tc.cols) << shape;
        EXPECT_EQ(cloth.getTopology(), ClothTopology::GRID) << shape;
    }
}

TEST(ClothGrid, PlacementFollowsTranslationAndRotation) {
    Solver solver;
    Cloth cloth("c", material());
    const Vector3d t(1, 2, 3);
    const Quaterniond q = aboutX(kPi / 2);
    // Each particle is placed at t + q * (col * spacing, row * spacing, 0). For example, row 1,
    // column 2 at spacing 0.25 is locally (0.5, 0.25, 0) and rotates to (0.5, 0, 0.25).
    ClothMesh().initGrid(2, 3, 0.25, cloth, solver, t, q);
    const auto& p = solver.getParticles();
    // Local x stays along x; local y (across rows) turns into world z.
    EXPECT_TRUE(p[cloth.getParticleId(1, 0)].getPosition().isApprox(t + Vector3d(0, 0, 0.25), 1e-12));
    EXPECT_TRUE(p[cloth.getParticleId(0, 2)].getPosition().isApprox(t + Vector3d(0.5, 0, 0), 1e-12));
    EXPECT_TRUE(p[cloth.getParticleId(1, 2)].getPosition().isApprox(t + Vector3d(0.5, 0, 0.25), 1e-12));
    EXPECT_EQ(cloth.getTranslation(), t);
    EXPECT_EQ(cloth.getRotation().coeffs(), q.coeffs());
    // Rest lengths come from the unrotated spacing: 0.25 for structural edges and 0.25 * sqrt(2)
    // for shear.
    for (const Built& b : generalConstraints(solver)) {
        if (b.kind == 'd') {
            EXPECT_TRUE(std::abs(b.rest - 0.25) < 1e-12 || std::abs(b.rest - 0.25 * std::sqrt(2.0)) < 1e-12);
        }
    }
}

TEST(ClothGrid, RotationIsAppliedWithoutNormalising) {
    // q = (x, y, z, w) = (1, 0, 0, 1) has length sqrt(2). Applied as written,
    // p = (0, 1, 0) becomes p + w t + u x t with t = 2 (u x p) = (0, 0, 2):
    // (0, -1, 2), not the quarter turn (0, 0, 1) of the normalised rotation.
    Solver solver;
    Cloth cloth("c", material());
    const Quaterniond q(1.0, 1.0, 0.0, 0.0); // Eigen takes w first
    ClothMesh().initGrid(2, 1, 1.0, cloth, solver, Vector3d::Zero(), q);
    EXPECT_TRUE(solver.getParticles()[1].getPosition().isApprox(Vector3d(0, -1, 2), 1e-12));
    // The cloth stores the quaternion exactly as given, still unnormalised.
    EXPECT_EQ(cloth.getRotation().coeffs(), q.coeffs());
}

// A second initGrid on the same cloth appends six particles after the first four and adds its 11
// distances (7 structural and 4 shear for 2 x 3) to the first grid's 6 in the solver. The cloth's
// own indices, triangles and size switch to the new grid, while the pin and rest volume set
// earlier survive.
TEST(ClothGrid, SecondBuildReplacesTheClothButKeepsTheFirstInTheSolver) {
    Solver solver;
    Cloth cloth("c", material());
    cloth.setPin(Pin{TOP_CORNERS, 1e-3, 0.2});
    cloth.setRestVolume(4.0);
    ClothMesh builder;
    builder.initGrid(2, 2, 1.0, cloth, solver);
    builder.initGrid(2, 3, 1.0, cloth, solver, Vector3d(0, 5, 0));

    // The first grid's particles stay in the solver: 4 + 6 particles.
    EXPECT_EQ(solver.getParticles().size(), 10u);
    EXPECT_EQ(countKind(solver, 'd'), 6 + 11);
    EXPECT_EQ(cloth.getParticleIndices(), (std::vector<int>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(cloth.getTriangles().size(), 4u);
    EXPECT_EQ(cloth.getAeroFaces().size(), 4u);
    EXPECT_EQ(cloth.getTriangles()[0].a, 4);
    EXPECT_EQ(cloth.getCols(), 3);
    EXPECT_EQ(cloth.getPin().mode, TOP_CORNERS);
    EXPECT_EQ(cloth.getRestVolume(), 4.0);
    // The first grid's particles keep their masses and positions.
    EXPECT_NEAR(mass(solver, 0), 1.0 + 2 * 0.1 * 0.5 / 3, 1e-12);
    // Particle 4 is the new grid's first corner, placed at the translation.
    EXPECT_EQ(solver.getParticles()[4].getPosition(), Vector3d(0, 5, 0));
}

// Each refused call must throw before touching the solver, leaving the first grid's 4 particles
// and 7 constraints. Negative sizes are refused even when the other size is 0, where the product
// would be 0. 8193 * 8192 exceeds 2^26 = 8192 * 8192. A null material is refused even for an empty
// grid.
TEST(ClothGrid, RefusedBuildsChangeNothing) {
    ClothMesh builder;
    Solver solver;
    Cloth cloth("c", material());
    builder.initGrid(2, 2, 1.0, cloth, solver);
    Cloth bare("bare", nullptr);

    const struct {
        const char* name;
        int rows, cols;
        Cloth* cloth;
        bool length; // std::length_error, else std::invalid_argument
    } cases[] = {
        {"negative rows", -1, 3, &cloth, true},
        {"negative cols", 3, -1, &cloth, true},
        {"both negative", -2, -3, &cloth, true},
        {"negative cols, zero rows", 0, -1, &cloth, true},
        {"just above 2^26 points", (1 << 13) + 1, 1 << 13, &cloth, true},
        {"product beyond int", 100000, 100000, &cloth, true},
        {"no material", 2, 2, &bare, false},
        {"no material, empty grid", 0, 0, &bare, false},
    };
    for (const auto& tc : cases) {
        if (tc.length) {
            EXPECT_THROW(builder.initGrid(tc.rows, tc.cols, 1.0, *tc.cloth, solver), std::length_error) << tc.name;
        } else {
            EXPECT_THROW(builder.initGrid(tc.rows, tc.cols, 1.0, *tc.cloth, solver), std::invalid_argument)
                << tc.name;
        }
        EXPECT_EQ(solver.getParticles().size(), 4u) << tc.name;
        EXPECT_EQ(SolverTestAccess::constraints(solver).size(), 7u) << tc.name;
    }
    EXPECT_EQ(cloth.getParticleIndices().size(), 4u);
    EXPECT_EQ(cloth.getRows(), 2);
    // bare was never built, so its topology stays MESH after the refusals.
    EXPECT_EQ(bare.getTopology(), ClothTopology::MESH);
}

// ---------------------------------------------------------------------------
// Mesh

namespace {

// The unit square, split along diagonal 0-2 into (0, 1, 2) and (0, 2, 3).
const std::vector<Vector3d> kQuad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
const std::vector<int> kQuadIndices = {0, 1, 2, 0, 2, 3};

} // namespace

TEST(ClothFromMesh, QuadCreationOrder) {
    Solver solver;
    Cloth cloth("quad", material());
    ClothMesh().buildFromMesh(kQuad, kQuadIndices, cloth, solver, "quad.obj");

    ASSERT_EQ(solver.getParticles().size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(solver.getParticles()[i].getPosition(), kQuad[i]);
    }
    const double diag = std::sqrt(2.0);
    // Edges are taken in triangle order, each once, with the lower index first: 0-1, 1-2, 0-2,
    // 2-3, 0-3. Every edge, the diagonal included, uses the structural compliance, and the hinge
    // over the shared edge 0-2 has wings 1 and 3.
    const std::vector<Built> want = {
        {'d', {0, 1}, 1.0, kStructural}, {'d', {1, 2}, 1.0, kStructural}, {'d', {0, 2}, diag, kStructural},
        {'d', {2, 3}, 1.0, kStructural}, {'d', {0, 3}, 1.0, kStructural}, {'b', {0, 2, 1, 3}, 0.0, kBending},
    };
    const std::vector<Built> got = generalConstraints(solver);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].kind, want[k].kind) << k;
        EXPECT_EQ(got[k].ids, want[k].ids) << k;
        EXPECT_NEAR(got[k].rest, want[k].rest, 1e-12) << k;
        EXPECT_EQ(got[k].compliance, want[k].compliance) << k;
    }
    EXPECT_EQ(flat(cloth.getTriangles()), kQuadIndices);
    EXPECT_EQ(flat(cloth.getAeroFaces()), kQuadIndices);
    EXPECT_EQ(cloth.getVisualEdges(), (std::vector<unsigned>{0, 1, 1, 2, 0, 2, 2, 3, 0, 3}));
    EXPECT_EQ(cloth.getTopology(), ClothTopology::MESH);
    EXPECT_EQ(cloth.getRows(), 0);
    EXPECT_EQ(cloth.getCols(), 0);
    EXPECT_EQ(cloth.getMeshPath(), "quad.obj");
    // Area 0.5 per triangle, density 0.1: shares of 0.1 * 0.5 / 3.
    EXPECT_NEAR(mass(solver, 0), 1.0 + 2 * 0.1 * 0.5 / 3, 1e-12);
    EXPECT_NEAR(mass(solver, 1), 1.0 + 0.1 * 0.5 / 3, 1e-12);
}

// Each edge is counted once however many triangles share it, and a hinge appears only for an edge
// found in exactly two triangle entries. The three-way edge gets none, while a repeated triangle
// gives each of its three edges a hinge.
TEST(ClothFromMesh, CountsForSmallMeshes) {
    const struct {
        const char* name;
        std::vector<Vector3d> positions;
        std::vector<int> indices;
        int distances, bendings;
    } cases[] = {
        {"single triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, 3, 0},
        {"empty index list", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, 0, 0},
        {"unused vertex", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {0, 1, 2}, 3, 0},
        // Three triangles on edge 0-1: that edge gets no hinge.
        {"edge shared three times",
         {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}, {0.5, 0, 1}},
         {0, 1, 2, 1, 0, 3, 0, 1, 4},
         7,
         0},
        {"repeated triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0, 1, 2}, 3, 3},
    };
    for (const auto& tc : cases) {
        Solver solver;
        Cloth cloth("c", material());
        ClothMesh().buildFromMesh(tc.positions, tc.indices, cloth, solver, "");
        // Every position becomes a particle, even an unused vertex or one with an empty index
        // list.
        EXPECT_EQ(solver.getParticles().size(), tc.positions.size()) << tc.name;
        EXPECT_EQ(countKind(solver, 'd'), tc.distances) << tc.name;
        EXPECT_EQ(countKind(solver, 'b'), tc.bendings) << tc.name;
        EXPECT_EQ(cloth.getTriangles().size(), tc.indices.size() / 3) << tc.name;
        EXPECT_EQ(cloth.getAeroFaces().size(), tc.indices.size() / 3) << tc.name;
    }
}

// Particles are placed at t + q * p, and the rest lengths and angles must match the untransformed
// build to 1e-12.
TEST(ClothFromMesh, TranslationMovesParticlesButNotRestValues) {
    // Two triangles folded about the hinge 0-1 so that the rest angle is not 0.
    const std::vector<Vector3d> folded = {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -0.5, 0.8}};
    const std::vector<int> indices = {0, 1, 2, 1, 0, 3};
    Solver plain, moved;
    Cloth a("a", material()), b("b", material());
    ClothMesh().buildFromMesh(folded, indices, a, plain, "");
    ClothMesh().buildFromMesh(folded, indices, b, moved, "", Vector3d(0, 2, 0), aboutX(0.7));

    for (std::size_t i = 0; i < folded.size(); ++i) {
        const Vector3d expected = Vector3d(0, 2, 0) + aboutX(0.7) * folded[i];
        EXPECT_TRUE(moved.getParticles()[i].getPosition().isApprox(expected, 1e-12)) << i;
    }
    const auto x = generalConstraints(plain);
    const auto y = generalConstraints(moved);
    ASSERT_EQ(x.size(), y.size());
    ASSERT_EQ(x.back().kind, 'b');
    // The hinge's rest angle is well away from 0, so a build that reset it to 0 would fail the
    // comparison below.
    EXPECT_GT(std::abs(x.back().rest), 0.1);
    for (std::size_t k = 0; k < x.size(); ++k) {
        EXPECT_EQ(x[k].ids, y[k].ids) << k;
        EXPECT_NEAR(x[k].rest, y[k].rest, 1e-12) << k;
    }
    EXPECT_EQ(b.getTranslation(), Vector3d(0, 2, 0));
}

TEST(ClothFromMesh, RestAnglesKeepTheFoldDirectionOfTheInput) {
    // The hinge 0-1 folded up and folded down by the same amount: the rest
    // angles have the size of the unsigned initial angle and opposite signs,
    // and the built mesh is at rest, so stepping it without forces moves nothing.
    std::vector<double> rests;
    for (double z : {0.8, -0.8}) {
        const std::vector<Vector3d> folded = {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -0.5, z}};
        Solver solver;
        Cloth cloth("c", material());
        ClothMesh mesh;
        mesh.buildFromMesh(folded, {0, 1, 2, 1, 0, 3}, cloth, solver, "");
        const Built hinge = generalConstraints(solver).back();
        ASSERT_EQ(hinge.kind, 'b');
        ASSERT_EQ(hinge.ids, (std::vector<int>{0, 1, 2, 3}));
        // calculateInitialAngle gives the unsigned angle, while the stored rest keeps a sign that
        // depends on the fold direction.
        const double unsignedAngle = mesh.calculateInitialAngle(0, 1, 2, 3, solver);
        EXPECT_GT(unsignedAngle, 0.5);
        EXPECT_NEAR(std::abs(hinge.rest), unsignedAngle, 1e-12) << z;
        rests.push_back(hinge.rest);

        // An empty World adds no forces, so five steps leave every particle where it started only
        // if each rest value matches the built shape.
        World world;
        for (int frame = 0; frame < 5; ++frame) {
            solver.update(world, 1.0 / 60.0);
        }
        for (std::size_t i = 0; i < folded.size(); ++i) {
            EXPECT_TRUE(solver.getParticles()[i].getPosition().isApprox(folded[i], 1e-9)) << z << ", " << i;
        }
    }
    EXPECT_NEAR(rests[0], -rests[1], 1e-12);
}

// Index faults throw out_of_range: a length not divisible by three, an index at or past the vertex
// count, a negative index, or a bad index in a later triangle. The last case shows that every
// index is checked before anything is added. A null material throws invalid_argument.
TEST(ClothFromMesh, RefusedBuildsChangeNothing) {
    ClothMesh builder;
    Solver solver;
    Cloth cloth("c", material());
    builder.buildFromMesh(kQuad, kQuadIndices, cloth, solver, "first");
    Cloth bare("bare", nullptr);

    const struct {
        const char* name;
        std::vector<int> indices;
        Cloth* cloth;
        bool range; // std::out_of_range, else std::invalid_argument
    } cases[] = {
        {"partial triple", {0, 1, 2, 0}, &cloth, true},
        {"index at the vertex count", {0, 1, 4}, &cloth, true},
        {"negative index", {0, -1, 2}, &cloth, true},
        {"bad index in a later triangle", {0, 1, 2, 0, 2, 9}, &cloth, true},
        {"no material", {0, 1, 2}, &bare, false},
        {"no material, no triangles", {}, &bare, false},
    };
    // The solver must keep the first build's 4 particles and 6 constraints after each refusal.
    for (const auto& tc : cases) {
        if (tc.range) {
            EXPECT_THROW(builder.buildFromMesh(kQuad, tc.indices, *tc.cloth, solver, "x"), std::out_of_range)
                << tc.name;
        } else {
            EXPECT_THROW(builder.buildFromMesh(kQuad, tc.indices, *tc.cloth, solver, "x"), std::invalid_argument)
                << tc.name;
        }
        EXPECT_EQ(solver.getParticles().size(), 4u) << tc.name;
        EXPECT_EQ(SolverTestAccess::constraints(solver).size(), 6u) << tc.name;
    }
    EXPECT_EQ(cloth.getMeshPath(), "first");
    EXPECT_EQ(cloth.getTriangles().size(), 2u);
    EXPECT_TRUE(bare.getMeshPath().empty());
}

// The first triangle (0, 0, 0) is within range, but the second uses particles 1 and 2, which the
// solver lacks. The throw must come before particle 0's inverse mass changes or any aero face is
// made.
TEST(ClothFromMesh, PhysicalAttributesRefuseTrianglesOutsideTheSolver) {
    Solver solver;
    solver.addParticle(Particle(Vector3d::Zero()));
    Cloth cloth("c", material());
    cloth.addTriangle({0, 0, 0});
    cloth.addTriangle({0, 1, 2});
    EXPECT_THROW(ClothMesh().computePhysicalAttributes(cloth, solver), std::out_of_range);
    EXPECT_EQ(solver.getParticles()[0].getInverseMass(), 1.0);
    EXPECT_TRUE(cloth.getAeroFaces().empty());
}

// ---------------------------------------------------------------------------
// Helpers

TEST(ClothMeshHelpers, InitialAngle) {
    // The hinge runs from particle 0 to b, with wings c and d. The angle is unsigned: pi / 2 for a
    // perpendicular wing above or below, 0 when flat, and pi when both wings fold to one side. A
    // zero-length hinge or a wing on the hinge line gives 0.
    const struct {
        const char* name;
        Vector3d b, c, d;
        double angle;
    } cases[] = {
        {"wing d above", {1, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}, kPi / 2},
        {"wing d below", {1, 0, 0}, {0.5, 1, 0}, {0.5, 0, -1}, kPi / 2},
        {"flat", {1, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}, 0.0},
        {"folded shut", {1, 0, 0}, {0.5, 1, 0}, {0.3, 2, 0}, kPi},
        {"zero-length hinge", {0, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}, 0.0},
        {"wing on the hinge line", {1, 0, 0}, {2, 0, 0}, {0.5, 0, 1}, 0.0},
    };
    for (const auto& tc : cases) {
        Solver solver;
        solver.addParticle(Particle(Vector3d::Zero()));
        solver.addParticle(Particle(tc.b));
        solver.addParticle(Particle(tc.c));
        solver.addParticle(Particle(tc.d));
        EXPECT_NEAR(ClothMesh().calculateInitialAngle(0, 1, 2, 3, solver), tc.angle, 1e-12) << tc.name;
    }
}

// Returns the corner of t that is neither of the two given indices, whichever order they come in.
TEST(ClothMeshHelpers, OppositeVertex) {
    const ClothMesh mesh;
    const Triangle t{4, 9, 2};
    EXPECT_EQ(mesh.getOppositeVertex(t, 2, 4), 9);
    EXPECT_EQ(mesh.getOppositeVertex(t, 9, 4), 2);
    EXPECT_EQ(mesh.getOppositeVertex(t, 9, 2), 4);
}

// ---------------------------------------------------------------------------
// Builds that run out of memory half way

namespace {

// A solver holding a grid cloth, one update on: its colouring is valid.
struct BuiltScene {
    Solver solver;
    World world;
    Cloth grid{"grid", material()};
    Cloth fresh{"fresh", material()};

    // After one step under gravity, positions, old positions and batches already differ from a
    // fresh build; fresh stays empty until a case builds into it.
    BuiltScene() {
        ClothMesh().initGrid(2, 3, 0.5, grid, solver);
        world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
        solver.update(world, 1.0 / 60.0);
    }
};

// What a build may change, as the test compares it.
struct BuildState {
    // Constraints are stored as raw pointers, so a check catches a constraint object replaced by
    // an equal one.
    std::vector<Vector3d> positions, oldPositions, initialPositions;
    std::vector<double> inverseMasses;
    std::vector<const Constraint*> constraints;
    std::vector<std::vector<int>> adjacency;
    bool graphValid;
    std::vector<std::vector<int>> batches;
    std::vector<int> ids, triangles, faces;
    std::vector<unsigned> edges;
    ClothTopology topology;
    std::string meshPath;
    int rows, cols;
    double spacing;
    Vector3d translation;
    Eigen::Vector4d rotation;
};

// Must be taken before the build, since it copies values but holds constraint pointers.
BuildState stateOf(const Solver& solver, const Cloth& cloth) {
    BuildState s;
    for (const Particle& p : solver.getParticles()) {
        s.positions.push_back(p.getPosition());
        s.oldPositions.push_back(p.getOldPosition());
        s.inverseMasses.push_back(p.getInverseMass());
    }
    s.initialPositions = SolverTestAccess::initialPositions(solver);
    for (const auto& c : SolverTestAccess::constraints(solver)) s.constraints.push_back(c.get());
    s.adjacency = SolverTestAccess::adjacency(solver);
    s.graphValid = SolverTestAccess::graphValid(solver);
    s.batches = SolverTestAccess::batches(solver);
    s.ids = cloth.getParticleIndices();
    s.triangles = flat(cloth.getTriangles());
    s.faces = flat(cloth.getAeroFaces());
    s.edges = cloth.getVisualEdges();
    s.topology = cloth.getTopology();
    s.meshPath = cloth.getMeshPath();
    s.rows = cloth.getRows();
    s.cols = cloth.getCols();
    s.spacing = cloth.getSpacing();
    s.translation = cloth.getTranslation();
    s.rotation = cloth.getRotation().coeffs();
    return s;
}

// Every field is compared with exact ==, so a refused build must leave bit-identical values.
void expectSame(const BuildState& a, const BuildState& b, const std::string& where) {
    EXPECT_EQ(a.positions, b.positions) << where;
    EXPECT_EQ(a.oldPositions, b.oldPositions) << where;
    EXPECT_EQ(a.initialPositions, b.initialPositions) << where;
    EXPECT_EQ(a.inverseMasses, b.inverseMasses) << where;
    EXPECT_EQ(a.constraints, b.constraints) << where;
    EXPECT_EQ(a.adjacency, b.adjacency) << where;
    EXPECT_EQ(a.graphValid, b.graphValid) << where;
    EXPECT_EQ(a.batches, b.batches) << where;
    EXPECT_EQ(a.ids, b.ids) << where;
    EXPECT_EQ(a.triangles, b.triangles) << where;
    EXPECT_EQ(a.faces, b.faces) << where;
    EXPECT_EQ(a.edges, b.edges) << where;
    EXPECT_EQ(a.topology, b.topology) << where;
    EXPECT_EQ(a.meshPath, b.meshPath) << where;
    EXPECT_EQ(a.rows, b.rows) << where;
    EXPECT_EQ(a.cols, b.cols) << where;
    EXPECT_EQ(a.spacing, b.spacing) << where;
    EXPECT_EQ(a.translation, b.translation) << where;
    EXPECT_EQ(a.rotation, b.rotation) << where;
}

std::vector<Vector3d> positionsOf(const Solver& solver) {
    std::vector<Vector3d> out;
    for (const Particle& p : solver.getParticles()) out.push_back(p.getPosition());
    return out;
}

} // namespace

TEST(ClothBuildOutOfMemory, AFailedBuildChangesNothingWhereverItFails) {
    // Two quads and a lone triangle: shared edges, border edges, hinges.
    const std::vector<Vector3d> mesh = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0.5}, {2, 1, 0}};
    const std::vector<int> meshIndices = {0, 1, 2, 0, 2, 3, 1, 4, 2, 4, 5, 2};
    const Vector3d at(0.5, 1.0, -0.25);
    const Quaterniond turned = aboutX(0.3);
    const struct {
        const char* name;
        std::function<void(BuiltScene&)> build;
        Cloth BuiltScene::*cloth;
    } cases[] = {
        {"grid into the cloth built before",
         [&](BuiltScene& s) { ClothMesh().initGrid(3, 4, 0.25, s.grid, s.solver, at, turned); }, &BuiltScene::grid},
        {"mesh into the grid cloth built before",
         [&](BuiltScene& s) { ClothMesh().buildFromMesh(mesh, meshIndices, s.grid, s.solver, "m.obj", at, turned); },
         &BuiltScene::grid},
        {"mesh into a new cloth",
         [&](BuiltScene& s) { ClothMesh().buildFromMesh(mesh, meshIndices, s.fresh, s.solver, "m.obj"); },
         &BuiltScene::fresh},
    };
    // The run that an untouched scene goes on to.
    BuiltScene untouched;
    // Reference run: after a refused build, a scene's next step must reach these same positions.
    untouched.solver.update(untouched.world, 1.0 / 60.0);
    const std::vector<Vector3d> next = positionsOf(untouched.solver);

    for (const auto& tc : cases) {
        // allowed is the number of allocations permitted before one is refused; the loop stops at
        // the first allowance for which refusedAfter returns false.
        long allowed = 0;
        for (;; ++allowed) {
            BuiltScene scene;
            // tc.cloth is a pointer to member that picks which of the scene's two cloths the case
            // builds into and watches.
            const Cloth& cloth = scene.*tc.cloth;
            const BuildState before = stateOf(scene.solver, cloth);
            // Each allowance starts from a fresh scene, so every attempt is judged against the
            // untouched state.
            if (!Testing::refusedAfter(allowed, [&] { tc.build(scene); })) break;
            const std::string where = std::string(tc.name) + ", allocation " + std::to_string(allowed);
            expectSame(before, stateOf(scene.solver, cloth), where);
            // The scene goes on as one that was never given the build.
            scene.solver.update(scene.world, 1.0 / 60.0);
            EXPECT_EQ(positionsOf(scene.solver), next) << where;
            // Stops at the first failing allowance instead of repeating it for every later one.
            if (::testing::Test::HasFailure()) return;
        }
        // The build allocates as it grows its lists; each of those was refused once.
        EXPECT_GT(allowed, 40) << tc.name;
    }
}
