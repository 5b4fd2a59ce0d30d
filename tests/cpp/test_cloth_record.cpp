/*
 * Unit tests for the Cloth record. They cover the values a new cloth starts with, the closedness
 * check over its triangles, how visual edges are stored, which fields clear() resets, and the
 * row-major, bounds-checked lookup of particle ids on a grid. Each test builds its own Cloth and
 * material, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/Cloth.h"

using namespace Velor;

namespace {

// Each call makes a new shared material. Tests that compare material pointers therefore keep their
// own copy. No test reads the four values back.
std::shared_ptr<ClothMaterial> silk() {
    return std::make_shared<ClothMaterial>(ClothMaterial{0.1, 1e-8, 1e-7, 1e-5});
}

} // namespace

TEST(ClothRecord, NewClothHasTheDocumentedDefaults) {
    auto material = silk();
    Cloth cloth("shirt", material);
    EXPECT_EQ(cloth.getName(), "shirt");
    EXPECT_EQ(cloth.getMaterial(), material); // shared, not copied
    EXPECT_EQ(cloth.getTopology(), ClothTopology::MESH);
    EXPECT_TRUE(cloth.getMeshPath().empty());
    EXPECT_TRUE(cloth.getParticleIndices().empty());
    EXPECT_TRUE(cloth.getTriangles().empty());
    EXPECT_TRUE(cloth.getVisualEdges().empty());
    EXPECT_TRUE(cloth.getAeroFaces().empty());
    EXPECT_EQ(cloth.getRows(), 0);
    EXPECT_EQ(cloth.getCols(), 0);
    // The default rest volume is positive infinity, not zero.
    EXPECT_TRUE(std::isinf(cloth.getRestVolume()) && cloth.getRestVolume() > 0);
    EXPECT_EQ(cloth.getPin().mode, NONE);
    EXPECT_EQ(cloth.getPin().compliance, 0.0);
    EXPECT_EQ(cloth.getPin().threshold, 0.1);
    EXPECT_EQ(cloth.getTranslation(), Vector3d::Zero());
    EXPECT_EQ(cloth.getRotation().coeffs(), Eigen::Vector4d(0, 0, 0, 1));
    // A cloth with no triangles has no edges, so "every edge used twice" holds trivially and it
    // counts as closed.
    EXPECT_TRUE(cloth.isClosed());
}

TEST(ClothRecord, ClosednessNeedsEveryEdgeUsedExactlyTwice) {
    using Tris = std::vector<Triangle>;
    // Edges are counted without regard to direction. "one triangle twice" repeats the same
    // winding, yet each of its three edges is seen twice, so it counts as closed. In the last
    // case, edge 0-1 appears three times, which fails the check.
    const struct {
        const char* name;
        Tris triangles;
        bool closed;
    } cases[] = {
        {"one triangle", {{0, 1, 2}}, false},
        {"tetrahedron", {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, true},
        {"two triangles sharing an edge", {{0, 1, 2}, {0, 2, 3}}, false},
        {"one triangle twice", {{0, 1, 2}, {0, 1, 2}}, true},
        {"tetrahedron plus a loose triangle", {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}, {4, 5, 6}},
         false},
        {"edge used three times", {{0, 1, 2}, {0, 1, 3}, {0, 1, 4}, {0, 2, 3}}, false},
    };
    // A fresh Cloth per case keeps triangles from one case out of the next.
    for (const auto& tc : cases) {
        Cloth cloth("c", silk());
        for (const Triangle& t : tc.triangles) {
            cloth.addTriangle(t);
        }
        EXPECT_EQ(cloth.isClosed(), tc.closed) << tc.name;
    }
}

// Each call appends both endpoints to one flat list, with no deduplication.
TEST(ClothRecord, VisualEdgesKeepDuplicates) {
    Cloth cloth("c", silk());
    cloth.addVisualEdge(3, 7);
    cloth.addVisualEdge(3, 7);
    EXPECT_EQ(cloth.getVisualEdges(), (std::vector<unsigned>{3, 7, 3, 7}));
}

TEST(ClothRecord, ClearEmptiesOnlyTheLists) {
    auto material = silk();
    Cloth cloth("c", material);
    cloth.setTopology(ClothTopology::GRID);
    cloth.setGridDimensions(3, 4);
    cloth.setRestVolume(2.5);
    cloth.setPin(Pin{TOP_CORNERS, 1e-4, 0.3});
    cloth.addParticleId(5);
    // A degenerate triangle is accepted as given.
    cloth.addTriangle({5, 5, 5});
    cloth.addVisualEdge(1, 2);
    cloth.clear();

    EXPECT_TRUE(cloth.getParticleIndices().empty());
    EXPECT_TRUE(cloth.getTriangles().empty());
    EXPECT_TRUE(cloth.getVisualEdges().empty());
    EXPECT_EQ(cloth.getName(), "c");
    EXPECT_EQ(cloth.getMaterial(), material);
    EXPECT_EQ(cloth.getTopology(), ClothTopology::GRID);
    EXPECT_EQ(cloth.getRows(), 3);
    EXPECT_EQ(cloth.getCols(), 4);
    EXPECT_EQ(cloth.getRestVolume(), 2.5);
    EXPECT_EQ(cloth.getPin().mode, TOP_CORNERS);
    EXPECT_EQ(cloth.getPin().threshold, 0.3);
}

// With 3 rows and 4 columns, (r, c) maps to list index r * 4 + c. For example, (2, 1) gives index
// 9, which holds id 109, and (2, 3) gives index 11, which holds id 111.
TEST(ClothRecord, ParticleIdIsRowMajorAndRangeChecked) {
    Cloth cloth("c", silk());
    cloth.setGridDimensions(3, 4);
    for (int i = 0; i < 12; ++i) {
        cloth.addParticleId(100 + i);
    }
    EXPECT_EQ(cloth.getParticleId(2, 1), 109);
    EXPECT_EQ(cloth.getParticleId(0, 0), 100);
    EXPECT_EQ(cloth.getParticleId(2, 3), 111);
    // Outside the list, including products that would wrap in 32 bits.
    const int outside[][2] = {{3, 0}, {2, 4}, {-1, 0}, {0, -1}, {1 << 30, 0}, {1073741824, 4}};
    // In 32 bits, 2^30 * 4 wraps to 0, so these two rows would land on indices 0 and 4 inside the
    // list; the lookup must still throw.
    for (const auto& rc : outside) {
        EXPECT_THROW(cloth.getParticleId(rc[0], rc[1]), std::out_of_range) << rc[0] << ", " << rc[1];
    }
}
