"""A whole scene driven from Python: the native sphere-drop scenario (a 16 x 16
cotton grid dropped onto a sphere under gravity) built and stepped through the
module only, judged as the native test judges it."""
import math

import numpy as np
import pytest

N, SPACING, RADIUS, FRAME = 16, 0.05, 0.3, 1 / 60
# A quarter turn about x: the grid's local y (across rows) onto world +z.
HORIZONTAL = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]


def sphere_drop(core, frames):
    world, solver = core.World(), core.Solver()
    world.add_force(core.GravityForce([0, -9.81, 0]))
    cloth = core.Cloth("cloth", core.ClothMaterial(0.1, 1e-8, 1e-6, 1e-4))
    world.add_cloth(cloth)
    world.add_sphere_collider([0, 0, 0], RADIUS, 0.5, "ball")
    half = 0.5 * (N - 1) * SPACING
    core.ClothMesh().init_grid(N, N, SPACING, cloth, solver, [-half, 0.45, -half], HORIZONTAL)
    views = solver.get_particles()
    masses = np.array([1 / p.get_inverse_mass() for p in views])
    history = [np.array([p.get_position() for p in views])]
    for _ in range(frames):
        solver.update(world, FRAME)
        history.append(np.array([p.get_position() for p in views]))
    return world, solver, cloth, masses, history


def test_cloth_dropped_on_sphere_stays_outside_and_comes_to_rest(core):
    world, solver, cloth, masses, history = sphere_drop(core, 300)
    assert np.ptp(history[0][:, 1]) < 1e-12  # released flat
    floor = RADIUS + 0.5 * world.get_thickness()
    energies = []
    for before, after in zip(history, history[1:]):
        assert np.isfinite(after).all()
        assert np.linalg.norm(after, axis=1).min() >= floor
        speed2 = (((after - before) / FRAME) ** 2).sum(axis=1)
        energies.append(0.5 * (masses * speed2).sum())
    assert max(energies) > 1.0
    assert energies[-1] < 1e-4 * max(energies)
    top = history[-1][cloth.get_particle_id(N // 2, N // 2)]
    assert np.linalg.norm(top) == pytest.approx(RADIUS + world.get_thickness(), abs=0.01)
    assert (solver.get_frame(), solver.get_time()) == (300, pytest.approx(5.0))


def test_scene_is_deterministic(core):
    a = sphere_drop(core, 30)[4][-1]
    b = sphere_drop(core, 30)[4][-1]
    np.testing.assert_array_equal(a, b)
