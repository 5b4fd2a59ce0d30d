/*
 * Checks World as a container: a new world starts with empty lists and default environment values,
 * its lists hold shared elements, clear() empties the lists but keeps the settings, and null
 * elements are refused. It also checks moveCollider's pose handling and the shortcuts that build a
 * plane, sphere, capsule or mesh collider and append it. A mesh that can't be loaded must throw
 * and leave the collider list unchanged.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/Cloth.h"
#include "engine/Collider.h"
#include "engine/World.h"

using namespace Velor;

TEST(World, NewWorldHasEmptyListsAndDefaultEnvironment) {
    World world;
    EXPECT_TRUE(world.getCloths().empty());
    EXPECT_TRUE(world.getColliders().empty());
    EXPECT_TRUE(world.getForces().empty());
    EXPECT_EQ(world.getGravity(), Vector3d(0, -9.81, 0));
    EXPECT_EQ(world.getWind(), Vector3d::Zero());
    // Exact equality on doubles: the defaults must equal these literals bit for bit, not merely
    // come close.
    EXPECT_EQ(world.getAirDensity(), 0.1);
    EXPECT_EQ(world.getThickness(), 0.02);
}

TEST(World, ListsShareTheirElementsAndClearKeepsSettings) {
    World world;
    // A cloth with a null material is still accepted; only a null cloth pointer is refused.
    auto cloth = std::make_shared<Cloth>("c", nullptr);
    auto sphere = std::make_shared<SphereCollider>(Vector3d::Zero(), 1.0, 0.5);
    world.addCloth(cloth);
    // Adding the same pointer twice keeps both entries, so the lists don't remove duplicates.
    world.addCloth(cloth);
    world.addCollider(sphere);
    world.addCollider(sphere);
    ASSERT_EQ(world.getCloths().size(), 2u);
    EXPECT_EQ(world.getCloths()[1], cloth);
    ASSERT_EQ(world.getColliders().size(), 2u);
    EXPECT_EQ(world.getColliders()[0], sphere);

    world.setThickness(0.05);
    world.setGravity(Vector3d(0, 0, -1));
    world.setWind(Vector3d(1, 2, 3));
    world.setAirDensity(1.2);
    world.clear();
    EXPECT_TRUE(world.getCloths().empty());
    EXPECT_TRUE(world.getColliders().empty());
    // A count of 1 means the local variable is the only owner left, so clear() dropped both of the
    // world's entries.
    EXPECT_EQ(cloth.use_count(), 1); // the world released its shares
    EXPECT_EQ(world.getThickness(), 0.05);
    EXPECT_EQ(world.getGravity(), Vector3d(0, 0, -1));
    EXPECT_EQ(world.getWind(), Vector3d(1, 2, 3));
    EXPECT_EQ(world.getAirDensity(), 1.2);
}

TEST(World, EmptyElementsAreRefused) {
    World world;
    EXPECT_THROW(world.addCloth(nullptr), std::invalid_argument);
    EXPECT_THROW(world.addCollider(nullptr), std::invalid_argument);
    EXPECT_THROW(world.addForce(nullptr), std::invalid_argument);
    EXPECT_TRUE(world.getCloths().empty());
    EXPECT_TRUE(world.getColliders().empty());
    EXPECT_TRUE(world.getForces().empty());
}

TEST(World, MoveColliderInstallsThePoseAndIgnoresIndicesPastTheEnd) {
    World world;
    world.addSphereCollider(Vector3d::Zero(), 1.0, 0.0, "ball");
    Collider& ball = *world.getColliders()[0];

    // With one collider, index 1 equals the count: the call does nothing and does not throw.
    world.moveCollider(1, Vector3d(5, 5, 5), Quaterniond::Identity()); // == count: ignored
    EXPECT_EQ(ball.getPosition(), Vector3d::Zero());

    const Vector3d p(0, 1, 0);
    world.moveCollider(0, p, Quaterniond::Identity());
    EXPECT_EQ(ball.getPosition(), p);
    // The previous position is the pose before the latest move, so the first move leaves it at the
    // origin.
    EXPECT_EQ(ball.getPreviousPosition(), Vector3d::Zero());
    world.moveCollider(0, p, Quaterniond::Identity());
    EXPECT_EQ(ball.getPreviousPosition(), p);
    // After two moves to the same point, previous and current are both p, so the velocity over a
    // step of 0.1 is zero.
    EXPECT_EQ(ball.getLinearVelocity(0.1), Vector3d::Zero());
}

TEST(WorldShortcuts, BuildNameAndAppendAnalyticColliders) {
    World world;
    // The normal (0,3,0) is given unnormalised; the plane stores it as the unit vector (0,1,0).
    world.addPlaneCollider(Vector3d::Zero(), Vector3d(0, 3, 0), 0.2, "floor");
    world.addSphereCollider(Vector3d(1, 2, 3), 0.5, 0.3, "floor"); // duplicate names are kept
    world.addCapsuleCollider(Vector3d::Zero(), Vector3d(0, 4, 0), 1.0, 0.4, "");
    ASSERT_EQ(world.getColliders().size(), 3u);

    auto plane = std::dynamic_pointer_cast<PlaneCollider>(world.getColliders()[0]);
    ASSERT_TRUE(plane);
    EXPECT_EQ(plane->getName(), "floor");
    EXPECT_EQ(plane->getNormal(), Vector3d(0, 1, 0));
    EXPECT_EQ(plane->getFriction(), 0.2);
    EXPECT_EQ(plane->getPosition(), Vector3d::Zero());

    auto sphere = std::dynamic_pointer_cast<SphereCollider>(world.getColliders()[1]);
    ASSERT_TRUE(sphere);
    EXPECT_EQ(sphere->getName(), "floor");
    EXPECT_EQ(sphere->getCenter(), Vector3d(1, 2, 3));
    EXPECT_EQ(sphere->getRadius(), 0.5);
    EXPECT_EQ(sphere->getFriction(), 0.3);

    // End points come before the radius in the shortcut, after it in the
    // capsule's constructor.
    auto capsule = std::dynamic_pointer_cast<CapsuleCollider>(world.getColliders()[2]);
    ASSERT_TRUE(capsule);
    EXPECT_EQ(capsule->getRadius(), 1.0);
    EXPECT_EQ(capsule->getStart(), Vector3d::Zero());
    EXPECT_EQ(capsule->getEnd(), Vector3d(0, 4, 0));
    // The capsule's position is the midpoint of its end points: ((0,0,0)+(0,4,0))/2 = (0,2,0).
    EXPECT_EQ(capsule->getPosition(), Vector3d(0, 2, 0));
    EXPECT_EQ(capsule->getFriction(), 0.4);
    EXPECT_TRUE(capsule->getName().empty());
}

TEST(WorldShortcuts, MeshColliderFromFile) {
    const std::string path = ::testing::TempDir() + "world_shortcut_quad.obj";
    {
        std::ofstream out(path);
        // A unit square at y = 0 with four vertices and two triangles; OBJ face indices start at
        // 1.
        out << "v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nf 1 2 3\nf 1 3 4\n";
    }
    World world;
    world.addMeshCollider(path, 0.6, "table");
    ASSERT_EQ(world.getColliders().size(), 1u);
    auto mesh = std::dynamic_pointer_cast<MeshCollider>(world.getColliders()[0]);
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->getMeshPath(), path);
    EXPECT_EQ(mesh->getName(), "table");
    EXPECT_EQ(mesh->getFriction(), 0.6);
    EXPECT_EQ(mesh->getWorldVertices().size(), 4u);
    EXPECT_EQ(mesh->getTriangles().size(), 2u);
    // Runs only if every ASSERT above passed, because a failed ASSERT returns from the test before
    // this line.
    std::remove(path.c_str());
}

TEST(WorldShortcuts, UnreadableMeshLeavesTheWorldUnchanged) {
    World world;
    world.addSphereCollider(Vector3d::Zero(), 1.0, 0.0, "ball");
    const std::string path = ::testing::TempDir() + "no_such_mesh_file.obj";
    // Each capture must be collected with its matching GetCaptured call before the test ends.
    testing::internal::CaptureStderr(); // the OBJ reader reports the failure itself
    testing::internal::CaptureStdout();
    try {
        world.addMeshCollider(path, 0.5, "ghost");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not load mesh: " + path);
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The failed load appended nothing, so the sphere is still the only collider.
    EXPECT_EQ(world.getColliders().size(), 1u);
}
