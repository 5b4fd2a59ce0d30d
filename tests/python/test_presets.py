"""Material and physics presets: reading conventions, writer text, file errors."""
import math
import os
import re

import numpy as np
import pytest

START_MATERIAL = (9.0, 8.0, 7.0, 6.0)
E302_STR = "[json.exception.type_error.302] type must be number, but is string"

# (document, expected material or None, error type, error text, material after the error)
MATERIAL_CASES = [
    ('{"compliance": {}}', (0.1, 1e-6, 1e-6, 1e-4), None, None, None),
    ('{"type": "material", "name": "x", "version": 7, "density": 0.3, '
     '"compliance": {"structural": 1, "shear": 2.5, "bending": 3}}', (0.3, 1.0, 2.5, 3.0), None, None, None),
    ('{"density": 2}', None, RuntimeError, "[json.exception.out_of_range.403] key 'compliance' not found",
     START_MATERIAL),
    ('{"type": "physics", "compliance": {}}', None, ValueError, "The given JSON is not a material preset.",
     START_MATERIAL),
    ('{"type": 1, "compliance": {}}', None, ValueError, "The given JSON is not a material preset.",
     START_MATERIAL),
    ('[1, 2]', None, RuntimeError, "[json.exception.type_error.304] cannot use at() with array", START_MATERIAL),
    # The density is stored before the compliance block is found to be no object.
    ('{"density": 0.5, "compliance": 5}', None, RuntimeError,
     "[json.exception.type_error.306] cannot use value() with number", (0.5, 8.0, 7.0, 6.0)),
    ('{"density": true, "compliance": {}}', None, RuntimeError,
     "[json.exception.type_error.302] type must be number, but is boolean", START_MATERIAL),
    ('{"compliance": {"shear": "x"}}', None, RuntimeError, E302_STR, (0.1, 1e-6, 7.0, 6.0)),
    ('{"compliance": {"bending": null}}', None, RuntimeError,
     "[json.exception.type_error.302] type must be number, but is null", (0.1, 1e-6, 1e-6, 6.0)),
]


def material_tuple(m):
    return (m.density, m.structural_compliance, m.shear_compliance, m.bending_compliance)


def write(path, text):
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("doc,expected,err,text,after", MATERIAL_CASES)
def test_load_material(core, tmp_path, doc, expected, err, text, after):
    path = write(tmp_path / "m.json", doc)
    m = core.ClothMaterial(*START_MATERIAL)
    if err is None:
        core.ConfigLoader.load_material(path, m)
        assert material_tuple(m) == expected
    else:
        with pytest.raises(err) as info:
            core.ConfigLoader.load_material(path, m)
        assert str(info.value) == text
        assert material_tuple(m) == after


def make_physics_state(core):
    solver, world = core.Solver(), core.World()
    solver.set_substeps(3)
    solver.set_iterations(4)
    world.set_gravity([1.0, 2.0, 3.0])
    world.set_thickness(0.5)
    world.set_wind([4.0, 5.0, 6.0])
    world.set_air_density(0.7)
    return solver, world


def physics_tuple(solver, world):
    return (solver.get_substeps(), solver.get_iterations(), tuple(world.get_gravity()), world.get_thickness(),
            tuple(world.get_wind()), world.get_air_density())


START_PHYSICS = (3, 4, (1.0, 2.0, 3.0), 0.5, (4.0, 5.0, 6.0), 0.7)
DEFAULTS = (10, 2, (1.0, 2.0, 3.0), 0.5, (4.0, 5.0, 6.0), 0.7)
ZERO = (0.0, 0.0, 0.0)


def with_(base, **kw):
    keys = ["substeps", "iterations", "gravity", "thickness", "wind", "air"]
    out = list(base)
    for k, v in kw.items():
        out[keys.index(k)] = v
    return tuple(out)


