"""What the file layer's readers and writers ask of the thread and the machine:
every one of them works on a thread with a 64 KiB stack, and a JSON reader
given a file of several gigabytes that is not JSON fails at its first byte
without holding the file. Both run in a child interpreter, so that a reader
that overflows its stack or runs out of memory fails its test instead of
taking the test run down."""
import os
import resource
import sys
import threading

import pytest

from conftest import not_under_sanitizer

SMALL_STACK = 64 * 1024
BIG_FILE = 4 << 30


# --- child side: a 64 KiB stack ---------------------------------------------

def prepare(work):
    """The files the readers read: presets, an OBJ file with a material
    library, and a scene that names them all."""
    import json

    def put(name, text):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    mtl = put("tri.mtl", "newmtl red\nKd 1 0 0\n")
    files = {
        "material": put("material.json", '{"type": "material", "density": 0.5, "compliance": {"bending": 0.25}}'),
        "physics": put("physics.json", '{"type": "physics", "substeps": 3, "gravity": [0, -9.5, 0]}'),
        "obj": put("tri.obj", f"mtllib {mtl}\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n"),
    }
    files["scene"] = put("scene.json", json.dumps({
        "type": "scene", "name": "small stack", "physics": files["physics"],
        "fabrics": [{"name": "grid", "rows": 3, "cols": 3, "material": files["material"]},
                    {"name": "mesh", "type": "mesh", "path": files["obj"], "material": {"compliance": {}}}],
        "colliders": [{"type": "sphere", "name": "ball", "radius": 0.5},
                      {"type": "mesh", "name": "tri", "path": files["obj"]}],
    }))
    for name in ("state.bin", "out_material.json", "out_physics.json", "out_scene.json", "out.obj", "out.abc"):
        files[name] = os.path.join(work, name)
    return files


def scene(core, f):
    solver, world = core.Solver(), core.World()
    core.SceneLoader.load_scene(f["scene"], solver, world)
    return solver, world


def load_material(core, f):
    m = core.ClothMaterial(9.0, 8.0, 7.0, 6.0)
    core.ConfigLoader.load_material(f["material"], m)
    return (m.density, m.structural_compliance, m.shear_compliance, m.bending_compliance)


def load_physics(core, f):
    solver, world = core.Solver(), core.World()
    core.ConfigLoader.load_physics(f["physics"], solver, world)
    return solver.get_substeps(), list(world.get_gravity())


def load_scene(core, f):
    solver, world = scene(core, f)
    return (len(solver.get_particles()), [c.get_name() for c in world.get_cloths()],
            [c.get_name() for c in world.get_colliders()], solver.get_substeps())


def scene_header(core, f):
    h = core.SceneLoader.get_scene_header(f["scene"])
    return (h.name, h.physics_preset == f["physics"], [(x.name, x.rows, x.material, x.source) for x in h.fabrics],
            [(c.name, c.summary) for c in h.colliders])


def obj_load(core, f):
    ok, vertices, indices = core.OBJLoader.load(f["obj"])
    return ok, len(vertices), list(indices)


def save_snapshot(core, f):
    solver, world = scene(core, f)
    solver.update(world, 1 / 60)
    return core.StateSerializer.save(f["state.bin"], solver, world)


def load_snapshot(core, f):
    solver, world = scene(core, f)
    return core.StateSerializer.load(f["state.bin"], solver, world), solver.get_frame()


def state_info(core, f):
    info = core.StateSerializer.get_state_info(f["state.bin"])
    return info.version, info.frame, info.particle_count


def write_presets(core, f):
    solver, world = scene(core, f)
    core.ConfigLoader.save_material(f["out_material.json"], core.ClothMaterial(0.5, 1e-6, 1e-6, 0.25), "m")
    core.ConfigLoader.save_physics(f["out_physics.json"], solver, world, "p")
    core.SceneExporter.save_scene(f["out_scene.json"], "s", solver, world)
    core.OBJExporter.export_obj(f["out.obj"], world.get_cloths()[1], solver)
    return load_material(core, dict(f, material=f["out_material.json"])), obj_load(core, dict(f, obj=f["out.obj"]))


def write_alembic(core, f):
    import numpy as np

    positions = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    exporter = core.AlembicExporter()
    opened = exporter.open(f["out.abc"], ["tri"], positions, [[0, 1, 2]], [[0, 1, 2]])
    exporter.write_frame(positions + 0.5, 1 / 24)
    exporter.close()
    return opened, os.path.getsize(f["out.abc"]) > 0


