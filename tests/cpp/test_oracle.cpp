#include <gtest/gtest.h>

#include "test_solver_access.h"

#include "engine/Cloth.h"
#include "engine/ClothMesh.h"
#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "engine/Force.h"
#include "engine/Solver.h"
#include "engine/SpatialHash.h"
#include "engine/World.h"
#include "io/StateSerializer.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <random>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Velor;

// The frame loop's hot parts written the plain way, one constraint and one
// candidate at a time on the calling thread, as a reference for the solver's
// parallel and cache-minded passes: both must move every particle to the
// same bits.
namespace {

// The plain spatial hash: counting sort of the particle indices by bucket,
// a query that scans the buckets of the search box's cells in x, y, z order.
class ReferenceHash {
public:
    explicit ReferenceHash(int tableSize = 10007) : m_tableSize(tableSize) {}

    void build(const std::vector<Particle>& particles, double cellSize) {
        m_cellSize = cellSize;
        const int n = static_cast<int>(particles.size());
        m_starts.assign(m_tableSize + 1, 0);
        m_bucketOf.resize(n);
        m_entries.resize(n);
        for (int i = 0; i < n; ++i) {
            const Vector3d& p = particles[i].getPosition();
            m_bucketOf[i] = bucket(cell(p.x()), cell(p.y()), cell(p.z()));
            ++m_starts[m_bucketOf[i]];
        }
        int sum = 0;
        for (int b = 0; b < m_tableSize; ++b) {
            const int c = m_starts[b];
            m_starts[b] = sum;
            sum += c;
        }
        m_starts[m_tableSize] = sum;
        std::vector<int> cursor(m_starts);
        for (int i = 0; i < n; ++i) m_entries[cursor[m_bucketOf[i]]++] = i;
    }

    void query(const std::vector<Particle>& particles, const Vector3d& point, double radius,
               std::vector<int>& out) const {
        out.clear();
        std::int32_t low[3], high[3];
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = cell(point[axis] - radius);
            high[axis] = cell(point[axis] + radius);
            if (low[axis] > high[axis]) return;
        }
        for (std::int32_t x = low[0]; x <= high[0]; ++x) {
            for (std::int32_t y = low[1]; y <= high[1]; ++y) {
                for (std::int32_t z = low[2]; z <= high[2]; ++z) {
                    const int b = bucket(x, y, z);
                    for (int s = m_starts[b]; s < m_starts[b + 1]; ++s) {
                        const int j = m_entries[s];
                        const Vector3d& q = particles[j].getPosition();
                        const double dx = q.x() - point.x();
                        const double dy = q.y() - point.y();
                        const double dz = q.z() - point.z();
                        if ((dx * dx + dy * dy) + dz * dz < radius * radius) out.push_back(j);
                    }
                }
            }
        }
    }

private:
    // The scenes stay far inside the 32-bit cell range.
    std::int32_t cell(double v) const { return static_cast<std::int32_t>(std::floor(v / m_cellSize)); }
    int bucket(std::int32_t ix, std::int32_t iy, std::int32_t iz) const {
        const std::uint32_t h = (static_cast<std::uint32_t>(ix) * 73856093u) ^
                                (static_cast<std::uint32_t>(iy) * 19349663u) ^
                                (static_cast<std::uint32_t>(iz) * 83492791u);
        return static_cast<int>(h % static_cast<std::uint32_t>(m_tableSize));
    }

    int m_tableSize;
    double m_cellSize = 1.0;
    std::vector<int> m_starts;
    std::vector<int> m_bucketOf;
    std::vector<int> m_entries;
};

// One projection pass: each batch's members in list order, the volume
// constraints of the batch after the others; then the pins, then the
// attachments.
void referenceProjection(Solver& solver, double h) {
    std::vector<Particle>& particles = SolverTestAccess::particles(solver);
    const auto& constraints = SolverTestAccess::constraints(solver);
    for (const std::vector<int>& batch : SolverTestAccess::batches(solver)) {
        for (int k : batch) {
            if (dynamic_cast<VolumeConstraint*>(constraints[k].get()) == nullptr) constraints[k]->solve(particles, h);
        }
        for (int k : batch) {
            if (dynamic_cast<VolumeConstraint*>(constraints[k].get()) != nullptr) constraints[k]->solve(particles, h);
        }
    }
    for (const auto& pin : SolverTestAccess::pins(solver)) pin->solve(particles, h);
    for (const auto& attachment : SolverTestAccess::attachments(solver)) attachment->solve(particles, h);
}

// One self-collision pass: every movable particle i in ascending order, every
// hash entry j above i that is not adjacent, one local contact each.
int referenceSelfCollision(Solver& solver, const ReferenceHash& hash, double h, double thickness) {
    std::vector<Particle>& particles = SolverTestAccess::particles(solver);
    const auto& adjacency = SolverTestAccess::adjacency(solver);
    std::vector<int> found;
    int candidates = 0;
    for (int i = 0; i < static_cast<int>(particles.size()); ++i) {
        if (particles[i].getInverseMass() == 0.0) continue;
        const Vector3d point = particles[i].getPosition();
        hash.query(particles, point, thickness, found);
        for (int j : found) {
            if (j <= i) continue;
            if (std::binary_search(adjacency[i].begin(), adjacency[i].end(), j)) continue;
            ContactConstraint contact(i, j, thickness, 1e-9, 0.3, 0.3);
            contact.solve(particles, h);
            ++candidates;
        }
    }
    return candidates;
}

