#pragma once

namespace Velor {

// Where the solver's time goes, stage by stage, in milliseconds summed over
// the updates since the last reset. Filled only while profiling is on
// (Solver::setProfiling); the stages follow the frame loop.
struct SolverProfile {
    double colouring = 0.0;     // rebuilding the colour batches and their schedule
    double hashBuild = 0.0;     // the spatial hash, once per frame
    double transfer = 0.0;      // gathering into the working arrays, scattering back, storing multipliers
    double forces = 0.0;        // forces not folded into the prediction
    double prediction = 0.0;    // integration (with the gravity folded in) and multiplier reset
    double projection = 0.0;    // the colour batches, then the pins and attachments
    double colliders = 0.0;
    double selfCollision = 0.0;
    double total = 0.0;         // whole updates
    long long updates = 0;
    long long selfCollisionQueries = 0; // hash queries of the self-collision passes
    long long selfCollisionListed = 0;  // of them, answered from a Verlet neighbour list
    // Of the last update:
    int teamSize = 0;           // threads
    int batches = 0;            // colour batches
    int constraints = 0;        // general constraints, pins and attachments
};

} // namespace Velor
