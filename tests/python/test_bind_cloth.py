import gc
import math

import numpy as np
import pytest


@pytest.fixture
def material(core):
    return core.ClothMaterial(0.1, 0.0, 1e-6, 1e-3)


def grid(core, material, rows=3, cols=4, **kw):
    solver, cloth = core.Solver(), core.Cloth("sheet", material)
    core.ClothMesh().init_grid(rows, cols, 0.1, cloth, solver, **kw)
    return solver, cloth


def test_new_cloth(core, material):
    cloth = core.Cloth(name="sheet", material=material)
    assert cloth.get_name() == "sheet"
    assert cloth.get_rest_volume() == math.inf
    assert cloth.get_triangles() == [] and cloth.get_triangles_native() == []
    assert cloth.get_particle_indices() == [] and cloth.get_aerofaces() == []
    assert cloth.is_closed() is True
    assert cloth.get_pin().get_pin_mode() == core.PinMode.NONE


def test_material_is_shared(core, material):
    cloth = core.Cloth("sheet", material)
    assert cloth.get_material() is material
    material.density = 0.5
    assert cloth.get_material().density == 0.5
    other = core.ClothMaterial(1, 2, 3, 4)
    cloth.set_material(material=other)
    assert cloth.get_material() is other
    del other
    gc.collect()
    again = cloth.get_material()
    assert isinstance(again, core.ClothMaterial) and again.shear_compliance == 3.0


@pytest.mark.parametrize("call", [
    lambda c: c.Cloth("x", None),
    lambda c: c.Cloth("x", c.ClothMaterial(1, 0, 0, 0)).set_material(None),
    lambda c: c.Cloth("x", c.ClothMaterial(1, 0, 0, 0)).set_pin(None),
    lambda c: c.Cloth(None, c.ClothMaterial(1, 0, 0, 0)),
    lambda c: c.Cloth("x", c.ClothMaterial(1, 0, 0, 0)).get_particle_id(0.0, 0),
])
def test_cloth_refused(core, call):
    with pytest.raises(TypeError):
        call(core)


def test_pin_round_trip_is_by_copy(core, material):
    cloth = core.Cloth("sheet", material)
    pin = cloth.get_pin()
    pin.set_mode(core.PinMode.TOP_CORNERS)
    assert cloth.get_pin().get_pin_mode() == core.PinMode.NONE
    cloth.set_pin(pin=pin)
    pin.set_threshold(5.0)
    got = cloth.get_pin()
    assert got.get_pin_mode() == core.PinMode.TOP_CORNERS and got.get_threshold() == 0.1
    cloth.set_rest_volume(rest_volume=2)
    assert cloth.get_rest_volume() == 2.0


def test_grid_indices_and_triangles(core, material):
    solver, cloth = grid(core, material)
    ids = cloth.get_particle_indices()
    assert len(ids) == 12 and len(solver.get_particles()) == 12
    for r in range(3):
        for c in range(4):
            assert cloth.get_particle_id(row=r, col=c) == ids[r * 4 + c]
    flat, native = cloth.get_triangles(), cloth.get_triangles_native()
    assert len(flat) == 3 * len(native) > 0
    for k, t in enumerate(native):
        assert flat[3 * k:3 * k + 3] == [t.a, t.b, t.c]
    native[0].a = 99
    assert cloth.get_triangles_native()[0].a != 99
    faces = cloth.get_aerofaces()
    assert len(faces) == len(native) and isinstance(faces[0], core.AeroFace)


@pytest.mark.parametrize("row,col", [(3, 0), (0, 4), (-1, 0), (100, 100)])
def test_particle_id_outside_the_grid(core, material, row, col):
    _, cloth = grid(core, material)
    if 0 <= row * 4 + col < 12:
        cloth.get_particle_id(row, col)
    else:
        with pytest.raises(IndexError):
            cloth.get_particle_id(row, col)


def positions(solver):
    return np.array([p.get_position() for p in solver.get_particles()])


