#include <gtest/gtest.h>

#include "test_solver_access.h"

#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velor;

// The frame loop's own machinery: the batch schedule's
// multipliers and its serial fallback, and what a failing call of a kind of
// the caller's own leaves behind on a team.

namespace {

using Access = SolverTestAccess;

// A strip of particles 0.1 apart along x, joined in a chain, under gravity.
void buildChain(Solver& solver, World& world, int count) {
    for (int i = 0; i < count; ++i) solver.addParticle(Particle(Vector3d(0.1 * i, 1.0, 0.0)));
    for (int i = 0; i + 1 < count; ++i) solver.addDistanceConstraint(i, i + 1, 1e-6);
    solver.setParticleInverseMass(0, 0.0);
    world.addForce(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
}

std::vector<double> multipliers(const Solver& solver) {
    std::vector<double> out;
    for (const auto& c : Access::constraints(solver)) out.push_back(c->getLambda());
    return out;
}

// A force and a collider of the caller's own that throw on their n-th call
// and otherwise do nothing.
class FaultyForce final : public Force {
public:
    explicit FaultyForce(int failAt) : m_failAt(failAt) {}
    void apply(std::vector<Particle>&, double) override {
        if (++m_calls == m_failAt) throw std::runtime_error("faulty force");
    }
    int calls() const { return m_calls; }

private:
    int m_failAt;
    int m_calls = 0;
};

class FaultyCollider final : public Collider {
public:
    explicit FaultyCollider(int failAt) : Collider(0.0, Vector3d::Zero()), m_failAt(failAt) {}
    void resolve(std::vector<Particle>&, double, double) override {
        if (++m_calls == m_failAt) throw std::runtime_error("faulty collider");
    }
    int calls() const { return m_calls; }

private:
    int m_failAt;
    int m_calls = 0;
};

} // namespace

TEST(FrameLoop, MultipliersFollowTheSubstepsThatRan) {
    Solver solver;
    World world;
    buildChain(solver, world, 40);
    solver.update(world, 1.0 / 60.0);
    const std::vector<double> after = multipliers(solver);
    bool moved = false;
    for (double l : after) moved = moved || l != 0.0;
    ASSERT_TRUE(moved) << "a hanging chain strains its links";

    // No substep: the multipliers stay as they are.
    solver.setSubsteps(0);
    solver.update(world, 1.0 / 60.0);
    EXPECT_EQ(multipliers(solver), after);

    // Substeps without projection: reset, and nothing projects them.
    solver.setSubsteps(3);
    solver.setIterations(0);
    solver.update(world, 1.0 / 60.0);
    for (double l : multipliers(solver)) EXPECT_EQ(l, 0.0);
}

TEST(FrameLoop, SolveConstraintsGoesOnFromTheMultipliersHeld) {
    // The solver's pass on its working arrays against the constraints'
    // own solve, batch by batch, from the same held multipliers.
    Solver solver;
    World world;
    buildChain(solver, world, 40);
    solver.update(world, 1.0 / 60.0);
    for (std::size_t k = 0; k < Access::constraints(solver).size(); ++k) {
        Access::constraints(solver)[k]->setLambda(0.001 * static_cast<double>(k));
    }
    std::vector<Particle> expected = solver.getParticles();
    std::vector<double> expectedLambda;
    {
        std::vector<std::unique_ptr<Constraint>> copies;
        for (const auto& c : Access::constraints(solver)) {
            const auto& d = static_cast<const DistanceConstraint&>(*c);
            copies.push_back(std::make_unique<DistanceConstraint>(d));
        }
        for (const auto& batch : Access::batches(solver)) {
            for (int k : batch) copies[k]->solve(expected, 0.002);
        }
        for (const auto& c : copies) expectedLambda.push_back(c->getLambda());
    }
    solver.solveConstraints(0.002);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(solver.getParticles()[i].getPosition(), expected[i].getPosition()) << i;
    }
    EXPECT_EQ(multipliers(solver), expectedLambda);
}

TEST(FrameLoop, ABatchWhoseMembersShareAParticleRunsThemInListOrder) {
    // Neighbours of exactly equal priority may share a batch; they then run
    // one after the other in list order, as a plain loop over the batch
    // would, on a team as on one thread.
    for (int team : {1, 3}) {
        Solver solver;
        World world;
        buildChain(solver, world, 600);
        Access::setTeamSize(solver, team);
        std::vector<int> all(Access::constraints(solver).size());
        for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int>(k);
        Access::assignBatches(solver, {all}); // every link in one batch: they share particles
        for (auto& p : Access::particles(solver)) p.setPosition(p.getPosition() + Vector3d(0.0, 0.0, 0.01));
        Access::particles(solver)[300].setPosition(Vector3d(30.0, 1.2, 0.0));

        std::vector<Particle> expected = solver.getParticles();
        for (int k : all) Access::constraints(solver)[k]->solve(expected, 0.002);
        for (const auto& c : Access::constraints(solver)) c->resetLambda();

        solver.solveConstraints(0.002);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(solver.getParticles()[i].getPosition(), expected[i].getPosition()) << team << ": " << i;
        }
    }
}

TEST(FrameLoop, AFailingForceOrColliderOfTheCallersOwnStopsTheFrameOnEveryThread) {
    // The exception reaches the caller once, the team does not hang, what ran
    // before the failure stays, and the solver works on afterwards.
    const struct {
        const char* name;
        std::function<std::function<int()>(World&)> add; // returns the calls made so far
    } cases[] = {
        {"force",
         [](World& world) {
             auto force = std::make_shared<FaultyForce>(7);
             world.addForce(force);
             return [force] { return force->calls(); };
         }},
        {"collider",
         [](World& world) {
             auto collider = std::make_shared<FaultyCollider>(7);
             world.addCollider(collider);
             return [collider] { return collider->calls(); };
         }},
    };
    for (const auto& c : cases) {
        for (int team : {1, 3, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", team of " + std::to_string(team));
            Solver solver;
            World world;
            buildChain(solver, world, 2000);
            Access::setTeamSize(solver, team);
            const std::function<int()> calls = c.add(world);
            EXPECT_THROW(solver.update(world, 1.0 / 60.0), std::runtime_error);
            EXPECT_EQ(calls(), 7);
            EXPECT_EQ(solver.getFrame(), 0);
            for (const Particle& p : solver.getParticles()) ASSERT_TRUE(p.getPosition().allFinite());
            EXPECT_NE(solver.getParticles()[1999].getPosition().y(), 1.0) << "the substeps before it moved the chain";
            solver.update(world, 1.0 / 60.0);
            EXPECT_EQ(solver.getFrame(), 1);
        }
    }
}