# (document, expected state, error type, error text or fragment)
PHYSICS_CASES = [
    ('{}', DEFAULTS, None, None),
    ('{"type": "physics", "substeps": 20, "iterations": 5, "gravity": [0, -9.81, 0], '
     '"collision": {"thickness": 0.01}, "environment": {"wind": [1, 0, 0], "air_density": 1.2}}',
     (20, 5, (0.0, -9.81, 0.0), 0.01, (1.0, 0.0, 0.0), 1.2), None, None),
    ('{"collision": {}}', with_(DEFAULTS, thickness=0.02), None, None),
    ('{"environment": [1, 2, 3]}', DEFAULTS, None, None),
    ('{"environment": 5}', DEFAULTS, None, None),
    ('{"environment": {}}', DEFAULTS, None, None),
    ('{"environment": {"air_density": 2}}', with_(DEFAULTS, air=2.0), None, None),
    ('{"gravity": [0, -9.81]}', with_(DEFAULTS, gravity=ZERO), None, None),
    ('{"gravity": {"x": 1}, "environment": {"wind": [1, 2, 3, 4]}}',
     with_(DEFAULTS, gravity=ZERO, wind=ZERO), None, None),
    ('{"substeps": 7.9}', with_(DEFAULTS, substeps=7), None, None),
    ('{"substeps": -7.9}', with_(DEFAULTS, substeps=-7), None, None),
    ('{"substeps": true, "iterations": false}', with_(DEFAULTS, substeps=1, iterations=0), None, None),
    ('{"iterations": -2147483648, "substeps": 2147483647}',
     with_(DEFAULTS, substeps=2147483647, iterations=-2147483648), None, None),
    # Failures keep what was stored before them.
    ('{"substeps": "10"}', START_PHYSICS, RuntimeError, E302_STR),
    ('{"gravity": [0, "x", 0]}', with_(START_PHYSICS, substeps=10, iterations=2), RuntimeError, E302_STR),
    ('{"collision": 5}', DEFAULTS, RuntimeError, "[json.exception.type_error.306] cannot use value() with number"),
    ('{"environment": {"air_density": "thin"}}', DEFAULTS, RuntimeError, E302_STR),
    ('[]', START_PHYSICS, RuntimeError, "[json.exception.type_error.306] cannot use value() with array"),
    ('{"type": "material"}', START_PHYSICS, ValueError, "The given JSON is not a physics preset."),
    ('{"type": null}', START_PHYSICS, ValueError, "The given JSON is not a physics preset."),
    # Out-of-range integers are refused, naming the key, instead of wrapping.
    ('{"substeps": 4294967306}', START_PHYSICS, ValueError, '"substeps"'),
    ('{"substeps": -2147483649}', START_PHYSICS, ValueError, '"substeps"'),
    ('{"iterations": 18446744073709551615}', with_(START_PHYSICS, substeps=10), ValueError, '"iterations"'),
    ('{"iterations": 1e300}', with_(START_PHYSICS, substeps=10), ValueError, '"iterations"'),
    ('{"iterations": 2147483648.0}', with_(START_PHYSICS, substeps=10), ValueError, '"iterations"'),
]


@pytest.mark.parametrize("doc,expected,err,text", PHYSICS_CASES)
def test_load_physics(core, tmp_path, doc, expected, err, text):
    path = write(tmp_path / "p.json", doc)
    solver, world = make_physics_state(core)
    if err is None:
        core.ConfigLoader.load_physics(path, solver, world)
    else:
        with pytest.raises(err) as info:
            core.ConfigLoader.load_physics(path, solver, world)
        if text.startswith("["):
            assert str(info.value) == text
        else:
            assert text in str(info.value)
    assert physics_tuple(solver, world) == expected


