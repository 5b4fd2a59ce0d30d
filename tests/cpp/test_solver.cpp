#include <gtest/gtest.h>

#include "test_solver_access.h"

#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velor;

namespace {

using Access = SolverTestAccess;

void addParticles(Solver& solver, const std::vector<Vector3d>& positions) {
    for (const Vector3d& p : positions) solver.addParticle(Particle(p));
}

std::vector<std::set<int>> batchMembers(const Solver& solver) {
    std::vector<std::set<int>> out;
    for (const auto& b : Access::batches(solver)) out.emplace_back(b.begin(), b.end());
    return out;
}

// Tetrahedron 0..3 wound outwards.
const std::vector<Triangle> kTetra{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
const std::vector<Vector3d> kTetraPositions{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

} // namespace

TEST(Solver, NewSolverHasTheDefaults) {
    Solver solver;
    EXPECT_EQ(solver.getSubsteps(), 15);
    EXPECT_EQ(solver.getIterations(), 2);
    EXPECT_EQ(solver.getFrame(), 0);
    EXPECT_EQ(solver.getTime(), 0.0);
    EXPECT_TRUE(solver.getParticles().empty());
    EXPECT_FALSE(Access::graphValid(solver));
}

TEST(Solver, FrameCounters) {
    World world;
    world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
    {
        Solver empty;
        empty.update(world, 0.5);
        EXPECT_EQ(empty.getFrame(), 0);
        EXPECT_EQ(empty.getTime(), 0.0);
    }
    {
        Solver solver;
        addParticles(solver, {{0, 1, 0}});
        solver.setSubsteps(0);
        solver.update(world, 0.5);
        EXPECT_EQ(solver.getFrame(), 1);
        EXPECT_EQ(solver.getTime(), 0.5);
        EXPECT_EQ(solver.getParticles()[0].getPosition(), Vector3d(0, 1, 0)); // no step ran
        solver.setSubsteps(3);
        solver.update(world, 0.5);
        EXPECT_EQ(solver.getFrame(), 2);
        EXPECT_EQ(solver.getTime(), 1.0);
        EXPECT_LT(solver.getParticles()[0].getPosition().y(), 1.0);
    }
}

TEST(Solver, UpdateRejectsDeltaTimeThatIsNotPositiveAndFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    World world;
    world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
    Solver solver;
    addParticles(solver, {{0, 0, 0}, {0.1, 0, 0}});
    solver.addDistanceConstraint(0, 1, 0.0);
    for (double dt : {0.0, -0.01, nan, inf, -inf}) {
        try {
            solver.update(world, dt);
            ADD_FAILURE() << "no exception for dt " << dt;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "delta_time must be positive and finite");
        }
        EXPECT_EQ(solver.getFrame(), 0);
        EXPECT_EQ(solver.getTime(), 0.0);
        EXPECT_FALSE(Access::graphValid(solver)) << "colouring must not be rebuilt";
        EXPECT_EQ(solver.getParticles()[0].getPosition(), Vector3d(0, 0, 0));
    }
}

// The projections divide compliances by the substep squared: a substep whose
// square is not a normal double (h below 2^-511) is refused like a
// non-positive delta time; from 2^-511 on every compliance below 4 stays finite.
//
// Why that edge: (2^-511)^2 = 2^-1022 is the smallest normal double. Below it
// the square is subnormal, and from about 2^-537.5 down it is 0: a compliance
// of 0 then gives 0 / 0, and a positive one infinity (as it does sooner,
// wherever compliance / (h * h) passes the largest double), whose product
// with the zero multiplier of a substep's first projection is NaN. A normal
// square keeps compliance / (h * h) finite for every compliance below 4 (the
// largest double times the smallest normal one, 4 - 2^-51): the compliance
// of 3.9 below stays finite at the edge itself.
TEST(Solver, UpdateRejectsASubstepWhoseSquareUnderflows) {
    const double edge = 0x1p-511;
    const struct {
        double dt;
        int substeps;
        bool refused;
    } cases[] = {
        {1e-170, 15, true},
        {5e-324, 1, true},
        {std::nextafter(edge, 0.0), 1, true},
        {edge, 1, false},
        {15 * edge, 15, false},
        {1e-300, 0, false}, // no substep runs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dt " << c.dt << ", substeps " << c.substeps);
        World world;
        world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
        Solver solver;
        solver.setSubsteps(c.substeps);
        addParticles(solver, {{0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}, {0.2, 0.01, 0}});
        solver.addDistanceConstraint(0, 1, 0.0);
        solver.addDistanceConstraint(1, 2, 3.9);
        solver.addPin(0, Vector3d(0, 0.1, 0), 1e-9);
        if (c.refused) {
            EXPECT_THROW(solver.update(world, c.dt), std::invalid_argument);
            EXPECT_EQ(solver.getFrame(), 0);
            EXPECT_FALSE(Access::graphValid(solver));
            EXPECT_EQ(solver.getParticles()[0].getPosition(), Vector3d(0, 0, 0));
            EXPECT_THROW(solver.step(world, c.dt / c.substeps), std::invalid_argument);
            EXPECT_EQ(solver.getParticles()[0].getPosition(), Vector3d(0, 0, 0));
        } else {
            solver.update(world, c.dt);
            EXPECT_EQ(solver.getFrame(), 1);
            for (const Particle& p : solver.getParticles()) EXPECT_TRUE(p.getPosition().allFinite());
        }
    }
}

// A force that refuses a frame or a substep refuses it before any force has
// added to the accumulators; the next valid frame applies every force once.
TEST(Solver, RefusedFrameOrStepLeavesNoForceBehind) {
    const struct {
        const char* name;
        std::function<void(Solver&, World&)> call;
    } cases[] = {
        {"update", [](Solver& s, World& w) { s.update(w, 0.1); }},
        {"step before any update", [](Solver& s, World& w) { s.step(w, 0.1); }},
    };
    const auto gravity = std::make_shared<GravityForce>(Vector3d(0, -9.81, 0));
    for (const auto& c : cases) {
        World world;
        world.addForce(gravity);
        world.addForce(std::make_shared<AerodynamicForce>(std::vector<AeroFace>{{0, 1, 2}}, Vector3d(1, 0, 0), 1.2));
        Solver solver;
        solver.setSubsteps(1);
        addParticles(solver, {{0, 1, 0}});
        EXPECT_THROW(c.call(solver, world), std::out_of_range) << c.name;
        const Particle& p = solver.getParticles()[0];
        EXPECT_EQ(p.getForceAccumulator(), Vector3d::Zero()) << c.name;
        EXPECT_EQ(p.getPosition(), Vector3d(0, 1, 0)) << c.name;
        EXPECT_EQ(solver.getFrame(), 0) << c.name;

        world.clear();
        world.addForce(gravity);
        solver.update(world, 0.1);
        EXPECT_EQ(p.getPosition().y(), 1.0 + -9.81 * (0.1 * 0.1)) << c.name; // 0.9019, not 0.8038
    }
}

// A step called on its own builds the hash its self-collision needs, as the
// update around it would have: the same result as a one-substep update.
TEST(Solver, StepWithoutAnUpdateMatchesAOneSubstepUpdate) {
    const auto run = [](bool step, bool particlesRemoved) {
        World world;
        world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
        Solver solver;
        solver.setSubsteps(1);
        if (particlesRemoved) {
            addParticles(solver, {{5, 5, 5}, {6, 6, 6}, {7, 7, 7}});
            solver.update(world, 0.01);
            solver.clear();
        }
        addParticles(solver, {{0, 0, 0}, {0.01, 0, 0}});
        if (step) {
            solver.step(world, 0.01);
        } else {
            solver.update(world, 0.01);
        }
        std::vector<Vector3d> out;
        for (const Particle& p : solver.getParticles()) out.push_back(p.getPosition());
        return out;
    };
    for (bool removed : {false, true}) {
        const std::vector<Vector3d> stepped = run(true, removed);
        EXPECT_EQ(stepped, run(false, removed)) << "particles removed: " << removed;
        EXPECT_NEAR((stepped[1] - stepped[0]).norm(), 0.02, 1e-6) << "the contact acted";
    }
}

TEST(Solver, IterationsZeroProjectsNothingButStillIntegrates) {
    World world;
    world.addForce(std::make_shared<GravityForce>(Vector3d(0, -10, 0)));
    Solver solver;
    addParticles(solver, {{0, 0, 0}, {1, 0, 0}});
    solver.addDistanceConstraint(0, 1, 0.0);
    solver.getParticles(); // rest length 1
    solver.addPin(0, Vector3d(0, 5, 0), 0.0);
    solver.setIterations(0);
    solver.setSubsteps(1);
    solver.update(world, 0.1);
    EXPECT_NEAR(solver.getParticles()[0].getPosition().y(), -0.1, 1e-12); // the pin did not act
    EXPECT_NEAR(solver.getParticles()[1].getPosition().y(), -0.1, 1e-12);
}

TEST(Solver, ColouringIsRebuiltOnlyAfterGeneralConstraintsChange) {
    World world;
    Solver solver;
    addParticles(solver, {{0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}, {0.3, 0, 0}, {0.1, 0.1, 0}});
    auto sphere = std::make_shared<SphereCollider>(Vector3d(0, -5, 0), 1.0, 0.0);
    solver.addDistanceConstraint(0, 1, 0.0);
    solver.update(world, 0.01);
    ASSERT_TRUE(Access::graphValid(solver));
    EXPECT_EQ(batchMembers(solver), (std::vector<std::set<int>>{{0}}));

    const std::vector<std::pair<const char*, std::function<void()>>> keepValid = {
        {"addPin", [&] { solver.addPin(2, Vector3d(0, 1, 0), 0.0); }},
        {"removePin", [&] { solver.removePin(2); }},
        {"addAttachmentLocal", [&] { solver.addAttachmentLocal(3, sphere, Vector3d::Zero(), 0.0, 0.0); }},
        {"removeAttachment", [&] { solver.removeAttachment(3); }},
        {"addParticle", [&] { solver.addParticle(Particle(Vector3d(1, 1, 1))); }},
        {"setters", [&] { solver.setSubsteps(2); solver.setIterations(3); solver.setCollisionCompliance(0.1); }},
        {"buildGraph", [&] { solver.buildGraph(7); }},
    };
    for (const auto& op : keepValid) {
        op.second();
        EXPECT_TRUE(Access::graphValid(solver)) << op.first;
    }

    const std::vector<std::pair<const char*, std::function<void()>>> invalidate = {
        {"addDistanceConstraint", [&] { solver.addDistanceConstraint(1, 2, 0.0); }},
        {"addStitch", [&] { solver.addStitch(2, 3, 0.0); }},
        {"addBendingConstraint", [&] { solver.addBendingConstraint(0, 1, 4, 2, 0.0, 0.0); }},
        {"addVolumeConstraint", [&] { solver.addVolumeConstraint(kTetra, solver.getParticles(), 0.0); }},
        {"invalidateGraph", [&] { solver.invalidateGraph(); }},
    };
    std::size_t expected = 1;
    for (const auto& op : invalidate) {
        op.second();
        EXPECT_FALSE(Access::graphValid(solver)) << op.first;
        solver.update(world, 0.01);
        EXPECT_TRUE(Access::graphValid(solver)) << op.first;
        if (op.first != std::string("invalidateGraph")) ++expected;
        std::size_t covered = 0;
        for (const auto& b : Access::batches(solver)) covered += b.size();
        EXPECT_EQ(covered, expected) << op.first;
    }
}

TEST(Solver, SameConstraintsGiveSameBatchesInEverySolver) {
    auto build = [](Solver& s) {
        for (int i = 0; i < 6; ++i) s.addParticle(Particle(Vector3d(0.1 * i, 0, 0)));
        for (int i = 0; i + 1 < 6; ++i) s.addDistanceConstraint(i, i + 1, 0.0);
        s.addBendingConstraint(1, 2, 0, 3, 0.0, 0.0);
    };
    World world;
    Solver a;
    Solver b;
    build(a);
    build(b);
    a.update(world, 0.01);
    b.update(world, 0.01);
    EXPECT_EQ(batchMembers(a), batchMembers(b));
    // A chosen seed replaces the batches until the next recolouring.
    b.buildGraph(42);
    EXPECT_EQ(batchMembers(a), batchMembers(b));
}

TEST(Solver, SoftResetRestoresInitialPositionsAndCounters) {
    World world;
    world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
    Solver solver;
    addParticles(solver, {{0, 0, 0}, {0.1, 0, 0}});
    solver.setParticleInverseMass(0, 0.0);
    solver.addDistanceConstraint(0, 1, 0.0);
    for (int i = 0; i < 5; ++i) solver.update(world, 1.0 / 60.0);
    ASSERT_NE(solver.getParticles()[1].getPosition(), Vector3d(0.1, 0, 0));
    solver.softReset();
    EXPECT_EQ(solver.getFrame(), 0);
    EXPECT_EQ(solver.getTime(), 0.0);
    EXPECT_EQ(solver.getParticles()[1].getPosition(), Vector3d(0.1, 0, 0));
    EXPECT_EQ(solver.getParticles()[1].getOldPosition(), Vector3d(0.1, 0, 0));
    EXPECT_EQ(solver.getParticles()[0].getInverseMass(), 0.0);
    EXPECT_EQ(Access::constraints(solver).size(), 1u);
}

TEST(Solver, ClearEmptiesStateButKeepsSettings) {
    World world;
    Solver solver;
    solver.setSubsteps(3);
    solver.setIterations(4);
    addParticles(solver, {{0, 0, 0}, {0.1, 0, 0}});
    solver.addDistanceConstraint(0, 1, 0.0);
    solver.addPin(0, Vector3d::Zero(), 0.0);
    solver.update(world, 0.01);
    solver.clear();
    EXPECT_TRUE(solver.getParticles().empty());
    EXPECT_TRUE(Access::constraints(solver).empty());
    EXPECT_TRUE(Access::pins(solver).empty());
    EXPECT_TRUE(Access::batches(solver).empty());
    EXPECT_TRUE(Access::adjacency(solver).empty());
    EXPECT_FALSE(Access::graphValid(solver));
    EXPECT_EQ(solver.getFrame(), 0);
    EXPECT_EQ(solver.getTime(), 0.0);
    EXPECT_EQ(solver.getSubsteps(), 3);
    EXPECT_EQ(solver.getIterations(), 4);

    addParticles(solver, {{0, 0, 0}, {0.1, 0, 0}});
    solver.addStitch(0, 1, 0.0);
    solver.update(world, 0.01);
    EXPECT_TRUE(Access::graphValid(solver));
    EXPECT_EQ(batchMembers(solver), (std::vector<std::set<int>>{{0}}));
}

TEST(Solver, DistanceConstraintsMeasureRestLengthAndRecordAdjacency) {
    Solver solver;
    addParticles(solver, {{0, 0, 0}, {0.3, 0, 0}});
    solver.addDistanceConstraint(0, 1, 0.0);
    solver.addDistanceConstraint(1, 0, 0.0);
    solver.addDistanceConstraint(1, 1, 0.0);
    const auto& list = Access::constraints(solver);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_DOUBLE_EQ(static_cast<const DistanceConstraint&>(*list[0]).getRestLength(), 0.3);
    EXPECT_EQ(static_cast<const DistanceConstraint&>(*list[2]).getRestLength(), 0.0);
    EXPECT_EQ(Access::adjacency(solver)[0], (std::vector<int>{1}));
    EXPECT_EQ(Access::adjacency(solver)[1], (std::vector<int>{0, 1}));
}

TEST(Solver, BendingConstraintJoinsHingeAndWingsButNotTheWings) {
    Solver solver;
    for (int i = 0; i < 8; ++i) solver.addParticle(Particle(Vector3d(i, 0, 0)));
    solver.addBendingConstraint(4, 5, 6, 7, 0.0, 0.0);
    const auto& adj = Access::adjacency(solver);
    EXPECT_EQ(adj[4], (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(adj[5], (std::vector<int>{4, 6, 7}));
    EXPECT_EQ(adj[6], (std::vector<int>{4, 5}));
    EXPECT_EQ(adj[7], (std::vector<int>{4, 5}));
    EXPECT_TRUE(adj[0].empty());
}

TEST(Solver, VolumeConstraintReturnsRestVolumeOfTheGivenParticles) {
    Solver solver;
    addParticles(solver, {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}});
    std::vector<Particle> given;
    for (const Vector3d& p : kTetraPositions) given.emplace_back(p);
    EXPECT_NEAR(solver.addVolumeConstraint(kTetra, given, 0.0), 1.0 / 6.0, 1e-15);
    std::vector<Triangle> reversed;
    for (const Triangle& t : kTetra) reversed.push_back({t.a, t.c, t.b});
    EXPECT_NEAR(solver.addVolumeConstraint(reversed, given, 0.0), 1.0 / 6.0, 1e-15);
    EXPECT_EQ(solver.addVolumeConstraint({}, given, 0.0), 0.0);
    EXPECT_TRUE(Access::adjacency(solver)[0].empty());
}

TEST(Solver, MassIsAddedThroughTheSolver) {
    Solver solver;
    addParticles(solver, {{0, 0, 0}});
    solver.addMassToParticle(0, 1.0);
    EXPECT_EQ(solver.getParticles()[0].getInverseMass(), 0.5);
    solver.setParticleInverseMass(0, 0.25);
    EXPECT_EQ(solver.getParticles()[0].getInverseMass(), 0.25);
}

TEST(Solver, OutOfRangeIndicesAreRefusedBeforeAnythingChanges) {
    Solver solver;
    addParticles(solver, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    auto sphere = std::make_shared<SphereCollider>(Vector3d::Zero(), 1.0, 0.0);
    std::vector<Particle> four;
    for (const Vector3d& p : kTetraPositions) four.emplace_back(p);
    std::vector<Particle> three(four.begin(), four.begin() + 3);

    struct Case {
        const char* name;
        std::function<void()> op;
        const char* names = " 4 particles";
    };
    const std::vector<Case> cases = {
        {"distance b", [&] { solver.addDistanceConstraint(0, 4, 0.0); }},
        {"distance a", [&] { solver.addDistanceConstraint(-1, 0, 0.0); }},
        {"stitch", [&] { solver.addStitch(4, 1, 0.0); }},
        {"bending d", [&] { solver.addBendingConstraint(0, 1, 2, 4, 0.0, 0.0); }},
        {"volume vs given list", [&] { solver.addVolumeConstraint(kTetra, three, 0.0); }, "index 3 out of range for 3 given particles"},
        {"volume negative", [&] { solver.addVolumeConstraint({{0, -1, 2}}, four, 0.0); }, "index -1 out of range for 4 given"},
        {"pin", [&] { solver.addPin(4, Vector3d::Zero(), 0.0); }},
        {"attachment", [&] { solver.addAttachment(4, sphere, 0, 0.0, 0.0); }},
        {"attachment local", [&] { solver.addAttachmentLocal(-2, sphere, Vector3d::Zero(), 0.0, 0.0); }},
        {"attach", [&] { solver.addAttach(4, sphere, Vector3d::Zero(), 0.0, 0.0); }},
        {"adjacency", [&] { solver.addAdjacency(0, 4); }},
        {"inverse mass", [&] { solver.setParticleInverseMass(4, 0.0); }},
        {"mass", [&] { solver.addMassToParticle(-1, 1.0); }},
    };
    for (const auto& c : cases) {
        try {
            c.op();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::out_of_range& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.names), std::string::npos) << c.name << ": " << what;
        }
        EXPECT_TRUE(Access::constraints(solver).empty()) << c.name;
        EXPECT_TRUE(Access::pins(solver).empty()) << c.name;
        EXPECT_TRUE(Access::attachments(solver).empty()) << c.name;
        for (const auto& adj : Access::adjacency(solver)) EXPECT_TRUE(adj.empty()) << c.name;
        EXPECT_FALSE(Access::graphValid(solver));
    }
    EXPECT_EQ(sphere.use_count(), 1);
    EXPECT_EQ(solver.getParticles()[0].getInverseMass(), 1.0);

    // The message names the index as well.
    try {
        solver.addPin(17, Vector3d::Zero(), 0.0);
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("17"), std::string::npos);
    }
    // A volume constraint's triangles must also index the solver's own particles.
    std::vector<Particle> five(four);
    five.emplace_back(Vector3d(2, 2, 2));
    EXPECT_THROW(solver.addVolumeConstraint({{0, 1, 4}}, five, 0.0), std::out_of_range);
}