// A frame of Solver::update with the reference passes. The colouring comes
// from the solver itself (an update of no substep), as do forces,
// prediction and colliders. Returns the number of contacts solved.
int referenceFrame(Solver& solver, World& world, ReferenceHash& hash, double dt) {
    const int substeps = solver.getSubsteps();
    solver.setSubsteps(0);
    solver.update(world, dt);
    solver.setSubsteps(substeps);

    const double thickness = world.getThickness();
    const bool selfCollides = thickness > 0.0; // as the solver: no self-collision without a thickness
    if (selfCollides) hash.build(solver.getParticles(), thickness);
    const double h = dt / substeps;
    int contacts = 0;
    for (int s = 0; s < substeps; ++s) {
        solver.applyForces(world, h);
        solver.predictPositions(h);
        for (const auto& c : SolverTestAccess::constraints(solver)) c->resetLambda();
        for (const auto& c : SolverTestAccess::pins(solver)) c->resetLambda();
        for (const auto& c : SolverTestAccess::attachments(solver)) c->resetLambda();
        for (int it = 0; it < solver.getIterations(); ++it) referenceProjection(solver, h);
        for (const auto& collider : world.getColliders()) {
            collider->resolve(SolverTestAccess::particles(solver), h, thickness);
        }
        // A move's drag belongs to the first substep after it.
        for (const auto& collider : world.getColliders()) collider->endPendingMove();
        if (selfCollides) contacts += referenceSelfCollision(solver, hash, h, thickness);
    }
    return contacts;
}

// A UV sphere of 2 * slices * (stacks - 1) triangles.
std::shared_ptr<MeshCollider> meshSphere(const Vector3d& centre, double radius, int stacks, int slices) {
    const double pi = std::acos(-1.0);
    std::vector<Vector3d> vertices{centre + Vector3d(0, radius, 0)};
    for (int i = 1; i < stacks; ++i) {
        for (int j = 0; j < slices; ++j) {
            const double phi = pi * i / stacks;
            const double theta = 2.0 * pi * j / slices;
            vertices.push_back(centre + radius * Vector3d(std::sin(phi) * std::cos(theta), std::cos(phi),
                                                          std::sin(phi) * std::sin(theta)));
        }
    }
    vertices.push_back(centre - Vector3d(0, radius, 0));
    const int bottom = static_cast<int>(vertices.size()) - 1;
    auto ring = [slices](int i, int j) { return 1 + (i - 1) * slices + j % slices; };
    std::vector<std::array<int, 3>> triangles;
    for (int j = 0; j < slices; ++j) triangles.push_back({0, ring(1, j + 1), ring(1, j)});
    for (int i = 1; i + 1 < stacks; ++i) {
        for (int j = 0; j < slices; ++j) {
            triangles.push_back({ring(i, j), ring(i, j + 1), ring(i + 1, j + 1)});
            triangles.push_back({ring(i, j), ring(i + 1, j + 1), ring(i + 1, j)});
        }
    }
    for (int j = 0; j < slices; ++j) triangles.push_back({bottom, ring(stacks - 1, j), ring(stacks - 1, j + 1)});
    return std::make_shared<MeshCollider>(vertices, triangles, 0.5);
}

struct Scene {
    Solver solver;
    World world;
};

// Kinds the solver does not know, which it must hand the particle records.
// A linear drag on every movable particle.
class Drag final : public Force {
public:
    void apply(std::vector<Particle>& particles, double dt) override {
        for (Particle& p : particles) {
            if (p.getInverseMass() != 0.0) p.addForce(p.getVelocity(dt) * -0.4);
        }
    }
};

// A floor at y = 0.35 that also drags the particles it holds back by half
// their step.
class SoftFloor final : public Collider {
public:
    SoftFloor() : Collider(0.5, Vector3d::Zero()) {}
    void resolve(std::vector<Particle>& particles, double, double thickness) override {
        for (Particle& p : particles) {
            const Vector3d& x = p.getPosition();
            if (x.y() >= 0.35 + thickness) continue;
            p.setPosition(Vector3d(x.x(), 0.35 + thickness, x.z()));
            p.setOldPosition(0.5 * (p.getOldPosition() + p.getPosition()));
        }
    }
};

// 64 x 64 grids of 1 m, silk. "hang": standing, fixed at its top corners,
// with a thickness above two grid spacings so that contacts act from the
// first substep. "sphere": dropped on a sphere, one corner pinned and one
// attached to the sphere, a volume term over its triangles. "mesh": dropped
// on a mesh sphere. "wind": hanging in a gusting wind. "own kinds": dropped
// over a capsule onto a floor of a kind of its own and a tilted plane, under
// a force of its own.
void buildScene(Scene& s, const std::string& kind) {
    const int n = 64;
    // The mesh scene's shear edges are softer than its structural ones, so
    // that its batches hold distance constraints of two compliances.
    const double shear = kind == "mesh" ? 1e-5 : 1e-6;
    auto cloth =
        std::make_shared<Cloth>("cloth", std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, shear, 1e-3}));
    const Quaterniond flat(Eigen::AngleAxisd(0.5 * std::acos(-1.0), Vector3d::UnitX()));
    const Vector3d centre(0.0, 0.5, 0.0);
    if (kind == "hang") {
        ClothMesh().initGrid(n, n, 1.0 / (n - 1), *cloth, s.solver, Vector3d(-0.5, 0.0, 0.0));
        s.solver.setParticleInverseMass(cloth->getParticleId(n - 1, 0), 0.0);
        s.solver.setParticleInverseMass(cloth->getParticleId(n - 1, n - 1), 0.0);
        s.world.setThickness(0.035);
    } else if (kind == "wind") {
        ClothMesh().initGrid(n, n, 1.0 / (n - 1), *cloth, s.solver, Vector3d(-0.5, 0.0, 0.0));
        s.solver.setParticleInverseMass(cloth->getParticleId(n - 1, 0), 0.0);
        s.solver.setParticleInverseMass(cloth->getParticleId(n - 1, n - 1), 0.0);
        s.world.addForce(std::make_shared<AerodynamicForce>(cloth->getAeroFaces(), Vector3d(0.5, 0.0, 3.0), 1.2));
    } else {
        ClothMesh().initGrid(n, n, 1.0 / (n - 1), *cloth, s.solver, Vector3d(-0.5, 0.83, -0.5), flat);
        if (kind == "own kinds") {
            s.world.addForce(std::make_shared<Drag>());
            // Colliders of the caller's own and of known kinds in turn.
            s.world.addCollider(std::make_shared<CapsuleCollider>(0.1, Vector3d(-0.6, 0.5, 0.0),
                                                                  Vector3d(0.6, 0.5, 0.1), 0.4));
            s.world.addCollider(std::make_shared<SoftFloor>());
            s.world.addCollider(std::make_shared<PlaneCollider>(Vector3d(0, 0.36, 0), Vector3d(0.1, 1, 0), 0.2));
        } else if (kind == "sphere") {
            auto sphere = std::make_shared<SphereCollider>(centre, 0.3, 0.5);
            s.world.addCollider(sphere);
            const int pinned = cloth->getParticleId(0, 0);
            s.solver.addPin(pinned, s.solver.getParticles()[pinned].getPosition(), 1e-6);
            s.solver.addAttachmentLocal(cloth->getParticleId(n - 1, n - 1), sphere, Vector3d(0.3, 0.3, 0.3), 1e-5,
                                        0.0);
            s.solver.addVolumeConstraint(cloth->getTriangles(), s.solver.getParticles(), 1e-3);
        } else {
            s.world.addCollider(meshSphere(centre, 0.3, 50, 50));
        }
    }
    s.world.addCloth(cloth);
    s.world.addForce(std::make_shared<GravityForce>(Vector3d(0.0, -9.81, 0.0)));
    // Fewer substeps than the default keep the test short; the passes are
    // the same.
    s.solver.setSubsteps(3);
}

