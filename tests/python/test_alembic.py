"""Alembic export from Python: objects, samples and topology of the archive,
the exporter's states, and the argument checks of open and write_frame.

Every archive a test writes must decode cleanly with the independent decoder
in tests/data/alembic (it recomputes every key and hash). Contents are read
back with the official Alembic reader (alembic3d) when it is installed.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "alembic")
DECODER = os.path.join(DATA, "ogawa_walk.py")
FAILURE = "Alembic Exception: "

try:
    from alembic3d import Abc, AbcGeom
except ImportError:  # the reader is a test-only dependency
    Abc = AbcGeom = None

needs_reader = pytest.mark.skipif(Abc is None, reason="the official Alembic reader (alembic3d) is not installed")


def decode(path):
    run = subprocess.run([sys.executable, DECODER, str(path), "--raw"], capture_output=True, text=True)
    assert run.returncode == 0, f"{path}:\n{run.stdout[-3000:]}{run.stderr}"
    return run.stdout


@pytest.fixture
def archives(tmp_path):
    """A directory for archives; every archive in it must decode after the test."""
    yield tmp_path
    for name in sorted(os.listdir(tmp_path)):
        if name.endswith(".abc"):
            decode(tmp_path / name)


def read(path):
    """(objects, meshes) as the official reader sees them: the full name and
    kind of every object in depth-first order, and per mesh its sample times,
    positions, face indices, face counts and whether the topology is constant."""
    archive = Abc.IArchive(str(path))
    objects, meshes = [], {}

    def visit(obj):
        for i in range(obj.getNumChildren()):
            child = obj.getChild(i)
            header = child.getHeader()
            if AbcGeom.IXform.matches(header):
                kind = "xform"
            elif AbcGeom.IPolyMesh.matches(header):
                kind = "mesh"
                schema = AbcGeom.IPolyMesh(child, Abc.WrapExistingFlag.kWrapExisting).getSchema()
                n = schema.getNumSamples()
                sampling = schema.getTimeSampling()
                indices, counts = schema.getFaceIndicesProperty(), schema.getFaceCountsProperty()
                meshes[child.getName()] = {
                    "times": [sampling.getSampleTime(k) for k in range(n)],
                    "P": [
                        np.array([tuple(p) for p in schema.getPositionsProperty().getValue(k)]).reshape(-1, 3)
                        for k in range(n)
                    ],
                    "indices": [list(indices.getValue(k)) for k in range(n)],
                    "counts": [list(counts.getValue(k)) for k in range(n)],
                    "constant_topology": indices.isConstant() and counts.isConstant(),
                }
            else:
                kind = "other"
            objects.append((child.getFullName(), kind))
            visit(child)

    visit(archive.getTop())
    return objects, meshes


def squares(count, drop=0.0):
    """Global positions of `count` unit squares, square c being particles
    4c..4c+3 at z = c, lowered by `drop`; with the ids and corners of each."""
    positions = []
    for c in range(count):
        positions += [[0.0, 0.0 - drop, c], [1.0, 0.0 - drop, c], [1.0, 1.0 - drop, c], [0.0, 1.0 - drop, c]]
    ids = [[4 * c + k for k in range(4)] for c in range(count)]
    corners = [[4 * c, 4 * c + 1, 4 * c + 2, 4 * c + 2, 4 * c + 3, 4 * c] for c in range(count)]
    return np.array(positions, dtype=float).reshape(-1, 3), corners, ids


def as_float32(positions):
    return np.asarray(positions, dtype=np.float32).astype(float)


def failure_lines(text):
    return [line for line in text.splitlines() if FAILURE in line]


# --- the archive written ---------------------------------------------------


def comparable(decoded):
    # The library's version string, and so every offset after it, differs.
    skipped = ("header:", "root children:", "archive metadata:")
    return [line for line in decoded.splitlines() if not line.startswith(skipped)]


@pytest.mark.parametrize("reference, names", [("ref_cloths", ["flag", "cape"]), ("ref_empty", [])])
def test_archive_matches_the_library_archive(core, archives, reference, names):
    # The reference lowers each square by 0.01 k^2 (in single precision) at frame k.
    def frame(k):
        return squares(len(names), float(np.float32(0.01) * np.float32(k * k)))

    path = archives / (reference + ".abc")
    exporter = core.AlembicExporter()
    positions, corners, ids = frame(0)
    assert exporter.open(str(path), names, positions, corners, ids)
    for k in range(1, 4 if names else 1):
        exporter.write_frame(frame(k)[0], 0.0)
    exporter.close()

    with open(os.path.join(DATA, reference + ".walk.txt")) as f:
        expected = f.read()
    assert comparable(decode(path)) == comparable(expected)


@needs_reader
def test_objects_topology_and_sample_times(core, archives):
    path = archives / "cloths.abc"
    positions, corners, ids = squares(2)
    exporter = core.AlembicExporter()
    assert exporter.open(str(path), ["flag", "cape"], positions, corners, ids)
    frames = [positions + [0.0, -0.1 * k, 0.0] for k in (1, 2, 3)]
    for frame, time in zip(frames, (7.5, -2.0, 0.0)):  # the times passed are not used
        exporter.write_frame(frame, time)
    exporter.close()

    objects, meshes = read(path)
    assert objects == [
        ("/flag_xform", "xform"),
        ("/flag_xform/flag_mesh", "mesh"),
        ("/cape_xform", "xform"),
        ("/cape_xform/cape_mesh", "mesh"),
    ]
    for c, name in enumerate(["flag_mesh", "cape_mesh"]):
        mesh = meshes[name]
        assert mesh["times"] == pytest.approx([0.0, 1 / 60, 2 / 60, 3 / 60], abs=1e-12)
        expected = [positions] + frames
        for k in range(4):
            np.testing.assert_array_equal(mesh["P"][k], as_float32(expected[k][4 * c : 4 * c + 4]))
        assert mesh["indices"] == [[0, 1, 2, 2, 3, 0]] * 4
        assert mesh["counts"] == [[3, 3]] * 4
        assert mesh["constant_topology"]

    archive = Abc.IArchive(str(path))
    sampling = archive.getTimeSampling(1)
    assert sampling.getTimeSamplingType().isUniform()
    assert sampling.getTimeSamplingType().getTimePerCycle() == 1 / 60
    assert archive.getMaxNumSamplesForTimeSamplingIndex(1) == 4


@needs_reader
def test_face_indices_are_renumbered_per_cloth(core, archives):
    # (particle ids, global corners) -> (face indices, face counts)
    cases = [
        ([10, 11, 12, 13], [10, 11, 12, 12, 13, 10], [0, 1, 2, 2, 3, 0], [3, 3]),
        ([10, 11, 12, 13], [10, 99, 12, -4, 11, 13], [0, 0, 2, 0, 1, 3], [3, 3]),  # foreign corners
        ([10, 11, 12, 13], [10, 11, 12, 12, 13, 10, 11], [0, 1, 2, 2, 3, 0, 1], [3, 3]),  # seven corners
        ([5, 6, 5, 7], [5, 6, 7], [2, 1, 3], [3]),  # a repeated id: its last position
        ([3], [3, 3], [0, 0], []),  # no complete triangle
    ]
    path = archives / "renumbered.abc"
    positions = np.arange(42, dtype=float).reshape(14, 3)
    names = [f"c{i}" for i in range(len(cases))]
    exporter = core.AlembicExporter()
    assert exporter.open(str(path), names, positions, [c[1] for c in cases], [c[0] for c in cases])
    exporter.close()

    _, meshes = read(path)
    for name, (ids, _, indices, counts) in zip(names, cases):
        mesh = meshes[name + "_mesh"]
        assert mesh["indices"] == [indices], name
        assert mesh["counts"] == [counts], name
        np.testing.assert_array_equal(mesh["P"][0], positions[ids])


@needs_reader
def test_repeated_frames_are_folded_and_read_back(core, archives):
    # Frames A A B B A: stored from the first change on; each reads back as written.
    a, corners, ids = squares(1)
    b = a + 0.25
    sequence = [a, a, b, b, a]
    path = archives / "folded.abc"
    exporter = core.AlembicExporter()
    assert exporter.open(str(path), ["still", "moving"], np.vstack([a, a]),
                         [corners[0], [i + 4 for i in corners[0]]], [ids[0], [i + 4 for i in ids[0]]])
    for frame in sequence[1:]:
        exporter.write_frame(np.vstack([a, frame]), 0.0)
    exporter.close()

    decoded = decode(path)
    assert "array P pod=float32 ext=3 n=5 first=0 last=0" in decoded  # the still cloth: constant
    assert "array P pod=float32 ext=3 n=5 first=2 last=4" in decoded
    _, meshes = read(path)
    for k, frame in enumerate(sequence):
        np.testing.assert_array_equal(meshes["moving_mesh"]["P"][k], frame)
        np.testing.assert_array_equal(meshes["still_mesh"]["P"][k], a)



@needs_reader
def test_positions_beyond_the_float_range_round_to_nearest(core, archives):
    # Single precision as IEEE rounding gives it: the largest float up to
    # halfway to 2^128, an infinity from there on.
    halfway = 2.0**128 - 2.0**103
    largest = float(np.finfo(np.float32).max)
    far = np.array([[1e39, -1e39, 1e308], [halfway, -np.nextafter(halfway, 0.0), np.nextafter(largest, np.inf)],
                    [0.1, -2.5, 1e-50]])
    path = archives / "far.abc"
    exporter = core.AlembicExporter()
    assert exporter.open(str(path), ["far"], far, [[0, 1, 2]], [[0, 1, 2]])
    exporter.write_frame(far[::-1], 0.0)
    exporter.close()
    _, meshes = read(path)
    with np.errstate(over="ignore"):
        expected = [as_float32(far), as_float32(far[::-1])]
    assert expected[0][1].tolist() == [np.inf, -largest, largest]
    for k in range(2):
        np.testing.assert_array_equal(meshes["far_mesh"]["P"][k], expected[k])


@needs_reader
def test_long_recording_and_a_cloth_without_particles(core, archives):
    # Over 255 samples the headers need wider fields.
    square, corners, ids = squares(1)
    path = archives / "long.abc"
    exporter = core.AlembicExporter()
    assert exporter.open(str(path), ["a", "none"], square, [corners[0], []], [ids[0], []])
    for k in range(1, 300):
        exporter.write_frame(square + 0.01 * k, 0.0)
    exporter.close()

    _, meshes = read(path)
    assert len(meshes["a_mesh"]["P"]) == 300
    np.testing.assert_array_equal(meshes["a_mesh"]["P"][299], as_float32(square + 2.99))
    assert meshes["a_mesh"]["times"][299] == pytest.approx(299 / 60, abs=1e-12)
    assert [len(p) for p in meshes["none_mesh"]["P"]] == [0] * 300
    assert meshes["none_mesh"]["indices"][299] == [] and meshes["none_mesh"]["counts"][299] == []

# --- failures and states ---------------------------------------------------


@needs_reader
def test_duplicate_name_fails_and_keeps_the_first_cloth(core, archives, capfd):
    path = archives / "dup.abc"
    positions, corners, ids = squares(2)
    exporter = core.AlembicExporter()
    assert exporter.open(str(path), ["flag", "flag"], positions, corners, ids) is False
    lines = failure_lines(capfd.readouterr().out)
    assert len(lines) == 1 and "flag_xform" in lines[0]
    exporter.write_frame(positions + 1.0, 0.0)  # still works on the first cloth
    exporter.close()

    objects, meshes = read(path)
    assert objects == [("/flag_xform", "xform"), ("/flag_xform/flag_mesh", "mesh")]
    np.testing.assert_array_equal(meshes["flag_mesh"]["P"][1], positions[:4] + 1.0)


@needs_reader
@pytest.mark.parametrize("bad_id", [-1, 8, 2**31 - 1])
def test_particle_ids_outside_the_positions(core, archives, capfd, bad_id):
    positions, corners, ids = squares(2)
    path = archives / "ids.abc"
    exporter = core.AlembicExporter()
    assert exporter.open(str(path), ["good", "bad"], positions, corners, [ids[0], [4, bad_id]]) is False
    lines = failure_lines(capfd.readouterr().out)
    assert len(lines) == 1 and str(bad_id) in lines[0]

    # write_frame checks every cloth before writing any sample.
    assert exporter.open(str(path), ["a", "b"], positions, corners, ids)
    with pytest.raises(IndexError, match="particle id 6 "):
        exporter.write_frame(positions[:6], 0.0)
    exporter.close()
    _, meshes = read(path)
    assert [len(meshes[m]["P"]) for m in ("a_mesh", "b_mesh")] == [1, 1]


def test_closed_exporter_does_nothing(core, archives, capfd):
    positions, corners, ids = squares(1)
    exporter = core.AlembicExporter()
    exporter.write_frame(positions, 0.0)
    exporter.close()
    exporter.close()

    path = archives / "closed.abc"
    assert exporter.open(str(path), ["a"], positions, corners, ids)
    exporter.close()
    written = path.read_bytes()
    exporter.close()
    exporter.write_frame(positions, 1.0)
    assert path.read_bytes() == written
    assert capfd.readouterr().out == ""


def test_open_with_no_names_writes_an_empty_archive(core, archives):
    path = archives / "empty.abc"
    exporter = core.AlembicExporter()
    assert exporter.open(str(path), [], np.zeros((0, 3)), [], [])
    exporter.write_frame(np.zeros((0, 3)), 0.0)
    exporter.close()
    decoded = decode(path)
    assert "timesampling[1]: maxSamples=0 tpc=0.016666666666666666 times=[0.0]" in decoded
    assert "child header" not in decoded


@needs_reader
def test_open_again_completes_the_previous_archive(core, archives):
    positions, corners, ids = squares(1)
    first, second = archives / "first.abc", archives / "second.abc"
    exporter = core.AlembicExporter()
    assert exporter.open(str(first), ["a"], positions, corners, ids)
    exporter.write_frame(positions + 1.0, 0.0)
    assert exporter.open(str(second), ["b"], positions, corners, ids)
    # The first file is complete while the second is still open.
    decode(first)
    assert [len(m["P"]) for m in read(first)[1].values()] == [2]

    # Opening the held archive's own path completes it before writing anew:
    # the file then holds exactly what a fresh archive would.
    exporter.write_frame(positions + 2.0, 0.0)
    assert exporter.open(str(archives / "." / "second.abc"), ["c"], positions, corners, ids)
    exporter.close()
    fresh = archives / "fresh.abc"
    assert exporter.open(str(fresh), ["c"], positions, corners, ids)
    exporter.close()
    assert second.read_bytes() == fresh.read_bytes()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("completion", ["close", "del", "open"])
def test_completion_failure_is_logged(core, archives, capfd, completion):
    # /dev/full accepts the buffered writes and fails when the file is completed.
    positions, corners, ids = squares(1)
    exporter = core.AlembicExporter()
    assert exporter.open("/dev/full", ["a"], positions, corners, ids)
    if completion == "close":
        exporter.close()
    elif completion == "del":
        del exporter
    else:
        assert exporter.open(str(archives / "next.abc"), ["b"], positions, corners, ids)
        exporter.close()
    lines = failure_lines(capfd.readouterr().out)
    assert len(lines) == 1 and "/dev/full" in lines[0]


def test_unwritable_path_fails_to_open(core, archives, capfd):
    positions, corners, ids = squares(1)
    exporter = core.AlembicExporter()
    assert exporter.open(str(archives / "missing" / "x.abc"), ["a"], positions, corners, ids) is False
    assert len(failure_lines(capfd.readouterr().out)) == 1
    exporter.write_frame(positions, 0.0)  # nothing is open
    exporter.close()


# --- adapter checks --------------------------------------------------------


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((["a", "b"], np.zeros((4, 3)), [[0]], [[0], [1]]), RuntimeError, "must have the same length"),
        ((["a"], np.zeros((4, 3)), [[0]], [[0], [1]]), RuntimeError, "must have the same length"),
        ((["a"], np.zeros((4, 3)), ([0],), [[0]]), TypeError, "incompatible function arguments"),
        ((["a"], np.zeros(12), [[0]], [[0]]), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
        ((["a"], np.zeros((4, 4)), [[0]], [[0]]), RuntimeError, r"global_positions must have shape \(N, 3\)"),
        ((["a"], np.zeros((4, 3)), [[[0, 1, 2]]], [[0]]), ValueError, "incorrect number of dimensions: 2; expected 1"),
        ((["a"], np.zeros((4, 3)), [[0]], [5]), ValueError, "incorrect number of dimensions: 0; expected 1"),
        ((["a"], np.zeros((4, 3)), [[0]], [["x"]]), ValueError, "invalid literal"),
    ],
)
def test_open_argument_errors(core, tmp_path, arguments, error, message):
    path = tmp_path / "x.abc"
    exporter = core.AlembicExporter()
    with pytest.raises(error, match=message):
        exporter.open(str(path), *arguments)
    assert not path.exists()


@pytest.mark.parametrize(
    "positions, error, message",
    [
        (np.zeros((4, 4)), RuntimeError, r"global_positions must have shape \(N, 3\)"),
        (np.zeros(12), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ],
)
def test_write_frame_argument_errors(core, archives, positions, error, message):
    square, corners, ids = squares(1)
    exporter = core.AlembicExporter()
    assert exporter.open(str(archives / "x.abc"), ["a"], square, corners, ids)
    with pytest.raises(error, match=message):
        exporter.write_frame(positions, 0.0)
    exporter.close()


@needs_reader
def test_array_conversions(core, archives):
    # Float index lists are truncated; transposed, strided and integer
    # position arrays read the same values as a plain (N, 3) array.
    square, _, _ = squares(1)
    transposed = np.ascontiguousarray(square.T).T
    strided = np.zeros((4, 6))
    strided[:, ::2] = square
    path = archives / "conversions.abc"
    exporter = core.AlembicExporter()
    assert exporter.open(str(path), ["a"], transposed, [[0.0, 1.9, 2.0]], [np.array([0, 1, 2, 3])])
    exporter.write_frame(strided[:, ::2], 0.0)
    exporter.write_frame(square.astype(np.int64).tolist(), 0.0)
    exporter.close()

    _, meshes = read(path)
    mesh = meshes["a_mesh"]
    assert mesh["indices"][0] == [0, 1, 2]
    for k in range(3):
        np.testing.assert_array_equal(mesh["P"][k], square)

