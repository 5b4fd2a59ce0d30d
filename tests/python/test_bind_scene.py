"""A whole scene driven from Python: a grid cloth dropped onto a sphere under gravity."""
import numpy as np
import pytest

RADIUS = 0.5


def drape(core, frames):
    world, solver = core.World(), core.Solver()
    material = core.ClothMaterial(0.1, 0.0, 1e-6, 1e-3)
    cloth = core.Cloth("drape", material)
    n, spacing = 12, 0.1
    half = (n - 1) * spacing / 2
    # Lay the xy lattice flat (a quarter turn about x) and centre it above the sphere.
    s = np.sqrt(0.5)
    core.ClothMesh().init_grid(n, n, spacing, cloth, solver, [-half, 0.8, half], [-s, 0, 0, s])
    world.add_cloth(cloth)
    world.add_collider(core.SphereCollider([0, 0, 0], RADIUS, 0.5))
    world.add_force(core.GravityForce([0, -9.81, 0]))
    views = solver.get_particles()
    history = []
    for _ in range(frames):
        solver.update(world, 1 / 60)
        history.append(np.array([p.get_position() for p in views]))
    return world, solver, cloth, history


def test_cloth_drapes_over_sphere(core):
    world, solver, cloth, history = drape(core, 120)
    start = history[0]
    assert np.allclose(start[:, 1], start[0, 1], atol=0.05)  # released flat
    floor = RADIUS + world.get_thickness() / 2
    for frame in history:
        assert np.isfinite(frame).all()
        assert np.linalg.norm(frame, axis=1).min() >= floor - 1e-6
    final = history[-1]
    assert final[:, 1].max() < start[:, 1].min()  # it fell
    assert final[:, 1].min() < 0.3  # and the edges hang well down the sides
    speed = np.abs(history[-1] - history[-2]).max() * 60
    assert speed < 0.5
    assert (solver.get_frame(), solver.get_time()) == (120, pytest.approx(2.0))
    assert len(cloth.get_particle_indices()) == 144


def test_scene_is_deterministic(core):
    a = drape(core, 20)[3][-1]
    b = drape(core, 20)[3][-1]
    np.testing.assert_array_equal(a, b)
