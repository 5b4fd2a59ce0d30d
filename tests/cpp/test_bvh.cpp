/*
 * Tests the BVH over triangle soups. build sorts a copy of the triangles into leaves of at most
 * four, with each child stored after its parent, and closestTriangle, closestTriangleWithin and
 * query all walk that tree. Indices they return point into getTriangles(), the reordered copy, so
 * tests map back to a soup triangle through its first vertex divided by three. Brute-force
 * searches built on closestPointOnTriangle confirm exact answers, while smaller cases pin the leaf
 * layout, split axis, tie order, rebuild behaviour and the region logic of the closest-point
 * routine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <random>
#include <set>
#include <vector>

#include "engine/BVH.h"

using namespace Velor;

namespace {

// Compares component by component; a tolerance of 0 demands exact equality.
void expectVecNear(const Vector3d& actual, const Vector3d& expected, double tol = 1e-12) {
    EXPECT_NEAR(actual.x(), expected.x(), tol);
    EXPECT_NEAR(actual.y(), expected.y(), tol);
    EXPECT_NEAR(actual.z(), expected.z(), tol);
}

// Separate small triangles, triangle i owning vertices 3i .. 3i + 2, with
// centroid centres[i] + (1, 1, 1) exactly (integer corners).
struct Soup {
    std::vector<Vector3d> vertices;
    std::vector<Triangle> triangles;
};

// Triangle i's box spans centre to centre + (3, 3, 3), so centres 10 apart along x, as in row(),
// keep neighbouring boxes disjoint.
Soup soup(const std::vector<Vector3d>& centres) {
    Soup s;
    for (const Vector3d& c : centres) {
        const int base = static_cast<int>(s.vertices.size());
        s.vertices.push_back(c + Vector3d(3, 0, 0));
        s.vertices.push_back(c + Vector3d(0, 3, 0));
        s.vertices.push_back(c + Vector3d(0, 0, 3));
        s.triangles.push_back({base, base + 1, base + 2});
    }
    return s;
}

// n triangles spaced 10 apart along x; triangle i spans x in [10i, 10i + 3].
Soup row(int n) {
    std::vector<Vector3d> centres;
    for (int i = 0; i < n; ++i) centres.emplace_back(10.0 * i, 0, 0);
    return soup(centres);
}

// A bumpy height field of 2 * cells^2 triangles over [0, cells]^2.
Soup terrain(int cells) {
    // Vertex (i, j) is stored at index j * (cells + 1) + i, and y varies with a sine and cosine so
    // the surface is not planar.
    Soup s;
    for (int j = 0; j <= cells; ++j) {
        for (int i = 0; i <= cells; ++i) {
            s.vertices.emplace_back(i, 0.3 * std::sin(0.7 * i) * std::cos(0.4 * j), j);
        }
    }
    const int w = cells + 1;
    for (int j = 0; j < cells; ++j) {
        for (int i = 0; i < cells; ++i) {
            // Each cell is cut along its a + 1 to a + w diagonal into two triangles; with cells =
            // 10 this gives 200 triangles.
            const int a = j * w + i;
            s.triangles.push_back({a, a + 1, a + w});
            s.triangles.push_back({a + 1, a + w + 1, a + w});
        }
    }
    return s;
}

// The brute-force reference: squared distance from p to its closest point on t, using the same
// vertices the BVH sees.
double distanceSquaredTo(const Soup& s, const Triangle& t, const Vector3d& p) {
    return (p - closestPointOnTriangle(p, s.vertices[t.a], s.vertices[t.b], s.vertices[t.c])).squaredNorm();
}

} // namespace

// A default tree has root -1 and no nodes; closestTriangle returns -1, and query clears out,
// dropping its 7, even with radius 100.
TEST(BVH, NewTreeIsEmpty) {
    BVH bvh;
    EXPECT_EQ(bvh.getRoot(), -1);
    EXPECT_TRUE(bvh.getNodes().empty());
    EXPECT_EQ(bvh.closestTriangle({0, 0, 0}, {}), -1);
    std::vector<int> out{7};
    bvh.query({0, 0, 0}, 100.0, out);
    EXPECT_TRUE(out.empty());
}

// Up to four triangles stay in one leaf. Five split 2 left and 3 right. Nine split 4 and 5, and
// the five split again into 2 and 3, so each split sends n / 2, rounded down, to the left.
TEST(BVH, LeafSizes) {
    const struct {
        int triangles;
        std::vector<std::pair<int, int>> leaves;  // (start, count) in build order
    } cases[] = {
        {1, {{0, 1}}},
        {4, {{0, 4}}},
        {5, {{0, 2}, {2, 3}}},
        {9, {{0, 4}, {4, 2}, {6, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.triangles);
        const Soup s = row(c.triangles);
        BVH bvh;
        bvh.build(s.vertices, s.triangles);
        EXPECT_EQ(bvh.getRoot(), 0);
        std::vector<std::pair<int, int>> leaves;
        for (const BVHNode& node : bvh.getNodes()) {
            if (node.isLeaf()) {
                leaves.emplace_back(node.start, node.count);
            } else {
                // Inner nodes are expected to carry start -1 and count 1.
                EXPECT_EQ(node.start, -1);
                EXPECT_EQ(node.count, 1);
            }
        }
        EXPECT_EQ(leaves, c.leaves);
        // Storage for 2n nodes must be reserved; a binary tree with at most n leaves has at most
        // 2n - 1 nodes.
        EXPECT_GE(bvh.getNodes().capacity(), 2u * c.triangles);
    }
}

TEST(BVH, SplitAxisTakesTheStrictlyLargestExtentWithTiesToX) {
    // Five triangles whose centroid ranks differ per axis, so the two
    // triangles of the left leaf tell which axis split the root:
    // x ranks 0..4 put {0, 1} left, y ranks 4..0 put {3, 4}, z puts {2, 3}.
    const int rank[3][5] = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {3, 4, 0, 1, 2}};
    const std::set<int> leftOf[3] = {{0, 1}, {3, 4}, {2, 3}};
    // Extents are 4 * scale. For (1, 3, 3), y and z tie at 12 above x at 4, yet x is expected,
    // because neither y nor z is strictly larger than both other axes.
    const struct {
        const char* what;
        Vector3d scale;  // extent along each axis is 4 * scale
        int axis;
    } cases[] = {
        {"x largest", {3, 1, 2}, 0},
        {"y largest", {1, 3, 2}, 1},
        {"z largest", {1, 2, 3}, 2},
        {"y and z tie above x", {1, 3, 3}, 0},
        {"x and y tie above z", {3, 3, 1}, 0},
        {"x and z tie above y", {3, 1, 3}, 0},
        {"all equal", {2, 2, 2}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Triangle i's centroid is scale * rank + (1, 1, 1), so the centroid order along each axis
        // follows that axis's ranks.
        std::vector<Vector3d> centres;
        for (int i = 0; i < 5; ++i) {
            centres.emplace_back(c.scale.x() * rank[0][i], c.scale.y() * rank[1][i], c.scale.z() * rank[2][i]);
        }
        const Soup s = soup(centres);
        BVH bvh;
        bvh.build(s.vertices, s.triangles);
        const BVHNode& root = bvh.getNodes()[bvh.getRoot()];
        ASSERT_FALSE(root.isLeaf());
        const BVHNode& left = bvh.getNodes()[root.left];
        std::set<int> owners;
        // Dividing a by three maps each triangle in the reordered copy back to its soup index.
        for (int i = left.start; i < left.start + left.count; ++i) owners.insert(bvh.getTriangles()[i].a / 3);
        EXPECT_EQ(owners, leftOf[c.axis]);
    }
}

// Over prefixes of a 200-triangle terrain, each leaf holds 2 to 4 triangles, or 1 when n is 1.
// Each box must contain its vertices and its children's boxes, and each copied triangle must lie
// in exactly one leaf.
TEST(BVH, StructureCoversEveryTriangleOnce) {
    for (int n : {1, 2, 5, 6, 17, 64, 200}) {
        SCOPED_TRACE(n);
        const Soup s = terrain(10);
        const std::vector<Triangle> subset(s.triangles.begin(), s.triangles.begin() + n);
        BVH bvh;
        bvh.build(s.vertices, subset);
        const std::vector<BVHNode>& nodes = bvh.getNodes();
        // At most 2n - 1 nodes for n triangles.
        EXPECT_LT(nodes.size(), 2u * n);
        std::vector<int> covered(n, 0);
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const BVHNode& node = nodes[k];
            if (node.isLeaf()) {
                EXPECT_GE(node.count, n == 1 ? 1 : 2);
                EXPECT_LE(node.count, 4);
                for (int i = node.start; i < node.start + node.count; ++i) {
                    ++covered[i];
                    const Triangle& t = bvh.getTriangles()[i];
                    for (int v : {t.a, t.b, t.c}) {
                        EXPECT_TRUE((s.vertices[v].array() >= node.min.array()).all());
                        EXPECT_TRUE((s.vertices[v].array() <= node.max.array()).all());
                    }
                }
            } else {
                for (int child : {node.left, node.right}) {
                    // Children come after their parent, so a single forward pass visits each
                    // parent before its children.
                    EXPECT_GT(child, static_cast<int>(k));
                    EXPECT_TRUE((nodes[child].min.array() >= node.min.array()).all());
                    EXPECT_TRUE((nodes[child].max.array() <= node.max.array()).all());
                }
            }
        }
        EXPECT_EQ(covered, std::vector<int>(n, 1));
        // The copy is a reordering of the input.
        auto key = [](const Triangle& t) { return std::make_tuple(t.a, t.b, t.c); };
        std::vector<std::tuple<int, int, int>> in, copy;
        for (const Triangle& t : subset) in.push_back(key(t));
        for (const Triangle& t : bvh.getTriangles()) copy.push_back(key(t));
        std::sort(in.begin(), in.end());
        std::sort(copy.begin(), copy.end());
        EXPECT_EQ(in, copy);
    }
}

// Checks 500 random points around and beyond the 30 x 30 terrain.
TEST(BVH, ClosestTriangleMatchesABruteForceSearch) {
    const Soup s = terrain(30);
    BVH bvh;
    bvh.build(s.vertices, s.triangles);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> xz(-3.0, 33.0), y(-2.0, 2.0);
    for (int k = 0; k < 500; ++k) {
        const Vector3d p(xz(rng), y(rng), xz(rng));
        const int found = bvh.closestTriangle(p, s.vertices);
        ASSERT_GE(found, 0);
        double best = DBL_MAX;
        for (const Triangle& t : bvh.getTriangles()) best = std::min(best, distanceSquaredTo(s, t, p));
        // Exact ==, since both distances come from the same closestPointOnTriangle call on the
        // same vertices; a different triangle at the same distance also passes.
        EXPECT_EQ(distanceSquaredTo(s, bvh.getTriangles()[found], p), best);
    }
}

TEST(BVH, BoundedSearchAgreesWithTheFullSearchBelowItsBound) {
    const Soup s = terrain(30);
    BVH bvh;
    bvh.build(s.vertices, s.triangles);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> xz(-3.0, 33.0), y(-1.0, 1.0), bound(0.0, 0.6);
    for (int k = 0; k < 500; ++k) {
        const Vector3d p(xz(rng), y(rng), xz(rng));
        const double limit = bound(rng);
        const int full = bvh.closestTriangle(p, s.vertices);
        const double nearest = distanceSquaredTo(s, bvh.getTriangles()[full], p);
        // The limit is compared with the squared distance, strictly: the bounded search must
        // return the full search's answer when that distance is below the limit and -1 otherwise.
        EXPECT_EQ(bvh.closestTriangleWithin(p, s.vertices, limit), nearest < limit ? full : -1);
    }
    // Ties keep their order under a bound, too.
    const std::vector<Vector3d> v = {{-1, -1, 1}, {1, -1, 1}, {0, 1, 1}, {-1, -1, -1}, {1, -1, -1}, {0, 1, -1}};
    BVH pair;
    pair.build(v, {{3, 4, 5}, {0, 1, 2}});
    // Squared distance 1 against a limit of 1 + 1e-9 admits position 0; a limit of exactly 1.0
    // admits nothing.
    EXPECT_EQ(pair.closestTriangleWithin({0, 0, 0}, v, 1.0 + 1e-9), 0);
    EXPECT_EQ(pair.closestTriangleWithin({0, 0, 0}, v, 1.0), -1);
    // An empty tree gives -1 for any bound.
    EXPECT_EQ(BVH().closestTriangleWithin({0, 0, 0}, v, 1e300), -1);
}

TEST(BVH, ClosestTriangleTiesGoToTheEarlierPosition) {
    // Two triangles mirrored about z = 0 share one leaf; the origin is
    // equally near both, in either input order.
    const std::vector<Vector3d> v = {{-1, -1, 1}, {1, -1, 1}, {0, 1, 1}, {-1, -1, -1}, {1, -1, -1}, {0, 1, -1}};
    // getTriangles()[0] keeping the first input triangle shows that both triangles share one leaf
    // in input order. The tie at the origin then goes to position 0.
    const std::vector<Triangle> orders[] = {{{0, 1, 2}, {3, 4, 5}}, {{3, 4, 5}, {0, 1, 2}}};
    for (const auto& triangles : orders) {
        BVH bvh;
        bvh.build(v, triangles);
        EXPECT_EQ(bvh.closestTriangle({0, 0, 0}, v), 0);
        EXPECT_EQ(bvh.getTriangles()[0].a, triangles[0].a);
        // At z = 0.5, the triangle at z = 1 is nearer (0.5 against 1.5), and it sits at position 0
        // only when it was given first.
        EXPECT_EQ(bvh.closestTriangle({0, 0, 0.5}, v), bvh.getTriangles()[0].a == 0 ? 0 : 1);
    }
}

// With one leaf, even a point a million units away returns triangle 0.
TEST(BVH, SingleTriangleAnswersEveryPoint) {
    const Soup s = row(1);
    BVH bvh;
    bvh.build(s.vertices, s.triangles);
    for (const Vector3d& p : {Vector3d(0, 0, 0), Vector3d(1e6, -1e6, 3), Vector3d(1, 1, 1)}) {
        EXPECT_EQ(bvh.closestTriangle(p, s.vertices), 0);
    }
}

// An empty triangle list leaves the previous nodes, triangles and root in place, so the old tree
// still answers queries.
TEST(BVH, EmptyRebuildKeepsThePreviousTree) {
    const Soup s = row(5);
    BVH bvh;
    bvh.build(s.vertices, s.triangles);
    const std::size_t nodes = bvh.getNodes().size();
    bvh.build(s.vertices, {});
    EXPECT_EQ(bvh.getNodes().size(), nodes);
    EXPECT_EQ(bvh.getTriangles().size(), 5u);
    EXPECT_EQ(bvh.getRoot(), 0);
    EXPECT_NE(bvh.closestTriangle({40, 0, 0}, s.vertices), -1);
}

// The second build discards the nine-triangle tree entirely, leaving one node and one triangle.
TEST(BVH, RebuildReplacesTheTree) {
    const Soup big = row(9);
    const Soup small = row(1);
    BVH bvh;
    bvh.build(big.vertices, big.triangles);
    bvh.build(small.vertices, small.triangles);
    EXPECT_EQ(bvh.getNodes().size(), 1u);
    EXPECT_EQ(bvh.getTriangles().size(), 1u);
    // The point near the old ninth triangle now maps to the only triangle, 0.
    EXPECT_EQ(bvh.closestTriangle({80, 0, 0}, small.vertices), 0);
}

// Each leaf's box spans 3 units in y and z from 0. The point (997, 1, 1) is 3 units from the far
// box at x = 1000, so radius 3.0 reaches it and 2.999 does not: the test is inclusive. Radius 0
// still lists the leaf whose box contains the point.
TEST(BVH, QueryListsLeavesWithinTheRadius) {
    // Two leaves of four: triangles 0..3 with boxes within x in [0, 33],
    // triangles 4..7 within x in [1000, 1033].
    std::vector<Vector3d> centres;
    for (int i = 0; i < 4; ++i) centres.emplace_back(10.0 * i, 0, 0);
    for (int i = 0; i < 4; ++i) centres.emplace_back(1000.0 + 10.0 * i, 0, 0);
    const Soup s = soup(centres);
    BVH bvh;
    bvh.build(s.vertices, s.triangles);
    const struct {
        const char* what;
        Vector3d point;
        double radius;
        std::set<int> owners;
    } cases[] = {
        {"radius exactly reaches the far leaf's box", {997, 1, 1}, 3.0, {4, 5, 6, 7}},
        {"radius just short of it", {997, 1, 1}, 2.999, {}},
        {"inside the first leaf's box", {5, 1, 1}, 0.0, {0, 1, 2, 3}},
        {"both leaves", {500, 1, 1}, 600.0, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts out with a stray 42, so results must replace what out held, not append to it.
        std::vector<int> out{42};
        bvh.query(c.point, c.radius, out);
        std::set<int> owners;
        for (int i : out) owners.insert(bvh.getTriangles()[i].a / 3);
        EXPECT_EQ(owners, c.owners);
        // Equal sizes show that no triangle is listed twice.
        EXPECT_EQ(out.size(), c.owners.size());
    }
}

// A right triangle in the z = 0 plane with legs of 2. Each case falls in one region: inside points
// project straight down, corner regions snap to that corner, and edge regions snap to the nearest
// edge point, so (2, 2, 0) goes to (1, 1, 0), the midpoint of bc.
TEST(ClosestPointOnTriangle, Regions) {
    const Vector3d a(0, 0, 0), b(2, 0, 0), c(0, 2, 0);
    const struct {
        const char* what;
        Vector3d p;
        Vector3d expected;
    } cases[] = {
        {"above the inside: projection", {0.5, 0.5, 3}, {0.5, 0.5, 0}},
        {"beyond a", {-1, -1, 1}, a},
        {"beyond b", {3, -0.5, -1}, b},
        {"beyond c", {-0.5, 3, 2}, c},
        {"beside ab", {1, -2, 1}, {1, 0, 0}},
        {"beside ac", {-2, 1.5, 0}, {0, 1.5, 0}},
        {"beside bc", {2, 2, 0}, {1, 1, 0}},
        {"on the face", {0.3, 0.4, 0}, {0.3, 0.4, 0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        expectVecNear(closestPointOnTriangle(k.p, a, b, c), k.expected);
    }
    const Vector3d q(1, 2, 3);
    // A triangle collapsed to one point must return that point exactly.
    expectVecNear(closestPointOnTriangle({5, 5, 5}, q, q, q), q, 0.0);
}
