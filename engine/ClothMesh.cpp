#include "engine/ClothMesh.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/Cloth.h"
#include "engine/Collider.h"
#include "engine/Constraint.h"
#include "engine/MessageText.h"
#include "engine/Solver.h"

namespace Velor {

namespace {

// Largest grid a single build accepts (rows x cols points).
constexpr long long kMaxGridPoints = 1LL << 26;

// Minimum lumped mass per triangle corner, so that tiny triangles still
// contribute a little mass.
constexpr double kMinLumpedMass = 0.001;

std::shared_ptr<ClothMaterial> requireMaterial(const Cloth& cloth, const char* operation) {
    std::shared_ptr<ClothMaterial> material = cloth.getMaterial();
    if (!material) {
        throw std::invalid_argument(std::string(operation) + ": cloth '" + printable(cloth.getName()) +
                                    "' has no material");
    }
    return material;
}

// Rest angle of a mesh hinge: the signed dihedral angle in the bending
// projection's own measure, so the input shape is the rest shape whichever
// way an edge is folded. Its magnitude is calculateInitialAngle's; a short
// hinge or a degenerate wing gives 0, as there.
double signedRestAngle(const Vector3d& xa, const Vector3d& xb, const Vector3d& xc, const Vector3d& xd) {
    const Vector3d e = xb - xa;
    if (std::abs(e.x()) <= 1e-6 && std::abs(e.y()) <= 1e-6 && std::abs(e.z()) <= 1e-6) {
        return 0.0;
    }
    if (e.cross(xc - xa).norm() < 1e-6 || e.cross(xd - xa).norm() < 1e-6) {
        return 0.0;
    }
    return BendingConstraint::computeAngle(xa, xb, xc, xd);
}

} // namespace

// A build starts as Cloth::clear does: the cloth's lists are set aside (they
// are dropped when the build gets to its end) and so is its construction
// record, and the solver's lists are marked. A build that does not get to its
// end (it ran out of memory) is taken back: the solver loses what the build
// added, and the cloth gets its lists and record back.
class ClothMesh::Build {
public:
    Build(Cloth& cloth, Solver& solver)
        : m_cloth(cloth),
          m_solver(solver),
          m_mark(solver.buildMark()),
          m_meshPath(cloth.m_meshPath), // the only copy that may fail: before anything changes
          m_topology(cloth.m_topology),
          m_rows(cloth.m_rows),
          m_cols(cloth.m_cols),
          m_spacing(cloth.m_spacing),
          m_translation(cloth.m_translation),
          m_rotation(cloth.m_rotation) {
        swapLists();
    }
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;

    ~Build() {
        if (m_done) return;
        m_solver.rollBack(m_mark);
        swapLists();
        m_cloth.m_meshPath.swap(m_meshPath);
        m_cloth.m_topology = m_topology;
        m_cloth.m_rows = m_rows;
        m_cloth.m_cols = m_cols;
        m_cloth.m_spacing = m_spacing;
        m_cloth.m_translation = m_translation;
        m_cloth.m_rotation = m_rotation;
    }

    void done() { m_done = true; }

private:
    void swapLists() {
        m_cloth.m_particleIndices.swap(m_particleIndices);
        m_cloth.m_triangles.swap(m_triangles);
        m_cloth.m_visualEdges.swap(m_visualEdges);
        m_cloth.m_aeroFaces.swap(m_aeroFaces);
    }

