"""Paths and texts that the file layer must not trust: paths with a NUL byte
(refused before anything is opened), paths that name no regular file (a
device, directory, FIFO or socket: a file that cannot be opened, and nothing
blocks), texts that are not UTF-8 (they reach Python as str with backslash
escapes, never as UnicodeDecodeError) and numbers beyond the float range.

The readers of non-regular files run in a child interpreter, one per kind of
file, so that a reader that blocks on a FIFO or reads a device without end
fails its case instead of hanging or exhausting the test run."""
import faulthandler
import json
import os
import socket
import subprocess
import sys
import tempfile

import numpy as np
import pytest

TRIANGLE_OBJ = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
MATERIAL_JSON = '{"type": "material", "density": 0.5, "compliance": {}}'
PHYSICS_JSON = '{"type": "physics", "substeps": 3}'
SCENE_JSON = '{"type": "scene", "name": "short", "fabrics": []}'


def material(core):
    return core.ClothMaterial(1.0, 2.0, 3.0, 4.0)


def material_tuple(m):
    return (m.density, m.structural_compliance, m.shear_compliance, m.bending_compliance)


def grid(core, name="c"):
    solver, world = core.Solver(), core.World()
    cloth = core.Cloth(name, core.ClothMaterial(0.1, 0.0, 0.0, 0.0))
    core.ClothMesh().init_grid(2, 2, 0.1, cloth, solver)
    world.add_cloth(cloth)
    return solver, world, cloth


def load_scene_document(core, directory, **members):
    """Loads a scene document holding `members`, written beside the path it names."""
    document = {"type": "scene", "fabrics": []}
    document.update(members)
    scene = os.path.join(directory, "scene.json")
    with open(scene, "w") as f:
        json.dump(document, f)
    solver, world = core.Solver(), core.World()
    core.SceneLoader.load_scene(scene, solver, world)
    return solver, world


def mesh_fabric(path):
    return {"fabrics": [{"type": "mesh", "path": path, "material": None}]}


def mesh_collider(path):
    return {"colliders": [{"type": "mesh", "path": path}]}


def obj_naming_material_library(directory, library):
    obj = os.path.join(directory, "with_library.obj")
    with open(obj, "w") as f:
        f.write("mtllib " + library + "\n" + TRIANGLE_OBJ)
    return obj


def alembic_open(core, path):
    solver, _, cloth = grid(core)
    positions = np.array([p.get_position() for p in solver.get_particles()])
    return core.AlembicExporter().open(path, ["c"], positions, [cloth.get_triangles()],
                                       [cloth.get_particle_indices()])


# --- paths with a NUL byte ----------------------------------------------------

def write_text(text):
    def prepare(core, path):
        with open(path, "w") as f:
            f.write(text)
    return prepare


def write_snapshot(core, path):
    solver, world, _ = grid(core)
    assert core.StateSerializer.save(path, solver, world)


