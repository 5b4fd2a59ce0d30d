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