# (name, call(core, files), expected result, or a function of the files that
# gives it), in the order they run: the snapshot cases read what the one
# before them wrote.
STACK_CASES = [
    ("load_material", load_material, (0.5, 1e-6, 1e-6, 0.25)),
    ("load_physics", load_physics, (3, [0.0, -9.5, 0.0])),
    ("load_scene", load_scene, (12, ["grid", "mesh"], ["ball", "tri"], 3)),
    ("get_scene_header", scene_header, lambda f: (
        "small stack", True, [("grid", 3, "material", ""), ("mesh", 0, "custom_material", "tri")],
        [("ball", "center: (0.00, 0.00, 0.00)  radius: 0.50"), ("tri", "path: " + f["obj"])])),
    ("OBJLoader.load", obj_load, (True, 3, [0, 1, 2])),
    ("MeshCollider from a path", lambda c, f: c.MeshCollider(f["obj"], 0.2).get_mesh_path(), lambda f: f["obj"]),
    ("World.add_mesh_collider", lambda c, f: (lambda w: (w.add_mesh_collider(f["obj"], 0.2, "m"),
                                                         len(w.get_colliders()))[1])(c.World()), 1),
    ("StateSerializer.save", save_snapshot, True),
    ("StateSerializer.load", load_snapshot, (True, 1)),
    ("StateSerializer.get_state_info", state_info, (2, 1, 12)),
    ("preset, scene and OBJ writers", write_presets, ((0.5, 1e-6, 1e-6, 0.25), (True, 3, [0, 1, 2]))),
    ("AlembicExporter", write_alembic, (True, True)),
]


def run_on_small_stack(work):
    import _weftkit_core as core

    files = prepare(work)
    threading.stack_size(SMALL_STACK)
    failures = 0
    for name, call, expected in STACK_CASES:
        print("CASE", name, flush=True)
        outcome = []

        def body():
            try:
                outcome.append(("result", call(core, files)))
            except Exception as error:  # noqa: BLE001 - reported below
                outcome.append(("error", f"{type(error).__name__}: {error}"))

        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        want = ("result", expected(files) if callable(expected) else expected)
        if outcome != [want]:
            failures += 1
            print(f"FAIL {name}: {outcome!r}, expected {want!r}", flush=True)
    print("DONE", flush=True)
    return 1 if failures else 0


def test_readers_and_writers_work_on_a_thread_with_a_64_kib_stack(run_child_cases, tmp_path):
    run_child_cases(__file__, "stack", str(tmp_path), timeout=300)


# --- child side: a file of several gigabytes ----------------------------------

def json_readers(core, path, work):
    """Every way a JSON file is read, each on `path`."""
    import json

    def in_scene(**fields):
        doc = os.path.join(work, "names_big.json")
        with open(doc, "w") as f:
            json.dump({"type": "scene", "fabrics": [], **fields}, f)
        core.SceneLoader.load_scene(doc, core.Solver(), core.World())

    return [
        ("load_material", lambda: core.ConfigLoader.load_material(path, core.ClothMaterial(1.0, 2.0, 3.0, 4.0))),
        ("load_physics", lambda: core.ConfigLoader.load_physics(path, core.Solver(), core.World())),
        ("load_scene", lambda: core.SceneLoader.load_scene(path, core.Solver(), core.World())),
        ("get_scene_header", lambda: core.SceneLoader.get_scene_header(path)),
        ("scene physics preset", lambda: in_scene(physics=path)),
        ("scene material preset", lambda: in_scene(fabrics=[{"material": path}])),
    ]


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux


def run_on_big_file(path, work):
    import _weftkit_core as core

    size = os.path.getsize(path)
    message = (f"Invalid JSON in {path}: [json.exception.parse_error.101] parse error at line 1, column 1: "
               "syntax error while parsing value - invalid literal; last read: 'x'")
    failures = 0
    for name, call in json_readers(core, path, work):
        print("CASE", name, flush=True)
        try:
            call()
            outcome = "no error"
        except Exception as error:  # noqa: BLE001 - compared below
            outcome = f"{type(error).__name__}: {error}"
        if outcome != "RuntimeError: " + message:
            failures += 1
            print(f"FAIL {name}: {outcome}", flush=True)
        # The peak only grows, so the first reader that held the file is the
        # one named.
        if peak_bytes() > size // 16:
            failures += 1
            print(f"FAIL {name}: peak memory {peak_bytes()} bytes for a file of {size}", flush=True)
    print("DONE", flush=True)
    return 1 if failures else 0


@not_under_sanitizer
def test_json_readers_fail_on_a_huge_file_at_its_first_byte_without_holding_it(run_child_cases, tmp_path):
    path = tmp_path / "huge.json"
    with open(path, "wb") as f:
        f.write(b"x")
        f.truncate(BIG_FILE)
    if os.stat(path).st_blocks * 512 > BIG_FILE // 1024:
        pytest.skip("the file system does not make sparse files")
    run_child_cases(__file__, "big", str(path), str(tmp_path), timeout=300)


if __name__ == "__main__":
    if sys.argv[1] == "stack":
        sys.exit(run_on_small_stack(sys.argv[2]))
    sys.exit(run_on_big_file(sys.argv[2], sys.argv[3]))