std::vector<Vector3d> positions(const Solver& solver) {
    std::vector<Vector3d> out;
    for (const Particle& p : solver.getParticles()) out.push_back(p.getPosition());
    return out;
}

std::vector<Vector3d> production(const std::string& kind, int threads, int frames, SolverProfile& profile) {
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    Scene scene;
    buildScene(scene, kind);
    SolverTestAccess::setTeamSize(scene.solver, threads);
    scene.solver.setProfiling(true);
    for (int f = 0; f < frames; ++f) scene.solver.update(scene.world, 1.0 / 60.0);
    omp_set_num_threads(previous);
    profile = scene.solver.getProfile();
    return positions(scene.solver);
}

// A case's name as a test's: its words joined by underscores.
std::string testNameOf(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// Every position to the bit (a contact's write of a fixed particle keeps its
// sign of zero too), the first few that differ named.
void expectSameBits(const std::vector<Vector3d>& actual, const std::vector<Vector3d>& expected,
                    const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    int mismatches = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(expected[i].allFinite()) << what << ": particle " << i;
        if (std::memcmp(actual[i].data(), expected[i].data(), sizeof(double) * 3) != 0 && mismatches++ < 5) {
            ADD_FAILURE() << what << ": particle " << i << " at " << actual[i].transpose() << ", expected "
                          << expected[i].transpose();
        }
    }
    EXPECT_EQ(mismatches, 0) << what;
}

class FrameLoopOracle : public ::testing::TestWithParam<const char*> {};

} // namespace

TEST_P(FrameLoopOracle, SolverMatchesThePlainLoopBitwiseOnTeamsOfOneThreeAndEightThreads) {
    const std::string kind = GetParam();
    const int frames = 60;

    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    Scene scene;
    buildScene(scene, kind);
    ReferenceHash hash;
    long long contacts = 0;
    for (int f = 0; f < frames; ++f) contacts += referenceFrame(scene.solver, scene.world, hash, 1.0 / 60.0);
    omp_set_num_threads(previous);
    const std::vector<Vector3d> expected = positions(scene.solver);
    EXPECT_GT(contacts, 0) << "the scene should bring particles into contact";

    long long listedAlone = -1;
    long long listedTeam = -1;
    for (int threads : {1, 3, 8}) {
        SolverProfile profile;
        const std::vector<Vector3d> actual = production(kind, threads, frames, profile);
        // Both ways of answering a self-collision query were taken. A team
        // finds neighbour lists in every pass where the old ones do not
        // hold, one thread only while they hold for several passes: every
        // team lists the same, and no fewer than one thread.
        EXPECT_GT(profile.selfCollisionListed, 0) << kind << ", " << threads << " threads";
        EXPECT_LT(profile.selfCollisionListed, profile.selfCollisionQueries) << kind << ", " << threads << " threads";
        if (threads == 1) {
            listedAlone = profile.selfCollisionListed;
        } else {
            if (listedTeam < 0) listedTeam = profile.selfCollisionListed;
            EXPECT_EQ(profile.selfCollisionListed, listedTeam) << kind << ", " << threads << " threads";
            EXPECT_GE(profile.selfCollisionListed, listedAlone) << kind << ", " << threads << " threads";
        }
        ASSERT_EQ(actual.size(), expected.size());
        int mismatches = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_TRUE(expected[i].allFinite()) << kind << " particle " << i;
            if (actual[i] != expected[i] && mismatches++ < 5) {
                ADD_FAILURE() << kind << ", " << threads << " threads: particle " << i << " at "
                              << actual[i].transpose() << ", expected " << expected[i].transpose();
            }
        }
        EXPECT_EQ(mismatches, 0) << kind << ", " << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, FrameLoopOracle, ::testing::Values("hang", "wind", "sphere", "mesh", "own kinds"));

namespace {

// Scenes whose dependencies are least regular, for the projection's graph
// (records cut into lanes, each node waiting for the nodes that touched its
// particles last), without self-collision:
// - "shuffled mesh": a hanging cloth built from a mesh whose vertices and
//   triangles come in random order (ranks from a walk over the cloth, the
//   passes on copies laid out by rank); "pinned shuffled mesh": the same
//   held by pins and an attachment (the tail's particles copied out of the
//   layout and back);
// - "cloths and stitches": two cloths of different sizes, stitched together
//   at distant particles, one pinned, one attached to a sphere, a volume
//   term over the first;
// - "shared batch": two of the colouring's batches merged into one, whose
//   members share particles (run one after another in list order);
// - "added between frames": stitches, distance constraints, pins and an
//   attachment added and a pin removed between frames.
struct GraphScene {
    const char* name;
    int lanes; // 0: as many as the work is worth
};

std::shared_ptr<Cloth> hangingGrid(Scene& s, const std::string& name, int n, const Vector3d& origin) {
    auto cloth = std::make_shared<Cloth>(name, std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, 1e-6, 1e-3}));
    ClothMesh().initGrid(n, n, 1.0 / (n - 1), *cloth, s.solver, origin);
    s.world.addCloth(cloth);
    return cloth;
}

