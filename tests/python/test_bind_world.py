import gc
import weakref

import numpy as np
import pytest


def test_new_world(core):
    w = core.World()
    assert w.get_cloths() == [] and w.get_colliders() == []
    np.testing.assert_allclose(w.get_gravity(), [0, -9.81, 0])
    assert w.get_wind().tolist() == [0.0, 0.0, 0.0]
    assert (w.get_air_density(), w.get_thickness()) == (0.1, 0.02)


def test_environment_setters_and_copies(core):
    w = core.World()
    w.set_gravity(gravity=[0, 0, -1])
    w.set_wind(wind=(1, 2, 3))
    w.set_air_density(density=1)
    w.set_thickness(thickness=0.05)
    g = w.get_gravity()
    g[:] = 7
    assert w.get_gravity().tolist() == [0.0, 0.0, -1.0]
    assert w.get_wind().tolist() == [1.0, 2.0, 3.0]
    assert (w.get_air_density(), w.get_thickness()) == (1.0, 0.05)
    w.add_sphere_collider([0, 0, 0], 1.0, 0.5, "ball")
    w.clear()
    assert w.get_colliders() == [] and w.get_thickness() == 0.05 and w.get_air_density() == 1.0


@pytest.mark.parametrize("method,args,cls", [
    ("add_plane_collider", ([0, 0, 0], [0, 1, 0], 0.5, "floor"), "PlaneCollider"),
    ("add_sphere_collider", ([0, 0, 0], 1.0, 0.5, "ball"), "SphereCollider"),
    ("add_capsule_collider", ([0, 0, 0], [0, 2, 0], 0.5, 0.3, "arm"), "CapsuleCollider"),
])
def test_collider_shortcuts(core, method, args, cls):
    w = core.World()
    getattr(w, method)(*args)
    (c,) = w.get_colliders()
    assert type(c) is getattr(core, cls)
    assert c.get_name() == args[-1] and c.get_friction() == args[-2]


def test_mesh_collider_shortcut(core, tmp_path):
    path = tmp_path / "tri.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    w = core.World()
    w.add_mesh_collider(path=str(path), friction=0.4, name="tri")
    (c,) = w.get_colliders()
    assert type(c) is core.MeshCollider and c.get_mesh_path() == str(path)
    missing = str(tmp_path / "none.obj")
    with pytest.raises(RuntimeError) as info:
        w.add_mesh_collider(missing, 0.4, "x")
    assert str(info.value) == "Could not load mesh: " + missing
    assert len(w.get_colliders()) == 1


def test_shared_elements_keep_identity_and_outlive_world(core):
    w = core.World()
    sphere = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    cloth = core.Cloth("c", core.ClothMaterial(0.1, 0, 0, 0))
    w.add_collider(sphere)
    w.add_cloth(cloth)
    w.add_cloth(cloth)
    first, second = w.get_colliders(), w.get_colliders()
    assert first is not second and first[0] is second[0] is sphere
    assert w.get_cloths() == [cloth, cloth] and all(c is cloth for c in w.get_cloths())
    w.clear()
    assert w.get_colliders() == [] and first[0].get_name() == ""
    w.add_sphere_collider([0, 0, 0], 1.0, 0.5, "kept")
    kept = w.get_colliders()[0]
    alive = weakref.ref(w)
    del w
    gc.collect()
    assert alive() is None  # listed colliders do not keep their world alive
    assert kept.get_name() == "kept"


def test_collider_lives_on_in_world_after_python_object_is_dropped(core):
    w, s = core.World(), core.Solver()
    s.add_particle(core.Particle([0, 0.5, 0]))
    w.add_collider(core.PlaneCollider([0, 1, 0], [0, 1, 0], 0.0))
    gc.collect()
    s.update(w, 1 / 60)
    assert s.get_particles()[0].get_position()[1] >= 1.0


@pytest.mark.parametrize("method", ["add_cloth", "add_collider", "add_force"])
def test_none_refused_for_shared_elements(core, method):
    w = core.World()
    with pytest.raises(TypeError):
        getattr(w, method)(None)
    assert w.get_cloths() == [] and w.get_colliders() == []


def test_move_collider(core):
    w = core.World()
    w.add_sphere_collider([0, 0, 0], 1.0, 0.5, "ball")
    c = w.get_colliders()[0]
    w.move_collider(0, [1, 2, 3], [0, 0, 1, 0])
    assert c.get_position().tolist() == [1.0, 2.0, 3.0]
    assert c.get_rotation().tolist() == [0.0, 0.0, 1.0, 0.0]
    w.move_collider(index=0, new_position=[0, 0, 0], new_rotation=np.array([0, 0, 0, 2.0]))
    assert c.get_rotation().tolist() == [0.0, 0.0, 0.0, 2.0]
    w.move_collider(1, [5, 5, 5], [0, 0, 0, 1])  # past the end: ignored
    assert c.get_position().tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("args", [
    (-1, [0, 0, 0], [0, 0, 0, 1]),
    (0.0, [0, 0, 0], [0, 0, 0, 1]),
    (0, [0, 0, 0], [0, 0, 0, 1, 0]),
    (0, [0, 0, 0], [0, 0, 1]),
    (0, [0, 0], [0, 0, 0, 1]),
])
def test_move_collider_refused(core, args):
    w = core.World()
    w.add_sphere_collider([0, 0, 0], 1.0, 0.5, "ball")
    with pytest.raises(TypeError):
        w.move_collider(*args)


@pytest.mark.parametrize("call", [
    lambda w: w.add_sphere_collider([0, 0, 0], 1.0, 0.5, None),
    lambda w: w.add_sphere_collider([0, 0, 0], 1.0, 0.5),
    lambda w: w.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, name="x", extra=1),
    lambda w: w.set_gravity([0, 0]),
    lambda w: w.set_thickness("x"),
])
def test_world_conversion_errors(core, call):
    with pytest.raises(TypeError):
        call(core.World())