TEST(Solver, PinsAndAttachmentsAreRemovedByParticle) {
    Solver solver;
    addParticles(solver, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
    solver.addPin(3, Vector3d(0, 0, 0), 0.0);
    solver.addPin(1, Vector3d(1, 1, 1), 0.0);
    solver.addPin(3, Vector3d(2, 2, 2), 0.0);
    solver.removePin(3);
    ASSERT_EQ(Access::pins(solver).size(), 1u);
    EXPECT_EQ(Access::pins(solver)[0]->getParticleIndices(), std::vector<int>{1});

    auto sphere = std::make_shared<SphereCollider>(Vector3d::Zero(), 1.0, 0.0);
    solver.addAttachment(0, sphere, 2, 0.0, 0.0);
    solver.addAttachmentLocal(2, sphere, Vector3d(1, 0, 0), 0.0, 0.0);
    solver.addAttach(0, sphere, Vector3d(0, 1, 0), 0.0, 0.0);
    EXPECT_EQ(sphere.use_count(), 4); // addAttach copies the caller's pointer
    solver.removeAttachment(3);       // has none
    EXPECT_EQ(Access::attachments(solver).size(), 3u);
    solver.removeAttach(0);
    ASSERT_EQ(Access::attachments(solver).size(), 1u);
    EXPECT_EQ(Access::attachments(solver)[0]->getParticleId(), 2);
    EXPECT_EQ(sphere.use_count(), 2);
}

TEST(Solver, AttachmentKeepsItsColliderAliveAndRefusesAnEmptyOne) {
    Solver solver;
    addParticles(solver, {{1, 1, 0}});
    std::weak_ptr<Collider> watch;
    {
        World world;
        auto sphere = std::make_shared<SphereCollider>(Vector3d(0, 2, 0), 0.1, 0.0);
        watch = sphere;
        world.addCollider(sphere);
        solver.addAttachmentLocal(0, sphere, Vector3d(1, 0, 0), 0.0, 0.0);
    }
    EXPECT_FALSE(watch.expired());
    World empty;
    solver.setSubsteps(1);
    solver.setIterations(1);
    solver.update(empty, 0.01);
    // The particle is pulled onto the anchor (1, 2, 0) within one projection
    // of the predicted position.
    EXPECT_NEAR((solver.getParticles()[0].getPosition() - Vector3d(1, 2, 0)).norm(), 0.0, 1e-12);

    const std::shared_ptr<Collider> none;
    EXPECT_THROW(solver.addAttachment(0, none, 0, 0.0, 0.0), std::invalid_argument);
    EXPECT_THROW(solver.addAttachmentLocal(0, none, Vector3d::Zero(), 0.0, 0.0), std::invalid_argument);
    EXPECT_THROW(solver.addAttach(0, none, Vector3d::Zero(), 0.0, 0.0), std::invalid_argument);
    EXPECT_EQ(Access::attachments(solver).size(), 1u);
    solver.clear();
    EXPECT_TRUE(watch.expired());
}

TEST(Solver, SelfCollisionSkipsJoinedPairsAndFixedLowerParticles) {
    struct Case {
        const char* name;
        bool joined;
        double lowerInverseMass;
        double upperInverseMass;
        double thickness;
        bool contact;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"free pair", false, 1.0, 1.0, 0.02, true},
        {"joined by a distance constraint", true, 1.0, 1.0, 0.02, false},
        {"lower particle fixed", false, 0.0, 1.0, 0.02, false},
        {"upper particle fixed", false, 1.0, 0.0, 0.02, true},
        {"zero thickness", false, 1.0, 1.0, 0.0, false},
        {"non-finite thickness", false, 1.0, 1.0, nan, false},
        {"thickness of 2^992", false, 1.0, 1.0, 0x1p992, false},
        {"thickness of 5e307", false, 1.0, 1.0, 5e307, false},
    };
    for (const Case& c : cases) {
        World world;
        world.setThickness(c.thickness);
        Solver solver;
        solver.setSubsteps(1);
        solver.setIterations(1);
        addParticles(solver, {{0, 0, 0}, {0.01, 0, 0}});
        solver.setParticleInverseMass(0, c.lowerInverseMass);
        solver.setParticleInverseMass(1, c.upperInverseMass);
        if (c.joined) solver.addDistanceConstraint(0, 1, 0.0);
        solver.update(world, 0.01);
        const double gap = (solver.getParticles()[1].getPosition() - solver.getParticles()[0].getPosition()).norm();
        if (c.contact) {
            EXPECT_NEAR(gap, 0.02, 1e-6) << c.name;
        } else {
            EXPECT_EQ(gap, 0.01) << c.name;
        }
    }
}