void buildGraphScene(Scene& s, const std::string& kind) {
    s.world.setThickness(0.0);
    s.world.addForce(std::make_shared<GravityForce>(Vector3d(0.0, -9.81, 0.0)));
    s.world.addForce(std::make_shared<AerodynamicForce>(std::vector<AeroFace>{}, Vector3d(0.3, 0.0, 1.0), 1.2));
    s.solver.setSubsteps(3);
    if (kind.find("shuffled mesh") != std::string::npos) {
        const int n = 40;
        std::vector<Vector3d> grid;
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) grid.push_back(Vector3d(c / (n - 1.0) - 0.5, r / (n - 1.0), 0.0));
        }
        std::vector<int> order(grid.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
        std::mt19937 random(7);
        std::shuffle(order.begin(), order.end(), random);
        std::vector<int> placeOf(grid.size());
        std::vector<Vector3d> vertices(grid.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            vertices[k] = grid[order[k]];
            placeOf[order[k]] = static_cast<int>(k);
        }
        std::vector<std::array<int, 3>> triangles;
        for (int r = 0; r + 1 < n; ++r) {
            for (int c = 0; c + 1 < n; ++c) {
                const int a = r * n + c;
                triangles.push_back({placeOf[a], placeOf[a + 1], placeOf[a + n + 1]});
                triangles.push_back({placeOf[a], placeOf[a + n + 1], placeOf[a + n]});
            }
        }
        std::shuffle(triangles.begin(), triangles.end(), random);
        std::vector<int> indices;
        for (const auto& t : triangles) indices.insert(indices.end(), t.begin(), t.end());
        auto cloth =
            std::make_shared<Cloth>("mesh", std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, 1e-6, 1e-3}));
        ClothMesh().buildFromMesh(vertices, indices, *cloth, s.solver, "shuffled.obj");
        s.world.addCloth(cloth);
        const int left = placeOf[n * (n - 1)];
        const int right = placeOf[n * n - 1];
        if (kind == "shuffled mesh") {
            s.solver.setParticleInverseMass(left, 0.0);
            s.solver.setParticleInverseMass(right, 0.0);
            return;
        }
        s.solver.addPin(left, s.solver.getParticles()[left].getPosition(), 0.0);
        s.solver.addPin(right, s.solver.getParticles()[right].getPosition(), 1e-7);
        auto sphere = std::make_shared<SphereCollider>(Vector3d(0.0, 1.1, 0.0), 0.05, 0.5);
        s.world.addCollider(sphere);
        s.solver.addAttachmentLocal(placeOf[n * (n - 1) + n / 2], sphere, Vector3d(0.0, -0.05, 0.0), 1e-6, 0.0);
        return;
    }
    auto first = hangingGrid(s, "first", 32, Vector3d(-0.5, 0.0, 0.0));
    if (kind == "cloths and stitches") {
        auto second = hangingGrid(s, "second", 20, Vector3d(-0.3, 0.2, 0.05));
        for (int c = 0; c < 20; c += 3) s.solver.addStitch(first->getParticleId(c, 31 - c), second->getParticleId(19 - c, c), 1e-6);
        s.solver.addPin(first->getParticleId(31, 0), s.solver.getParticles()[first->getParticleId(31, 0)].getPosition(), 0.0);
        s.solver.addPin(first->getParticleId(31, 31), s.solver.getParticles()[first->getParticleId(31, 31)].getPosition(), 1e-7);
        auto sphere = std::make_shared<SphereCollider>(Vector3d(0.0, 1.3, 0.1), 0.1, 0.5);
        s.world.addCollider(sphere);
        s.solver.addAttachmentLocal(second->getParticleId(19, 10), sphere, Vector3d(0.0, -0.1, 0.0), 1e-6, 0.0);
        s.solver.addVolumeConstraint(first->getTriangles(), s.solver.getParticles(), 1e-4);
    } else {
        s.solver.setParticleInverseMass(first->getParticleId(31, 0), 0.0);
        s.solver.setParticleInverseMass(first->getParticleId(31, 31), 0.0);
    }
    if (kind == "shared batch") {
        s.solver.buildGraph(42);
        std::vector<std::vector<int>> batches = SolverTestAccess::batches(s.solver);
        ASSERT_GE(batches.size(), 3u);
        batches[1].insert(batches[1].end(), batches[2].begin(), batches[2].end());
        std::sort(batches[1].begin(), batches[1].end());
        batches.erase(batches.begin() + 2);
        SolverTestAccess::assignBatches(s.solver, batches);
    }
}

// What the scene changes before frame `frame`.
void betweenFrames(Scene& s, const std::string& kind, int frame) {
    if (kind != "added between frames") return;
    const int n = 32;
    if (frame == 4) {
        for (int c = 0; c < n; c += 5) s.solver.addStitch(c, n * (n - 1) - c, 1e-5); // across the cloth
        s.solver.addDistanceConstraint(n * (n / 2), n * (n / 2) + n - 1, 1e-6);
        s.solver.addPin(n * n - 1, s.solver.getParticles()[n * n - 1].getPosition(), 0.0);
    } else if (frame == 8) {
        s.solver.removePin(n * n - 1);
        auto sphere = std::make_shared<SphereCollider>(Vector3d(0.3, 0.9, 0.0), 0.05, 0.5);
        s.world.addCollider(sphere);
        s.solver.addAttachmentLocal(n * (n - 2) + 3, sphere, Vector3d::Zero(), 1e-6, 0.02);
        s.solver.addPin(n * (n - 1) + 7, s.solver.getParticles()[n * (n - 1) + 7].getPosition(), 1e-6);
    }
}

void PrintTo(const GraphScene& g, std::ostream* os) { *os << g.name << ", " << g.lanes << " lanes"; }

class ProjectionGraphOracle : public ::testing::TestWithParam<GraphScene> {};

} // namespace