# (case, the name before the NUL, what makes a valid file of that name or None
# for a writer, the call with the whole path). Each call must raise ValueError
# naming the whole path; a reader must not read the shorter name, a writer
# must not create it.
NUL_CASES = [
    ("load_material", "m.json", write_text(MATERIAL_JSON),
     lambda c, p: c.ConfigLoader.load_material(p, material(c))),
    ("load_physics", "p.json", write_text(PHYSICS_JSON), lambda c, p: c.ConfigLoader.load_physics(p, c.Solver(), c.World())),
    ("load_scene", "s.json", write_text(SCENE_JSON), lambda c, p: c.SceneLoader.load_scene(p, c.Solver(), c.World())),
    ("get_scene_header", "s.json", write_text(SCENE_JSON), lambda c, p: c.SceneLoader.get_scene_header(p)),
    ("snapshot load", "s.bin", write_snapshot, lambda c, p: c.StateSerializer.load(p, *grid(c)[:2])),
    ("snapshot header", "s.bin", write_snapshot, lambda c, p: c.StateSerializer.get_state_info(p)),
    ("OBJLoader.load", "m.obj", write_text(TRIANGLE_OBJ), lambda c, p: c.OBJLoader.load(p)),
    ("MeshCollider", "m.obj", write_text(TRIANGLE_OBJ), lambda c, p: c.MeshCollider(p, 0.2)),
    ("World.add_mesh_collider", "m.obj", write_text(TRIANGLE_OBJ), lambda c, p: c.World().add_mesh_collider(p, 0.2, "m")),
    ("scene mesh fabric path", "m.obj", write_text(TRIANGLE_OBJ),
     lambda c, p: load_scene_document(c, os.path.dirname(p), **mesh_fabric(p))),
    ("scene mesh collider path", "m.obj", write_text(TRIANGLE_OBJ),
     lambda c, p: load_scene_document(c, os.path.dirname(p), **mesh_collider(p))),
    ("scene physics path", "p.json", write_text(PHYSICS_JSON),
     lambda c, p: load_scene_document(c, os.path.dirname(p), physics=p)),
    ("scene material path", "m.json", write_text(MATERIAL_JSON),
     lambda c, p: load_scene_document(c, os.path.dirname(p), fabrics=[{"rows": 2, "cols": 2, "material": p}])),
    ("save_material", "m.json", None, lambda c, p: c.ConfigLoader.save_material(p, material(c), "m")),
    ("save_physics", "p.json", None, lambda c, p: c.ConfigLoader.save_physics(p, c.Solver(), c.World(), "p")),
    ("save_scene", "s.json", None, lambda c, p: c.SceneExporter.save_scene(p, "s", *grid(c)[:2])),
    ("snapshot save", "s.bin", None, lambda c, p: c.StateSerializer.save(p, *grid(c)[:2])),
    ("export_obj", "c.obj", None, lambda c, p: c.OBJExporter.export_obj(p, grid(c)[2], grid(c)[0])),
    ("AlembicExporter.open", "c.abc", None, alembic_open),
]


@pytest.mark.parametrize("short, prepare, call", [c[1:] for c in NUL_CASES], ids=[c[0] for c in NUL_CASES])
def test_path_with_a_nul_byte_is_refused(core, tmp_path, short, prepare, call):
    short_path = str(tmp_path / short)
    if prepare is not None:
        prepare(core, short_path)
    before = sorted(os.listdir(tmp_path))
    path = short_path + "\0.bak"
    with pytest.raises(ValueError) as raised:
        call(core, path)
    assert str(raised.value) == "Path has an embedded NUL byte: " + short_path + "\\x00.bak"
    assert sorted(f for f in os.listdir(tmp_path) if f != "scene.json") == before


def test_nul_path_leaves_an_open_archive_and_a_material_untouched(core, tmp_path):
    solver, _, cloth = grid(core)
    positions = np.array([p.get_position() for p in solver.get_particles()])
    exporter = core.AlembicExporter()
    first = str(tmp_path / "first.abc")
    assert exporter.open(first, ["c"], positions, [cloth.get_triangles()], [cloth.get_particle_indices()])
    with pytest.raises(ValueError):
        exporter.open(first + "\0", ["d"], positions, [cloth.get_triangles()], [cloth.get_particle_indices()])
    exporter.write_frame(positions, 0.0)  # still writes the first archive
    exporter.close()
    decoded = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.dirname(__file__)), "data",
                                                           "alembic", "ogawa_walk.py"), first],
                             capture_output=True, text=True)
    assert decoded.returncode == 0, decoded.stdout + decoded.stderr
    assert "c_mesh" in decoded.stdout and "d_mesh" not in decoded.stdout

    write_text(MATERIAL_JSON)(core, str(tmp_path / "m.json"))
    m = material(core)
    with pytest.raises(ValueError):
        core.ConfigLoader.load_material(str(tmp_path / "m.json") + "\0", m)
    assert material_tuple(m) == (1.0, 2.0, 3.0, 4.0)


# --- texts that are not UTF-8 -------------------------------------------------

# Byte strings whose invalid bytes must come back as \xNN, exactly as
# Python's own "backslashreplace" decoding writes them.
RAW_TEXTS = [
    b"plain",
    b"\xe6",
    b"a\xe6b",
    b"\xff\xfe",
    b"\x80",
    b"\xc0\x80",  # overlong NUL
    b"\xe0\x80\xaf",  # overlong slash
    b"\xed\xa0\x80",  # surrogate
    b"\xf4\x90\x80\x80",  # beyond U+10FFFF
    b"\xf0\x9f\x98",  # cut short
    b"\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9",  # valid euro sign, emoji, e acute
    b"\xf0\x9f\x98\xe2\x82\xac",  # a cut sequence before a valid one
    b"nul\x00inside",
]


