"""Calls the engine refuses: each raises a Python exception that names what was
wrong, and leaves the solver as it was, so that the next valid call gives the
result it would have given without the refused one."""
import pytest


def one_particle(core, y=1.0):
    solver = core.Solver()
    solver.add_particle(core.Particle([0.0, y, 0.0]))
    solver.set_substeps(1)
    return solver


def test_refused_frame_leaves_no_force_behind(core):
    solver, world = one_particle(core), core.World()
    gravity = core.GravityForce([0.0, -9.81, 0.0])
    world.add_force(gravity)
    world.add_force(core.AerodynamicForce([core.AeroFace(0, 1, 2)], [1.0, 0.0, 0.0], 1.2))
    with pytest.raises(IndexError, match="particle index 1"):
        solver.update(world, 0.1)
    assert solver.get_frame() == 0
    world.clear()
    world.add_force(gravity)
    solver.update(world, 0.1)
    assert solver.get_particles()[0].get_position()[1] == 1.0 + -9.81 * (0.1 * 0.1)  # 0.9019, not 0.8038


def grid(core, rows=3, cols=3):
    solver, world = core.Solver(), core.World()
    cloth = core.Cloth("c", core.ClothMaterial(0.1, 0.0, 0.0, 0.0))
    core.ClothMesh().init_grid(rows, cols, 0.1, cloth, solver)
    return solver, world


def positions(solver):
    return [p.get_position().tolist() for p in solver.get_particles()]


@pytest.mark.parametrize("dt, substeps", [(1e-170, 15), (5e-324, 1), (2.0 ** -511 * (1 - 2.0 ** -53), 1)])
def test_delta_time_whose_substep_squared_underflows_is_refused(core, dt, substeps):
    solver, world = grid(core)
    world.add_force(core.GravityForce([0.0, -9.81, 0.0]))
    solver.set_substeps(substeps)
    before = positions(solver)
    with pytest.raises(ValueError, match="delta_time .* substep"):
        solver.update(world, dt)
    assert positions(solver) == before and solver.get_frame() == 0
    solver.update(world, 1 / 60)  # and the solver still works
    assert all(abs(c) < 1 for p in positions(solver) for c in p)


def test_smallest_accepted_substep_keeps_every_particle_finite(core):
    solver, world = grid(core)
    world.add_force(core.GravityForce([0.0, -9.81, 0.0]))
    solver.set_substeps(15)
    solver.update(world, 15 * 2.0 ** -511)
    assert solver.get_frame() == 1
    start = positions(grid(core)[0])
    moved = [abs(a - b) for p, q in zip(positions(solver), start) for a, b in zip(p, q)]
    assert all(m < 1e-300 for m in moved)  # finite, and far too short a frame to move anything visibly
