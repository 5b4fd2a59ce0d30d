"""Scene documents built into a solver and world: fabrics, materials, pins,
colliders, and what a failure leaves behind."""
import json
import os

import numpy as np
import pytest

SILK = (0.25, 2e-6, 3e-6, 4e-4)  # deliberately not the reader's defaults
DENIM = (0.4, 1e-7, 5e-7, 1e-5)
BUILT_IN = (0.1, 1e-6, 1e-6, 0.01)
QUAD_OBJ = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\n"


def material_doc(values):
    d, s, sh, b = values
    return {"type": "material", "density": d, "compliance": {"structural": s, "shear": sh, "bending": b}}


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    """A working directory holding the default silk preset, a denim preset and a quad mesh."""
    monkeypatch.chdir(tmp_path)
    os.makedirs("data/configs/materials")
    with open("data/configs/materials/silk.json", "w") as f:
        json.dump(material_doc(SILK), f)
    os.makedirs("mats")
    with open("mats/denim.json", "w") as f:
        json.dump(material_doc(DENIM), f)
    with open("quad.obj", "w") as f:
        f.write(QUAD_OBJ)
    return tmp_path


def write_scene(doc, name="scene.json"):
    with open(name, "w") as f:
        f.write(doc if isinstance(doc, str) else json.dumps(doc))
    return name


def load(core, doc, solver=None, world=None):
    solver = solver or core.Solver()
    world = world or core.World()
    core.SceneLoader.load_scene(write_scene(doc), solver, world)
    return solver, world


def scene(*fabrics, colliders=None, **extra):
    doc = {"type": "scene", "fabrics": list(fabrics)}
    if colliders is not None:
        doc["colliders"] = colliders
    doc.update(extra)
    return doc


def material_tuple(m):
    return (m.density, m.structural_compliance, m.shear_compliance, m.bending_compliance)


def positions(solver):
    return np.array([p.get_position() for p in solver.get_particles()])


def pin_tuple(cloth):
    pin = cloth.get_pin()
    return (int(pin.get_pin_mode()), pin.get_compliance(), pin.get_threshold())


# (fabric, expected material of the single cloth)
MATERIAL_CASES = [
    ({}, SILK),
    ({"material": "mats/denim.json"}, DENIM),
    ({"material": {"density": 0.3, "compliance": {"bending": 0.5}}}, (0.3, 1e-6, 1e-6, 0.5)),
    ({"material": {"compliance": {}}}, (0.1, 1e-6, 1e-6, 1e-4)),
    ({"material": None}, BUILT_IN),
    ({"material": 3}, BUILT_IN),
    ({"material": False}, BUILT_IN),
    ({"material": [1, 2, 3, 4]}, BUILT_IN),
]


@pytest.mark.parametrize("fabric,expected", MATERIAL_CASES)
def test_fabric_material(core, cwd, fabric, expected):
    _, world = load(core, scene(fabric))
    (cloth,) = world.get_cloths()
    assert material_tuple(cloth.get_material()) == expected


def test_each_fabric_owns_its_material(core, cwd):
    _, world = load(core, scene({}, {}))
    a, b = world.get_cloths()
    assert a.get_material() is not b.get_material()


def test_default_grid_fabric(core, cwd):
    solver, world = load(core, scene({}))
    (cloth,) = world.get_cloths()
    assert cloth.get_name() == "default"
    assert cloth.get_particle_indices() == list(range(100))
    p = positions(solver)
    np.testing.assert_allclose(p[0], [0, 0, 0])
    np.testing.assert_allclose(p[99], [0.9, 0.9, 0], atol=1e-12)
    assert pin_tuple(cloth) == (0, 0.0, 0.1)


# (fabric, index of the particle looked at, its expected position)
PLACEMENT_CASES = [
    ({"rows": 2, "cols": 3, "spacing": 0.5, "translation": [1, 2, 3]}, 5, [2.0, 2.5, 3.0]),
    ({"rows": 2, "cols": 2, "spacing": 1, "translation": [1, 2]}, 3, [1.0, 1.0, 0.0]),
    ({"rows": 2, "cols": 2, "spacing": 1, "translation": "far"}, 3, [1.0, 1.0, 0.0]),
    # 90 degrees about x: the grid's local y becomes world z.
    ({"rows": 2, "cols": 1, "spacing": 0.5, "rotation": [2 ** -0.5, 0, 0, 2 ** -0.5]}, 1, [0.0, 0.0, 0.5]),
    ({"rows": 2, "cols": 1, "spacing": 0.5, "rotation": [0, 0, 0, 1, 5]}, 1, [0.0, 0.5, 0.0]),
    ({"rows": 2.9, "cols": True, "spacing": 2}, 1, [0.0, 2.0, 0.0]),
]


