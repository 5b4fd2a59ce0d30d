"""Scene summaries: header fields, fabric and collider records, failures."""
import json
import struct

import pytest

FABRIC_FIELDS = ("name", "type", "rows", "cols", "spacing", "source", "material", "pin_mode")
EMPTY_FABRIC = ("cloth", "grid", 0, 0, 0.0, "", "default_material", "none")
F32_01 = 0.10000000149011612  # 0.1 as a 32-bit float, widened


def write(tmp_path, doc):
    path = tmp_path / "scene.json"
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return str(path)


def header_of(core, tmp_path, doc):
    return core.SceneLoader.get_scene_header(write(tmp_path, doc))


def fabric_tuple(info):
    return tuple(getattr(info, f) for f in FABRIC_FIELDS)


# (header keys merged into {"type": "scene", "fabrics": []}, version, name, physics_preset)
HEADER_CASES = [
    ({}, 1.0, "Untitled Scene", "default"),
    ({"version": "2.0", "name": "Studio"}, 2.0, "Studio", "default"),
    ({"version": 3}, 3.0, "Untitled Scene", "default"),
    ({"version": "2.1"}, 2.0999999046325684, "Untitled Scene", "default"),
    ({"version": "  2.5beta"}, 2.5, "Untitled Scene", "default"),
    ({"physics": {}}, 1.0, "Untitled Scene", "custom"),
    ({"physics": 5}, 1.0, "Untitled Scene", "custom"),
    ({"physics": None}, 1.0, "Untitled Scene", "custom"),
    ({"physics": "presets/../fast.json"}, 1.0, "Untitled Scene", "presets/../fast.json"),
]


@pytest.mark.parametrize("extra,version,name,preset", HEADER_CASES)
def test_header_fields(core, tmp_path, extra, version, name, preset):
    header = header_of(core, tmp_path, {"type": "scene", "fabrics": [], **extra})
    assert (header.version, header.name, header.physics_preset) == (version, name, preset)
    assert header.fabrics == [] and header.colliders == []


# (fabric, expected fields in FABRIC_FIELDS order)
FABRIC_CASES = [
    ({}, EMPTY_FABRIC),
    ({"name": "flag", "rows": 20, "cols": 30, "spacing": 0.1, "material": "data/configs/materials/silk.json",
      "pins": {"mode": "TOP_CORNERS"}},
     ("flag", "grid", 20, 30, F32_01, "", "silk", "TOP_CORNERS")),
    ({"rows": 7.9, "cols": True, "spacing": 0.5, "pins": {}}, ("cloth", "grid", 7, 1, 0.5, "", "default_material",
                                                              "none")),
    ({"type": "mesh"}, ("cloth", "mesh", 0, 0, 0.0, "unknown", "default_material", "none")),
    ({"type": "mesh", "path": "meshes/shirt.obj", "rows": 5, "material": None},
     ("cloth", "mesh", 0, 0, 0.0, "shirt", "custom_material", "none")),
    ({"type": "mesh", "path": "no_extension", "material": {"compliance": {}}},
     ("cloth", "mesh", 0, 0, 0.0, "no_extension", "custom_material", "none")),
    ({"type": "Grid", "rows": "ignored", "path": 5}, ("cloth", "Grid", 0, 0, 0.0, "", "default_material", "none")),
    ({"translation": [1, 2], "rotation": [0, 0, 0, 1, 9]}, EMPTY_FABRIC),
]


@pytest.mark.parametrize("fabric,expected", FABRIC_CASES)
def test_fabric_records(core, tmp_path, fabric, expected):
    header = header_of(core, tmp_path, {"type": "scene", "fabrics": [fabric]})
    (info,) = header.fabrics
    assert fabric_tuple(info) == expected


P0 = "(0.00, 0.00, 0.00)"

