"""Binary snapshots: byte layout, header read, restore checks and what a
failed restore leaves behind, continuation after a restore."""

import math
import struct
import zlib
from types import SimpleNamespace

import numpy as np
import pytest

# ---------------------------------------------------------------------------
# An independent reader of the snapshot layout.

HEADER = struct.Struct("<6sBBidIII")
SHAPE_DOUBLES = {0: 4, 1: 6, 2: 7, 3: 0}  # sphere, plane, capsule, mesh


def parse(data):
    magic, version, flags, frame, time, count, crc, reserve = HEADER.unpack_from(data, 0)
    env = struct.unpack_from("<8d", data, 32)
    (ncolliders,) = struct.unpack_from("<I", data, 96)
    off = 100
    colliders = []
    for _ in range(ncolliders):
        start = off
        pose = struct.unpack_from("<14d", data, off)
        (n,) = struct.unpack_from("<I", data, off + 112)
        off += 116
        name = bytes(data[off : off + n])
        off += n
        kind_offset = off
        kind = data[off]
        (friction,) = struct.unpack_from("<d", data, off + 1)
        off += 9
        shape_offset = off
        shape = struct.unpack_from("<%dd" % SHAPE_DOUBLES[kind], data, off)
        off += 8 * len(shape)
        colliders.append(
            SimpleNamespace(
                offset=start,
                length=off - start,
                pose=pose,  # position, rotation, previous position, previous rotation
                name=name,
                kind=kind,
                kind_offset=kind_offset,
                friction=friction,
                shape=shape,
                shape_offset=shape_offset,
            )
        )
    particles_offset = off
    particles = [struct.unpack_from("<7d", data, off + 56 * i) for i in range(count)]
    off += 56 * count
    constraints_offset = off
    (m,) = struct.unpack_from("<I", data, off)
    lambdas = list(struct.unpack_from("<%dd" % m, data, off + 4))
    return SimpleNamespace(
        magic=magic,
        version=version,
        flags=flags,
        frame=frame,
        time=time,
        count=count,
        crc=crc,
        reserve=reserve,
        gravity=env[0:3],
        wind=env[3:6],
        air_density=env[6],
        thickness=env[7],
        colliders=colliders,
        particles_offset=particles_offset,
        particles=particles,
        constraints_offset=constraints_offset,
        lambdas=lambdas,
        end=off + 4 + 8 * m,
    )


def zeroed_crc(data):
    return zlib.crc32(bytes(data[:24]) + b"\0\0\0\0" + bytes(data[28:]))


def reseal(data):
    b = bytearray(data)
    b[24:28] = struct.pack("<I", zeroed_crc(b))
    return bytes(b)


def error_line(message):
    # The logger's error line, ending right after the message.
    return "[ERROR] " + message + "\x1b[0m\n"


# ---------------------------------------------------------------------------
# Scenes

MESH_VERTICES = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [1.0, 0.2, 1.0]]
MESH_TRIANGLES = [[0, 1, 2], [1, 3, 2]]


def add_colliders(core, world, kinds):
    for i, kind in enumerate(kinds):
        if kind == "sphere":
            world.add_sphere_collider([0.0, -1.0 - i, 0.0], 0.5, 0.2, "sphere")
        elif kind == "plane":
            world.add_plane_collider([0.0, -3.0 - i, 0.0], [0.0, 1.0, 0.0], 0.4, "plane")
        elif kind == "capsule":
            world.add_capsule_collider([-1.0, -2.0, 0.0], [1.0, -2.0 - i, 0.0], 0.25, 0.3, "capsule")
        else:
            mesh = core.MeshCollider(MESH_VERTICES, MESH_TRIANGLES, 0.6)
            mesh.set_name("mesh")
            world.add_collider(mesh)


def build(core, kinds=("sphere", "plane", "capsule"), particles=10, constraints=9):
    solver, world = core.Solver(), core.World()
    add_colliders(core, world, kinds)
    for i in range(particles):
        solver.add_particle(core.Particle([0.1 * i, 1.0, 0.05 * (i % 3)]))
    for i in range(constraints):
        solver.add_distance_constraint(i, i + 1, 1e-6)
    return solver, world