@pytest.mark.parametrize("fabric,index,expected", PLACEMENT_CASES)
def test_grid_placement(core, cwd, fabric, index, expected):
    solver, _ = load(core, scene(fabric))
    np.testing.assert_allclose(positions(solver)[index], expected, atol=1e-12)


def test_mesh_fabric(core, cwd):
    solver, world = load(core, scene({"name": "sheet", "type": "mesh", "path": "quad.obj",
                                      "translation": [0, 5, 0], "material": "mats/denim.json"}))
    (cloth,) = world.get_cloths()
    assert cloth.get_name() == "sheet"
    assert len(solver.get_particles()) == 4
    np.testing.assert_allclose(positions(solver)[2], [1, 6, 0])
    assert material_tuple(cloth.get_material()) == DENIM
    (info,) = core.SceneLoader.get_scene_header("scene.json").fabrics
    assert (info.name, info.type, info.source, info.material, info.rows) == ("sheet", "mesh", "quad", "denim", 0)


def test_unknown_fabric_type_adds_an_empty_cloth(core, cwd):
    solver, world = load(core, scene({"type": "Grid", "name": "g"}))
    assert [c.get_name() for c in world.get_cloths()] == ["g"]
    assert solver.get_particles() == []


def test_fabrics_given_as_an_object_are_built_in_key_order(core, cwd):
    _, world = load(core, scene(fabrics={"b": {"name": "second", "rows": 1, "cols": 1},
                                         "a": {"name": "first", "rows": 1, "cols": 1}}))
    assert [c.get_name() for c in world.get_cloths()] == ["first", "second"]


PIN_CASES = [
    ({"mode": "top_corners"}, (1, 0.0, 0.1)),
    ({"mode": "by_height", "compliance": 1e-3, "threshold": 0.5}, (2, 1e-3, 0.5)),
    ({"mode": "TOP_CORNERS", "compliance": 1.0}, (0, 0.0, 0.1)),
    ({"mode": "none", "compliance": 1.0}, (0, 0.0, 0.1)),
    ({}, (0, 0.0, 0.1)),
]


@pytest.mark.parametrize("pins,expected", PIN_CASES)
def test_pins_are_stored_on_the_cloth_only(core, cwd, pins, expected):
    solver, world = load(core, scene({"rows": 3, "cols": 3, "pins": pins}))
    (cloth,) = world.get_cloths()
    assert pin_tuple(cloth) == expected
    # No pin constraint holds any particle: under gravity every one falls.
    before = positions(solver)
    world.add_force(core.GravityForce([0.0, -9.81, 0.0]))
    solver.update(world, 1.0 / 60.0)
    assert np.all(positions(solver)[:, 1] < before[:, 1])


def exported(core, solver, world):
    core.SceneExporter.save_scene("out.json", "out", solver, world)
    with open("out.json") as f:
        return json.load(f)


