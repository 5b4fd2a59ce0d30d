"""OBJLoader.load and OBJExporter.export_obj from Python."""

import numpy as np
import pytest


def write(path, text):
    path.write_text(text)
    return str(path)


def test_load_returns_flag_vertices_and_indices(core, tmp_path):
    path = write(tmp_path / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0.5 2 -1\nf 1 2 3\n")
    ok, vertices, indices = core.OBJLoader.load(path)
    assert ok is True
    assert indices == [0, 1, 2]
    assert len(vertices) == 3
    for v in vertices:
        assert isinstance(v, np.ndarray) and v.shape == (3,) and v.dtype == np.float64
    np.testing.assert_array_equal(vertices[2], [0.5, 2.0, -1.0])


def test_load_of_a_missing_file(core, tmp_path, capfd):
    assert core.OBJLoader.load(str(tmp_path / "missing.obj")) == (False, [], [])
    assert "OBJ Error: " in capfd.readouterr().err


def test_loader_has_no_constructor(core):
    with pytest.raises(TypeError, match="No constructor defined!"):
        core.OBJLoader()


def grid(core, rows=2, cols=3):
    solver = core.Solver()
    cloth = core.Cloth("sheet", core.ClothMaterial(1.0, 0.0, 0.0, 0.0))
    core.ClothMesh().init_grid(rows, cols, 0.5, cloth, solver, [1.0, 2.0, 3.0])
    return cloth, solver


@pytest.mark.parametrize("on_instance", [False, True])
def test_export_then_load_gives_the_cloth(core, tmp_path, on_instance):
    cloth, solver = grid(core)
    path = str(tmp_path / "sheet.obj")
    exporter = core.OBJExporter() if on_instance else core.OBJExporter
    assert exporter.export_obj(path, cloth, solver) is None

    ok, vertices, indices = core.OBJLoader.load(path)
    assert ok
    particles = solver.get_particles()
    expected = [particles[i].get_position() for i in cloth.get_particle_indices()]
    np.testing.assert_allclose(vertices, expected, rtol=1e-6)
    local = {p: k for k, p in enumerate(cloth.get_particle_indices())}
    assert indices == [local[g] for g in cloth.get_triangles()]


def test_export_doc_and_none_arguments(core, tmp_path):
    assert "Exports a specific cloth instance to an OBJ file" in core.OBJExporter.export_obj.__doc__
    cloth, solver = grid(core)
    path = tmp_path / "x.obj"
    for arguments in [(None, solver), (cloth, None)]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            core.OBJExporter.export_obj(str(path), *arguments)
    assert not path.exists()