TEST_P(ProjectionGraphOracle, GivesThePlainLoopsPositionsBitwiseOnEveryTeam) {
    const GraphScene& g = GetParam();
    const int frames = 16;
    Scene reference;
    buildGraphScene(reference, g.name);
    ReferenceHash hash;
    for (int f = 0; f < frames; ++f) {
        betweenFrames(reference, g.name, f);
        referenceFrame(reference.solver, reference.world, hash, 1.0 / 60.0);
    }
    const std::vector<Vector3d> expected = positions(reference.solver);

    for (int threads : {1, 2, 3, 8}) {
        Scene run;
        buildGraphScene(run, g.name);
        SolverTestAccess::setTeamSize(run.solver, threads);
        SolverTestAccess::setLanes(run.solver, g.lanes);
        for (int f = 0; f < frames; ++f) {
            betweenFrames(run, g.name, f);
            run.solver.update(run.world, 1.0 / 60.0);
        }
        if (g.lanes > 0) {
            EXPECT_EQ(SolverTestAccess::lanes(run.solver), g.lanes) << g.name;
        }
        expectSameBits(positions(run.solver), expected,
                       std::string(g.name) + ", " + std::to_string(threads) + " threads, " +
                           std::to_string(g.lanes) + " lanes");
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, ProjectionGraphOracle,
                         ::testing::Values(GraphScene{"shuffled mesh", 6}, GraphScene{"shuffled mesh", 0},
                                           GraphScene{"pinned shuffled mesh", 5},
                                           GraphScene{"cloths and stitches", 5}, GraphScene{"cloths and stitches", 2},
                                           GraphScene{"shared batch", 7}, GraphScene{"added between frames", 4},
                                           GraphScene{"added between frames", 16}),
                         [](const ::testing::TestParamInfo<GraphScene>& info) {
                             return testNameOf(std::string(info.param.name) + " " + std::to_string(info.param.lanes) +
                                               " lanes");
                         });

namespace {

// Self-collision scenes for the neighbour lists' paths, each against the
// plain loop. "drape": a cloth dropped on a sphere with the thickness equal
// to the spacing (few contacts: most lists empty), a few particles fixed.
// "resting": the same cloth lying on a plane, its thickness above two
// spacings (contacts in every substep, lists that hold over the substeps of
// a frame). "layers": two cloths laid within a hundredth of
// the thickness of each other (contacts that push particles half the
// thickness and more at once). "shared buckets": a hanging cloth denser than
// the thickness over a table of 31 buckets (every bucket reached by several
// cells of one box). "dense": a cloth of a spacing far below the thickness
// (lists that outgrow their store).
struct ContactScene {
    const char* name;
    int tableSize;
    int frames;
};

void buildContactScene(Scene& s, const std::string& kind) {
    auto material = std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, 1e-6, 1e-3});
    const Quaterniond flat(Eigen::AngleAxisd(0.5 * std::acos(-1.0), Vector3d::UnitX()));
    const auto grid = [&](const std::string& name, int n, double spacing, const Vector3d& origin,
                          const Quaterniond& rotation) {
        auto cloth = std::make_shared<Cloth>(name, material);
        ClothMesh().initGrid(n, n, spacing, *cloth, s.solver, origin, rotation);
        s.world.addCloth(cloth);
        return cloth;
    };
    if (kind == "drape" || kind == "resting") {
        const int n = 40;
        const double spacing = 1.0 / (n - 1);
        s.world.setThickness(kind == "drape" ? spacing : 2.2 * spacing);
        if (kind == "drape") {
            grid("cloth", n, spacing, Vector3d(-0.5, 0.83, -0.5), flat);
            s.world.addCollider(std::make_shared<SphereCollider>(Vector3d(0.0, 0.5, 0.0), 0.3, 0.5));
            for (int i = 37; i < n * n; i += 211) s.solver.setParticleInverseMass(i, 0.0);
        } else {
            grid("cloth", n, spacing, Vector3d(-0.5, spacing, -0.5), flat);
            s.world.addCollider(std::make_shared<PlaneCollider>(Vector3d(0, 0, 0), Vector3d(0, 1, 0), 0.5));
        }
    } else if (kind == "layers") {
        const int n = 24;
        const double spacing = 0.02;
        s.world.setThickness(0.05);
        grid("lower", n, spacing, Vector3d(-0.25, 0.5, -0.25), flat);
        grid("upper", n, spacing, Vector3d(-0.25 + 0.3 * spacing, 0.5 + 0.0005, -0.25 + 0.3 * spacing), flat);
    } else if (kind == "hang thick" || kind == "three hanging") {
        // Standing grids fixed at their top corners, the thickness 2.5
        // spacings: every particle has contacts in every pass. Three of them
        // a little apart in depth, the middle one shifted sideways by a
        // third of the spacing, come into each other's thickness.
        const int n = kind == "hang thick" ? 48 : 24;
        const double spacing = 1.0 / (n - 1);
        s.world.setThickness(2.5 * spacing);
        const int cloths = kind == "hang thick" ? 1 : 3;
        for (int c = 0; c < cloths; ++c) {
            const Vector3d origin(-0.5 + (c == 1 ? spacing / 3.0 : 0.0), 0.0, 0.6 * spacing * c);
            auto cloth = grid("cloth " + std::to_string(c), n, spacing, origin, Quaterniond::Identity());
            s.solver.setParticleInverseMass(cloth->getParticleId(n - 1, 0), 0.0);
            s.solver.setParticleInverseMass(cloth->getParticleId(n - 1, n - 1), 0.0);
        }
    } else if (kind == "shared buckets") {
        const int n = 32;
        grid("cloth", n, 1.0 / (n - 1), Vector3d(-0.5, 0.0, 0.0), Quaterniond::Identity());
        s.solver.setParticleInverseMass(n * (n - 1), 0.0);
        s.solver.setParticleInverseMass(n * n - 1, 0.0);
        s.world.setThickness(0.07);
    } else {
        grid("cloth", 24, 0.002, Vector3d(-0.02, 0.5, -0.02), flat);
        s.world.setThickness(0.02);
    }
    s.world.addForce(std::make_shared<GravityForce>(Vector3d(0.0, -9.81, 0.0)));
    s.solver.setSubsteps(3);
}

// The scene's positions after its frames of the plain loop (on one thread),
// and the contacts it made.
std::vector<Vector3d> plainContactScene(const ContactScene& c, long long& contacts) {
    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    Scene scene;
    buildContactScene(scene, c.name);
    ReferenceHash hash(c.tableSize);
    for (int f = 0; f < c.frames; ++f) contacts += referenceFrame(scene.solver, scene.world, hash, 1.0 / 60.0);
    omp_set_num_threads(previous);
    return positions(scene.solver);
}