@pytest.mark.parametrize("text", [
    '{"compliance": {}} {"compliance": {}}',
    '// preset\n{"compliance": {}}',
    '{"compliance": {}} /* trailing */',
    '',
    '{"compliance": {},}',
])
def test_file_that_is_not_one_json_value(core, tmp_path, text):
    path = write(tmp_path / "bad.json", text)
    m = core.ClothMaterial(*START_MATERIAL)
    solver, world = make_physics_state(core)
    for call in (lambda: core.ConfigLoader.load_material(path, m),
                 lambda: core.ConfigLoader.load_physics(path, solver, world)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value).startswith("Invalid JSON in " + path + ": [json.exception.parse_error.")
    assert material_tuple(m) == START_MATERIAL
    assert physics_tuple(solver, world) == START_PHYSICS


def test_unopenable_files(core, tmp_path):
    m = core.ClothMaterial(*START_MATERIAL)
    solver, world = make_physics_state(core)
    # A directory opens as a stream on Linux; it must still count as unopenable.
    for path in (str(tmp_path / "missing.json"), str(tmp_path), ""):
        with pytest.raises(RuntimeError, match="^" + re.escape("Could not open file: " + path) + "$"):
            core.ConfigLoader.load_material(path, m)
        with pytest.raises(RuntimeError, match="^" + re.escape("Could not open file: " + path) + "$"):
            core.ConfigLoader.load_physics(path, solver, world)
    for path in (str(tmp_path / "no" / "such" / "dir.json"), str(tmp_path)):
        with pytest.raises(RuntimeError, match="^" + re.escape("Could not open file: " + path) + "$"):
            core.ConfigLoader.save_material(path, m, "x")
        with pytest.raises(RuntimeError, match="^" + re.escape("Could not open file: " + path) + "$"):
            core.ConfigLoader.save_physics(path, solver, world, "x")
    assert material_tuple(m) == START_MATERIAL


MATERIAL_TEXT = """{
    "version": "2.0",
    "type": "material",
    "name": "silk",
    "density": 0.1,
    "compliance": {
        "structural": 1e-06,
        "shear": 2e-06,
        "bending": 0.0001
    }
}"""

PHYSICS_TEXT = """{
    "version": "2.0",
    "type": "physics",
    "name": "windy",
    "substeps": 12,
    "iterations": 3,
    "gravity": [
        0.0,
        -9.81,
        0.0
    ],
    "collision": {
        "thickness": 0.02
    },
    "environment": {
        "wind": [
            1.5,
            0.0,
            -2.0
        ],
        "air_density": 1.0
    }
}"""


def test_writer_exact_text(core, tmp_path):
    path = str(tmp_path / "m.json")
    core.ConfigLoader.save_material(path, core.ClothMaterial(0.1, 1e-6, 2e-6, 1e-4), "silk")
    assert open(path, "rb").read() == MATERIAL_TEXT.encode()

    solver, world = core.Solver(), core.World()
    solver.set_substeps(12)
    solver.set_iterations(3)
    world.set_gravity([0.0, -9.81, 0.0])
    world.set_thickness(0.02)
    world.set_wind([1.5, 0, -2])
    world.set_air_density(1)
    path = str(tmp_path / "p.json")
    core.ConfigLoader.save_physics(filepath=path, solver=solver, world=world, name="windy")
    assert open(path, "rb").read() == PHYSICS_TEXT.encode()


def test_save_and_load_restore_every_value_exactly(core, tmp_path):
    values = (0.1 + 0.2, 1.0 / 3.0, 5e-324, -1.7976931348623157e308)
    path = str(tmp_path / "m.json")
    with open(path, "w") as f:
        f.write("old content that is longer than the new document " * 20)
    core.ConfigLoader.save_material(path, core.ClothMaterial(*values), "ünïcode")
    m = core.ClothMaterial(*START_MATERIAL)
    core.ConfigLoader.load_material(path, m)
    assert material_tuple(m) == values
    assert open(path, encoding="utf-8").read().endswith("}")
    assert '"name": "ünïcode"' in open(path, encoding="utf-8").read()

    solver, world = core.Solver(), core.World()
    solver.set_substeps(7)
    solver.set_iterations(-1)
    world.set_gravity([1.0 / 3.0, -9.80665, 1e-17])
    world.set_thickness(0.015)
    world.set_wind([0.1, 0.2, 0.3])
    world.set_air_density(1.225)
    path = str(tmp_path / "p.json")
    core.ConfigLoader.save_physics(path, solver, world, "p")
    other_solver, other_world = make_physics_state(core)
    core.ConfigLoader.load_physics(path, other_solver, other_world)
    assert physics_tuple(other_solver, other_world) == physics_tuple(solver, world)


