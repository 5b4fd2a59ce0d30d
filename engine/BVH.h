#pragma once

#include <vector>

#include "engine/Particle.h"
#include "engine/Records.h"

namespace Velor {

// One box of the hierarchy. A node is a leaf exactly when both children are -1;
// a leaf covers triangles [start, start + count) of the tree's triangle copy.
struct BVHNode {
    Vector3d min;
    Vector3d max;
    int left;
    int right;
    int start;
    int count;

    BVHNode();
    bool isLeaf() const { return left == -1 && right == -1; }
};

// Axis-aligned box tree over the triangles of a mesh, two children per inner
// node. The tree keeps its own reordered copy of the triangles; vertex
// positions stay with the caller and are passed to every operation that needs
// them. Triangle indices it returns are positions in its own copy.
class BVH {
public:
    BVH() = default;

    // Rebuilds the tree; an empty triangle list leaves the previous tree.
    void build(const std::vector<Vector3d>& vertices, const std::vector<Triangle>& triangles);
    // Builds the subtree over [start, end) of the triangle copy; returns its node index.
    int buildRecursive(std::vector<Triangle>& triangles, const std::vector<Vector3d>& vertices, int start, int end);

    // Broad phase: empties out, then lists the triangles of every leaf whose box
    // lies within radius of the point.
    void query(const Vector3d& point, double radius, std::vector<int>& out) const;
    void queryRecursive(int node, const Vector3d& point, double radiusSquared, std::vector<int>& out) const;

    // Position in the triangle copy of the triangle nearest to the point, or -1
    // when the tree is empty.
    int closestTriangle(const Vector3d& point, const std::vector<Vector3d>& vertices) const;
    int closestRecursive(int node, const Vector3d& point, const std::vector<Vector3d>& vertices,
                         double& bestDistanceSquared) const;
    // closestTriangle restricted to triangles at a squared distance below
    // maxDistanceSquared: -1 when there is none. Whenever the nearest triangle
    // lies below the bound the answer is the one closestTriangle gives (same
    // search order, ties included); boxes beyond the bound are never opened.
    int closestTriangleWithin(const Vector3d& point, const std::vector<Vector3d>& vertices,
                              double maxDistanceSquared) const;

    const std::vector<BVHNode>& getNodes() const { return m_nodes; }
    const std::vector<Triangle>& getTriangles() const { return m_triangles; }
    int getRoot() const { return m_root; }

private:
    int closestInNode(int node, double boxDistance, const Vector3d& point, const std::vector<Vector3d>& vertices,
                      double& bestDistanceSquared) const;

    std::vector<BVHNode> m_nodes;
    std::vector<Triangle> m_triangles;
    int m_root = -1;
};

// The point of triangle (a, b, c) nearest to p (Voronoi-region method).
Vector3d closestPointOnTriangle(const Vector3d& p, const Vector3d& a, const Vector3d& b, const Vector3d& c);

} // namespace Velor
