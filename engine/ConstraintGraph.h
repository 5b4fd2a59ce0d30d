#pragma once

#include <memory>
#include <vector>

namespace Velor {

class Constraint;

// Conflict graph of the general constraints (neighbours share a particle) and
// its Jones-Plassmann colouring into batches whose members can be projected
// in parallel: every constraint draws a random priority, and each colour
// takes the uncoloured constraints that are local maxima among their
// uncoloured neighbours. Neighbours of exactly equal priority both count as
// maxima and so may share a batch (BatchSchedule runs such a batch serially).
class ConstraintGraph {
public:
    ConstraintGraph();

    // Rebuilds the neighbour lists and draws one priority in [0, 1] per
    // constraint from std::mt19937 seeded with seed.
    void buildFrom(const std::vector<std::unique_ptr<Constraint>>& constraints, unsigned int seed);

    // Colours the last build in Jones-Plassmann passes; every pass selects
    // each uncoloured constraint that no uncoloured neighbour beats by
    // priority and becomes one batch, in ascending order. No constraints give
    // one empty batch.
    std::vector<std::vector<int>> colorBatches();

    int getConstraintCount() const { return m_constraintCount; }
    int getEdgeCount() const { return m_edgeCount; }
    const std::vector<std::vector<int>>& getNeighbours() const { return m_neighbours; }
    const std::vector<double>& getPriorities() const { return m_priorities; }

private:
    friend class ConstraintGraphTestAccess; // native tests set the priorities

    int m_constraintCount;
    int m_edgeCount;
    std::vector<std::vector<int>> m_neighbours;
    std::vector<double> m_priorities;
};

} // namespace Velor
