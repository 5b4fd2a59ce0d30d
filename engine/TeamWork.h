#pragma once

#include <initializer_list>

namespace Velor {

// How big a team each kind of work pays for, and how it is cut into blocks:
// one table (TeamWork.cpp) for every team the engine makes. A thread more
// costs its share of every stage's hand-over; below `perThread` of a work
// per thread it costs more than it saves.
enum class Work {
    BatchRecords,     // the records of an average colour batch (the frame loop)
    SubstepParticles, // the particles of a substep's particle loops (the frame loop)
    MeshSearches,     // a substep's nearest-triangle searches of mesh colliders (the frame loop)
    Faces,            // aerodynamic faces, in the frame loop or a force's own apply
    ForceParticles,   // the particles of a force's own apply (outside the frame loop)
    Colouring,        // the constraints of a colouring pass
};

struct WorkScale {
    int perThread; // of the work, per thread of a team
    int grain;     // indices per block, at least
    double weight; // the cost of an index against a particle's prediction
};

// Indexed by Work. A mesh search costs about as much as fifty projections, a
// face three particles' gathers; a force applied on its own (a caller's
// loop, not the frame's) and the colouring get a team for less work than the
// frame loop, whose team serves every stage of a substep.
inline constexpr WorkScale kWorkScales[] = {
    {64, 1, 1.0},     // BatchRecords (the batch schedule cuts its own blocks)
    {8192, 512, 1.0}, // SubstepParticles
    {256, 1, 50.0},   // MeshSearches
    {1024, 256, 3.0}, // Faces
    {2048, 512, 1.0}, // ForceParticles
    {1024, 256, 1.0}, // Colouring
};

constexpr const WorkScale& scaleOf(Work work) { return kWorkScales[static_cast<int>(work)]; }

struct WorkAmount {
    Work work;
    long long amount;
};
// The team for the largest of these amounts of work: one thread per
// `perThread` of it, at least 1 and at most the usable processors (read only
// when more than one thread would pay).
int teamSizeFor(std::initializer_list<WorkAmount> works);

} // namespace Velor
