#pragma once

#include "engine/Particle.h"
#include "engine/Records.h"
#include "engine/Solver.h"

#include <vector>

namespace Velor {

// The compliances of a grid sheet's constraints.
struct GridSheetCompliances {
    double structural;  // along the rows and the columns
    double shear;       // across a quad
    bool bothDiagonals; // shear along the anti-diagonal too
    double bending;     // about the diagonal
};

// A square sheet of side x side particles in row-major order (particle
// r * side + c) at (c * spacing, height(r, c), r * spacing), joined quad by
// quad in row-major order: the structural edges to the right and down, the
// shear edge along the diagonal (and the anti-diagonal), then a bending
// constraint about the diagonal with rest angle 0. Returns the quads'
// triangles, two per quad, in the same order. Shared by the tests and the
// benchmarks, so that their scenes keep the same particle and constraint
// order.
template <class Height>
std::vector<Triangle> addGridSheet(Solver& solver, int side, double spacing, Height height,
                                   const GridSheetCompliances& compliances) {
    auto id = [side](int r, int c) { return r * side + c; };
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) solver.addParticle(Particle(Vector3d(c * spacing, height(r, c), r * spacing)));
    }
    std::vector<Triangle> triangles;
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            if (c + 1 < side) solver.addDistanceConstraint(id(r, c), id(r, c + 1), compliances.structural);
            if (r + 1 < side) solver.addDistanceConstraint(id(r, c), id(r + 1, c), compliances.structural);
            if (r + 1 < side && c + 1 < side) {
                solver.addDistanceConstraint(id(r, c), id(r + 1, c + 1), compliances.shear);
                if (compliances.bothDiagonals) {
                    solver.addDistanceConstraint(id(r, c + 1), id(r + 1, c), compliances.shear);
                }
                solver.addBendingConstraint(id(r, c), id(r + 1, c + 1), id(r, c + 1), id(r + 1, c), 0.0,
                                            compliances.bending);
                triangles.push_back({id(r, c), id(r + 1, c), id(r + 1, c + 1)});
                triangles.push_back({id(r, c), id(r + 1, c + 1), id(r, c + 1)});
            }
        }
    }
    return triangles;
}

} // namespace Velor