def perturb(core, solver, world):
    """Moves every stored value of a scene away from its freshly built state."""
    for i, p in enumerate(solver.get_particles()):
        p.set_position([0.13 * i, 1.2 + 0.01 * i, -0.02 * i])
    solver.update(world, 1.0 / 60.0)
    solver.update(world, 1.0 / 60.0)
    for i, p in enumerate(solver.get_particles()):
        p.set_inverse_mass(0.5 + i)
    world.set_gravity([0.5, -3.0, 0.25])
    world.set_wind([1.0, 2.0, 3.0])
    world.set_air_density(1.7)
    world.set_thickness(0.03)
    for i, c in enumerate(world.get_colliders()):
        c.set_name("slot %d" % i)
        c.set_friction(0.9 - 0.1 * i)
        a = 0.1 * (i + 1)  # a turn about y leaves a plane's (0, 1, 0) normal exact
        world.move_collider(i, [0.5 * i, -4.0, 0.25 * i], [0.0, math.sin(a), 0.0, math.cos(a)])


def snapshot(core, solver, world, path):
    assert core.StateSerializer.save(str(path), solver, world)
    return path.read_bytes()


@pytest.fixture
def tmp_file(tmp_path):
    return tmp_path / "state.bin"


@pytest.fixture(scope="module")
def source(core, tmp_path_factory):
    """The snapshot of a perturbed default scene (built once: stepping is the
    slow part), with the solver's time it was taken at."""
    solver, world = build(core)
    perturb(core, solver, world)
    data = snapshot(core, solver, world, tmp_path_factory.mktemp("source") / "source.bin")
    return SimpleNamespace(data=data, time=solver.get_time())


# ---------------------------------------------------------------------------
# Layout


def test_empty_scene_gives_the_104_byte_snapshot(core, tmp_file):
    data = snapshot(core, core.Solver(), core.World(), tmp_file)
    assert len(data) == 104
    s = parse(data)
    assert (s.magic, s.version, s.flags, s.frame, s.time, s.count, s.reserve) == (b"VELOR\0", 2, 0, 0, 0.0, 0, 0)
    assert s.crc == zeroed_crc(data)
    assert data[96:104] == bytes(8)  # no colliders, no constraints
    assert s.end == 104


def test_sphere_two_particles_one_constraint_layout(core, tmp_file):
    solver, world = core.Solver(), core.World()
    world.add_sphere_collider([1.0, 2.0, 3.0], 0.75, 0.35, "s")
    solver.add_particle(core.Particle([0.0, 1.0, 0.0]))
    solver.add_particle(core.Particle([0.5, 1.0, 0.0]))
    solver.add_distance_constraint(0, 1, 0.0)
    world.set_gravity([0.0, -9.0, 0.5])
    world.set_wind([0.25, 0.0, -1.0])
    world.set_air_density(1.25)
    world.set_thickness(0.04)
    solver.update(world, 0.02)

    data = snapshot(core, solver, world, tmp_file)
    assert len(data) == 382
    u32 = lambda off: struct.unpack_from("<I", data, off)[0]
    f64 = lambda off, n=1: struct.unpack_from("<%dd" % n, data, off)
    assert data[:8] == b"VELOR\0\x02\x00"
    assert struct.unpack_from("<i", data, 8)[0] == 1 == solver.get_frame()
    assert f64(12) == (solver.get_time(),)
    assert u32(20) == 2
    assert u32(24) == zeroed_crc(data)
    assert u32(28) == 0
    assert f64(32, 8) == (0.0, -9.0, 0.5, 0.25, 0.0, -1.0, 1.25, 0.04)
    assert u32(96) == 1
    # Sphere record at 100: a resting pose (previous pose the same).
    assert f64(100, 14) == (1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 1.0) * 2
    assert u32(212) == 1 and data[216:217] == b"s" and data[217] == 0
    assert f64(218) == (0.35,)
    assert f64(226, 4) == (1.0, 2.0, 3.0, 0.75)
    for off, p in zip((258, 314), solver.get_particles()):
        stored = f64(off, 7)
        assert stored[0:3] == tuple(p.get_position())
        assert stored[3:6] == tuple(p.get_old_position())
        assert stored[6] == p.get_inverse_mass()
    assert u32(370) == 1
    assert parse(data).end == 382


