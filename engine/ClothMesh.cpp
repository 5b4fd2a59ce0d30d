#include "engine/ClothMesh.h"

#include "engine/Cloth.h"

namespace Velor {

// Builders follow once Solver.h is available.
void ClothMesh::initGrid(int, int, double, Cloth&, Solver&, const Vector3d&, const Quaterniond&) {}
void ClothMesh::buildFromMesh(const std::vector<Vector3d>&, const std::vector<int>&, Cloth&, Solver&,
                              const std::string&, const Vector3d&, const Quaterniond&) {}
void ClothMesh::computePhysicalAttributes(Cloth&, Solver&) const {}
int ClothMesh::getOppositeVertex(const Triangle& triangle, int a, int b) const {
    if (triangle.a != a && triangle.a != b) {
        return triangle.a;
    }
    if (triangle.b != a && triangle.b != b) {
        return triangle.b;
    }
    return triangle.c;
}
double ClothMesh::calculateInitialAngle(int, int, int, int, const Solver&) const { return 0.0; }

} // namespace Velor