@pytest.mark.parametrize("raw", RAW_TEXTS, ids=[r.hex() for r in RAW_TEXTS])
def test_engine_texts_decode_with_backslash_escapes(core, tmp_path, raw):
    expected = raw.decode("utf-8", "backslashreplace")
    collider = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    collider.set_name(raw)
    assert collider.get_name() == expected
    assert core.Cloth(raw, material(core)).get_name() == expected
    # The same text inside an exception message (a NUL stands for itself
    # there as \x00, since a message ends at its first NUL).
    missing = os.fsencode(tmp_path) + b"/" + raw.replace(b"\0", b"")
    with pytest.raises(RuntimeError) as raised:
        core.MeshCollider(missing, 0.2)
    assert str(raised.value) == "Could not load mesh: " + missing.decode("utf-8", "backslashreplace")


def bytes_path(tmp_path, name):
    return os.fsencode(tmp_path) + b"/" + name


def shown(path):
    return path.decode("utf-8", "backslashreplace")


def cloth_named_e6(core):
    solver, world = core.Solver(), core.World()
    cloth = core.Cloth(b"\xe6", material(core))
    core.ClothMesh().init_grid(2, 2, 0.1, cloth, solver)
    world.add_cloth(cloth)
    return solver, world, cloth


def export_stale_cloth(core, tmp_path):
    solver, _, cloth = cloth_named_e6(core)
    solver.clear()
    core.OBJExporter.export_obj(str(tmp_path / "c.obj"), cloth, solver)


def frame_with_fewer_positions(core, tmp_path):
    exporter = core.AlembicExporter()
    assert exporter.open(str(tmp_path / "a.abc"), [b"\xe6"], np.zeros((3, 3)), [[0, 1, 2]], [[0, 1, 2]])
    exporter.write_frame(np.zeros((2, 3)), 0.0)