def test_collider_kinds_names_and_record_lengths(core, tmp_file):
    solver, world = core.Solver(), core.World()
    add_colliders(core, world, ("sphere", "plane", "capsule", "mesh"))
    world.get_colliders()[0].set_name("")
    world.get_colliders()[1].set_name("n\u00e4me")  # two bytes for the umlaut
    s = parse(snapshot(core, solver, world, tmp_file))
    assert [(c.kind, c.name, c.length) for c in s.colliders] == [
        (0, b"", 157),
        (1, "n\u00e4me".encode(), 173 + 5),
        (2, b"capsule", 181 + 7),
        (3, b"mesh", 125 + 4),
    ]
    assert s.colliders[0].shape == (0.0, -1.0, 0.0, 0.5)
    assert s.colliders[1].shape == (0.0, -4.0, 0.0, 0.0, 1.0, 0.0)
    assert s.colliders[2].shape == (-1.0, -2.0, 0.0, 1.0, -4.0, 0.0, 0.25)
    assert [c.friction for c in s.colliders] == [0.2, 0.4, 0.3, 0.6]
    assert s.end == len(tmp_file.read_bytes())


def test_checksum_is_zlib_crc32(source):
    assert parse(source.data).crc == zeroed_crc(source.data) != 0


def test_save_replaces_the_file_and_reports_unwritable_paths(core, tmp_path):
    path = tmp_path / "old.bin"
    path.write_bytes(b"x" * 5000)
    assert core.StateSerializer.save(str(path), core.Solver(), core.World())
    assert len(path.read_bytes()) == 104
    for bad in (tmp_path, tmp_path / "missing" / "s.bin"):
        with pytest.raises(RuntimeError, match=r"^Invalid directory\.$"):
            core.StateSerializer.save(str(bad), core.Solver(), core.World())


# ---------------------------------------------------------------------------
# Header read


def test_state_info(core, tmp_file, source):
    data = source.data
    tmp_file.write_bytes(data)
    info = core.StateSerializer.get_state_info(str(tmp_file))
    assert (info.version, info.frame, info.timestamp, info.particle_count) == (2, 2, source.time, 10)
    assert type(info.version) is int

    # Neither magic, checksum nor version is checked; the frame reads unsigned.
    b = bytearray(data)
    b[0:8] = b"XXXXXX\x07\x09"
    b[8:12] = struct.pack("<i", -1)
    b[20:24] = struct.pack("<i", -5)
    tmp_file.write_bytes(bytes(b[:32]))
    info = core.StateSerializer.get_state_info(str(tmp_file))
    assert (info.version, info.frame, info.particle_count) == (7, 2**32 - 1, -5)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: None, "File not found."),
        (lambda p: p.mkdir(), "File not found."),
        (lambda p: p.write_bytes(bytes(31)), "File too small"),
    ],
    ids=["missing", "directory", "31 bytes"],
)
def test_state_info_failures(core, tmp_file, make, message):
    make(tmp_file)
    with pytest.raises(RuntimeError) as e:
        core.StateSerializer.get_state_info(str(tmp_file))
    assert str(e.value) == message


def test_load_of_missing_or_directory_path_raises(core, tmp_path):
    solver, world = build(core)
    for path in (tmp_path / "missing.bin", tmp_path):
        with pytest.raises(RuntimeError) as e:
            core.StateSerializer.load(str(path), solver, world)
        assert str(e.value) == "File not found."