class SelfCollisionOracle : public ::testing::TestWithParam<ContactScene> {};

} // namespace

TEST_P(SelfCollisionOracle, NeighbourListsGiveThePlainLoopsPositionsBitwiseOnEveryTeam) {
    const ContactScene& c = GetParam();
    const int previous = omp_get_max_threads();
    long long contacts = 0;
    const std::vector<Vector3d> expected = plainContactScene(c, contacts);
    EXPECT_GT(contacts, 0) << c.name;

    for (int threads : {1, 2, 3, 8}) {
        omp_set_num_threads(threads);
        Scene run;
        buildContactScene(run, c.name);
        SolverTestAccess::setHashTableSize(run.solver, c.tableSize);
        SolverTestAccess::setTeamSize(run.solver, threads);
        run.solver.setProfiling(true);
        for (int f = 0; f < c.frames; ++f) run.solver.update(run.world, 1.0 / 60.0);
        omp_set_num_threads(previous);
        const SolverProfile& profile = run.solver.getProfile();
        if (threads > 1 && std::string(c.name) != "dense") {
            EXPECT_GT(profile.selfCollisionListed, 0) << c.name << ", " << threads << " threads";
        }
        expectSameBits(positions(run.solver), expected, std::string(c.name) + ", " + std::to_string(threads) + " threads");
    }
}

// The pass on the team (SelfCollision::runOnTeam), in every pass where it
// fits however short, against the plain loop: where it runs through and where
// it gives up in the middle (a contact that makes a far mover, a query box
// that leaves its list's box) and runs the leader's pass from the pass's
// start instead.
TEST_P(SelfCollisionOracle, TheTeamsPassGivesThePlainLoopsPositionsBitwiseOnEveryTeam) {
    const ContactScene& c = GetParam();
    const int previous = omp_get_max_threads();
    long long contacts = 0;
    const std::vector<Vector3d> expected = plainContactScene(c, contacts);

    long long ranThrough = -1;
    long long gaveUp = -1;
    for (int threads : {2, 3, 8}) {
        omp_set_num_threads(threads);
        Scene run;
        buildContactScene(run, c.name);
        SolverTestAccess::setHashTableSize(run.solver, c.tableSize);
        SolverTestAccess::setTeamSize(run.solver, threads);
        SolverTestAccess::forceTeamContactPass(run.solver);
        for (int f = 0; f < c.frames; ++f) run.solver.update(run.world, 1.0 / 60.0);
        omp_set_num_threads(previous);
        const std::string what = std::string(c.name) + ", " + std::to_string(threads) + " threads";
        expectSameBits(positions(run.solver), expected, what);
        // (The lists, and so the passes the team's pass fits, may depend on
        // the team: a member's store.)
        const long long passes = SolverTestAccess::teamContactPasses(run.solver);
        const long long giveUps = SolverTestAccess::teamContactGiveUps(run.solver);
        ranThrough = std::min(ranThrough < 0 ? passes : ranThrough, passes - giveUps);
        gaveUp = std::min(gaveUp < 0 ? passes : gaveUp, giveUps);
    }
    const std::string name = c.name;
    if (name == "resting" || name == "hang thick") {
        EXPECT_GT(ranThrough, 0) << name << ": the team's pass ran through on every team";
    }
    if (name == "layers" || name == "three hanging" || name == "hang thick") {
        EXPECT_GT(gaveUp, 0) << name << ": the team's pass gave up on every team";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SelfCollisionOracle,
                         ::testing::Values(ContactScene{"drape", 10007, 40}, ContactScene{"resting", 10007, 6},
                                           ContactScene{"layers", 10007, 10}, ContactScene{"shared buckets", 31, 20},
                                           ContactScene{"dense", 10007, 4}, ContactScene{"hang thick", 10007, 12},
                                           ContactScene{"three hanging", 10007, 12}),
                         [](const ::testing::TestParamInfo<ContactScene>& info) {
                             return testNameOf(info.param.name);
                         });

// A particle pushed beyond what the lists allow for (more than a thickness
// in one pass) into the thickness of a later particle whose list it was
// never in: heavy pushers below it, joined to each other so that they touch
// only it, take it from 0 to 1.4 thicknesses; the particle at 2.1 then has
// it within 0.7 and pushes it back to 1.25. One bucket for every cell, so that a search finds it
// wherever it was hashed.
TEST(SelfCollisionOracle, AParticleMovedFarReachesTheListsItWasNeverIn) {
    const double t = 0.1;
    const auto build = [t](Scene& s) {
        for (const double x : {-0.05, 0.4}) {
            const int pusher = s.solver.addParticle(Particle(Vector3d(x * t, 0.0, 0.0)));
            s.solver.setParticleInverseMass(pusher, 1e-6);
        }
        s.solver.addDistanceConstraint(0, 1, 0.0);
        s.solver.addParticle(Particle(Vector3d(2.1 * t, 0.0, 0.0))); // the later particle
        s.solver.addParticle(Particle(Vector3d(0.0, 0.0, 0.0)));     // the one pushed, above it
        s.solver.setIterations(0);
        s.solver.setSubsteps(1);
        s.world.setThickness(t);
    };
    Scene reference;
    build(reference);
    ReferenceHash hash(1);
    referenceFrame(reference.solver, reference.world, hash, 1.0 / 60.0);
    const std::vector<Vector3d> expected = positions(reference.solver);
    ASSERT_GT(expected[3].x(), 1.2 * t) << "the pushers moved it";
    ASSERT_GT(expected[2].x(), 2.2 * t) << "it reached the later particle";
    for (int threads : {1, 2}) {
        Scene run;
        build(run);
        SolverTestAccess::setHashTableSize(run.solver, 1);
        SolverTestAccess::setTeamSize(run.solver, threads);
        run.solver.update(run.world, 1.0 / 60.0);
        EXPECT_EQ(positions(run.solver), expected) << threads << " threads";
    }
    // The team's pass gives up where the far mover is made.
    Scene team;
    build(team);
    SolverTestAccess::setHashTableSize(team.solver, 1);
    SolverTestAccess::setTeamSize(team.solver, 2);
    SolverTestAccess::forceTeamContactPass(team.solver);
    team.solver.update(team.world, 1.0 / 60.0);
    EXPECT_EQ(positions(team.solver), expected) << "the team's pass";
    EXPECT_GT(SolverTestAccess::teamContactGiveUps(team.solver), 0) << "the team's pass gave up";
}

// A thickness whose square overflows: at 1e200 a distance of 2e154, far
// below the thickness, squares to infinity and is no contact of the plain
// loop; moved between frames to 1e154 (a move far below what the lists
// allow for) it is one. The lists must not have left such an entry out.
TEST(SelfCollisionOracle, AThicknessWhoseSquareOverflowsGivesThePlainLoopsPositions) {
    const auto run = [](Scene& s, const std::function<void()>& frame) {
        s.solver.addParticle(Particle(Vector3d::Zero()));
        s.solver.addParticle(Particle(Vector3d(2e154, 0.0, 0.0)));
        s.solver.setIterations(0);
        s.solver.setSubsteps(1);
        s.world.setThickness(1e200);
        frame();
        Particle& moved = SolverTestAccess::particles(s.solver)[1];
        moved.setOldPosition(Vector3d(1e154, 0.0, 0.0));
        moved.setPosition(Vector3d(1e154, 0.0, 0.0));
        frame();
    };
    Scene reference;
    ReferenceHash hash(1);
    long long contacts = 0;
    run(reference, [&] { contacts += referenceFrame(reference.solver, reference.world, hash, 1.0 / 60.0); });
    const std::vector<Vector3d> expected = positions(reference.solver);
    ASSERT_GT(contacts, 0) << "the pair moved into contact";
    for (int threads : {1, 2}) {
        Scene s;
        SolverTestAccess::setHashTableSize(s.solver, 1);
        SolverTestAccess::setTeamSize(s.solver, threads);
        run(s, [&] { s.solver.update(s.world, 1.0 / 60.0); });
        expectSameBits(positions(s.solver), expected, std::to_string(threads) + " threads");
    }
}

// Neighbour lists found by a team of several threads, still in use, then a
// pass of the same thickness on its own (Solver::solveSelfCollisions, a team
// of one) that keeps them: the lists must answer from what they were found
// into. A resting cloth without gravity, its thickness above two spacings
// (contacts in every pass, moves far below what the lists allow for).
TEST(SelfCollisionOracle, ALonePassKeepingATeamsListsGivesThePlainLoopsPositions) {
    const int n = 32;
    const double spacing = 1.0 / (n - 1);
    const double t = 2.2 * spacing;
    const double dt = 1.0 / 60.0;
    const auto build = [&](Scene& s) {
        auto cloth =
            std::make_shared<Cloth>("cloth", std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-6, 1e-6, 1e-3}));
        const Quaterniond flat(Eigen::AngleAxisd(0.5 * std::acos(-1.0), Vector3d::UnitX()));
        ClothMesh().initGrid(n, n, spacing, *cloth, s.solver, Vector3d(-0.5, 0.5, -0.5), flat);
        s.world.addCloth(cloth);
        s.world.setThickness(t);
        s.solver.setSubsteps(2);
    };
    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    Scene reference;
    build(reference);
    ReferenceHash hash;
    long long contacts = referenceFrame(reference.solver, reference.world, hash, dt);
    contacts += referenceSelfCollision(reference.solver, hash, dt, t);
    omp_set_num_threads(previous);
    const std::vector<Vector3d> expected = positions(reference.solver);
    ASSERT_GT(contacts, 0);
    for (int threads : {3, 8}) {
        omp_set_num_threads(threads);
        Scene s;
        build(s);
        SolverTestAccess::setTeamSize(s.solver, threads);
        s.solver.setProfiling(true);
        s.solver.update(s.world, dt);
        s.solver.solveSelfCollisions(dt, t);
        omp_set_num_threads(previous);
        EXPECT_GT(s.solver.getProfile().selfCollisionListed, 0) << threads << " threads";
        expectSameBits(positions(s.solver), expected, std::to_string(threads) + " threads");
    }
}