// Self-collision work stays bounded: the largest thickness that still
// self-collides finishes its frames, and a pass asked for a radius far above
// the cell size of the frame's hash is skipped instead of walking its box.
//
// Why those edges: a query walks every cell of its search box, and
// SpatialHash::boxesFit admits a radius r for cells of size c only while
// (floor(2 r / c) + 3)^3 <= kMaxBoxCells = 2^20. floor(2 r / c) + 3 is the most
// an axis of the box around any point spans when r and c both lie below
// kMaxBoxExtent = 2^992 (derived beside SpatialHash.BoxesFitHoldsForEveryPoint:
// with cells below 2^992 = 2^1023 / 2^31, a point beyond 2^1023 lies more than
// the 2^31 cells of the 32-bit cell range out, so both ends of its box saturate
// to one cell); at or above 2^992 that bound is not established, and boxesFit
// says no. The frame builds its hash with the thickness as the cell size, so
// the radius equals the cell size: any thickness in (0, 2^992) spans at most 5
// cells per axis, and any other one (0, negative, NaN, infinite, 2^992 or more)
// skips self-collision for the frame. A pass on its own keeps the last build's
// cells: 101^3 cells fit in 2^20 and 102^3 do not, so floor(2 r / c) may reach
// 98, which holds for r below 49.5 cell sizes (49 acts, 50 is skipped).
TEST(Solver, SelfCollisionWorkStaysBoundedForExtremeThickness) {
    World world;
    world.setThickness(std::nextafter(0x1p992, 0.0));
    Solver solver;
    solver.setSubsteps(3);
    addParticles(solver, {{0, 0, 0}, {0.01, 0, 0}, {0.02, 0, 0}});
    for (int f = 0; f < 3; ++f) solver.update(world, 0.01);
    EXPECT_EQ(solver.getFrame(), 3);
    EXPECT_GT((solver.getParticles()[1].getPosition() - solver.getParticles()[0].getPosition()).norm(), 1e298);

    World thin;
    Solver pair;
    addParticles(pair, {{0, 0, 0}, {0.01, 0, 0}});
    pair.update(thin, 0.01); // hash cells of the default thickness 0.02
    const std::vector<Particle> before = pair.getParticles();
    for (double thickness : {1e10, 0.02 * 50}) {
        pair.solveSelfCollisions(0.01, thickness);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(pair.getParticles()[i].getPosition(), before[i].getPosition());
    }
    pair.solveSelfCollisions(0.01, 0.02 * 49); // still within the walk limit: the contact acts
    EXPECT_NE(pair.getParticles()[1].getPosition(), before[1].getPosition());
}

