"""Scene documents written from a solver and world, and read back."""
import json
import os
import re

import numpy as np
import pytest

QUAD_OBJ = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\n"


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with open("quad.obj", "w") as f:
        f.write(QUAD_OBJ)
    return tmp_path


def ordered(path):
    """The document with every object as a list of (key, value) pairs, so member order is compared too."""
    with open(path) as f:
        return json.load(f, object_pairs_hook=list)


def save(core, solver, world, name="exported", path="out.json"):
    core.SceneExporter.save_scene(path, name, solver, world)
    return path


def test_empty_world(core, cwd):
    solver, world = core.Solver(), core.World()
    solver.set_substeps(4)
    world.set_wind([1.0, 0.0, 0.5])
    path = save(core, solver, world, name="empty")
    assert ordered(path) == [
        ("version", "2.0"), ("type", "scene"), ("name", "empty"),
        ("physics", [("substeps", 4), ("iterations", 2), ("gravity", [0.0, -9.81, 0.0]),
                     ("collision", [("thickness", 0.02)]),
                     ("environment", [("wind", [1.0, 0.0, 0.5]), ("air_density", 0.1)])]),
        ("fabrics", []), ("colliders", []),
    ]
    text = open(path, "rb").read()
    assert text.endswith(b"}") and text.startswith(b'{\n    "version": "2.0",\n')
    assert b'\n        "substeps": 4,\n' in text and b'"gravity": [\n            0.0,\n' in text


def test_fabrics_and_colliders_member_order(core, cwd):
    solver, world = core.Solver(), core.World()
    builder = core.ClothMesh()

    grid = core.Cloth("flag", core.ClothMaterial(0.2, 1e-6, 2e-6, 1e-4))
    builder.init_grid(2, 3, 0.5, grid, solver, [1.0, 2.0, 3.0], [0.0, 0.0, 0.0, 1.0])
    grid.set_pin(core.Pin(core.PinMode.TOP_CORNERS, 1e-3, 0.25))
    world.add_cloth(grid)

    mesh = core.Cloth("sheet", core.ClothMaterial(0.1, 1e-6, 1e-6, 1e-4))
    builder.build_from_mesh([[0, 0, 0], [1, 0, 0], [1, 1, 0]], [0, 1, 2], mesh, solver, "quad.obj",
                            [0.0, 0.0, 0.0], [0.5, 0.5, 0.5, 0.5])
    mesh.set_pin(core.Pin(core.PinMode.NONE, 5.0, 5.0))  # not written: the mode is NONE
    world.add_cloth(mesh)

    odd = core.Cloth("odd", core.ClothMaterial(1, 1, 1, 1))  # never built: a mesh without path
    odd.set_pin(core.Pin(core.PinMode(7), 0.5, 0.5))          # pinned, but no mode text
    world.add_cloth(odd)

    world.add_plane_collider([0, 1, 0], [0, 3, 0], 0.5, "floor")
    world.add_sphere_collider([1, 2, 3], 0.5, 0.25, "ball")
    world.add_capsule_collider([0, 0, 0], [0, 2, 0], 0.1, 0.75, "rod")
    world.add_mesh_collider("quad.obj", 0.125, "board")
    world.add_collider(core.MeshCollider([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], 0.0))

    doc = ordered(save(core, solver, world))
    fabrics, colliders = doc[4], doc[5]
    assert fabrics == ("fabrics", [
        [("name", "flag"), ("type", "grid"), ("rows", 2), ("cols", 3), ("spacing", 0.5),
         ("material", [("density", 0.2), ("compliance", [("structural", 1e-6), ("shear", 2e-6), ("bending", 1e-4)])]),
         ("pins", [("compliance", 1e-3), ("threshold", 0.25), ("mode", "top_corners")]),
         ("translation", [1.0, 2.0, 3.0]), ("rotation", [0.0, 0.0, 0.0, 1.0])],
        [("name", "sheet"), ("type", "mesh"), ("path", "quad.obj"),
         ("material", [("density", 0.1), ("compliance", [("structural", 1e-6), ("shear", 1e-6), ("bending", 1e-4)])]),
         ("translation", [0.0, 0.0, 0.0]), ("rotation", [0.5, 0.5, 0.5, 0.5])],
        [("name", "odd"), ("type", "mesh"), ("path", ""),
         ("material", [("density", 1.0), ("compliance", [("structural", 1.0), ("shear", 1.0), ("bending", 1.0)])]),
         ("pins", [("compliance", 0.5), ("threshold", 0.5)]),
         ("translation", [0.0, 0.0, 0.0]), ("rotation", [0.0, 0.0, 0.0, 1.0])],
    ])
    assert colliders == ("colliders", [
        [("type", "plane"), ("origin", [0.0, 1.0, 0.0]), ("normal", [0.0, 1.0, 0.0]), ("friction", 0.5),
         ("name", "floor")],
        [("type", "sphere"), ("center", [1.0, 2.0, 3.0]), ("radius", 0.5), ("friction", 0.25), ("name", "ball")],
        [("type", "capsule"), ("start", [0.0, 0.0, 0.0]), ("end", [0.0, 2.0, 0.0]), ("radius", 0.1),
         ("friction", 0.75), ("name", "rod")],
        [("type", "mesh"), ("path", "quad.obj"), ("friction", 0.125), ("name", "board")],
        [("type", "mesh"), ("path", ""), ("friction", 0.0), ("name", "")],
    ])