// The same through update alone, with the solver's own team sizes: a team
// sized by the searches of two mesh colliders (far from everything) finds
// the lists; the colliders go (World::clear) and the next frame's team is
// the leader alone, while nothing moved and the lists are kept. Loose
// particles 1.5 thicknesses apart: no contact, but every list holds entries
// (the lists' radius is two thicknesses).
TEST(SelfCollisionOracle, ListsKeptWhileTheSolversOwnTeamShrinksGiveThePlainLoopsPositions) {
    const double t = 0.05;
    const auto build = [&](Scene& s) {
        for (int x = 0; x < 16; ++x) {
            for (int y = 0; y < 8; ++y) {
                for (int z = 0; z < 8; ++z) s.solver.addParticle(Particle(Vector3d(x, y, z) * 1.5 * t));
            }
        }
        for (int k = 0; k < 2; ++k) {
            const Vector3d far(100.0 + 10.0 * k, 0.0, 0.0);
            s.world.addCollider(std::make_shared<MeshCollider>(
                std::vector<Vector3d>{far, far + Vector3d(1, 0, 0), far + Vector3d(0, 0, 1)},
                std::vector<std::array<int, 3>>{{0, 1, 2}}, 0.5));
        }
        s.world.setThickness(t);
        s.solver.setSubsteps(1);
    };
    Scene reference;
    build(reference);
    ReferenceHash hash;
    referenceFrame(reference.solver, reference.world, hash, 1.0 / 60.0);
    reference.world.clear();
    referenceFrame(reference.solver, reference.world, hash, 1.0 / 60.0);
    const std::vector<Vector3d> expected = positions(reference.solver);

    Scene s;
    build(s);
    s.solver.setProfiling(true);
    s.solver.update(s.world, 1.0 / 60.0);
    const int team = s.solver.getProfile().teamSize;
    if (team == 1) GTEST_SKIP() << "one processor: the first frame's team is the leader alone too";
    s.world.clear();
    s.solver.update(s.world, 1.0 / 60.0);
    EXPECT_GT(s.solver.getProfile().selfCollisionListed, 0);
    expectSameBits(positions(s.solver), expected, "after the team shrank");
}