def test_binding_surface(core, tmp_file):
    assert not hasattr(core.StateSerializer, "validate")
    with pytest.raises(TypeError, match="No constructor defined!"):
        core.StateSerializer()
    for call in (
        lambda: core.StateSerializer.save(str(tmp_file), None, core.World()),
        lambda: core.StateSerializer.load(str(tmp_file), core.Solver(), None),
    ):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    assert not tmp_file.exists()
    # Keywords by the documented parameter names.
    assert core.StateSerializer.save(path=str(tmp_file), solver=core.Solver(), world=core.World())
    assert core.StateSerializer.load(path=str(tmp_file), solver=core.Solver(), world=core.World())
    assert core.StateSerializer.get_state_info(path=str(tmp_file)).version == 2


# ---------------------------------------------------------------------------
# Restore checks and partial state


def restored_record(rec):
    """A collider record as a restore leaves it: a mesh's transform makes its
    previous pose its current one."""
    if rec.kind == 3:
        return (rec.pose[:7] * 2, rec.name, rec.kind, rec.friction, rec.shape)
    return (rec.pose, rec.name, rec.kind, rec.friction, rec.shape)


def record(rec):
    return (rec.pose, rec.name, rec.kind, rec.friction, rec.shape)


def check_restored(after, before, source, time, env, slots, partial, particles, lambdas):
    """What a load left behind: header time, environment, the first `slots`
    collider slots (plus pose, name and friction of the next one when
    `partial`), the first `particles` particles and `lambdas` multipliers
    come from `source`; everything else is as it was `before`."""
    assert (after.frame, after.time) == ((source if time else before).frame, (source if time else before).time)
    env_of = lambda s: (s.gravity, s.wind, s.air_density, s.thickness)
    assert env_of(after) == env_of(source if env else before)
    for i, rec in enumerate(after.colliders):
        if i < slots:
            expected = restored_record(source.colliders[i])
        elif i == slots and partial:
            src, old = source.colliders[i], before.colliders[i]
            expected = (src.pose, src.name, old.kind, src.friction, old.shape)
        else:
            expected = record(before.colliders[i])
        assert record(rec) == expected, "collider slot %d" % i
    for i, p in enumerate(after.particles):
        assert p == (source.particles[i] if i < particles else before.particles[i]), "particle %d" % i
    for i, lam in enumerate(after.lambdas):
        assert lam == (source.lambdas[i] if i < lambdas else before.lambdas[i]), "multiplier %d" % i


SOURCE_KINDS = ("sphere", "plane", "capsule")


def cut(n):
    return lambda b, s: reseal(b[:n])


def set_byte(off, value):
    def change(b, s):
        b = bytearray(b)
        b[off(s) if callable(off) else off] = value
        return reseal(b)

    return change


