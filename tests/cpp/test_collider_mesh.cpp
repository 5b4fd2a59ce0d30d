/*
 * Tests for MeshCollider, which treats its triangles as a two-sided surface rather than a solid. A
 * particle within the thickness of its nearest point on a triangle is pushed out to exactly the
 * thickness, on the side it is already on; a particle lying on a face goes along the normal set by
 * the winding. The tests also cover friction written into the old position, transform placing the
 * local vertices at the given absolute pose, meshes with no triangles, index checks and loading
 * from an OBJ file, including its failure message. The OBJ tests write files under gtest's TempDir
 * and delete them when they finish.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Collider.h"

using namespace Velor;

namespace {

void expectVecNear(const Vector3d& actual, const Vector3d& expected, double tol = 1e-12) {
    EXPECT_NEAR(actual.x(), expected.x(), tol);
    EXPECT_NEAR(actual.y(), expected.y(), tol);
    EXPECT_NEAR(actual.z(), expected.z(), tol);
}

// A right triangle in the z = 0 plane; the winding 0, 1, 2 gives the normal (1, 0, 0) x (0, 1, 0)
// = +z.
MeshCollider singleTriangle(double friction = 0.0) {
    return MeshCollider({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, friction);
}

// Closed cube [-1, 1]^3 wound outwards.
MeshCollider cube() {
    std::vector<Vector3d> v;
    // Bits 0, 1 and 2 of i choose x, y and z: for example, i = 5 gives (1, -1, 1).
    for (int i = 0; i < 8; ++i) v.emplace_back(i & 1 ? 1 : -1, i & 2 ? 1 : -1, i & 4 ? 1 : -1);
    // Two triangles for each of the six faces.
    const std::vector<std::array<int, 3>> t = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                               {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    return MeshCollider(v, t, 0.0);
}

std::string writeTempFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // used.
    std::ofstream(path) << text;
    return path;
}

} // namespace

// The thickness is 0.02. Near an edge or corner, the push runs radially from the nearest point.
// For example, (0.5, -0.006, 0.008) lies 0.01 from (0.5, 0, 0) and is scaled out to 0.02, giving
// (0.5, -0.012, 0.016).
TEST(MeshCollider, SingleTriangleCases) {
    const struct {
        const char* what;
        Vector3d start;
        Vector3d expected;
    } cases[] = {
        {"0.01 above goes to the thickness", {0.25, 0.25, 0.01}, {0.25, 0.25, 0.02}},
        {"0.01 below goes to the thickness below", {0.25, 0.25, -0.01}, {0.25, 0.25, -0.02}},
        {"beyond the thickness is untouched", {0.25, 0.25, 0.03}, {0.25, 0.25, 0.03}},
        {"exactly at the thickness stays", {0.25, 0.25, 0.02}, {0.25, 0.25, 0.02}},
        {"on the face goes along the winding's normal", {0.25, 0.25, 0}, {0.25, 0.25, 0.02}},
        {"near the corner a: radially from it", {-0.01, -0.01, 0}, {-0.02 / std::sqrt(2.0), -0.02 / std::sqrt(2.0), 0}},
        {"near the edge ab: radially from (0.5, 0, 0)", {0.5, -0.006, 0.008}, {0.5, -0.012, 0.016}},
        {"on the edge bc: along the face normal", {0.5, 0.5, 0}, {0.5, 0.5, 0.02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeshCollider mesh = singleTriangle();
        std::vector<Particle> particles{Particle(c.start)};
        mesh.resolve(particles, 1.0 / 60.0, 0.02);
        expectVecNear(particles[0].getPosition(), c.expected);
    }
}

TEST(MeshCollider, OppositeWindingFlipsTheOnSurfaceSide) {
    MeshCollider mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 2, 1}}, 0.0);
    std::vector<Particle> particles{Particle({0.25, 0.25, 0})};
    mesh.resolve(particles, 0.01, 0.02);
    expectVecNear(particles[0].getPosition(), {0.25, 0.25, -0.02});
}

TEST(MeshCollider, IsASurfaceNotASolid) {
    MeshCollider mesh = cube();
    std::vector<Particle> particles{Particle({0, 0, 0}), Particle({0.3, 0.99, -0.2}), Particle({0.3, 1.01, -0.2}),
                                    Particle({0, 0, 1.5})};
    mesh.resolve(particles, 0.01, 0.05);
    expectVecNear(particles[0].getPosition(), {0, 0, 0}, 0.0);
    expectVecNear(particles[1].getPosition(), {0.3, 0.95, -0.2});
    expectVecNear(particles[2].getPosition(), {0.3, 1.05, -0.2});
    expectVecNear(particles[3].getPosition(), {0, 0, 1.5}, 0.0);
}

// The particle is 0.005 below the face, so it goes to z = -0.01, and the contact normal is -z. The
// motion (0.1, 0.1, -0.02) has a tangential part of (0.1, 0.1, 0), which friction 1 adds in full
// to the old position.
TEST(MeshCollider, FrictionResponseUsesTheContactNormal) {
    const struct {
        double friction;
        Vector3d old;
    } cases[] = {{1.0, {0.3, 0.3, 0.01}}, {0.0, {0.2, 0.2, 0.01}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.friction);
        MeshCollider mesh = singleTriangle(c.friction);
        Particle p({0.3, 0.3, -0.005});
        p.setOldPosition({0.2, 0.2, 0.01});
        std::vector<Particle> particles{p};
        mesh.resolve(particles, 0.01, 0.01);
        expectVecNear(particles[0].getPosition(), {0.3, 0.3, -0.01});
        expectVecNear(particles[0].getOldPosition(), c.old);
    }
}

// Each transform places the local vertices at the given pose and does not add to the last one, so
// repeating the same pose leaves the vertices and a zero velocity.
TEST(MeshCollider, TransformFollowsTheAbsolutePose) {
    MeshCollider mesh = cube();
    const std::vector<Vector3d> local = mesh.getWorldVertices();
    mesh.transform({0, 1, 0}, Quaterniond::Identity());
    for (std::size_t i = 0; i < local.size(); ++i) {
        expectVecNear(mesh.getWorldVertices()[i], local[i] + Vector3d(0, 1, 0), 0.0);
    }
    mesh.transform({0, 1, 0}, Quaterniond::Identity());
    for (std::size_t i = 0; i < local.size(); ++i) {
        expectVecNear(mesh.getWorldVertices()[i], local[i] + Vector3d(0, 1, 0), 0.0);
    }
    expectVecNear(mesh.getPreviousPosition(), {0, 1, 0}, 0.0);
    expectVecNear(mesh.getLinearVelocity(0.01), {0, 0, 0}, 0.0);

    // The rotation is applied as given, unnormalised: (0, 0, 1, 1) takes
    // (1, 0, 0) to (-1, 2, 0).
    MeshCollider tri = singleTriangle();
    tri.transform({10, 0, 0}, Quaterniond(1.0, 0.0, 0.0, 1.0));
    // The local (1, 0, 0) maps to (-1, 2, 0), and adding the position (10, 0, 0) gives (9, 2, 0).
    expectVecNear(tri.getWorldVertices()[1], {9, 2, 0});
    expectVecNear(tri.getLocalVertices()[1], {1, 0, 0}, 0.0);
}

// After the move, only the surface at z = 5 counts: the particle near z = 0 is untouched.
TEST(MeshCollider, ResolvesAgainstTheMovedSurface) {
    MeshCollider mesh = singleTriangle();
    mesh.transform({0, 0, 5}, Quaterniond::Identity());
    std::vector<Particle> particles{Particle({0.25, 0.25, 0.01}), Particle({0.25, 0.25, 5.01})};
    mesh.resolve(particles, 0.01, 0.02);
    expectVecNear(particles[0].getPosition(), {0.25, 0.25, 0.01}, 0.0);
    expectVecNear(particles[1].getPosition(), {0.25, 0.25, 5.02});
}

// With no triangles, neither the position nor the old position changes.
TEST(MeshCollider, WithoutTrianglesEveryParticleIsSkipped) {
    MeshCollider mesh({{0, 0, 0}, {1, 0, 0}}, {}, 0.0);
    std::vector<Particle> particles{Particle({0, 0, 0})};
    particles[0].setOldPosition({1, 1, 1});
    mesh.resolve(particles, 0.01, 0.5);
    expectVecNear(particles[0].getPosition(), {0, 0, 0}, 0.0);
    expectVecNear(particles[0].getOldPosition(), {1, 1, 1}, 0.0);
}

TEST(MeshCollider, RejectsTriangleIndicesOutsideTheVertexList) {
    const std::vector<Vector3d> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // Indices past the end, negative indices and an out-of-range index in a later triangle must
    // each make the constructor throw.
    const std::vector<std::array<int, 3>> bad[] = {{{0, 1, 3}}, {{-1, 1, 2}}, {{0, 1, 2}, {2, 1000000, 0}}};
    for (const auto& triangles : bad) {
        EXPECT_THROW(MeshCollider(v, triangles, 0.0), std::out_of_range);
    }
}

TEST(MeshCollider, PathConstructor) {
    // OBJ face indices start at 1, so f 1 2 3 is triangle 0, 1, 2.
    const std::string path = writeTempFile("mesh_collider_tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    MeshCollider mesh(path, 0.3);
    EXPECT_EQ(mesh.getMeshPath(), path);
    EXPECT_EQ(mesh.getFriction(), 0.3);
    ASSERT_EQ(mesh.getWorldVertices().size(), 3u);
    ASSERT_EQ(mesh.getTriangles().size(), 1u);
    std::vector<Particle> particles{Particle({0.25, 0.25, 0.01})};
    mesh.resolve(particles, 0.01, 0.02);
    expectVecNear(particles[0].getPosition(), {0.25, 0.25, 0.02});

    // A collider built from vertex lists has an empty mesh path.
    EXPECT_EQ(singleTriangle().getMeshPath(), "");
    std::remove(path.c_str());
}

TEST(MeshCollider, PathConstructorFailures) {
    const std::string missing = ::testing::TempDir() + "no_such_mesh.obj";
    const std::string outOfRange = writeTempFile("mesh_collider_bad.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n");
    // A missing file, a face index of 4 with only three vertices, and a directory all fail the
    // same way. In each case the error is a runtime_error carrying the path, even though a bad
    // index given directly to the other constructor throws out_of_range. Captured stdout and
    // stderr are discarded, so the loader's output stays out of the test log.
    for (const std::string& path : {missing, outOfRange, ::testing::TempDir()}) {
        SCOPED_TRACE(path);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        try {
            MeshCollider mesh(path, 0.0);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Could not load mesh: " + path);
        }
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
    }
    std::remove(outOfRange.c_str());
}