def test_moved_plane_is_written_with_its_pose_applied(core, cwd):
    solver, world = core.Solver(), core.World()
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.2, "p")
    # 90 degrees about z turns the normal (0, 1, 0) into (-1, 0, 0).
    world.move_collider(0, [1.0, 2.0, 3.0], [0.0, 0.0, 2 ** -0.5, 2 ** -0.5])
    (plane,) = json.load(open(save(core, solver, world)))["colliders"]
    assert plane["origin"] == [1.0, 2.0, 3.0]
    np.testing.assert_allclose(plane["normal"], [-1.0, 0.0, 0.0], atol=1e-15)


def test_written_document_summarises(core, cwd):
    solver, world = core.Solver(), core.World()
    cloth = core.Cloth("flag", core.ClothMaterial(0.1, 1e-6, 1e-6, 1e-4))
    core.ClothMesh().init_grid(4, 5, 0.1, cloth, solver)
    world.add_cloth(cloth)
    header = core.SceneLoader.get_scene_header(save(core, solver, world, name="sum"))
    assert (header.version, header.name, header.physics_preset) == (2.0, "sum", "custom")
    (f,) = header.fabrics
    assert (f.name, f.type, f.rows, f.cols, f.spacing, f.material) == \
        ("flag", "grid", 4, 5, 0.10000000149011612, "custom_material")


def test_unbuilt_cloth_and_path_less_mesh_do_not_load_back(core, cwd):
    solver, world = core.Solver(), core.World()
    world.add_cloth(core.Cloth("raw", core.ClothMaterial(0.1, 1e-6, 1e-6, 1e-4)))
    path = save(core, solver, world)
    with pytest.raises(RuntimeError, match="^SceneLoader: could not load OBJ: $"):
        core.SceneLoader.load_scene(path, core.Solver(), core.World())

    world = core.World()
    world.add_collider(core.MeshCollider([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], 0.0))
    path = save(core, solver, world)
    with pytest.raises(RuntimeError, match="^Could not load mesh: $"):
        core.SceneLoader.load_scene(path, core.Solver(), core.World())


def test_write_failures(core, cwd):
    solver, world = core.Solver(), core.World()
    with open("keep.json", "w") as f:
        f.write("precious")
    for path in ("no/such/dir.json", "."):
        with pytest.raises(RuntimeError, match="^" + re.escape("Could not open file: " + path) + "$"):
            save(core, solver, world, path=path)
    # Serialisation fails before the file is opened: the old content stays.
    with pytest.raises(RuntimeError, match=r"type_error\.316"):
        save(core, solver, world, name=b"\xfe", path="keep.json")
    assert open("keep.json").read() == "precious"
    if os.path.exists("/dev/full"):
        with pytest.raises(RuntimeError, match="^Could not write file: /dev/full$"):
            save(core, solver, world, path="/dev/full")
    with pytest.raises(TypeError):
        core.SceneExporter.save_scene("x.json", "x", solver, None)
    assert not os.path.exists("x.json")


