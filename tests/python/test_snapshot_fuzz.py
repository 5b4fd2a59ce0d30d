"""Mutated and truncated snapshots never crash or hang the restore: every
load ends with True or False and every header read with a result or
"File too small". Runs in a child interpreter so that a crash fails the test
instead of ending the test run."""

import subprocess
import sys
import textwrap

FUZZ = textwrap.dedent(
    r"""
    import os, random, struct, sys, zlib
    import _weftkit_core as core

    def scene():
        solver, world = core.Solver(), core.World()
        world.add_sphere_collider([0.0, -1.0, 0.0], 0.5, 0.2, "ball")
        world.add_plane_collider([0.0, -2.0, 0.0], [0.0, 1.0, 0.0], 0.4, "floor")
        world.add_capsule_collider([-1.0, 0.0, 0.0], [1.0, 0.0, 0.0], 0.2, 0.3, "rail")
        mesh = core.MeshCollider([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [1.0, 0.1, 1.0]],
                                 [[0, 1, 2], [1, 3, 2]], 0.5)
        mesh.set_name("ramp")
        world.add_collider(mesh)
        for i in range(4):
            solver.add_particle(core.Particle([0.2 * i, 0.5, 0.0]))
        for i in range(3):
            solver.add_distance_constraint(i, i + 1, 1e-6)
        return solver, world

    tmp = sys.argv[1]
    solver, world = scene()
    valid = os.path.join(tmp, "valid.bin")
    assert core.StateSerializer.save(valid, solver, world)
    data = open(valid, "rb").read()

    # Offsets of the counts and lengths a corrupt file could inflate.
    fields = [8, 20, 96]
    off = 100
    for _ in range(4):
        n = struct.unpack_from("<I", data, off + 112)[0]
        fields.append(off + 112)
        kind = data[off + 116 + n]
        fields.append(off + 116 + n)
        off += 125 + n + {0: 32, 1: 48, 2: 56, 3: 0}[kind]
    fields.append(off + 4 * 56)

    extremes = [0, 1, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0]
    rng = random.Random(20240611)
    counts = {True: 0, False: 0}
    for i in range(3000):
        b = bytearray(data)
        op = rng.randrange(5)
        if op == 0:
            for _ in range(rng.randint(1, 8)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        elif op == 1:
            del b[rng.randrange(len(b) + 1):]
        elif op == 2:
            at = rng.choice(fields)
            b[at:at + 4] = struct.pack("<I", rng.choice(extremes))
        elif op == 3:
            at = rng.randrange(len(b))
            if rng.random() < 0.5:
                del b[at:at + rng.randint(1, 40)]
            else:
                b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
        else:
            at = rng.choice(fields)
            if at == fields[-1]:
                continue
            b[at] = rng.randrange(256)
        if i % 2 and len(b) >= 28:
            b[24:28] = b"\0\0\0\0"
            b[24:28] = struct.pack("<I", zlib.crc32(bytes(b)))
        # A new file per case: truncating an existing file is slow on some
        # file systems.
        path = os.path.join(tmp, "case%d.bin" % i)
        with open(path, "wb") as f:
            f.write(b)
        result = core.StateSerializer.load(path, solver, world)
        assert result is True or result is False, result
        counts[result] += 1
        try:
            core.StateSerializer.get_state_info(path)
        except RuntimeError as e:
            assert str(e) == "File too small" and len(b) < 32, (str(e), len(b))
        if i % 500 == 499:
            solver, world = scene()
    # Half the cases carry a valid checksum; some of them must restore fully.
    assert counts[True] > 0 and counts[False] > 0, counts
    print("fuzz done", counts, file=sys.stderr)
    """
)


def test_mutated_snapshots_end_in_a_result(tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", FUZZ, str(tmp_path)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert "fuzz done" in run.stderr
