import subprocess
import sys

import pytest

LOG_CASES = [
    ("info", "hello", "\x1b[32m[Velor][INFO] hello\x1b[0m\n"),
    ("warn", "", "\x1b[33m[Velor][WARN] \x1b[0m\n"),
    ("error", "CRC mismatch.", "\x1b[31m[Velor][ERROR] CRC mismatch.\x1b[0m\n"),
    ("info", "two\nlines", "\x1b[32m[Velor][INFO] two\nlines\x1b[0m\n"),
]


def test_docstring(core):
    assert core.__doc__ == "Velor: Professional XPBD Simulation Engine"


def test_no_module_level_functions(core):
    for name in dir(core):
        if name.startswith("__"):
            continue
        assert isinstance(getattr(core, name), type), name


@pytest.mark.parametrize("level,message,expected", LOG_CASES)
def test_logger_exact_bytes_on_stdout(core, capfd, level, message, expected):
    getattr(core.Logger, level)(message)
    out, err = capfd.readouterr()
    assert out == expected
    assert err == ""


def test_static_only_class_has_no_constructor(core):
    with pytest.raises(TypeError, match=r"^_weftkit_core\.Logger: No constructor defined!$"):
        core.Logger()


def test_import_in_fresh_interpreter():
    out = subprocess.run(
        [sys.executable, "-c", "import _weftkit_core as m; print(m.__doc__)"],
        capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == "Velor: Professional XPBD Simulation Engine"


def test_numpy_is_loaded_by_the_first_conversion_not_by_the_import():
    # The defaults of init_grid are converted when a call uses them.
    script = (
        "import sys, _weftkit_core as m\n"
        "print('numpy' in sys.modules)\n"
        "s = m.Solver(); m.ClothMesh().init_grid(1, 2, 0.5, m.Cloth('c', m.ClothMaterial(1, 0, 0, 0)), s)\n"
        "print('numpy' in sys.modules, [p.get_position().tolist() for p in s.get_particles()])\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["False", "True [[0.0, 0.0, 0.0], [0.5, 0.0, 0.0]]"]