namespace {

// A fixed particle (index 1) brought from outside the neighbour lists' reach
// to within the thickness 0.1 of a movable one (index 0) while the lists of
// an earlier pass are in use: the lists must see a fixed particle's move as
// they see a movable one's, whatever made it. Between frames the fixed one
// goes from 0.25 to 0.095 of the movable one inside its hash cell, so that
// the next build repeats the last one and the lists are kept. The walk,
// inside one update, takes it from 3.5 to 0.7 thicknesses along a ground
// plane, pushed by a resting sphere that pokes through the plane's skin; the
// hash has one bucket there, so that the plain loop finds it wherever it was
// hashed.
struct FixedMove {
    const char* name;
    int tableSize;
    int substeps;
    Vector3d movable;
    Vector3d fixed;
    std::function<void(Scene&)> build;   // colliders
    std::function<void(Scene&)> between; // after the first frame
};

constexpr double kFixedMoveThickness = 0.1;
const Vector3d kMovable(0.25, 0.25, 0.25);
// On the diagonal below the movable particle, both in the cell (1, 1, 1).
const Vector3d kTowards = Vector3d(1.0, 1.0, 1.0).normalized();
const Vector3d kFixedFrom = kMovable - 0.25 * kTowards;
const Vector3d kFixedTo = kMovable - 0.095 * kTowards;

void PrintTo(const FixedMove& c, std::ostream* os) { *os << c.name; }

Particle& fixedParticle(Scene& s) { return SolverTestAccess::particles(s.solver)[1]; }

void buildFixedMove(Scene& s, const FixedMove& c) {
    s.solver.addParticle(Particle(c.movable));
    s.solver.addParticle(Particle(c.fixed));
    s.solver.setParticleInverseMass(1, 0.0);
    s.solver.setSubsteps(c.substeps);
    s.world.setThickness(kFixedMoveThickness);
    if (c.build) c.build(s);
}

const FixedMove kFixedMoves[] = {
    {"set_position", 10007, 3, kMovable, kFixedFrom, nullptr, [](Scene& s) { fixedParticle(s).setPosition(kFixedTo); }},
    // A teleport: the old position too (the prediction gives a fixed
    // particle no velocity either way).
    {"set_old_position", 10007, 3, kMovable, kFixedFrom, nullptr,
     [](Scene& s) {
         fixedParticle(s).setOldPosition(kFixedTo);
         fixedParticle(s).setPosition(kFixedTo);
     }},
    // A sphere far away, moved so that its skin puts the fixed particle at
    // the same place (its centre 0.2 beyond it, the movable one 0.295 away).
    {"move_collider", 10007, 3, kMovable, kFixedFrom,
     [](Scene& s) { s.world.addCollider(std::make_shared<SphereCollider>(Vector3d(5, 5, 5), 0.1, 0.5)); },
     [](Scene& s) { s.world.moveCollider(0, kFixedTo - 0.2 * kTowards, Quaterniond::Identity()); }},
    // A snapshot of the scene with the fixed particle moved, restored.
    {"snapshot restore", 10007, 3, kMovable, kFixedFrom, nullptr,
     [](Scene& s) {
         const std::string path = ::testing::TempDir() + "fixed_move_snapshot.bin";
         fixedParticle(s).setPosition(kFixedTo);
         ASSERT_TRUE(StateSerializer::save(path, s.solver, s.world));
         fixedParticle(s).setPosition(kFixedFrom);
         ASSERT_TRUE(StateSerializer::load(path, s.solver, s.world));
         std::remove(path.c_str());
     }},
    // Sphere first, then the plane, every substep: the sphere pushes the
    // particle out and down, the plane back up, a step along the plane
    // each time, to where the sphere's skin meets the plane's (x = 0.5).
    {"colliders inside one update", 1, 15, Vector3d(0.57, 0.1, 0.0), Vector3d(0.17, 0.1, 0.0),
     [](Scene& s) {
         s.world.addCollider(std::make_shared<SphereCollider>(Vector3d(0.0, 0.7245, 0.0), 0.7, 0.5));
         s.world.addCollider(std::make_shared<PlaneCollider>(Vector3d::Zero(), Vector3d::UnitY(), 0.5));
     },
     nullptr},
};

class FixedMoveSelfCollisionOracle : public ::testing::TestWithParam<FixedMove> {};

} // namespace

TEST_P(FixedMoveSelfCollisionOracle, ListsSeeTheMoveAndGiveThePlainLoopsPositionsBitwise) {
    const FixedMove& c = GetParam();
    const int frames = 3;
    const auto run = [&](Scene& s, const std::function<void()>& frame) {
        buildFixedMove(s, c);
        for (int f = 0; f < frames; ++f) {
            if (f == 1 && c.between) c.between(s);
            frame();
        }
    };
    Scene reference;
    ReferenceHash hash(c.tableSize);
    long long contacts = 0;
    run(reference, [&] { contacts += referenceFrame(reference.solver, reference.world, hash, 1.0 / 60.0); });
    const std::vector<Vector3d> expected = positions(reference.solver);
    ASSERT_GT(contacts, 0) << c.name << ": the fixed particle reached the movable one";
    ASSERT_GT((expected[0] - expected[1]).norm(), kFixedMoveThickness) << c.name << ": the contact pushed it out";
    for (int threads : {1, 2, 8}) {
        Scene s;
        SolverTestAccess::setHashTableSize(s.solver, c.tableSize);
        SolverTestAccess::setTeamSize(s.solver, threads);
        s.solver.setProfiling(true);
        run(s, [&] { s.solver.update(s.world, 1.0 / 60.0); });
        EXPECT_GT(s.solver.getProfile().selfCollisionListed, 0) << c.name << ", " << threads << " threads";
        expectSameBits(positions(s.solver), expected,
                       std::string(c.name) + ", " + std::to_string(threads) + " threads");
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, FixedMoveSelfCollisionOracle, ::testing::ValuesIn(kFixedMoves),
                         [](const ::testing::TestParamInfo<FixedMove>& info) {
                             return testNameOf(info.param.name);
                         });
