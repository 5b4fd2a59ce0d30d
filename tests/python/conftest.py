import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The sanitized run preloads the sanitizer runtime, which reserves terabytes
# of address space for its shadow memory and keeps freed memory for a while:
# tests of address-space limits and of peak memory mean nothing there.
not_under_sanitizer = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                         reason="memory limits and peaks are the sanitizer's own here")


@pytest.fixture(scope="session")
def core():
    import _weftkit_core

    return _weftkit_core


@pytest.fixture
def repo_root():
    return ROOT


@pytest.fixture(scope="session")
def run_child_cases():
    """Runs a test script in a child interpreter, where a crash or a hang
    cannot take the test run down. The script prints "CASE <name>" before
    each case, "FAIL <text>" for each case that failed and "DONE" at the
    end; a child that did not get to DONE names the case it died in."""

    def run(script, *args, timeout, **options):
        child = subprocess.run([sys.executable, os.path.abspath(script), *args], capture_output=True, text=True,
                               timeout=timeout, **options)
        lines = child.stdout.splitlines()
        assert "DONE" in lines, (
            f"child died (exit {child.returncode}) during: {[l for l in lines if l.startswith('CASE')][-1:]}\n"
            f"{child.stderr[-2000:]}")
        assert child.returncode == 0, "\n".join(l for l in lines if l.startswith("FAIL"))

    return run
