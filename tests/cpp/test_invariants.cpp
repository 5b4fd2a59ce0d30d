#include <gtest/gtest.h>

#include "test_solver_access.h"

#include "engine/Assert.h"
#include "engine/BatchSchedule.h"
#include "engine/Constraint.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/World.h"

#include <functional>
#include <stdexcept>
#include <memory>
#include <vector>

using namespace Velor;

namespace {

// A force of the caller's own that breaks the rule it gets the particle
// array under: it adds a particle, which no list beside the array has.
class GrowingForce final : public Force {
public:
    void apply(std::vector<Particle>& particles, double) override { particles.emplace_back(Vector3d::Zero()); }
};

// A general list holding a constraint of a kind the batch schedule has no
// projection for (the solver's builders never put one there).
std::vector<std::unique_ptr<Constraint>> generalListWithAPin() {
    std::vector<std::unique_ptr<Constraint>> list;
    list.push_back(std::make_unique<PinConstraint>(0, Vector3d::Zero(), 0.0));
    return list;
}

} // namespace

TEST(InvariantChecks, AKindOfTheCallersOwnThatChangesTheParticleCountEndsTheUpdate) {
    // The array gets its length back, so that every list beside it still
    // fits, and the update fails; the solver goes on.
    Solver solver;
    World world;
    for (int i = 0; i < 3; ++i) solver.addParticle(Particle(Vector3d(0.1 * i, 1.0, 0.0)));
    auto growing = std::make_shared<GrowingForce>();
    world.addForce(growing);
    EXPECT_THROW(solver.update(world, 0.01), std::logic_error);
    EXPECT_EQ(solver.getParticles().size(), 3u);
    EXPECT_EQ(solver.getFrame(), 0);
    world.getForces().clear();
    solver.update(world, 0.01);
    EXPECT_EQ(solver.getFrame(), 1);
}

// A broken invariant stops the checked engine where it is first seen, with
// the place and the rule, instead of letting a fast path run past its arrays
// or race on a shared particle.
TEST(InvariantChecks, ABrokenInvariantAbortsWithItsPlaceAndRule) {
    if (!kAssertionsOn) GTEST_SKIP() << "built without the invariant checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the team's helpers are threads
    const struct {
        const char* name;
        std::function<void()> breakIt;
        const char* report;
    } cases[] = {
        {"one batch lists a constraint twice",
         [] {
             Solver solver;
             solver.addParticle(Particle(Vector3d::Zero()));
             solver.addParticle(Particle(Vector3d(0.1, 0.0, 0.0)));
             solver.addDistanceConstraint(0, 1, 0.0);
             SolverTestAccess::assignBatches(solver, {{0, 0}});
         },
         "BatchSchedule\\.cpp:[0-9]+: assertion failed: the records of a batch name particles of the array and "
         "share none"},
        {"a coloured schedule meets a pin", [] { BatchSchedule().build(generalListWithAPin(), {{0}}, 1, {}, 0); },
         "BatchSchedule\\.cpp:[0-9]+: assertion failed: the general list holds distance, stitch, bending and "
         "volume constraints alone"},
        {"a serial schedule meets a pin", [] { BatchSchedule().buildSerial(generalListWithAPin(), 1, {}); },
         "BatchSchedule\\.cpp:[0-9]+: assertion failed: the general list holds distance, stitch, bending and "
         "volume constraints alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.breakIt(), c.report);
    }
}