# id, change of the source file, target scene, result, logged message,
# restored: (time, env, full slots, partial slot, particles, multipliers)
LOAD_CASES = [
    ("intact", lambda b, s: b, {}, True, None, (1, 1, 3, 0, 10, 9)),
    ("any flags byte", set_byte(7, 0xA5), {}, True, None, (1, 1, 3, 0, 10, 9)),
    ("bytes after the multipliers", lambda b, s: reseal(b + b"\x01" * 13), {}, True, None, (1, 1, 3, 0, 10, 9)),
    ("31 bytes", lambda b, s: b[:31], {}, False, None, (0, 0, 0, 0, 0, 0)),
    ("magic", set_byte(0, ord("v")), {}, False, "Invalid magic number.", (0, 0, 0, 0, 0, 0)),
    ("magic terminator", set_byte(5, ord("S")), {}, False, "Invalid magic number.", (0, 0, 0, 0, 0, 0)),
    ("version 1", set_byte(6, 1), {}, False, "Version mismatch", (1, 0, 0, 0, 0, 0)),
    ("ends in the environment", cut(95), {}, False, None, (1, 0, 0, 0, 0, 0)),
    ("ends before the collider count", cut(99), {}, False, None, (1, 1, 0, 0, 0, 0)),
    (
        "three colliders into two",
        lambda b, s: b,
        {"kinds": ("sphere", "plane")},
        False,
        "Not enough collider slots: '3' rather than '2'",
        (1, 1, 0, 0, 0, 0),
    ),
    (
        "three colliders into four",
        lambda b, s: b,
        {"kinds": SOURCE_KINDS + ("mesh",)},
        True,
        None,
        (1, 1, 3, 0, 10, 9),
    ),
    (
        "sphere record into a plane slot",
        lambda b, s: b,
        {"kinds": ("plane", "plane", "capsule")},
        False,
        "Missing collider slot for sphere.",
        (1, 1, 0, 1, 0, 0),
    ),
    (
        "plane record into a capsule slot",
        lambda b, s: b,
        {"kinds": ("sphere", "capsule", "capsule")},
        False,
        "Missing collider slot for plane.",
        (1, 1, 1, 1, 0, 0),
    ),
    (
        "capsule record into a mesh slot",
        lambda b, s: b,
        {"kinds": ("sphere", "plane", "mesh")},
        False,
        "Missing collider slot for capsule.",
        (1, 1, 2, 1, 0, 0),
    ),
    (
        "unknown collider kind",
        set_byte(lambda s: s.colliders[1].kind_offset, 9),
        {},
        False,
        "Unknown collider type in save file: 9",
        (1, 1, 1, 1, 0, 0),
    ),
    (
        "ends inside a collider's shape",
        lambda b, s: reseal(b[: s.colliders[1].shape_offset + 20]),
        {},
        False,
        None,
        (1, 1, 1, 1, 0, 0),
    ),
    (
        "ends inside a collider's name",
        lambda b, s: reseal(b[: s.colliders[1].offset + 118]),
        {},
        False,
        None,
        (1, 1, 1, 0, 0, 0),
    ),
    (
        "name length past the end",
        lambda b, s: reseal(b[: s.colliders[1].offset + 112] + struct.pack("<I", 0xFFFFFFFF) + b[s.colliders[1].offset + 116 :]),
        {},
        False,
        None,
        (1, 1, 1, 0, 0, 0),
    ),
    (
        "10 particles into 12",
        lambda b, s: b,
        {"particles": 12},
        False,
        "Particles size mismatch: '10' rather than '12'",
        (1, 1, 3, 0, 0, 0),
    ),
    (
        "particle count beyond the int32 range",
        lambda b, s: reseal(b[:20] + struct.pack("<I", 0xFFFFFFFF) + b[24:]),
        {},
        False,
        "Particles size mismatch: '4294967295' rather than '10'",
        (1, 1, 3, 0, 0, 0),
    ),
    ("ends inside a particle", lambda b, s: reseal(b[: s.particles_offset + 4 * 56 + 50]), {}, False, None, (1, 1, 3, 0, 4, 0)),
    ("ends before the constraint count", lambda b, s: reseal(b[: s.constraints_offset + 3]), {}, False, None, (1, 1, 3, 0, 10, 0)),
    (
        "9 constraints into 8",
        lambda b, s: b,
        {"constraints": 8},
        False,
        "Constraints size mismatch: '9' rather than '8'",
        (1, 1, 3, 0, 10, 0),
    ),
    ("ends inside a multiplier", lambda b, s: reseal(b[: s.constraints_offset + 4 + 3 * 8 + 7]), {}, False, None, (1, 1, 3, 0, 10, 3)),
]


@pytest.mark.parametrize("change, target, result, message, restored", [c[1:] for c in LOAD_CASES], ids=[c[0] for c in LOAD_CASES])
def test_load_checks_and_partial_restore(core, tmp_path, capfd, source, change, target, result, message, restored):
    data = source.data
    source = parse(data)
    assert all(source.lambdas)  # the multipliers carry the solver's values

    t_solver, t_world = build(core, **target)
    before = parse(snapshot(core, t_solver, t_world, tmp_path / "before.bin"))
    (tmp_path / "in.bin").write_bytes(change(data, source))
    capfd.readouterr()

    assert core.StateSerializer.load(str(tmp_path / "in.bin"), t_solver, t_world) is result
    out = capfd.readouterr().out
    if message is None:
        assert out == ""
    else:
        assert out.count("\n") == 1 and out.endswith(error_line(message)), out

    after = parse(snapshot(core, t_solver, t_world, tmp_path / "after.bin"))
    check_restored(after, before, source, *restored)


