"""Hostile calls on the file layer's classes (presets, scenes, snapshots, OBJ,
Alembic, logger and the summary records), run in a child interpreter so that
a crash shows up as a failed test instead of taking the test run down. Each
call must raise one of the listed Python exceptions or give the stated
result."""
import gc
import math
import os
import struct
import sys
import tempfile
import zlib

NAN, INF = float("nan"), float("inf")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORK = os.environ.get("VELOR_HOSTILE_DIR", "")


def path(name):
    return os.path.join(WORK, name)


def write(name, data):
    p = path(name)
    with open(p, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return p


def grid(core, rows=3, cols=3):
    solver, world = core.Solver(), core.World()
    cloth = core.Cloth("c", core.ClothMaterial(0.1, 0.0, 0.0, 0.0))
    core.ClothMesh().init_grid(rows, cols, 0.1, cloth, solver)
    world.add_cloth(cloth)
    return solver, world, cloth


def scene_doc(fabric=None, collider=None, **top):
    import json

    doc = {"type": "scene", "fabrics": [fabric] if fabric is not None else []}
    if collider is not None:
        doc["colliders"] = [collider]
    doc.update(top)
    return json.dumps(doc)


def load_scene(core, text):
    p = write("scene.json", text)
    solver, world = core.Solver(), core.World()
    core.SceneLoader.load_scene(p, solver, world)
    return len(solver.get_particles()), len(world.get_colliders())


def load_scene_onto(core, text, held):
    p = write("scene.json", text)
    solver, world = core.Solver(), core.World()
    for _ in range(held):
        solver.add_particle(core.Particle([0, 0, 0]))
    core.SceneLoader.load_scene(p, solver, world)
    return len(solver.get_particles())


def header(core, text):
    return core.SceneLoader.get_scene_header(write("header.json", text))


# --- snapshots ----------------------------------------------------------------

def snapshot(core):
    solver, world, _ = grid(core)
    world.add_sphere_collider([0, 0, 0], 0.5, 0.2, "ball")
    p = path("state.bin")
    core.StateSerializer.save(p, solver, world)
    with open(p, "rb") as f:
        return bytearray(f.read())


def with_crc(data):
    data = bytearray(data)
    data[24:28] = b"\0\0\0\0"
    data[24:28] = struct.pack("<I", zlib.crc32(bytes(data)) & 0xFFFFFFFF)
    return bytes(data)


def load_bytes(core, data, scene=None):
    p = write("load.bin", bytes(data))
    if scene is None:
        solver, world, _ = grid(core)
        world.add_sphere_collider([0, 0, 0], 0.5, 0.2, "ball")
    else:
        solver, world = scene
    return core.StateSerializer.load(p, solver, world)


def name_length(core, length):
    # The collider's name length field sits at 100 + 112 in this file.
    data = snapshot(core)
    data[212:216] = struct.pack("<I", length)
    return load_bytes(core, with_crc(data))


def nan_state_then_step(core):
    data = snapshot(core)
    nan = struct.pack("<d", NAN)
    # gravity, thickness, the sphere's radius and the first particle's position
    data[32:40] = nan
    data[88:96] = nan
    offset = 100 + 116 + 4 + 1 + 8 + 24
    data[offset:offset + 8] = struct.pack("<d", -INF)
    particles = 100 + 157 + 4
    data[particles:particles + 24] = nan * 3
    solver, world, _ = grid(core)
    world.add_sphere_collider([0, 0, 0], 0.5, 0.2, "ball")
    ok = load_bytes(core, with_crc(data), (solver, world))
    solver.update(world, 1 / 60)
    return ok, solver.get_frame()


def frame_at_int_limit(core):
    data = snapshot(core)
    data[8:12] = struct.pack("<i", 2**31 - 1)
    solver, world, _ = grid(core)
    world.add_sphere_collider([0, 0, 0], 0.5, 0.2, "ball")
    ok = load_bytes(core, with_crc(data), (solver, world))
    solver.update(world, 1 / 60)
    core.StateSerializer.save(path("wrapped.bin"), solver, world)
    return ok, solver.get_frame(), core.StateSerializer.get_state_info(path("wrapped.bin")).frame


def save_after_clear(core):
    solver, world, _ = grid(core)
    solver.clear()
    return core.StateSerializer.save(path("cleared.bin"), solver, world)


# --- OBJ ------------------------------------------------------------------------

def obj(core, text):
    ok, vertices, indices = core.OBJLoader.load(write("mesh.obj", text))
    return ok, len(vertices), indices


def export_stale(core):
    solver, world, cloth = grid(core)
    solver.clear()
    return core.OBJExporter.export_obj(path("stale.obj"), cloth, solver)


def export_other_solver(core):
    _, _, cloth = grid(core, 4, 4)
    small, _, _ = grid(core, 2, 2)
    return core.OBJExporter.export_obj(path("other.obj"), cloth, small)


# --- Alembic ------------------------------------------------------------------------

def abc(core, ids, corners, positions=None, frames=(), name="c"):
    import numpy as np

    exporter = core.AlembicExporter()
    if positions is None:
        positions = np.zeros((4, 3))
    ok = exporter.open(path("out.abc"), [name], positions, [corners], [ids])
    for frame in frames:
        exporter.write_frame(frame, 0.0)
    exporter.close()
    return ok


def abc_reopen_same_path(core):
    import numpy as np

    exporter = core.AlembicExporter()
    pos = np.zeros((3, 3))
    first = exporter.open(path("same.abc"), ["a"], pos, [[0, 1, 2]], [[0, 1, 2]])
    second = exporter.open(path("same.abc"), ["b"], pos, [[0, 1, 2]], [[0, 1, 2]])
    exporter.write_frame(pos, 1.0)
    del exporter
    gc.collect()
    return first, second, os.path.getsize(path("same.abc")) > 0


def abc_frame_without_open(core):
    import numpy as np

    exporter = core.AlembicExporter()
    exporter.write_frame(np.zeros((0, 3)), NAN)
    exporter.close()
    exporter.close()
    return None


# --- summaries ------------------------------------------------------------------------

def fabric_outlives_header(core):
    h = header(core, scene_doc({"name": "kept", "rows": 2}))
    fabric = h.fabrics[0]
    del h
    gc.collect()
    return fabric.name, fabric.rows


def state_info_outlives_file(core):
    solver, world, _ = grid(core)
    p = path("info.bin")
    core.StateSerializer.save(p, solver, world)
    info = core.StateSerializer.get_state_info(p)
    os.remove(p)
    return info.version, info.particle_count


def write_summary_field(core):
    h = header(core, scene_doc({}))
    h.fabrics[0].rows = 5


class Either(tuple):
    """Expected outcomes of a call whose result the file layer leaves open:
    any of these values or exception classes."""

    def __new__(cls, *outcomes):
        return super().__new__(cls, outcomes)


def is_error(e):
    return isinstance(e, type) and issubclass(e, BaseException)


BIG = "x" * (1 << 20)
DEEP = "[" * 200000 + "]" * 200000
LONE = "\udcff"

# (name, call, expected): expected is an exception class, a tuple of them, an
# Either of alternatives, or the value the call must return.
CASES = [
    # presets
    ("material missing file", lambda c: c.ConfigLoader.load_material(path("none.json"), c.ClothMaterial(1, 0, 0, 0)),
     RuntimeError),
    ("material from a directory", lambda c: c.ConfigLoader.load_material(WORK, c.ClothMaterial(1, 0, 0, 0)),
     RuntimeError),
    ("material binary garbage", lambda c: c.ConfigLoader.load_material(
        write("garbage.json", bytes(range(256))), c.ClothMaterial(1, 0, 0, 0)), RuntimeError),
    ("material path with a nul byte", lambda c: c.ConfigLoader.load_material(
        path("a\0b.json"), c.ClothMaterial(1, 0, 0, 0)), ValueError),
    ("material path as bytes of a missing file", lambda c: c.ConfigLoader.load_material(
        b"/nonexistent/x.json", c.ClothMaterial(1, 0, 0, 0)), (RuntimeError, TypeError)),
    ("material none", lambda c: c.ConfigLoader.load_material(path("x.json"), None), TypeError),
    ("material path int", lambda c: c.ConfigLoader.load_material(5, c.ClothMaterial(1, 0, 0, 0)), TypeError),
    ("material deeply nested", lambda c: c.ConfigLoader.load_material(
        write("deep.json", DEEP), c.ClothMaterial(1, 0, 0, 0)), RuntimeError),
    ("physics substeps beyond int", lambda c: c.ConfigLoader.load_physics(
        write("p.json", '{"substeps": 1e300}'), c.Solver(), c.World()), ValueError),
    ("physics substeps nan literal", lambda c: c.ConfigLoader.load_physics(
        write("p.json", '{"substeps": NaN}'), c.Solver(), c.World()), RuntimeError),
    ("physics from /dev/null", lambda c: c.ConfigLoader.load_physics("/dev/null", c.Solver(), c.World()),
     RuntimeError),
    ("physics none world", lambda c: c.ConfigLoader.load_physics(path("p.json"), c.Solver(), None), TypeError),
    ("save material into a missing directory", lambda c: c.ConfigLoader.save_material(
        path("no/such/dir.json"), c.ClothMaterial(1, 0, 0, 0), "m"), RuntimeError),
    ("save material onto a directory", lambda c: c.ConfigLoader.save_material(
        WORK, c.ClothMaterial(1, 0, 0, 0), "m"), RuntimeError),
    ("save material lone surrogate name", lambda c: c.ConfigLoader.save_material(
        path("s.json"), c.ClothMaterial(1, 0, 0, 0), LONE), (TypeError, UnicodeError)),
    ("save material non-finite then load", lambda c: (c.ConfigLoader.save_material(
        path("nan.json"), c.ClothMaterial(NAN, INF, -INF, 0), "n"),
        c.ConfigLoader.load_material(path("nan.json"), c.ClothMaterial(1, 0, 0, 0))), RuntimeError),
    ("save physics none solver", lambda c: c.ConfigLoader.save_physics(path("p.json"), None, c.World(), "p"),
     TypeError),
    ("save physics megabyte name", lambda c: c.ConfigLoader.save_physics(
        path("big.json"), c.Solver(), c.World(), BIG), None),
    # scenes
    ("scene missing file", lambda c: c.SceneLoader.load_scene(path("none.json"), c.Solver(), c.World()),
     RuntimeError),
    ("scene deeply nested", lambda c: load_scene(c, DEEP), RuntimeError),
    ("header deeply nested", lambda c: header(c, DEEP), RuntimeError),
    ("scene deeply nested fabric", lambda c: load_scene(
        c, '{"type": "scene", "fabrics": [' + DEEP + "]}"), RuntimeError),
    ("scene none solver", lambda c: c.SceneLoader.load_scene(path("scene.json"), None, c.World()), TypeError),
    ("scene grid beyond int", lambda c: load_scene(c, scene_doc({"rows": 1e10, "cols": 1})), ValueError),
    ("scene grid too large", lambda c: load_scene(c, scene_doc({"rows": 2**31 - 1, "cols": 2**31 - 1})),
     ValueError),
    ("scene grid of nine million particles", lambda c: load_scene(
        c, scene_doc({"rows": 3000, "cols": 3000, "material": None})), ValueError),
    ("scene grid past a million particles", lambda c: load_scene(
        c, scene_doc({"rows": 1025, "cols": 1024, "material": None})), ValueError),
    ("scene grid past a million with the solver's own", lambda c: load_scene_onto(
        c, scene_doc({"rows": 1024, "cols": 1024, "material": None}), 1), ValueError),
    ("scene grid one negative side", lambda c: load_scene(c, scene_doc({"rows": -1, "cols": 3})),
     (ValueError, RuntimeError)),
    ("scene grid of huge spacing", lambda c: load_scene(c, scene_doc({"rows": 2, "cols": 2, "spacing": 1e308},
                                                                 physics={"substeps": 1})), (4, 0)),
    ("scene mesh fabric from a directory", lambda c: load_scene(c, scene_doc({"type": "mesh", "path": WORK})),
     RuntimeError),
    ("scene material naming the scene itself", lambda c: load_scene(
        c, scene_doc({"material": path("scene.json")})), ValueError),
    ("scene physics naming /dev/null", lambda c: load_scene(c, scene_doc(physics="/dev/null")), RuntimeError),
    ("scene mesh collider missing file", lambda c: load_scene(
        c, scene_doc(collider={"type": "mesh", "path": path("none.obj")})), RuntimeError),
    ("scene rotation of a huge array", lambda c: load_scene(
        c, scene_doc({"rows": 1, "cols": 1, "rotation": [0] * 100000 + [1]})), (1, 0)),
    ("header version beyond float", lambda c: header(c, scene_doc(version="1e40")), IndexError),
    ("header version without a number", lambda c: header(c, scene_doc(version="abc")), ValueError),
    ("header version nan text", lambda c: math.isnan(header(c, scene_doc(version="nan")).version), True),
    ("header megabyte collider name", lambda c: len(header(
        c, scene_doc(collider={"type": "mesh", "name": BIG, "path": BIG})).colliders[0].summary), len(BIG) + 6),
    ("save scene into a missing directory", lambda c: c.SceneExporter.save_scene(
        path("no/dir/s.json"), "s", *grid(c)[:2]), RuntimeError),
    ("save scene after the solver was cleared", lambda c: _save_cleared_scene(c), None),
    ("save scene lone surrogate name", lambda c: c.SceneExporter.save_scene(
        path("s.json"), LONE, *grid(c)[:2]), (TypeError, UnicodeError)),
    ("save scene none world", lambda c: c.SceneExporter.save_scene(path("s.json"), "s", c.Solver(), None),
     TypeError),
    # snapshots
    ("snapshot missing file", lambda c: c.StateSerializer.load(path("none.bin"), c.Solver(), c.World()),
     RuntimeError),
    ("snapshot from a directory", lambda c: c.StateSerializer.load(WORK, c.Solver(), c.World()),
     Either(RuntimeError, False)),
    ("snapshot empty file", lambda c: load_bytes(c, b""), False),
    ("snapshot header only", lambda c: load_bytes(c, with_crc(snapshot(c)[:32])), False),
    ("snapshot truncated inside a collider", lambda c: load_bytes(c, with_crc(snapshot(c)[:150])), False),
    ("snapshot truncated inside the particles", lambda c: load_bytes(c, with_crc(snapshot(c)[:300])), False),
    ("snapshot name length past the end", lambda c: name_length(c, 0xFFFFFFFF), False),
    ("snapshot name length near the end", lambda c: name_length(c, 0xFFFFFFF0), False),
    ("snapshot collider count huge", lambda c: load_bytes(c, with_crc(
        snapshot(c)[:96] + struct.pack("<I", 0xFFFFFFFF) + snapshot(c)[100:])), False),
    ("snapshot unknown collider kind", lambda c: load_bytes(c, with_crc(
        snapshot(c)[:220] + b"\x07" + snapshot(c)[221:])), False),
    ("snapshot negative particle count", lambda c: load_bytes(c, with_crc(
        snapshot(c)[:20] + struct.pack("<i", -1) + snapshot(c)[24:])), False),
    ("snapshot constraint count huge", lambda c: load_bytes(c, with_crc(_constraint_count(c, 0xFFFFFFFF))), False),
    ("snapshot into an empty scene", lambda c: load_bytes(c, snapshot(c), (c.Solver(), c.World())), False),
    ("snapshot non-finite values then a step", nan_state_then_step, (True, 1)),
    ("snapshot frame at the int limit then a step", frame_at_int_limit, (True, -2**31, 2**31)),
    ("snapshot none solver", lambda c: c.StateSerializer.load(path("state.bin"), None, c.World()), TypeError),
    ("snapshot save into a missing directory", lambda c: c.StateSerializer.save(
        path("no/dir/s.bin"), c.Solver(), c.World()), RuntimeError),
    ("snapshot save after clear", save_after_clear, True),
    ("state info of 31 bytes", lambda c: c.StateSerializer.get_state_info(write("short.bin", b"V" * 31)),
     RuntimeError),
    ("state info missing file", lambda c: c.StateSerializer.get_state_info(path("none.bin")), RuntimeError),
    ("state info of garbage", lambda c: c.StateSerializer.get_state_info(
        write("g.bin", b"\xff" * 32)).particle_count, -1),
    ("state info outlives its file", state_info_outlives_file, (2, 9)),
    ("validate is not bound", lambda c: c.StateSerializer.validate, AttributeError),
    # OBJ
    ("obj missing file", lambda c: c.OBJLoader.load(path("none.obj")), (False, [], [])),
    ("obj directory", lambda c: c.OBJLoader.load(WORK), (False, [], [])),
    ("obj /dev/null", lambda c: c.OBJLoader.load("/dev/null"), (False, [], [])),
    ("obj face past the vertices", lambda c: obj(c, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"), (False, 0, [])),
    ("obj face relative before the start", lambda c: obj(c, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -4\n"),
     (False, 0, [])),
    ("obj quad past the vertices", lambda c: obj(c, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3 9\n"), (False, 0, [])),
    ("obj face index zero", lambda c: obj(c, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"), (False, 0, [])),
    ("obj face index beyond int", lambda c: obj(c, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99999999999\n"),
     (False, 0, [])),
    ("obj non-finite coordinates", lambda c: obj(c, "v nan inf -inf\nv 1e39 0 0\nv 0 1 0\nf 1 2 3\n")[:2],
     (True, 3)),
    ("obj exponent beyond int", lambda c: obj(c, "v 0 0 1e-2147483649\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"),
     (True, 3, [0, 1, 2])),
    ("obj vertex weight beyond int", lambda c: obj(c, "v 0 0 0\nvw 0 1e39 0.5\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"),
     (True, 3, [0, 1, 2])),
    ("obj missing material library", lambda c: obj(c, "mtllib " + path("none.mtl") + "\nv 0 0 0\n"),
     (True, 1, [])),
    ("obj path none", lambda c: c.OBJLoader.load(None), TypeError),
    ("obj export into a missing directory", lambda c: c.OBJExporter.export_obj(
        path("no/dir/c.obj"), grid(c)[2], grid(c)[0]), Either(None, RuntimeError)),
    ("obj export after the solver was cleared", export_stale, IndexError),
    ("obj export with a smaller solver", export_other_solver, IndexError),
    ("obj export none cloth", lambda c: c.OBJExporter.export_obj(path("c.obj"), None, c.Solver()), TypeError),
    # Alembic
    ("alembic id past the positions", lambda c: abc(c, [0, 1, 9], [0, 1, 9]), False),
    ("alembic negative id", lambda c: abc(c, [0, -1, 2], [0, 1, 2]), False),
    ("alembic corners outside the cloth", lambda c: abc(c, [0, 1, 2], [5, -7, 2**31 - 1, 1]), True),
    ("alembic frame with fewer positions", lambda c: abc(c, [0, 1, 3], [0, 1, 3], frames=[_zeros(2)]),
     (IndexError, RuntimeError, ValueError)),
    ("alembic non-finite positions", lambda c: abc(c, [0, 1, 2], [0, 1, 2], _full(3, NAN), [_full(3, INF)]), True),
    ("alembic unequal lists", lambda c: c.AlembicExporter().open(
        path("u.abc"), ["a", "b"], _zeros(3), [[0, 1, 2]], [[0], [1]]), RuntimeError),
    ("alembic positions one-dimensional", lambda c: c.AlembicExporter().open(
        path("u.abc"), ["a"], [0.0] * 9, [[0, 1, 2]], [[0, 1, 2]]), ValueError),
    ("alembic positions of four columns", lambda c: c.AlembicExporter().open(
        path("u.abc"), ["a"], _zeros(3, 4), [[0, 1, 2]], [[0, 1, 2]]), RuntimeError),
    ("alembic index list two-dimensional", lambda c: c.AlembicExporter().open(
        path("u.abc"), ["a"], _zeros(3), [[[0, 1, 2]]], [[0, 1, 2]]), ValueError),
    ("alembic index list of text", lambda c: c.AlembicExporter().open(
        path("u.abc"), ["a"], _zeros(3), [["x"]], [[0, 1, 2]]), ValueError),
    ("alembic index beyond int32", lambda c: c.AlembicExporter().open(
        path("u.abc"), ["a"], _zeros(3), [[2**40]], [[0, 1, 2]]), Either(OverflowError, ValueError, True)),
    ("alembic index tuple", lambda c: c.AlembicExporter().open(
        path("u.abc"), ["a"], _zeros(3), ([0, 1, 2],), [[0, 1, 2]]), TypeError),
    ("alembic into a missing directory", lambda c: abc_open_path(c, path("no/dir/x.abc")), False),
    ("alembic onto a directory", lambda c: abc_open_path(c, WORK), False),
    ("alembic name used twice", lambda c: c.AlembicExporter().open(
        path("t.abc"), ["a", "a"], _zeros(3), [[0, 1, 2], [0]], [[0, 1, 2], [0]]), False),
    ("alembic name with a slash", lambda c: abc(c, [0], [0], name="a/b"), False),
    ("alembic empty name", lambda c: abc(c, [0], [0], name=""), Either(True, False)),
    ("alembic name with a nul byte", lambda c: abc(c, [0], [0], name="a\0b"), Either(True, False)),
    ("alembic reopen the same path", abc_reopen_same_path, (True, True, True)),
    ("alembic frame and close without open", abc_frame_without_open, None),
    ("alembic positions none", lambda c: c.AlembicExporter().write_frame(None, 0.0), (TypeError, ValueError)),
    # logger
    ("logger nul byte", lambda c: c.Logger.info("a\0b"), None),
    ("logger megabyte message", lambda c: c.Logger.warn(BIG), None),
    ("logger lone surrogate", lambda c: c.Logger.error(LONE), (TypeError, UnicodeError)),
    ("logger none", lambda c: c.Logger.info(None), TypeError),
    # summaries
    ("fabric summary outlives its header", fabric_outlives_header, ("kept", 2)),
    ("summary fields are read-only", write_summary_field, AttributeError),
    ("summary classes have no constructor", lambda c: c.SceneHeader(), TypeError),
    ("state info has no constructor", lambda c: c.StateInfo(), TypeError),
    ("loader classes have no constructor", lambda c: c.StateSerializer(), TypeError),
]


def _zeros(n, cols=3):
    import numpy as np

    return np.zeros((n, cols))


def _full(n, value):
    import numpy as np

    return np.full((n, 3), value)


def abc_open_path(core, p):
    exporter = core.AlembicExporter()
    return exporter.open(p, ["a"], _zeros(3), [[0, 1, 2]], [[0, 1, 2]])


def _constraint_count(core, count):
    data = snapshot(core)
    solver, _, _ = grid(core)
    at = 100 + 157 + 4 + 56 * len(solver.get_particles())
    data[at:at + 4] = struct.pack("<I", count)
    return data


def _save_cleared_scene(core):
    solver, world, _ = grid(core)
    solver.clear()
    return core.SceneExporter.save_scene(path("cleared.json"), "s", solver, world)


def run_cases():
    import _weftkit_core as core

    failures = []
    for name, call, expected in CASES:
        print("CASE", name, flush=True)
        if isinstance(expected, Either):
            kinds = tuple(expected)
        elif isinstance(expected, tuple) and all(is_error(e) for e in expected):
            kinds = expected
        else:
            kinds = (expected,)
        errors = tuple(e for e in kinds if is_error(e))
        values = [e for e in kinds if not is_error(e)]
        try:
            result = call(core)
        except Exception as error:  # noqa: BLE001 - the type is checked below
            if not errors or not isinstance(error, errors):
                failures.append(f"{name}: raised {type(error).__name__}: {error}")
            elif not str(error):
                failures.append(f"{name}: {type(error).__name__} without a message")
            continue
        if not values:
            failures.append(f"{name}: returned {result!r} instead of raising {errors[0].__name__}")
        elif not any(result == v and type(result) is type(v) for v in values):
            failures.append(f"{name}: returned {result!r}, expected {expected!r}")
    for line in failures:
        print("FAIL", line, flush=True)
    print("DONE", flush=True)
    return 1 if failures else 0


def test_hostile_file_calls_raise_or_give_the_specified_result(run_child_cases):
    with tempfile.TemporaryDirectory() as work:
        run_child_cases(__file__, timeout=300, cwd=ROOT, env=dict(os.environ, VELOR_HOSTILE_DIR=work))


if __name__ == "__main__":
    sys.exit(run_cases())
