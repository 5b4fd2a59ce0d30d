#pragma once

#include <string>
#include <vector>

#include "engine/Particle.h"
#include "engine/Records.h"
#include "engine/Rotation.h"

namespace Velor {

class Cloth;
class Solver;

// Builds cloth into a solver: particles, distance and bending constraints,
// lumped masses and aerodynamic faces, recorded in a Cloth. Holds no data;
// the operations are members so that Python can hold a builder object.
class ClothMesh {
public:
    // A rows x cols lattice in the local xy plane (x along a row), placed at
    // translation + rotation * p. Particles are created row-major.
    // Throws std::length_error for a negative dimension (one or both) or more
    // than 2^26 points, std::invalid_argument for a cloth without material;
    // in both cases nothing changes. A build that fails half way (running out
    // of memory) changes nothing either: the solver and the cloth are as
    // before the call.
    void initGrid(int rows, int cols, double spacing, Cloth& cloth, Solver& solver,
                  const Vector3d& translation = Vector3d::Zero(),
                  const Quaterniond& rotation = Quaterniond::Identity());

    // One particle per position, one distance constraint per distinct edge,
    // one bending constraint per edge shared by exactly two triangles (rest
    // angle = the signed dihedral angle of the input). Throws
    // std::out_of_range for an index list that is not whole triples or that
    // names a missing position, std::invalid_argument for a cloth without
    // material; in both cases nothing changes, nor when it fails half way.
    void buildFromMesh(const std::vector<Vector3d>& positions, const std::vector<int>& indices,
                       Cloth& cloth, Solver& solver, const std::string& meshPath,
                       const Vector3d& translation = Vector3d::Zero(),
                       const Quaterniond& rotation = Quaterniond::Identity());

    // Adds the lumped third of every triangle's mass (at least 0.001) to its
    // corners and appends one aero face per triangle.
    void computePhysicalAttributes(Cloth& cloth, Solver& solver) const;

    // The corner of the triangle that is not on edge a-b.
    int getOppositeVertex(const Triangle& triangle, int a, int b) const;

    // Unsigned dihedral angle in [0, pi] of hinge a-b with wings c and d:
    // 0 for a flat pair, pi when the wings fold onto each other.
    double calculateInitialAngle(int a, int b, int c, int d, const Solver& solver) const;

private:
    // One build into a cloth and a solver, taken back whole unless it gets
    // to its end (ClothMesh.cpp).
    class Build;
};

} // namespace Velor