def test_any_changed_byte_from_offset_6_fails_the_checksum(core, tmp_path, capfd, source):
    data = source.data
    t_solver, t_world = build(core)
    before = snapshot(core, t_solver, t_world, tmp_path / "before.bin")
    path = tmp_path / "in.bin"
    path.write_bytes(data)
    capfd.readouterr()
    offsets = range(6, len(data))
    with open(path, "r+b", buffering=0) as f:  # changed in place: truncating rewrites are slow
        for off in offsets:
            b = bytearray(data)
            b[off] ^= 0x10
            f.seek(off)
            f.write(b[off : off + 1])
            assert core.StateSerializer.load(str(path), t_solver, t_world) is False, off
            # The header read still answers, with whatever the header now holds.
            info = core.StateSerializer.get_state_info(str(path))
            assert (info.frame, info.particle_count) == (
                struct.unpack_from("<I", b, 8)[0],
                struct.unpack_from("<i", b, 20)[0],
            )
            f.seek(off)
            f.write(data[off : off + 1])
    lines = capfd.readouterr().out.splitlines(keepends=True)
    assert len(lines) == len(offsets)
    assert all(line.endswith(error_line("CRC mismatch.")) for line in lines)
    assert snapshot(core, t_solver, t_world, tmp_path / "after.bin") == before


def test_restored_mesh_collider_rests_at_the_file_pose(core, tmp_path):
    solver, world = build(core, kinds=("mesh",), particles=0, constraints=0)
    q1 = [0.0, 0.0, math.sin(0.2), math.cos(0.2)]
    q2 = [math.sin(0.3), 0.0, 0.0, math.cos(0.3)]
    world.move_collider(0, [1.0, 2.0, 3.0], q1)
    world.move_collider(0, [-1.0, 0.5, 2.0], q2)
    src = parse(snapshot(core, solver, world, tmp_path / "source.bin")).colliders[0]
    assert src.pose[7:10] == (1.0, 2.0, 3.0)  # the source still remembers its last move

    t_solver, t_world = build(core, kinds=("mesh",), particles=0, constraints=0)
    assert core.StateSerializer.load(str(tmp_path / "source.bin"), t_solver, t_world)
    got = parse(snapshot(core, t_solver, t_world, tmp_path / "after.bin")).colliders[0]
    assert got.pose[:7] == src.pose[:7]
    assert got.pose[7:] == src.pose[:7]

    # World vertices follow the pose: p + v + w t + u x t, t = 2 u x v.
    mesh = t_world.get_colliders()[0]
    u, w = np.array(q2[:3]), q2[3]
    expected = []
    for v in np.array(MESH_VERTICES):
        t = 2.0 * np.cross(u, v)
        expected.append(np.array([-1.0, 0.5, 2.0]) + v + w * t + np.cross(u, t))
    np.testing.assert_allclose(np.array(mesh.get_world_vertices()), np.array(expected), rtol=0, atol=1e-12)
    assert np.array_equal(np.array(mesh.get_world_vertices()), np.array(world.get_colliders()[0].get_world_vertices()))


@pytest.mark.parametrize(
    "normal, restored",
    [((0.0, 0.0, 2.0), (0.0, 0.0, 1.0)), ((3.0, 0.0, -4.0), (0.6, 0.0, -0.8)), ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))],
)
def test_plane_normal_is_restored_as_unit_vector(core, tmp_path, normal, restored):
    solver, world = build(core, kinds=("plane",), particles=0, constraints=0)
    data = bytearray(snapshot(core, solver, world, tmp_path / "source.bin"))
    off = parse(data).colliders[0].shape_offset + 24
    data[off : off + 24] = struct.pack("<3d", *normal)
    (tmp_path / "in.bin").write_bytes(reseal(data))
    assert core.StateSerializer.load(str(tmp_path / "in.bin"), solver, world)
    got = parse(snapshot(core, solver, world, tmp_path / "after.bin")).colliders[0].shape[3:]
    assert got == pytest.approx(restored, abs=1e-15)