def test_init_grid_defaults_match_explicit_identity(core, material):
    a, _ = grid(core, material, 2, 2)
    b, _ = grid(core, material, 2, 2, translation=[0, 0, 0], rotation=[0, 0, 0, 1])
    np.testing.assert_array_equal(positions(a), positions(b))


def rotate(q, v):
    # The engine's turn of v by (x, y, z, w), not normalised: v + w t + u x t, t = 2 u x v.
    u, w = np.array(q[:3], dtype=float), q[3]
    t = 2 * np.cross(u, v)
    return v + w * t + np.cross(u, t)


@pytest.mark.parametrize("q", [[0, 0, 1, 1], [math.sin(math.pi / 4), 0, 0, math.cos(math.pi / 4)], [0, 0, 0, 2]])
def test_init_grid_rotation_reaches_the_engine_unchanged(core, material, q):
    flat = positions(grid(core, material, 2, 3)[0])
    turned = positions(grid(core, material, 2, 3, translation=[0, 1, 0], rotation=q)[0])
    np.testing.assert_allclose(turned, [rotate(q, p) + [0, 1, 0] for p in flat], atol=1e-12)


def test_init_grid_refuses(core, material):
    solver = core.Solver()
    mesh = core.ClothMesh()
    with pytest.raises(TypeError):
        mesh.init_grid(2, 2, 0.1, None, solver)
    with pytest.raises(TypeError):
        mesh.init_grid(2, 2, 0.1, core.Cloth("x", material), None)
    with pytest.raises(TypeError):
        mesh.init_grid(2.0, 2, 0.1, core.Cloth("x", material), solver)
    with pytest.raises(TypeError):
        mesh.init_grid(2, 2, 0.1, core.Cloth("x", material), solver, rotation=[0, 0, 1])
    assert solver.get_particles() == []


@pytest.mark.parametrize("rows,cols", [(-1, 3), (3, -1), (2**14, 2**13)])
def test_init_grid_size_errors(core, material, rows, cols):
    solver, cloth = core.Solver(), core.Cloth("x", material)
    with pytest.raises(ValueError):
        core.ClothMesh().init_grid(rows, cols, 0.1, cloth, solver)
    assert solver.get_particles() == [] and cloth.get_particle_indices() == []


QUAD = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]


def test_build_from_mesh(core, material):
    solver, cloth = core.Solver(), core.Cloth("quad", material)
    core.ClothMesh().build_from_mesh(QUAD, [0, 1, 2, 0, 2, 3], cloth, solver, mesh_path="quad.obj")
    assert len(solver.get_particles()) == 4
    assert cloth.get_triangles() == [0, 1, 2, 0, 2, 3]
    core.ClothMesh().build_from_mesh(positions=QUAD, indices=[0, 1, 2], out_cloth=core.Cloth("t", material),
                                     solver=solver, mesh_path="", translation=[0, 0, 1], rotation=[0, 0, 0, 1])
    assert positions(solver)[4:].tolist() == [[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]


@pytest.mark.parametrize("indices,error", [([0, 1, 4], IndexError), ([0, 1], IndexError), ([0, 1, 2.0], TypeError)])
def test_build_from_mesh_errors(core, material, indices, error):
    solver, cloth = core.Solver(), core.Cloth("quad", material)
    with pytest.raises(error):
        core.ClothMesh().build_from_mesh(QUAD, indices, cloth, solver, "")
    assert solver.get_particles() == []


def test_build_from_mesh_needs_mesh_path(core, material):
    with pytest.raises(TypeError):
        core.ClothMesh().build_from_mesh(QUAD, [0, 1, 2], core.Cloth("q", material), core.Solver())


def test_views_taken_before_a_build_follow_their_index(core, material):
    solver, cloth = grid(core, material, 2, 2)
    view = solver.get_particles()[3]
    before = view.get_position().tolist()
    core.ClothMesh().init_grid(20, 20, 0.1, core.Cloth("big", material), solver)
    assert view.get_position().tolist() == before