def write_bytes(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def parse_error(document_path, column, last_read):
    return (f"Invalid JSON in {document_path}: [json.exception.parse_error.101] parse error at line 1, column "
            f"{column}: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
            f"last read: '{last_read}'")


MISSING = b"no/such/\xe6"

# (site, call(core, tmp_path), error type, expected text(tmp_path))
TEXT_CASES = [
    ("load_material of a preset quoting byte e6", lambda c, t: c.ConfigLoader.load_material(
        write_bytes(t, "p.json", b'{"type": "\xe6"}'), material(c)), RuntimeError,
     lambda t: parse_error(t / "p.json", 12, '"\\xe6"')),
    ("load_material of a bytes path", lambda c, t: c.ConfigLoader.load_material(
        bytes_path(t, MISSING), material(c)), RuntimeError,
     lambda t: "Could not open file: " + shown(bytes_path(t, MISSING))),
    ("save_material to a bytes path", lambda c, t: c.ConfigLoader.save_material(
        bytes_path(t, MISSING), material(c), "m"), RuntimeError,
     lambda t: "Could not open file: " + shown(bytes_path(t, MISSING))),
    ("save_material to a bytes path with a NUL", lambda c, t: c.ConfigLoader.save_material(
        bytes_path(t, b"\xe6\0"), material(c), "m"), ValueError,
     lambda t: "Path has an embedded NUL byte: " + shown(bytes_path(t, b"\xe6")) + "\\x00"),
    ("load_scene of a scene quoting bytes", lambda c, t: c.SceneLoader.load_scene(
        write_bytes(t, "s.json", b'{"type": "scene", "name": "a\xe6\xff"}'), c.Solver(), c.World()), RuntimeError,
     lambda t: parse_error(t / "s.json", 30, '"a\\xe6\\xff')),
    ("get_scene_header of a bytes path", lambda c, t: c.SceneLoader.get_scene_header(bytes_path(t, MISSING)),
     RuntimeError, lambda t: "Could not open file: " + shown(bytes_path(t, MISSING))),
    ("save_scene to a bytes path", lambda c, t: c.SceneExporter.save_scene(
        bytes_path(t, MISSING), "s", *grid(c)[:2]), RuntimeError,
     lambda t: "Could not open file: " + shown(bytes_path(t, MISSING))),
    ("World.add_mesh_collider of a bytes path", lambda c, t: c.World().add_mesh_collider(
        bytes_path(t, MISSING), 0.2, "m"), RuntimeError,
     lambda t: "Could not load mesh: " + shown(bytes_path(t, MISSING))),
    ("export_obj to a bytes path", lambda c, t: c.OBJExporter.export_obj(
        bytes_path(t, MISSING), grid(c)[2], grid(c)[0]), RuntimeError,
     lambda t: "Could not open file: " + shown(bytes_path(t, MISSING))),
    ("export_obj of a cloth named e6", export_stale_cloth, IndexError,
     lambda t: "OBJExporter: particle id 0 at position 0 of cloth '\\xe6' is not one of the 0 particles of the solver"),
    ("write_frame of a cloth named e6", frame_with_fewer_positions, IndexError,
     lambda t: "particle id 2 of cloth '\\xe6' is not one of the 2 positions"),
]


@pytest.mark.parametrize("call, error, text", [c[1:] for c in TEXT_CASES], ids=[c[0] for c in TEXT_CASES])
def test_exception_texts_that_are_not_utf8_keep_their_type(core, tmp_path, call, error, text):
    with pytest.raises(Exception) as raised:
        call(core, tmp_path)
    assert type(raised.value) is error
    assert str(raised.value) == text(tmp_path)


def test_texts_held_from_files_come_back(core, tmp_path):
    # A collider name restored from a snapshot, a mesh path read from disk.
    mesh = bytes_path(tmp_path, b"m\xe6.obj")
    with open(mesh, "w") as f:
        f.write(TRIANGLE_OBJ)
    solver, world, _ = grid(core)
    world.add_mesh_collider(mesh, 0.2, b"n\xe6")
    snapshot = str(tmp_path / "s.bin")
    assert core.StateSerializer.save(snapshot, solver, world)
    target_solver, target_world, _ = grid(core)
    target_world.add_collider(core.MeshCollider(mesh, 0.2))
    assert core.StateSerializer.load(snapshot, target_solver, target_world)
    restored = target_world.get_colliders()[0]
    assert restored.get_name() == "n\\xe6"
    assert restored.get_mesh_path() == shown(mesh)


# --- numbers beyond the float range ------------------------------------------

FLOAT_MAX = float(np.finfo(np.float32).max)
HALFWAY = 2.0**128 - 2.0**103  # between the largest float and 2^128: rounds up
BEYOND_FLOAT = [1e39, -1e39, 1e308, HALFWAY, -HALFWAY, np.nextafter(HALFWAY, 0.0), np.nextafter(FLOAT_MAX, np.inf),
                FLOAT_MAX, 2.5, 0.1, 1e-50, -1e-46]


def as_float32(value):
    with np.errstate(over="ignore"):
        return float(np.float32(value))


@pytest.mark.parametrize("value", BEYOND_FLOAT, ids=[repr(float(v)) for v in BEYOND_FLOAT])
def test_scene_summary_narrows_to_float_by_rounding(core, tmp_path, value):
    path = tmp_path / "s.json"
    path.write_text(json.dumps({"type": "scene", "version": float(value), "fabrics": [{"spacing": float(value)}]}))
    header = core.SceneLoader.get_scene_header(str(path))
    assert (header.version, header.fabrics[0].spacing) == (as_float32(value), as_float32(value))


# --- files that are not regular -----------------------------------------------

def not_opened(path):
    return RuntimeError, "Could not open file: " + path


# (reader, call(core, path, work directory), expected for a path that names no
# regular file: an exception type and text, or a result with the text that
# must appear on standard output or standard error).
READERS = [
    ("load_material", lambda c, p, w: c.ConfigLoader.load_material(p, material(c)), not_opened),
    ("load_physics", lambda c, p, w: c.ConfigLoader.load_physics(p, c.Solver(), c.World()), not_opened),
    ("load_scene", lambda c, p, w: c.SceneLoader.load_scene(p, c.Solver(), c.World()), not_opened),
    ("get_scene_header", lambda c, p, w: c.SceneLoader.get_scene_header(p), not_opened),
    ("snapshot load", lambda c, p, w: c.StateSerializer.load(p, c.Solver(), c.World()),
     lambda p: (RuntimeError, "File not found.")),
    ("snapshot header", lambda c, p, w: c.StateSerializer.get_state_info(p), lambda p: (RuntimeError, "File not found.")),
    ("OBJLoader.load", lambda c, p, w: c.OBJLoader.load(p),
     lambda p: ((False, [], []), "OBJ Error: Cannot open file [" + p + "]: not a regular file")),
    ("MeshCollider", lambda c, p, w: c.MeshCollider(p, 0.2), lambda p: (RuntimeError, "Could not load mesh: " + p)),
    ("World.add_mesh_collider", lambda c, p, w: c.World().add_mesh_collider(p, 0.2, "m"),
     lambda p: (RuntimeError, "Could not load mesh: " + p)),
    ("scene mesh fabric", lambda c, p, w: load_scene_document(c, w, **mesh_fabric(p)),
     lambda p: (RuntimeError, "SceneLoader: could not load OBJ: " + p)),
    ("scene mesh collider", lambda c, p, w: load_scene_document(c, w, **mesh_collider(p)),
     lambda p: (RuntimeError, "Could not load mesh: " + p)),
    ("scene physics preset", lambda c, p, w: load_scene_document(c, w, physics=p), not_opened),
    ("scene material preset", lambda c, p, w: load_scene_document(c, w, fabrics=[{"material": p}]), not_opened),
    ("OBJ material library", lambda c, p, w: (lambda r: (r[0], len(r[1]), r[2]))(
        c.OBJLoader.load(obj_naming_material_library(w, p))),
     lambda p: ((True, 3, [0, 1, 2]), "OBJ Warning: Material file [ " + p + " ] not found in a path : ")),
]

KINDS = ["character device", "directory", "fifo without a writer", "socket"]


def make_path(kind, work):
    if kind == "character device":
        return "/dev/zero", None
    path = os.path.join(work, kind.replace(" ", "_"))
    if kind == "directory":
        os.mkdir(path)
        return path, None
    if kind == "fifo without a writer":
        os.mkfifo(path)
        return path, None
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    return path, listener


def captured(call):
    """Runs call with the process's standard output and error (where the
    engine writes) going to files; returns (outcome, out, err)."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(1), os.dup(2)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        os.dup2(out.fileno(), 1)
        os.dup2(err.fileno(), 2)
        try:
            try:
                outcome = ("result", call())
            except Exception as error:  # noqa: BLE001 - compared below
                outcome = ("error", type(error), str(error))
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
        out.seek(0)
        err.seek(0)
        return outcome, out.read().decode(errors="replace"), err.read().decode(errors="replace")


def run_readers(kind, work):
    """Child side: every reader on one path of `kind`. Prints one FAIL line
    per reader that does not give its expected outcome, then DONE."""
    import _weftkit_core as core

    path, keep = make_path(kind, work)
    failures = 0
    for name, call, expect in READERS:
        print("CASE", name, flush=True)
        # A reader that blocks or reads without end ends the child here.
        faulthandler.dump_traceback_later(60, exit=True)
        outcome, out, err = captured(lambda: call(core, path, work))
        faulthandler.cancel_dump_traceback_later()
        first, second = expect(path)
        if isinstance(first, type):
            ok = outcome == ("error", first, second)
        else:
            ok = outcome == ("result", first) and second in out + err
        if not ok:
            failures += 1
            print(f"FAIL {name}: {outcome!r}; output {out + err!r}", flush=True)
    del keep
    print("DONE", flush=True)
    return 1 if failures else 0


@pytest.mark.parametrize("kind", KINDS)
def test_only_regular_files_are_read(run_child_cases, tmp_path, kind):
    run_child_cases(__file__, kind, str(tmp_path), timeout=600)


if __name__ == "__main__":
    sys.exit(run_readers(sys.argv[1], sys.argv[2]))