    Cloth& m_cloth;
    Solver& m_solver;
    const Solver::BuildMark m_mark;
    std::string m_meshPath;
    ClothTopology m_topology;
    int m_rows;
    int m_cols;
    double m_spacing;
    Vector3d m_translation;
    Quaterniond m_rotation;
    std::vector<int> m_particleIndices;
    std::vector<Triangle> m_triangles;
    std::vector<unsigned> m_visualEdges;
    std::vector<AeroFace> m_aeroFaces;
    bool m_done = false;
};

void ClothMesh::initGrid(int rows, int cols, double spacing, Cloth& cloth, Solver& solver,
                         const Vector3d& translation, const Quaterniond& rotation) {
    // Input checks first: nothing may change when the build is refused.
    const long long points = static_cast<long long>(rows) * cols;
    if (rows < 0 || cols < 0) { // two negative sizes would make a positive product
        throw std::length_error("ClothMesh::initGrid: negative grid dimension (rows " +
                                std::to_string(rows) + ", cols " + std::to_string(cols) + ")");
    }
    if (points > kMaxGridPoints) {
        throw std::length_error("ClothMesh::initGrid: grid of " + std::to_string(points) +
                                " points exceeds the limit of " + std::to_string(kMaxGridPoints));
    }
    const std::shared_ptr<ClothMaterial> material = requireMaterial(cloth, "ClothMesh::initGrid");
    const double structural = material->getStructuralCompliance();
    const double shear = material->getShearCompliance();
    const double bending = material->getBendingCompliance();

    std::vector<int> ids;
    if (points > 0) {
        ids.reserve(static_cast<std::size_t>(points));
    }

    Build build(cloth, solver); // the cloth's lists empty from here on, as after Cloth::clear
    cloth.setTopology(ClothTopology::GRID);
    cloth.setGridDimensions(rows, cols);
    cloth.m_spacing = spacing;

    // Particles, row-major: local x runs along a row, local y across rows.
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const Vector3d local(c * spacing, r * spacing, 0.0);
            const int id = solver.addParticle(Particle(translation + rotateVector(rotation, local)));
            ids.push_back(id);
            cloth.addParticleId(id);
        }
    }

    auto P = [&ids, cols](int r, int c) { return ids[static_cast<std::size_t>(r) * cols + c]; };
    auto edge = [&solver, &cloth](int a, int b, double compliance) {
        solver.addDistanceConstraint(a, b, compliance);
        cloth.addVisualEdge(static_cast<unsigned>(a), static_cast<unsigned>(b));
    };

    // Every row but the last: its row edge, its column edge, then the quad
    // to the lower right (two shear edges, one bending hinge along the
    // diagonal P(r, c)-P(r + 1, c + 1), two triangles of equal winding).
    for (int r = 0; r + 1 < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const bool quad = c + 1 < cols;
            if (quad) {
                edge(P(r, c), P(r, c + 1), structural);
            }
            edge(P(r, c), P(r + 1, c), structural);
            if (quad) {
                const int p00 = P(r, c);
                const int p01 = P(r, c + 1);
                const int p10 = P(r + 1, c);
                const int p11 = P(r + 1, c + 1);
                solver.addDistanceConstraint(p00, p11, shear);
                solver.addDistanceConstraint(p01, p10, shear);
                solver.addBendingConstraint(p00, p11, p01, p10, 0.0, bending);
                cloth.addVisualEdge(static_cast<unsigned>(p00), static_cast<unsigned>(p11));
                cloth.addVisualEdge(static_cast<unsigned>(p01), static_cast<unsigned>(p10));
                cloth.addTriangle(Triangle{p00, p01, p11});
                cloth.addTriangle(Triangle{p00, p11, p10});
            }
        }
    }
    // The last row has only its row edges left.
    if (rows > 0) {
        const int r = rows - 1;
        for (int c = 0; c + 1 < cols; ++c) {
            edge(P(r, c), P(r, c + 1), structural);
        }
    }

    cloth.m_translation = translation;
    cloth.m_rotation = rotation;
    computePhysicalAttributes(cloth, solver);
    build.done();
}

void ClothMesh::buildFromMesh(const std::vector<Vector3d>& positions, const std::vector<int>& indices,
                              Cloth& cloth, Solver& solver, const std::string& meshPath,
                              const Vector3d& translation, const Quaterniond& rotation) {
    // Input checks first: nothing may change when the build is refused.
    if (indices.size() % 3 != 0) {
        throw std::out_of_range("ClothMesh::buildFromMesh: " + std::to_string(indices.size()) +
                                " indices do not form whole triangles");
    }
    for (std::size_t j = 0; j < indices.size(); ++j) {
        const int v = indices[j];
        if (v < 0 || static_cast<std::size_t>(v) >= positions.size()) {
            throw std::out_of_range("ClothMesh::buildFromMesh: index " + std::to_string(v) +
                                    " at position " + std::to_string(j) + " is outside the " +
                                    std::to_string(positions.size()) + " vertices");
        }
    }
    const std::shared_ptr<ClothMaterial> material = requireMaterial(cloth, "ClothMesh::buildFromMesh");

    std::vector<int> ids;
    ids.reserve(positions.size());

    Build build(cloth, solver);
    cloth.setTopology(ClothTopology::MESH);
    cloth.setGridDimensions(0, 0);
    cloth.m_meshPath = meshPath;

    const double structural = material->getStructuralCompliance();
    const double bending = material->getBendingCompliance();

    for (const Vector3d& p : positions) {
        const int id = solver.addParticle(Particle(translation + rotateVector(rotation, p)));
        ids.push_back(id);
        cloth.addParticleId(id);
    }

    // Undirected edge (min, max) -> the cloth triangles that use it. The
    // first use of an edge creates its distance constraint, so distance
    // constraints follow the order of first occurrence in the index list.
    std::map<std::pair<int, int>, std::vector<int>> edgeTriangles;
    for (std::size_t j = 0; j < indices.size(); j += 3) {
        const int t0 = ids[static_cast<std::size_t>(indices[j])];
        const int t1 = ids[static_cast<std::size_t>(indices[j + 1])];
        const int t2 = ids[static_cast<std::size_t>(indices[j + 2])];
        cloth.addTriangle(Triangle{t0, t1, t2});
        const int k = static_cast<int>(cloth.m_triangles.size()) - 1;
        const std::pair<int, int> edges[3] = {{t0, t1}, {t1, t2}, {t0, t2}};
        for (const auto& e : edges) {
            const std::pair<int, int> key(std::min(e.first, e.second), std::max(e.first, e.second));
            auto found = edgeTriangles.find(key);
            if (found == edgeTriangles.end()) {
                solver.addDistanceConstraint(key.first, key.second, structural);
                cloth.addVisualEdge(static_cast<unsigned>(key.first), static_cast<unsigned>(key.second));
                found = edgeTriangles.emplace(key, std::vector<int>()).first;
            }
            found->second.push_back(k);
        }
    }

    // One hinge per interior edge, in ascending edge order.
    const std::vector<Particle>& particles = solver.getParticles();
    for (const auto& entry : edgeTriangles) {
        if (entry.second.size() != 2) {
            continue;
        }
        const int a = entry.first.first;
        const int b = entry.first.second;
        const int c = getOppositeVertex(cloth.m_triangles[static_cast<std::size_t>(entry.second[0])], a, b);
        const int d = getOppositeVertex(cloth.m_triangles[static_cast<std::size_t>(entry.second[1])], a, b);
        const double angle =
            signedRestAngle(particles[a].getPosition(), particles[b].getPosition(),
                                particles[c].getPosition(), particles[d].getPosition());
        solver.addBendingConstraint(a, b, c, d, angle, bending);
    }

    cloth.m_translation = translation;
    cloth.m_rotation = rotation;
    computePhysicalAttributes(cloth, solver);
    build.done();
}