def test_every_collider_kind(core, cwd):
    colliders = [
        {},
        {"type": "plane", "origin": [0, 1, 0], "normal": [0, 0, 2], "friction": 0.5, "name": "wall"},
        {"type": "plane", "normal": [1, 1]},
        {"type": "sphere", "name": "ball"},
        {"type": "sphere", "center": [1, 2, 3], "radius": 0.5, "friction": 0},
        {"type": "capsule", "name": "rod"},
        {"type": "capsule", "start": [1, 0, 0], "end": [1, 2, 0], "radius": 0.25},
        {"type": "mesh", "path": "quad.obj", "name": "board", "friction": 0.9},
    ]
    solver, world = load(core, scene(colliders=colliders))
    got = world.get_colliders()
    kinds = [core.PlaneCollider] * 3 + [core.SphereCollider] * 2 + [core.CapsuleCollider] * 2 + [core.MeshCollider]
    assert [type(c) for c in got] == kinds
    assert [c.get_name() for c in got] == ["", "wall", "", "ball", "", "rod", "", "board"]
    assert [c.get_friction() for c in got] == [0.2, 0.5, 0.2, 0.2, 0.0, 0.2, 0.2, 0.9]
    assert got[7].get_mesh_path() == "quad.obj"

    # The summary of the same document keeps its own defaults, and refuses
    # the two-element normal that the loader took as the zero vector.
    with pytest.raises(RuntimeError, match=r"302\] type must be number, but is null$"):
        core.SceneLoader.get_scene_header("scene.json")
    write_scene(scene(colliders=colliders[:2] + colliders[3:]))
    header = core.SceneLoader.get_scene_header("scene.json")
    assert [(c.name, c.type) for c in header.colliders] == [
        ("unknown", "unknown"), ("wall", "plane"), ("ball", "sphere"), ("unknown", "sphere"),
        ("rod", "capsule"), ("unknown", "capsule"), ("board", "mesh")]
    assert header.colliders[0].summary == ""
    assert header.colliders[2].summary == "center: (0.00, 0.00, 0.00)  radius: 0.00"
    assert header.colliders[6].summary == "path: quad.obj"

    shapes = [{k: v for k, v in c.items() if k not in ("friction", "name")}
              for c in exported(core, solver, world)["colliders"]]
    assert shapes == [
        {"type": "plane", "origin": [0.0, 0.0, 0.0], "normal": [0.0, 1.0, 0.0]},
        {"type": "plane", "origin": [0.0, 1.0, 0.0], "normal": [0.0, 0.0, 1.0]},
        {"type": "plane", "origin": [0.0, 0.0, 0.0], "normal": [0.0, 0.0, 0.0]},
        {"type": "sphere", "center": [0.0, 0.0, 0.0], "radius": 1.0},
        {"type": "sphere", "center": [1.0, 2.0, 3.0], "radius": 0.5},
        {"type": "capsule", "start": [0.0, 0.0, 0.0], "end": [0.0, 4.0, 0.0], "radius": 1.0},
        {"type": "capsule", "start": [1.0, 0.0, 0.0], "end": [1.0, 2.0, 0.0], "radius": 0.25},
        {"type": "mesh", "path": "quad.obj"},
    ]


def test_physics_block_inline_and_from_file(core, cwd):
    with open("phys.json", "w") as f:
        json.dump({"type": "physics", "substeps": 4, "gravity": [0, -1, 0]}, f)
    solver, world = load(core, scene(physics="phys.json"))
    assert (solver.get_substeps(), solver.get_iterations(), list(world.get_gravity())) == (4, 2, [0, -1, 0])

    solver, world = load(core, scene(physics={"iterations": 7, "collision": {}}))
    assert (solver.get_substeps(), solver.get_iterations(), world.get_thickness()) == (10, 7, 0.02)

    solver = core.Solver()
    solver.set_substeps(3)
    load(core, scene(physics=5), solver=solver)
    assert solver.get_substeps() == 3


def test_loading_twice_doubles_everything(core, cwd):
    doc = scene({"rows": 2, "cols": 2}, colliders=[{}])
    solver, world = load(core, doc)
    load(core, doc, solver, world)
    assert len(solver.get_particles()) == 8
    assert len(world.get_cloths()) == 2 and len(world.get_colliders()) == 2
    assert world.get_cloths()[1].get_particle_indices() == [4, 5, 6, 7]


E302_NULL = "[json.exception.type_error.302] type must be number, but is null"

