"""Calls the engine refuses: each raises a Python exception that names what was
wrong, and leaves the solver as it was, so that the next valid call gives the
result it would have given without the refused one. Calls that used to hang
run in a child interpreter with a time limit."""
import os
import subprocess
import sys
import textwrap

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


def run_child(code, timeout=120):
    """Runs code in a child interpreter; returns its standard output."""
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=timeout, env=dict(os.environ))
    assert child.returncode == 0, child.stderr[-2000:]
    return child.stdout


def test_hash_query_box_beyond_the_walk_limit_is_refused():
    out = run_child("""
        import _weftkit_core as core
        h = core.SpatialHash(10007, 1.0)
        pts = [core.Particle([0.0, 0.0, 0.0])]
        h.build(pts)
        found = [-7]
        try:
            h.query(pts, [0.0, 0.0, 0.0], 1e10, found)
        except ValueError as e:
            print("refused:", e)
        print("kept:", found)
        print("near:", h.query(pts, [0.0, 0.0, 0.0], 42.0, []))  # 85^3 cells: walked
        small = core.SpatialHash(7, 0.1)
        small.build(pts)
        print("small table:", small.query(pts, [0.0, 0.0, 0.0], 0.5, []))  # 11^3 cells in 7 buckets
    """)
    assert "refused: SpatialHash: a query of radius 1e+10 with cell size 1 spans more than" in out
    assert "kept: [-7]" in out and "near: [0" in out and "small table: [0" in out


def test_absurd_thickness_skips_self_collision_and_ends():
    out = run_child("""
        import _weftkit_core as core
        solver, world = core.Solver(), core.World()
        cloth = core.Cloth("c", core.ClothMaterial(0.1, 0.0, 0.0, 0.0))
        core.ClothMesh().init_grid(4, 4, 0.1, cloth, solver)
        world.add_force(core.GravityForce([0.0, -9.81, 0.0]))
        world.set_thickness(5e307)
        for _ in range(3):
            solver.update(world, 1 / 60)
        print("frames:", solver.get_frame())
    """)
    assert "frames: 3" in out


@pytest.mark.parametrize("rows, cols", [(-1, -1), (-3, 4), (0, -1), (-2**16, -2**16)])
def test_grid_with_a_negative_dimension_is_refused(core, rows, cols):
    solver, _ = grid(core, 2, 2)
    cloth = core.Cloth("c", core.ClothMaterial(0.1, 0.0, 0.0, 0.0))
    with pytest.raises(ValueError, match="negative grid dimension"):
        core.ClothMesh().init_grid(rows, cols, 0.1, cloth, solver)
    assert len(solver.get_particles()) == 4 and cloth.get_particle_indices() == []