TEST(Solver, VolumeConstraintActsBesideColouredConstraints) {
    World world;
    Solver solver;
    solver.setSubsteps(1);
    solver.setIterations(1);
    std::vector<Particle> rest;
    for (const Vector3d& p : kTetraPositions) rest.emplace_back(p);
    // The solver's tetrahedron is squashed to half its height.
    addParticles(solver, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.5}});
    solver.addVolumeConstraint(kTetra, rest, 0.0);
    solver.addDistanceConstraint(0, 1, 0.0); // keeps the edge 0-1 at its length
    solver.update(world, 0.01);
    // One linearised projection removes most of the volume error.
    VolumeConstraint probe(kTetra, solver.getParticles(), 0.0);
    EXPECT_LT(std::abs(probe.getRestVolume() - 1.0 / 6.0), 0.25 * (0.5 / 6.0));
}

TEST(Solver, PinAndAttachmentMultipliersStartEverySubstepAtZero) {
    // Reference: the same constraint kinds stepped by hand with a reset
    // before every substep. Positive compliances make lambda matter.
    const double dt = 0.05;
    const int substeps = 3;
    const int iterations = 2;
    const double h = dt / substeps;
    auto sphere = std::make_shared<SphereCollider>(Vector3d(0, 2, 0), 0.1, 0.0);

    std::vector<Particle> reference{Particle(Vector3d(1, 0, 0)), Particle(Vector3d(0, 0, 0))};
    PinConstraint pin(0, Vector3d(0, 0, 0), 1e-3);
    AttachmentConstraint attachment(1, sphere, Vector3d(1, 0, 0), 2e-3, 0.0);
    for (int s = 0; s < substeps; ++s) {
        for (Particle& p : reference) p.integrate(h);
        pin.resetLambda();
        attachment.resetLambda();
        for (int i = 0; i < iterations; ++i) {
            pin.solve(reference, h);
            attachment.solve(reference, h);
        }
    }

    World world;
    Solver solver;
    solver.setSubsteps(substeps);
    solver.setIterations(iterations);
    addParticles(solver, {{1, 0, 0}, {0, 0, 0}});
    solver.addPin(0, Vector3d(0, 0, 0), 1e-3);
    solver.addAttachmentLocal(1, sphere, Vector3d(1, 0, 0), 2e-3, 0.0);
    solver.update(world, dt);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(solver.getParticles()[i].getPosition(), reference[i].getPosition()) << i;
    }
    EXPECT_EQ(Access::pins(solver)[0]->getLambda(), pin.getLambda());
    EXPECT_EQ(Access::attachments(solver)[0]->getLambda(), attachment.getLambda());
}