# (document, error type, exact text, particles, cloth names, collider count, substeps afterwards)
FAILURE_CASES = [
    ({"fabrics": [{}]}, ValueError, "The given JSON is not a valid scene.", 0, [], 0, 3),
    ({"type": "Scene", "physics": {"substeps": 9}, "fabrics": []}, ValueError,
     "The given JSON is not a valid scene.", 0, [], 0, 3),
    ("null", ValueError, "The given JSON is not a valid scene.", 0, [], 0, 3),
    ("[]", RuntimeError, "[json.exception.type_error.305] cannot use operator[] with a string argument with array",
     0, [], 0, 3),
    ({"type": "scene", "physics": {"substeps": 9}, "colliders": [{}]}, RuntimeError,
     "[json.exception.out_of_range.403] key 'fabrics' not found", 0, [], 0, 9),
    (scene(physics={"type": "material"}), ValueError, "The given JSON is not a physics preset.", 0, [], 0, 3),
    (scene(physics="nowhere.json"), RuntimeError, "Could not open file: nowhere.json", 0, [], 0, 3),
    (scene({"rows": 2, "cols": 2, "name": "a"}, 5), RuntimeError,
     "[json.exception.type_error.306] cannot use value() with number", 4, ["a"], 0, 3),
    (scene({"rows": 2, "cols": 2, "name": "a"}, {"material": {}}), RuntimeError,
     "[json.exception.out_of_range.403] key 'compliance' not found", 4, ["a"], 0, 3),
    (scene({"material": "mats/none.json"}), RuntimeError, "Could not open file: mats/none.json", 0, [], 0, 3),
    (scene({"rotation": [0, 0, 0]}), RuntimeError, E302_NULL, 0, [], 0, 3),
    (scene({"rotation": None}), RuntimeError, E302_NULL, 0, [], 0, 3),
    (scene({"rotation": {"w": 1}}), RuntimeError,
     "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object", 0, [], 0, 3),
    (scene({"rows": "3"}), RuntimeError, "[json.exception.type_error.302] type must be number, but is string",
     0, [], 0, 3),
    (scene({"rows": 2, "cols": 2, "name": "a"}, {"type": "mesh", "path": "missing.obj"}), RuntimeError,
     "SceneLoader: could not load OBJ: missing.obj", 4, ["a"], 0, 3),
    (scene({"type": "mesh"}), RuntimeError, "SceneLoader: could not load OBJ: ", 0, [], 0, 3),
    # Pins are read after the build: the particles stay, the cloth is not added.
    (scene({"rows": 2, "cols": 2, "pins": 5}), RuntimeError,
     "[json.exception.type_error.306] cannot use value() with number", 4, [], 0, 3),
    (scene({"rows": 1, "cols": 1, "name": "a"}, colliders=[{}, {"type": "box"}, {}]), ValueError,
     "Unknown collider box", 1, ["a"], 1, 3),
    (scene(colliders=[{}, {"type": "mesh", "path": "nope.obj"}]), RuntimeError, "Could not load mesh: nope.obj",
     0, [], 1, 3),
    (scene(colliders=[{"type": "sphere", "radius": "big"}]), RuntimeError,
     "[json.exception.type_error.302] type must be number, but is string", 0, [], 0, 3),
    (scene(colliders=[[]]), RuntimeError, "[json.exception.type_error.306] cannot use value() with array",
     0, [], 0, 3),
    # Integers out of range and oversized grids are refused before anything is built.
    (scene({"rows": 4294967296}), ValueError, None, 0, [], 0, 3),
    (scene({"rows": 1, "cols": 1, "name": "a"}, {"rows": 10000, "cols": 10000}), ValueError, None, 1, ["a"], 0, 3),
    (scene({"rows": 8193, "cols": 8192}), ValueError, None, 0, [], 0, 3),
]


@pytest.mark.parametrize("doc,err,text,particles,cloths,colliders,substeps", FAILURE_CASES)
def test_failure_keeps_what_was_built_before(core, cwd, capfd, doc, err, text, particles, cloths, colliders,
                                             substeps):
    solver, world = core.Solver(), core.World()
    solver.set_substeps(3)
    with pytest.raises(err) as info:
        load(core, doc, solver, world)
    if text is not None:
        assert str(info.value) == text
    else:
        assert '"rows"' in str(info.value)
    assert len(solver.get_particles()) == particles
    assert [c.get_name() for c in world.get_cloths()] == cloths
    assert len(world.get_colliders()) == colliders
    assert solver.get_substeps() == substeps


def test_default_material_missing_from_working_directory(core, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    world = core.World()
    with pytest.raises(RuntimeError, match="^Could not open file: data/configs/materials/silk.json$"):
        load(core, scene({}), world=world)
    assert world.get_cloths() == []


def test_unreadable_scene_files(core, cwd):
    solver, world = core.Solver(), core.World()
    for path in ("missing.json", "mats", ""):
        with pytest.raises(RuntimeError, match="^Could not open file: " + path + "$"):
            core.SceneLoader.load_scene(path, solver, world)
    write_scene('{"type": "scene", "fabrics": []} {}', "two.json")
    with pytest.raises(RuntimeError, match=r"^Invalid JSON in two\.json: \[json\.exception\.parse_error\.101\]"):
        core.SceneLoader.load_scene("two.json", solver, world)
    with pytest.raises(TypeError):
        core.SceneLoader.load_scene("two.json", solver, None)


def test_shipped_example_scenes_load(core, repo_root, monkeypatch):
    monkeypatch.chdir(repo_root)
    examples = sorted(n for n in os.listdir("examples") if n.endswith(".json"))
    assert examples
    for name in examples:
        solver, world = core.Solver(), core.World()
        core.SceneLoader.load_scene(os.path.join("examples", name), solver, world)
        assert world.get_cloths() and solver.get_particles(), name
        header = core.SceneLoader.get_scene_header(os.path.join("examples", name))
        assert [f.name for f in header.fabrics] == [c.get_name() for c in world.get_cloths()]
