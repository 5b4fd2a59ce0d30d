#include "engine/BVH.h"

#include <algorithm>
#include <cfloat>

namespace Velor {

namespace {

Vector3d centroid(const Triangle& t, const std::vector<Vector3d>& v) {
    return (v[t.a] + v[t.b] + v[t.c]) / 3.0;
}

// Squared distance from p to the box; 0 inside it. Per axis at most one of
// min - p and p - max is positive (min <= max), so the branch-free form sums
// (min - p)^2 when min > p, (p - max)^2 when p > max, and 0 otherwise.
double boxDistanceSquared(const BVHNode& node, const Vector3d& p) {
    double d = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double e = std::max(node.min[k] - p[k], 0.0) + std::max(p[k] - node.max[k], 0.0);
        d += e * e;
    }
    return d;
}

void growBox(BVHNode& node, const Vector3d& lo, const Vector3d& hi) {
    node.min = node.min.cwiseMin(lo);
    node.max = node.max.cwiseMax(hi);
}

} // namespace

BVHNode::BVHNode()
    : min(DBL_MAX, DBL_MAX, DBL_MAX)
    , max(-DBL_MAX, -DBL_MAX, -DBL_MAX)
    , left(-1)
    , right(-1)
    , start(-1)
    , count(1) {
}

void BVH::build(const std::vector<Vector3d>& vertices, const std::vector<Triangle>& triangles) {
    if (triangles.empty()) {
        return;
    }
    m_triangles = triangles;
    m_nodes.clear();
    // A binary tree over n leaves-worth of triangles has fewer than 2n nodes,
    // so this one reservation keeps every append below from reallocating.
    const std::size_t n = m_triangles.size();
    if (m_nodes.capacity() < 2 * n) {
        m_nodes.reserve(2 * n);
    }
    m_root = buildRecursive(m_triangles, vertices, 0, static_cast<int>(n));
}

int BVH::buildRecursive(std::vector<Triangle>& triangles, const std::vector<Vector3d>& vertices, int start, int end) {
    // Nodes are addressed by index: an append may move the storage.
    const int index = static_cast<int>(m_nodes.size());
    m_nodes.emplace_back();

    if (end - start <= 4) {
        BVHNode& leaf = m_nodes[index];
        leaf.start = start;
        leaf.count = end - start;
        for (int i = start; i < end; ++i) {
            const Triangle& t = triangles[i];
            for (int corner : {t.a, t.b, t.c}) {
                growBox(leaf, vertices[corner], vertices[corner]);
            }
        }
        return index;
    }

    // Split along the axis of largest centroid extent; ties go to x, so y or z
    // wins only when strictly larger than both others.
    Vector3d lo(DBL_MAX, DBL_MAX, DBL_MAX);
    Vector3d hi(-DBL_MAX, -DBL_MAX, -DBL_MAX);
    for (int i = start; i < end; ++i) {
        const Vector3d c = centroid(triangles[i], vertices);
        lo = lo.cwiseMin(c);
        hi = hi.cwiseMax(c);
    }
    const Vector3d extent = hi - lo;
    int axis = 0;
    if (extent.y() > extent.z() && extent.y() > extent.x()) {
        axis = 1;
    } else if (extent.z() > extent.y() && extent.z() > extent.x()) {
        axis = 2;
    }

    const int mid = start + (end - start) / 2;
    std::nth_element(triangles.begin() + start, triangles.begin() + mid, triangles.begin() + end,
                     [&](const Triangle& l, const Triangle& r) {
                         return centroid(l, vertices)[axis] < centroid(r, vertices)[axis];
                     });

    const int left = buildRecursive(triangles, vertices, start, mid);
    m_nodes[index].left = left;
    const int right = buildRecursive(triangles, vertices, mid, end);
    m_nodes[index].right = right;

    BVHNode& node = m_nodes[index];
    growBox(node, m_nodes[left].min, m_nodes[left].max);
    growBox(node, m_nodes[right].min, m_nodes[right].max);
    return index;
}

void BVH::query(const Vector3d& point, double radius, std::vector<int>& out) const {
    out.clear();
    if (m_root == -1 || m_nodes.empty()) {
        return;
    }
    queryRecursive(m_root, point, radius * radius, out);
}

void BVH::queryRecursive(int node, const Vector3d& point, double radiusSquared, std::vector<int>& out) const {
    const BVHNode& n = m_nodes[node];
    if (boxDistanceSquared(n, point) > radiusSquared) {
        return;
    }
    if (n.isLeaf()) {
        for (int i = 0; i < n.count; ++i) {
            out.push_back(n.start + i);
        }
        return;
    }
    const double dl = boxDistanceSquared(m_nodes[n.left], point);
    const double dr = boxDistanceSquared(m_nodes[n.right], point);
    const int first = dl < dr ? n.left : n.right;
    const int second = dl < dr ? n.right : n.left;
    queryRecursive(first, point, radiusSquared, out);
    queryRecursive(second, point, radiusSquared, out);
}

