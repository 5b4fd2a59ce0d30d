import gc

import numpy as np
import pytest

TRIANGLE = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]


def make(core, kind):
    return {
        "plane": lambda: core.PlaneCollider([0, 0, 0], [0, 1, 0], 0.2),
        "sphere": lambda: core.SphereCollider(center=[0, 1, 0], radius=0.5, friction=0.3),
        "capsule": lambda: core.CapsuleCollider(0.5, [0, 0, 0], [0, 2, 0], 0.3),
        "mesh": lambda: core.MeshCollider(TRIANGLE, [[0, 1, 2]], 0.5),
    }[kind]()


@pytest.mark.parametrize("kind,position", [
    ("plane", [0, 0, 0]), ("sphere", [0, 1, 0]), ("capsule", None), ("mesh", None),
])
def test_collider_base_methods(core, kind, position):
    c = make(core, kind)
    assert isinstance(c, core.Collider)
    c.set_friction(friction=0.7)
    c.set_name(name="floor")
    assert (c.get_friction(), c.get_name()) == (0.7, "floor")
    pos = c.get_position()
    assert pos.shape == (3,) and pos.dtype == np.float64
    if position is not None:
        assert pos.tolist() == position
    pos[:] = 42
    assert c.get_position().tolist() != [42.0, 42.0, 42.0]
    rot = c.get_rotation()
    assert rot.dtype == np.float64 and rot.tolist() == [0.0, 0.0, 0.0, 1.0]


def test_name_that_is_not_utf8(core):
    # Bytes that are no UTF-8 come back as backslash escapes, not as an error.
    c = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    c.set_name(b"\xff")
    assert c.get_name() == "\\xff"


def test_capsule_argument_order(core):
    core.CapsuleCollider(radius=0.5, start=[0, 0, 0], end=[0, 2, 0], friction=0.3)
    with pytest.raises(TypeError):
        core.CapsuleCollider([0, 0, 0], [0, 2, 0], 0.5, 0.3)


@pytest.mark.parametrize("args", [
    (TRIANGLE, [[0, 1, 2]], 0.5),
    (TRIANGLE, [[0, 1, 2]], 1),
    ([np.array(v, dtype=float) for v in TRIANGLE], [(0, 1, 2)], 0.5),
    (tuple(tuple(v) for v in TRIANGLE), np.array([[0, 1, 2]]), 0.5),
])
def test_mesh_collider_from_lists(core, args):
    m = core.MeshCollider(*args)
    assert m.get_mesh_path() == ""
    verts = m.get_world_vertices()
    assert isinstance(verts, list) and [v.tolist() for v in verts] == [[float(x) for x in v] for v in TRIANGLE]
    verts[0][:] = 9
    assert m.get_world_vertices()[0].tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("triangles", [[[0, 1]], [[0, 1, 2, 3]], [[0, 1, 2.0]], [0, 1, 2], "abc"])
def test_mesh_collider_refuses_triangles(core, triangles):
    with pytest.raises(TypeError):
        core.MeshCollider(TRIANGLE, triangles, 0.5)


def test_mesh_collider_index_out_of_range(core):
    with pytest.raises(IndexError):
        core.MeshCollider(TRIANGLE, [[0, 1, 3]], 0.5)


def test_mesh_collider_from_file(core, tmp_path):
    path = tmp_path / "tri.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    for arg in (str(path), str(path).encode()):
        m = core.MeshCollider(arg, 0.5)
        assert m.get_mesh_path() == str(path) and len(m.get_world_vertices()) == 3
    m = core.MeshCollider(mesh_path=str(path), friction=1)
    missing = str(tmp_path / "missing.obj")
    with pytest.raises(RuntimeError, match=r"^Could not load mesh: " + missing.replace(".", r"\.") + "$"):
        core.MeshCollider(missing, 0.5)


def test_collider_shared_with_world(core):
    world = core.World()
    sphere = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    world.add_collider(sphere)
    sphere.set_name("ball")
    sphere.set_friction(0.9)
    listed = world.get_colliders()[0]
    assert listed is sphere
    del sphere, listed
    gc.collect()
    again = world.get_colliders()[0]
    assert type(again) is core.SphereCollider
    assert (again.get_name(), again.get_friction()) == ("ball", 0.9)


def test_spatial_hash_build_and_query(core):
    h = core.SpatialHash(table_size=101, cell_size=0.5)
    h.build([])
    points = [core.Particle([0, 0, 0]), core.Particle([0.1, 0, 0]), core.Particle([3, 0, 0])]
    h.build(points)
    out = [77]
    result = h.query(points, [0, 0, 0], 0.5, out)
    assert result is out
    assert sorted(set(out)) == [0, 1]
    h.query(particles=points, pos=[3, 0, 0], radius=0.2, out_neighbors=out)
    assert sorted(set(out)) == [2]


def test_spatial_hash_takes_solver_views(core):
    s = core.Solver()
    for x in (0.0, 0.05, 2.0):
        s.add_particle(core.Particle([x, 0, 0]))
    h = core.SpatialHash(17, 0.1)
    h.build(s.get_particles())
    assert sorted(set(h.query(s.get_particles(), [0, 0, 0], 0.1, []))) == [0, 1]


@pytest.mark.parametrize("call,error", [
    (lambda c: c.SpatialHash(0, 0.1), ValueError),
    (lambda c: c.SpatialHash(-5, 0.1), ValueError),
    (lambda c: c.SpatialHash(2**31, 0.1), TypeError),
    (lambda c: c.SpatialHash(10, 0.0).build([c.Particle([0, 0, 0])]), ValueError),
    (lambda c: c.SpatialHash(10, float("nan")).build([c.Particle([0, 0, 0])]), ValueError),
    (lambda c: c.SpatialHash(10, 0.1).query([c.Particle([0, 0, 0])], [0, 0, 0], 1.0, []), IndexError),
    (lambda c: c.SpatialHash(10, 0.1).query([], [0, 0, 0], 1.0, ()), TypeError),
])
def test_spatial_hash_errors(core, call, error):
    with pytest.raises(error):
        call(core)


def test_spatial_hash_query_reading_too_many_entries_is_refused(core):
    # One bucket: the 101^3 cells of the box each read all 1122 particles.
    h = core.SpatialHash(1, 0.01)
    points = [core.Particle([0.005 + 1e-6 * k, 0.005, 0.005]) for k in range(1122)]
    h.build(points)
    out = [-7]
    with pytest.raises(ValueError, match=r"^SpatialHash: a query of radius 0\.5 with cell size 0\.01 and table size 1 "
                                         r"reads more than 33554432 bucket entries"):
        h.query(points, [0.005, 0.005, 0.005], 0.5, out)
    assert out == [-7]
    # 27 cells read 30294 entries: answered, every particle once per cell.
    assert h.query(points, [0.005, 0.005, 0.005], 0.006, []) == list(range(1122)) * 27


def test_spatial_hash_query_with_fewer_particles_than_built(core):
    h = core.SpatialHash(10, 0.1)
    h.build([core.Particle([0, 0, 0]), core.Particle([1, 0, 0])])
    with pytest.raises(IndexError):
        h.query([core.Particle([0, 0, 0])], [0, 0, 0], 1.0, [])