# (collider, name, type, summary)
COLLIDER_CASES = [
    ({}, "unknown", "unknown", ""),
    ({"type": "plane"}, "unknown", "plane", "origin: " + P0 + "  normal: (0.00, 1.00, 0.00)"),
    ({"type": "plane", "name": "floor", "origin": [1, -9.81, 0.005, 7], "normal": [0, 1, 0]}, "floor", "plane",
     "origin: (1.00, -9.81, 0.01)  normal: (0.00, 1.00, 0.00)"),
    ({"type": "sphere", "center": [1, 2, 3], "radius": 0.25}, "unknown", "sphere",
     "center: (1.00, 2.00, 3.00)  radius: 0.25"),
    ({"type": "sphere"}, "unknown", "sphere", "center: " + P0 + "  radius: 0.00"),
    ({"type": "capsule"}, "unknown", "capsule", "start: " + P0 + "  end: (0.00, 4.00, 0.00)  radius: 0.00"),
    ({"type": "capsule", "start": [4, 4, 4], "radius": 1.5}, "unknown", "capsule",
     "start: (4.00, 4.00, 4.00)  end: (0.00, 4.00, 0.00)  radius: 1.50"),
    ({"type": "mesh", "path": "m.obj", "name": "board"}, "board", "mesh", "path: m.obj"),
    ({"type": "mesh"}, "unknown", "mesh", "path: "),
    ({"type": "box", "center": 5}, "unknown", "box", ""),
]


@pytest.mark.parametrize("collider,name,type_,summary", COLLIDER_CASES)
def test_collider_records(core, tmp_path, collider, name, type_, summary):
    header = header_of(core, tmp_path, {"type": "scene", "fabrics": [], "colliders": [collider]})
    (info,) = header.colliders
    assert (info.name, info.type, info.summary) == (name, type_, summary)


E302_NULL = "[json.exception.type_error.302] type must be number, but is null"
E306 = "[json.exception.type_error.306] cannot use value() with "

# (document, Python exception, exact text or None)
FAILURE_CASES = [
    ({"fabrics": []}, ValueError, "The given JSON is not a valid scene."),
    ({"type": "Scene", "fabrics": []}, ValueError, "The given JSON is not a valid scene."),
    ("[1]", RuntimeError, "[json.exception.type_error.305] cannot use operator[] with a string argument with array"),
    ({"type": "scene"}, RuntimeError, "[json.exception.out_of_range.403] key 'fabrics' not found"),
    ({"type": "scene", "fabrics": [], "version": True}, RuntimeError,
     "[json.exception.type_error.302] type must be string, but is boolean"),
    ({"type": "scene", "fabrics": [], "version": "beta"}, ValueError, None),
    ({"type": "scene", "fabrics": [], "version": "1e40"}, IndexError, None),
    ({"type": "scene", "fabrics": [], "name": 5}, RuntimeError,
     "[json.exception.type_error.302] type must be string, but is number"),
    ({"type": "scene", "fabrics": [3]}, RuntimeError, E306 + "number"),
    ({"type": "scene", "fabrics": [{"pins": []}]}, RuntimeError, E306 + "array"),
    ({"type": "scene", "fabrics": [{"rows": 1e10}]}, ValueError, None),
    ({"type": "scene", "fabrics": [{"rotation": [0, 0, 0]}]}, RuntimeError, E302_NULL),
    ({"type": "scene", "fabrics": [{"rotation": "identity"}]}, RuntimeError,
     "[json.exception.type_error.305] cannot use operator[] with a numeric argument with string"),
    ({"type": "scene", "fabrics": [], "colliders": [{"type": "sphere", "center": [1, 2]}]}, RuntimeError, E302_NULL),
    ({"type": "scene", "fabrics": [], "colliders": [{"type": "plane", "normal": None}]}, RuntimeError, E302_NULL),
    ({"type": "scene", "fabrics": [], "colliders": [{"type": "capsule", "end": {"x": 1}}]}, RuntimeError,
     "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object"),
    ({"type": "scene", "fabrics": [], "colliders": [{"type": "plane", "origin": [0, "a", 0]}]}, RuntimeError,
     "[json.exception.type_error.302] type must be number, but is string"),
    ({"type": "scene", "fabrics": [], "colliders": 7}, RuntimeError, E306 + "number"),
]