def test_non_finite_values_are_written_as_null_and_refused_on_load(core, tmp_path):
    path = str(tmp_path / "m.json")
    core.ConfigLoader.save_material(path, core.ClothMaterial(math.nan, math.inf, 1.0, 1.0), "bad")
    assert '"density": null' in open(path).read()
    assert '"structural": null' in open(path).read()
    m = core.ClothMaterial(*START_MATERIAL)
    with pytest.raises(RuntimeError, match=r"type_error\.302\] type must be number, but is null"):
        core.ConfigLoader.load_material(path, m)


def test_failed_serialisation_keeps_existing_file(core, tmp_path):
    path = str(tmp_path / "m.json")
    core.ConfigLoader.save_material(path, core.ClothMaterial(0.1, 1e-6, 2e-6, 1e-4), "silk")
    with pytest.raises(RuntimeError, match=r"type_error\.316"):
        core.ConfigLoader.save_material(path, core.ClothMaterial(1, 1, 1, 1), b"\xff")
    with pytest.raises(RuntimeError, match=r"type_error\.316"):
        core.ConfigLoader.save_physics(path, core.Solver(), core.World(), b"bad \xc3")
    assert open(path, "rb").read() == MATERIAL_TEXT.encode()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_write_failure_is_reported(core):
    with pytest.raises(RuntimeError, match="^Could not write file: /dev/full$"):
        core.ConfigLoader.save_material("/dev/full", core.ClothMaterial(1, 1, 1, 1), "x")
    with pytest.raises(RuntimeError, match="^Could not write file: /dev/full$"):
        core.ConfigLoader.save_physics("/dev/full", core.Solver(), core.World(), "x")


def test_loading_into_a_shared_material_reaches_the_cloth(core, tmp_path):
    m = core.ClothMaterial(*START_MATERIAL)
    cloth = core.Cloth("c", m)
    core.ConfigLoader.load_material(write(tmp_path / "m.json", '{"density": 0.4, "compliance": {}}'), m)
    assert cloth.get_material() is m
    assert material_tuple(cloth.get_material()) == (0.4, 1e-6, 1e-6, 1e-4)


def test_bindings_refuse_bad_arguments(core, tmp_path):
    for cls in (core.ConfigLoader, core.SceneLoader, core.SceneExporter):
        with pytest.raises(TypeError, match=r"\." + cls.__name__ + ": No constructor defined!$"):
            cls()
    path = write(tmp_path / "m.json", '{"compliance": {}}')
    with pytest.raises(TypeError):
        core.ConfigLoader.load_material(path, None)
    with pytest.raises(TypeError):
        core.ConfigLoader.load_physics(path, core.Solver(), None)
    with pytest.raises(TypeError):
        core.ConfigLoader.save_material(str(tmp_path / "x.json"), None, "x")
    assert not (tmp_path / "x.json").exists()


def test_shipped_material_presets_load(core, repo_root):
    folder = os.path.join(repo_root, "data", "configs", "materials")
    names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
    assert "silk.json" in names
    for name in names:
        m = core.ClothMaterial(-1, -1, -1, -1)
        core.ConfigLoader.load_material(os.path.join(folder, name), m)
        assert all(v > 0 and np.isfinite(v) for v in material_tuple(m)), name
