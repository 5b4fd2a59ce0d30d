"""The README's Python examples run as a reader would run them: in order, in
one interpreter, from a directory that holds the repository's examples and
material presets."""
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT


@pytest.mark.slow
def test_readme_examples_run_and_show_every_exporter(core, tmp_path):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    calls = "".join(blocks)
    for call in ("OBJExporter.export_obj(", "AlembicExporter()", ".write_frame(", "StateSerializer.load("):
        assert call in calls, f"no README example calls {call}"
    for name in ("examples", "data"):
        os.symlink(os.path.join(ROOT, name), tmp_path / name)
    # The archive reader is shown on the demo's archive: here it reads the one
    # that the exporter example wrote.
    script = "\n".join(blocks).replace('"drape.abc"', '"sheet.abc"')
    module_dir = os.path.dirname(os.path.abspath(core.__file__))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")]))}
    child = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                           timeout=240, env=env)
    assert child.returncode == 0, child.stderr[-3000:]
    for written in ("sheet.obj", "sheet.abc", "my_scene.json", "run.vstate"):
        assert (tmp_path / written).stat().st_size > 0, written