int BVH::closestTriangle(const Vector3d& point, const std::vector<Vector3d>& vertices) const {
    if (m_root == -1 || m_nodes.empty()) {
        return -1;
    }
    double best = DBL_MAX;
    return closestRecursive(m_root, point, vertices, best);
}

int BVH::closestTriangleWithin(const Vector3d& point, const std::vector<Vector3d>& vertices,
                               double maxDistanceSquared) const {
    if (m_root == -1 || m_nodes.empty()) {
        return -1;
    }
    // A node holding a nearest triangle is never pruned (its box is no
    // farther than that triangle, and the best distance never drops below
    // it), and children are still ordered by box distance alone, so starting
    // from the bound instead of DBL_MAX only skips work.
    double best = maxDistanceSquared;
    return closestRecursive(m_root, point, vertices, best);
}

int BVH::closestRecursive(int node, const Vector3d& point, const std::vector<Vector3d>& vertices,
                          double& bestDistanceSquared) const {
    return closestInNode(node, boxDistanceSquared(m_nodes[node], point), point, vertices, bestDistanceSquared);
}

// The search of closestRecursive with the node's box distance already known:
// every inner node measures both children anyway, so they need not measure
// themselves again.
int BVH::closestInNode(int node, double boxDistance, const Vector3d& point, const std::vector<Vector3d>& vertices,
                       double& bestDistanceSquared) const {
    // Equal distances are still searched so that ties resolve by order.
    if (boxDistance > bestDistanceSquared) {
        return -1;
    }
    const BVHNode& n = m_nodes[node];
    if (n.isLeaf()) {
        int result = -1;
        for (int i = 0; i < n.count; ++i) {
            const Triangle& t = m_triangles[n.start + i];
            const Vector3d q = closestPointOnTriangle(point, vertices[t.a], vertices[t.b], vertices[t.c]);
            const double d = (point - q).squaredNorm();
            if (d < bestDistanceSquared) {
                bestDistanceSquared = d;
                result = n.start + i;
            }
        }
        return result;
    }

    // Nearer child first, so that a good candidate prunes the other early.
    const double dl = boxDistanceSquared(m_nodes[n.left], point);
    const double dr = boxDistanceSquared(m_nodes[n.right], point);
    const bool rightFirst = dl > dr;
    const int found = rightFirst ? closestInNode(n.right, dr, point, vertices, bestDistanceSquared)
                                 : closestInNode(n.left, dl, point, vertices, bestDistanceSquared);
    if (std::max(dl, dr) > bestDistanceSquared) {
        return found;
    }
    const int other = rightFirst ? closestInNode(n.left, dl, point, vertices, bestDistanceSquared)
                                 : closestInNode(n.right, dr, point, vertices, bestDistanceSquared);
    return other != -1 ? other : found;
}

Vector3d closestPointOnTriangle(const Vector3d& p, const Vector3d& a, const Vector3d& b, const Vector3d& c) {
    const Vector3d ab = b - a;
    const Vector3d ac = c - a;

    // Vertex region of a.
    const Vector3d ap = p - a;
    const double d1 = ab.dot(ap);
    const double d2 = ac.dot(ap);
    if (d1 <= 0.0 && d2 <= 0.0) {
        return a;
    }

    // Vertex region of b.
    const Vector3d bp = p - b;
    const double d3 = ab.dot(bp);
    const double d4 = ac.dot(bp);
    if (d3 >= 0.0 && d4 <= d3) {
        return b;
    }

    // Vertex region of c.
    const Vector3d cp = p - c;
    const double d5 = ab.dot(cp);
    const double d6 = ac.dot(cp);
    if (d6 >= 0.0 && d5 <= d6) {
        return c;
    }

    // Edge region of ab.
    const double vc = d1 * d4 - d3 * d2;
    if (d3 <= 0.0 && d1 >= 0.0 && vc <= 0.0) {
        return a + ab * (d1 / (d1 - d3));
    }

    // Edge region of ac.
    const double vb = d5 * d2 - d1 * d6;
    if (d6 <= 0.0 && vb <= 0.0 && d2 >= 0.0) {
        return a + ac * (d2 / (d2 - d6));
    }

    // Edge region of bc.
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0) {
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    }

    // Inside the face: barycentric coordinates (u, v, w) = (va, vb, vc) / sum.
    const double s = 1.0 / (va + vb + vc);
    return a + ab * (vb * s) + ac * (vc * s);
}

} // namespace Velor
