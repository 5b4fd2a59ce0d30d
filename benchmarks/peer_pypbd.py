"""The hanging-grid scene of bench_scenes rebuilt in pypbd, for a side-by-side.

Same particle positions (an n x n grid of 1 m standing in the xy plane, rows
going up), the same two fixed top corners, the same masses (a particle starts at 1 kg and
ClothMesh adds a third of each of its triangles' silk mass, at least 1 g), the
same topology (structural and both shear diagonals as XPBD distance
constraints of compliance 1e-6, one dihedral bending constraint per quad on
the same hinge), the same frame time (1/60 s), substeps and iterations.
pypbd's dihedral constraint takes a PBD stiffness rather than a compliance,
and it has no self-collision and no velocity damping: our side runs with
self-collision off (thickness 0) for the comparison.
"""

import statistics
import time


def available():
    try:
        import pypbd  # noqa: F401
    except Exception:
        return False
    return True


def run(n, substeps, iterations, warmup, frames, bending_stiffness=0.1):
    import numpy as np
    import pypbd as pbd

    sim = pbd.Simulation.getCurrent()
    sim.initDefault()
    model = sim.getModel()
    spacing = 1.0 / (n - 1)
    points = [np.array([-0.5 + c * spacing, r * spacing, 0.0]) for r in range(n) for c in range(n)]
    indices = []
    mass = [1.0] * (n * n)
    third = max(0.1 * 0.5 * spacing * spacing / 3.0, 0.001)
    for r in range(n - 1):
        for c in range(n - 1):
            p00 = r * n + c
            p01, p10, p11 = p00 + 1, p00 + n, p00 + n + 1
            indices += [p00, p01, p11, p00, p11, p10]
            for p in (p00, p01, p11, p00, p11, p10):
                mass[p] += third
    model.addTriangleModel(points, indices)
    particles = model.getParticles()
    for i in range(n * n):
        particles.setMass(i, mass[i])
    top_left, top_right = (n - 1) * n, n * n - 1
    particles.setMass(top_left, 0.0)
    particles.setMass(top_right, 0.0)

    stiffness = 1.0 / 1e-6
    count = 0
    for r in range(n):
        for c in range(n):
            i = r * n + c
            if c + 1 < n:
                model.addDistanceConstraint_XPBD(i, i + 1, stiffness)
                count += 1
            if r + 1 < n:
                model.addDistanceConstraint_XPBD(i, i + n, stiffness)
                count += 1
            if r + 1 < n and c + 1 < n:
                model.addDistanceConstraint_XPBD(i, i + n + 1, stiffness)
                model.addDistanceConstraint_XPBD(i + 1, i + n, stiffness)
                model.addDihedralConstraint(i, i + n + 1, i + 1, i + n, bending_stiffness)
                count += 3
    model.initConstraintGroups()

    step = sim.getTimeStep()
    step.setValueUInt(pbd.TimeStepController.NUM_SUB_STEPS, substeps)
    step.setValueUInt(pbd.TimeStepController.MAX_ITERATIONS, iterations)
    pbd.TimeManager.getCurrent().setTimeStepSize(1.0 / 60.0)

    for _ in range(warmup):
        step.step(model)
    times = []
    for _ in range(frames):
        t = time.perf_counter()
        step.step(model)
        times.append((time.perf_counter() - t) * 1000.0)
    ys = [particles.getPosition(i)[1] for i in range(n * n)]
    times.sort()
    return {
        "constraints": count,
        "median_ms": statistics.median(times),
        "min_ms": times[0],
        "lowest_y": min(ys),
        "mean_y": sum(ys) / len(ys),
    }


if __name__ == "__main__":
    import json
    import sys

    n, substeps, iterations, warmup, frames = (int(a) for a in sys.argv[1:6])
    print(json.dumps(run(n, substeps, iterations, warmup, frames)))
