"""Helpers shared by the suite's modes (run_benchmarks.py, load_modes.py, scaling_mode.py)."""

import csv
import io
import os
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUBSTEPS, ITERATIONS = 15, 2


def rel(path):
    """A path as the text shows it: relative to the repository when inside it."""
    if not path:
        return path
    full = os.path.abspath(path)
    inside = os.path.commonpath([full, REPO]) == REPO
    return os.path.relpath(full, REPO) if inside else os.path.basename(full)


def loadavg():
    """(one-minute load average, processes running right now) from /proc/loadavg."""
    try:
        with open("/proc/loadavg") as f:
            fields = f.read().split()
        return float(fields[0]), int(fields[3].split("/")[0])
    except (OSError, ValueError, IndexError):
        return float("nan"), -1


def load1():
    return loadavg()[0]


def omp_env(threads, policy):
    """The environment of a run: OMP_NUM_THREADS=threads (left out for None: the
    library's own choice), OMP_WAIT_POLICY=PASSIVE for the passive policy and
    neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT for the default one."""
    env = dict(os.environ)
    for key in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS"):
        env.pop(key, None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    if policy == "passive":
        env["OMP_WAIT_POLICY"] = "PASSIVE"
    return env


def scenes_header(binary):
    return subprocess.run([binary, "--header"], check=True, capture_output=True, text=True).stdout


def scenes_argv(binary, scene, n, warmup, frames, replay, self_on, idle_ms=0):
    """bench_scenes' command line; self-collision off is thickness 0, on the scene's own (the world's default; for
    the pile, the grid spacing). The suite's "drape" is
    bench_scenes' sphere scene with the thickness equal to the grid spacing (the first scene a new user builds;
    every build of bench_scenes runs it)."""
    thickness = "-" if self_on else "0"
    if scene == "drape":
        scene, thickness = "sphere", repr(1.0 / (n - 1))
    argv = [binary, scene, str(n), str(SUBSTEPS), str(ITERATIONS), str(warmup), str(frames), str(replay)]
    if idle_ms:
        return argv + [thickness, str(idle_ms)]
    return argv + ([] if thickness == "-" else [thickness])


def parse_scenes(header, out):
    """bench_scenes' record as a dict (an earlier build lacks the newest columns)."""
    return next(csv.DictReader(io.StringIO(header + out)))


def run_record(argv, env, header, keys, timeout):
    """One bench_scenes run: the record's `keys` and status ok, or the status alone (timeout, error)."""
    try:
        out = subprocess.run(argv, env=env, check=True, capture_output=True, text=True, timeout=timeout).stdout
        row = parse_scenes(header, out)
        rec = {k: row.get(k, "") for k in keys}
        rec["status"] = "ok"
    except subprocess.TimeoutExpired:
        rec = {"status": "timeout"}
    except (subprocess.CalledProcessError, ValueError, StopIteration) as e:
        print("  failed: %s" % (getattr(e, "stderr", "") or str(e)).strip()[-300:], flush=True)
        rec = {"status": "error"}
    return rec


def stamp(rec, t0):
    """The record with the load at its end (load1, running) and its wall time since t0."""
    load, running = loadavg()
    rec.update({"load1": "%.2f" % load, "running": running, "seconds": "%.1f" % (time.time() - t0)})
    return rec


def alternate(items, r):
    """Round r's order: forwards in even rounds, backwards in odd ones."""
    return items if r % 2 == 0 else list(reversed(items))


def num(rec, key, fallback=None):
    v = rec.get(key, "")
    try:
        return float(v)
    except (TypeError, ValueError):
        return fallback


def table(head, rows, out):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    print(" | ".join(str(h).ljust(w) for h, w in zip(head, widths)), file=out)
    print("-+-".join("-" * w for w in widths), file=out)
    for row in rows:
        print(" | ".join(str(c).rjust(w) for c, w in zip(row, widths)), file=out)


def fmt(x, spec="%.2f"):
    return "n.a." if x is None else spec % x


def verdict(ok):
    return "n.a." if ok is None else ("yes" if ok else "no")


def policy_label(policy):
    return "PASSIVE" if policy == "passive" else "default"


def thread_label(threads):
    """A run's threads as the tables print them: a count, or "default" (the library's own choice)."""
    return "default" if threads is None else str(threads)


def self_label(on):
    return "on" if on else "off"