ROUND_TRIP_SCENE = {
    "type": "scene",
    "name": "Round trip",
    "physics": {"substeps": 6, "iterations": 3, "gravity": [0.0, -9.81, 0.0], "collision": {"thickness": 0.03},
                "environment": {"wind": [1.0, 0.0, 0.5], "air_density": 1.2}},
    "fabrics": [
        {"name": "flag", "rows": 8, "cols": 6, "spacing": 0.1, "translation": [-0.3, 1.2, 0.1],
         "rotation": [0.2588190451025208, 0.0, 0.0, 0.9659258262890683],
         "material": {"density": 0.3, "compliance": {"structural": 1e-7, "shear": 1e-6, "bending": 1e-3}},
         "pins": {"mode": "by_height", "compliance": 1e-4, "threshold": 0.05}},
        {"name": "sheet", "type": "mesh", "path": "quad.obj", "translation": [0.0, 1.5, -0.5],
         "material": {"compliance": {}}},
    ],
    "colliders": [
        {"type": "plane", "name": "floor", "origin": [0, 0, 0], "normal": [0, 1, 0], "friction": 0.4},
        {"type": "sphere", "name": "ball", "center": [0.0, 0.6, 0.0], "radius": 0.35, "friction": 0.3},
        {"type": "capsule", "name": "rod", "start": [-1, 0.3, 0.4], "end": [1, 0.3, 0.4], "radius": 0.1},
        {"type": "mesh", "name": "board", "path": "quad.obj", "friction": 0.1},
    ],
}


def settings(solver, world):
    return (solver.get_substeps(), solver.get_iterations(), list(world.get_gravity()), world.get_thickness(),
            list(world.get_wind()), world.get_air_density())


def test_saved_scene_rebuilds_and_simulates_identically(core, cwd):
    with open("scene.json", "w") as f:
        json.dump(ROUND_TRIP_SCENE, f)
    solver, world = core.Solver(), core.World()
    core.SceneLoader.load_scene("scene.json", solver, world)
    core.SceneExporter.save_scene(filepath="saved.json", name="Round trip", solver=solver, world=world)

    again_solver, again_world = core.Solver(), core.World()
    core.SceneLoader.load_scene("saved.json", again_solver, again_world)
    assert len(again_solver.get_particles()) == len(solver.get_particles()) == 8 * 6 + 4
    assert settings(again_solver, again_world) == settings(solver, world)
    assert [c.get_name() for c in again_world.get_cloths()] == ["flag", "sheet"]
    assert [type(c) for c in again_world.get_colliders()] == [type(c) for c in world.get_colliders()]
    for a, b in zip(world.get_cloths(), again_world.get_cloths()):
        pa, pb = a.get_pin(), b.get_pin()
        assert (int(pa.get_pin_mode()), pa.get_compliance(), pa.get_threshold()) == \
               (int(pb.get_pin_mode()), pb.get_compliance(), pb.get_threshold())
        ma, mb = a.get_material(), b.get_material()
        assert (ma.density, ma.structural_compliance, ma.shear_compliance, ma.bending_compliance) == \
               (mb.density, mb.structural_compliance, mb.shear_compliance, mb.bending_compliance)
        assert a.get_particle_indices() == b.get_particle_indices()
        assert a.get_triangles() == b.get_triangles()
    # Saving the rebuilt scene reproduces the first document byte for byte.
    core.SceneExporter.save_scene("saved_again.json", "Round trip", again_solver, again_world)
    assert open("saved_again.json", "rb").read() == open("saved.json", "rb").read()

    for w in (world, again_world):
        w.add_force(core.GravityForce([0.0, -9.81, 0.0]))
    for _ in range(60):
        solver.update(world, 1.0 / 60.0)
        again_solver.update(again_world, 1.0 / 60.0)
    a = np.array([p.get_position() for p in solver.get_particles()])
    b = np.array([p.get_position() for p in again_solver.get_particles()])
    assert np.isfinite(a).all()
    assert a.tobytes() == b.tobytes()
    # A snapshot holds every constraint's multiplier as well: equal files mean
    # equal constraint lists, colliders and settings too.
    assert core.StateSerializer.save("a.vstate", solver, world)
    assert core.StateSerializer.save("b.vstate", again_solver, again_world)
    assert open("a.vstate", "rb").read() == open("b.vstate", "rb").read()