@pytest.mark.parametrize("doc,err,text", FAILURE_CASES)
def test_header_failures(core, tmp_path, doc, err, text):
    with pytest.raises(err) as info:
        header_of(core, tmp_path, doc)
    if text is not None:
        assert str(info.value) == text
    elif err is ValueError and "rows" in json.dumps(doc):
        assert '"rows"' in str(info.value)


@pytest.mark.parametrize("doc", [
    '{"type": "scene", "fabrics": [{"rotation": [%s, 0, 0, 0]}]}',
    '{"type": "scene", "fabrics": [], "colliders": [{"type": "plane", "origin": %s}]}',
])
def test_deeply_nested_values_are_judged_by_kind(core, tmp_path, doc):
    deep = "[" * 100000 + "]" * 100000
    with pytest.raises(RuntimeError) as info:
        header_of(core, tmp_path, doc % deep)
    assert str(info.value) == "[json.exception.type_error.302] type must be number, but is array"


def test_unreadable_files(core, tmp_path):
    for path in (str(tmp_path / "missing.json"), str(tmp_path)):
        with pytest.raises(RuntimeError) as info:
            core.SceneLoader.get_scene_header(path)
        assert str(info.value) == "Could not open file: " + path
    path = write(tmp_path, '{"type": "scene", "fabrics": []} // note')
    with pytest.raises(RuntimeError) as info:
        core.SceneLoader.get_scene_header(path)
    assert str(info.value).startswith("Invalid JSON in " + path + ": [json.exception.parse_error.")


def test_summary_opens_no_named_file(core, tmp_path):
    doc = {
        "type": "scene", "name": "Missing files", "physics": "nowhere/physics.json",
        "fabrics": {"b": {"name": "shirt", "type": "mesh", "path": "nowhere/shirt.obj",
                          "material": "nowhere/denim.json"},
                    "a": {"name": "sheet", "rows": 3, "cols": 4, "spacing": 0.5}},
        "colliders": [{"type": "mesh", "path": "nowhere/board.obj", "name": "board"}, {"type": "plane"}],
    }
    header = header_of(core, tmp_path, doc)
    assert header.physics_preset == "nowhere/physics.json"
    assert [fabric_tuple(f) for f in header.fabrics] == [
        ("sheet", "grid", 3, 4, 0.5, "", "default_material", "none"),
        ("shirt", "mesh", 0, 0, 0.0, "shirt", "denim", "none"),
    ]
    assert [(c.name, c.type) for c in header.colliders] == [("board", "mesh"), ("unknown", "plane")]


def test_records_are_read_only_views_that_keep_the_header_alive(core, tmp_path):
    header = header_of(core, tmp_path, {"type": "scene", "fabrics": [{"name": "a"}], "colliders": [{}]})
    assert header.fabrics is not header.fabrics
    assert header.fabrics[0] is header.fabrics[0]
    fabric, collider = header.fabrics[0], header.colliders[0]
    del header
    assert fabric.name == "a" and collider.type == "unknown"
    for obj, attr, value in ((fabric, "name", "b"), (fabric, "rows", 3), (collider, "summary", "")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, value)
    for attr in ("translation", "rotation"):
        assert not hasattr(fabric, attr)
    for cls in (core.SceneHeader, core.FabricInfo, core.ColliderInfo):
        with pytest.raises(TypeError, match=r"\." + cls.__name__ + ": No constructor defined!$"):
            cls()


def test_snapshot_header_view(core, tmp_path):
    if not hasattr(getattr(core, "StateSerializer", None), "get_state_info"):
        pytest.skip("snapshot reader not bound")
    # magic, version, flags, frame (uint32), time, particle count (int32), CRC, reserved
    header = b"VELOR\0" + struct.pack("<BBIdiII", 255, 0, 4294967295, 1.5, -1, 0, 0)
    path = tmp_path / "state.bin"
    path.write_bytes(header)
    info = core.StateSerializer.get_state_info(str(path))
    assert (info.version, info.frame, info.timestamp, info.particle_count) == (255, 4294967295, 1.5, -1)
    assert type(info.version) is int
    with pytest.raises(AttributeError):
        info.frame = 3
    with pytest.raises(TypeError, match=r"\.StateInfo: No constructor defined!$"):
        core.StateInfo()