# ---------------------------------------------------------------------------
# Continuation


def cloth_scene(core):
    """A sheet laid just above a ball, a rail, a ramp and the floor, so that
    every collider kind pushes particles from the first frame on."""
    solver, world = core.Solver(), core.World()
    solver.set_substeps(4)
    solver.set_iterations(6)
    cloth = core.Cloth("sheet", core.ClothMaterial(0.2, 1e-7, 1e-6, 1e-4))
    flat = [-math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid plane x-y turned onto x-z
    core.ClothMesh().init_grid(7, 7, 0.1, cloth, solver, [-0.3, 0.87, 0.3], flat)
    world.add_cloth(cloth)
    world.add_force(core.GravityForce([0.0, -9.81, 0.0]))
    world.add_sphere_collider([0.0, 0.6, 0.0], 0.26, 0.3, "ball")
    world.add_plane_collider([0.0, 0.84, 0.0], [0.0, 1.0, 0.0], 0.5, "floor")
    world.add_capsule_collider([-0.4, 0.85, 0.25], [0.4, 0.85, 0.25], 0.01, 0.2, "rail")
    mesh = core.MeshCollider([[-0.4, 0.86, -0.4], [0.0, 0.86, -0.4], [-0.4, 0.86, 0.0]], [[0, 1, 2]], 0.4)
    mesh.set_name("ramp")
    world.add_collider(mesh)
    corner = cloth.get_particle_id(0, 0)
    solver.add_pin(corner, solver.get_particles()[corner].get_position())
    return solver, world


def state(solver):
    return b"".join(p.get_position().tobytes() + p.get_old_position().tobytes() for p in solver.get_particles())


def test_restore_into_rebuilt_scene_continues_bitwise(core, tmp_file):
    solver, world = cloth_scene(core)
    for _ in range(4):
        solver.update(world, 1.0 / 60.0)
    snapshot(core, solver, world, tmp_file)
    for _ in range(3):
        solver.update(world, 1.0 / 60.0)

    again, again_world = cloth_scene(core)
    assert core.StateSerializer.load(str(tmp_file), again, again_world)
    assert (again.get_frame(), again.get_time()) == (4, parse(tmp_file.read_bytes()).time)
    for _ in range(3):
        again.update(again_world, 1.0 / 60.0)
    assert state(again) == state(solver)
    assert (again.get_frame(), again.get_time()) == (solver.get_frame(), solver.get_time())


def test_restored_turned_plane_saves_the_same_bytes_and_goes_on_bitwise(core, tmp_path):
    # The floor turned about an oblique axis before the save and after it:
    # its normal is of unit length only to rounding, and must come back as
    # it was stored.
    def turn(world, k):
        a = 0.05 * k
        axis = np.array([1.0, 0.3, 2.0]) / np.linalg.norm([1.0, 0.3, 2.0])
        world.move_collider(1, [0.0, 0.84 - 0.01 * k, 0.0], [*(axis * math.sin(a)), math.cos(a)])

    def run(solver, world, frames):
        for k in frames:
            turn(world, k)
            solver.update(world, 1.0 / 60.0)

    solver, world = cloth_scene(core)
    run(solver, world, range(1, 5))
    saved = snapshot(core, solver, world, tmp_path / "saved.bin")
    # Normalising it again moves bits. The length is summed in plain floats,
    # in order: NumPy's dot product may fuse or reorder, and its rounding
    # differs between releases.
    normal = list(parse(saved).colliders[1].shape[3:])
    length = math.sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2])
    assert [x / length for x in normal] != normal

    again, again_world = cloth_scene(core)
    assert core.StateSerializer.load(str(tmp_path / "saved.bin"), again, again_world)
    assert snapshot(core, again, again_world, tmp_path / "again.bin") == saved
    run(solver, world, range(5, 9))
    run(again, again_world, range(5, 9))
    assert state(again) == state(solver)