void ClothMesh::computePhysicalAttributes(Cloth& cloth, Solver& solver) const {
    const std::shared_ptr<ClothMaterial> material =
        requireMaterial(cloth, "ClothMesh::computePhysicalAttributes");
    const std::vector<Particle>& particles = solver.getParticles();
    // Every corner is checked before the first mass is added.
    for (const Triangle& t : cloth.m_triangles) {
        for (int id : {t.a, t.b, t.c}) {
            if (id < 0 || static_cast<std::size_t>(id) >= particles.size()) {
                throw std::out_of_range("ClothMesh::computePhysicalAttributes: particle " +
                                        std::to_string(id) + " is outside the solver's " +
                                        std::to_string(particles.size()) + " particles");
            }
        }
    }

    const double density = material->getDensity();
    cloth.m_aeroFaces.reserve(cloth.m_aeroFaces.size() + cloth.m_triangles.size());
    for (const Triangle& t : cloth.m_triangles) {
        const Vector3d& xa = particles[t.a].getPosition();
        const Vector3d& xb = particles[t.b].getPosition();
        const Vector3d& xc = particles[t.c].getPosition();
        // A third of the triangle's mass density * area to each corner.
        const Vector3d n = (xb - xa).cross(xc - xa);
        double m = density * (n.norm() * 0.5) / 3.0;
        if (m < kMinLumpedMass) {
            m = kMinLumpedMass;
        }
        solver.addMassToParticle(t.a, m);
        solver.addMassToParticle(t.b, m);
        solver.addMassToParticle(t.c, m);
        cloth.m_aeroFaces.push_back(AeroFace{t.a, t.b, t.c});
    }
}

int ClothMesh::getOppositeVertex(const Triangle& triangle, int a, int b) const {
    if (triangle.a != a && triangle.a != b) {
        return triangle.a;
    }
    if (triangle.b != a && triangle.b != b) {
        return triangle.b;
    }
    return triangle.c;
}

double ClothMesh::calculateInitialAngle(int a, int b, int c, int d, const Solver& solver) const {
    const std::vector<Particle>& particles = solver.getParticles();
    for (int id : {a, b, c, d}) {
        if (id < 0 || static_cast<std::size_t>(id) >= particles.size()) {
            throw std::out_of_range("ClothMesh::calculateInitialAngle: particle " + std::to_string(id) +
                                    " is outside the solver's " + std::to_string(particles.size()) +
                                    " particles");
        }
    }
    const Vector3d& xa = particles[a].getPosition();
    const Vector3d e = particles[b].getPosition() - xa;
    if (std::abs(e.x()) <= 1e-6 && std::abs(e.y()) <= 1e-6 && std::abs(e.z()) <= 1e-6) {
        return 0.0;
    }
    // Md = -Nd, so that a flat pair (wings on opposite sides) gives k = 1.
    const Vector3d nc = e.cross(particles[c].getPosition() - xa);
    const Vector3d md = (particles[d].getPosition() - xa).cross(e);
    const double lc = nc.norm();
    const double ld = md.norm();
    if (lc < 1e-6 || ld < 1e-6) {
        return 0.0;
    }
    double k = nc.dot(md) / (lc * ld);
    k = std::min(1.0, std::max(-1.0, k));
    return std::acos(k);
}

} // namespace Velor
