"""The benchmark suite: our solver, pypbd and the projection kernel side by side
(mode "scenes"), our solver under load (mode "load") and as several processes
at once (mode "procs"; both in load_modes.py), and what the default threads
buy against one thread, scene by scene (mode "scaling", scaling_mode.py).

In the scenes mode every measurement is one run of a program with
OMP_NUM_THREADS set (and, for the PASSIVE wait policy,
OMP_WAIT_POLICY=PASSIVE; the default policy runs with neither
OMP_WAIT_POLICY nor GOMP_SPINCOUNT set). The programs:

    ours       benchmarks/bench_scenes (--bin), self-collision off (thickness 0)
               or on (the world's default thickness)
    before     an earlier bench_scenes (--before), same arguments
    pypbd      benchmarks/peer_pypbd.py, the hanging grid in pypbd
    kernel     benchmarks/bench_kernel (--kernel; by default beside --bin), the
               projection alone on compact arrays, hanging grid only
    reference  optionally, a projection kernel from outside the repository
               (--reference-kernel), run as `BIN N 1 FRAMES 1`

The runs are grouped by scene and N. A group's runs (every program, thread
count and wait policy) are taken one after the other in a round, and the
group is measured for several rounds, alternately forwards and backwards, so
that the figures compared with each other are taken under the same load.
Each record carries the one-minute load average at its end; the summary of a
configuration is the median of its rounds' medians and the minimum of their
minimums.

    python3 benchmarks/run_benchmarks.py --bin build/benchmarks/bench_scenes \\
        --out build/bench [--mode scenes,load,procs,scaling | all] [--quick] [--tag NAME] \\
        [--before OLD/bench_scenes]

Output: <out>/<tag>.csv (every record, written as it comes), <tag>.txt (the
tables and the goals) and <tag>.png (when matplotlib is importable) for the
scenes; <tag>-load.{csv,txt}, <tag>-procs.{csv,txt} and
<tag>-scaling.{csv,txt} for the other modes.
"""

import argparse
import csv
import io
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import load_modes  # noqa: E402
import peer_pypbd  # noqa: E402
import scaling_mode  # noqa: E402
from bench_common import (ITERATIONS, SUBSTEPS, fmt, load1, num, omp_env, parse_scenes, rel,  # noqa: E402
                          scenes_argv, scenes_header, table, verdict)

MODES = ["scenes", "load", "procs", "scaling"]
SCENES = ["hang", "sphere", "drape", "mesh"]
SIZES = [32, 64, 128, 256]
THREADS = [1, 2, 4, 8]
POLICIES = ["default", "passive"]
# The wait policy no longer reaches the engine (its pool waits its own way):
# the suite runs the default policy, and one check that PASSIVE changes
# nothing (the hanging cloth at N=64, self off, at the most threads).
DEFAULT_POLICIES = ["default"]
PASSIVE_CHECK = ("hang", 64, False)
TOLERANCE = 1.05  # more threads: at most this much of the one-thread frame
ONE_THREAD_TOLERANCE = 1.03  # one thread: at most this much of the before build's frame

# N -> (warm-up frames, timed frames, profiled frames, kernel frames) per run, and rounds per group.
# Small grids have short, noisy frames and cost little: they get more rounds.
FULL = {32: (10, 30, 5, 20, 5), 64: (5, 15, 3, 20, 4), 128: (2, 6, 2, 10, 3), 256: (1, 4, 1, 5, 3)}
QUICK = {32: (3, 8, 2, 10, 1), 64: (2, 5, 1, 6, 1), 128: (1, 3, 1, 3, 1), 256: (1, 2, 1, 3, 1)}
# The drape is timed from frame 25 on, when the cloth has met the sphere and slides over it.
DRAPE_WARMUP = 25

FIELDS = ["round", "scene", "n", "program", "self", "threads", "policy", "status", "median_ms", "min_ms", "team",
          "projection_ms", "self_ms", "prediction_ms", "forces_ms", "colliders_ms", "setup_ms",
          "colouring_first_ms", "constraints", "batches", "particles", "frames", "lowest_y", "mean_y", "load1",
          "seconds"]
SCENE_FIELDS = ["team", "projection_ms", "self_ms", "prediction_ms", "forces_ms", "colliders_ms",
                "setup_ms", "colouring_first_ms", "constraints", "batches", "particles", "frames", "lowest_y",
                "mean_y", "median_ms", "min_ms"]
STAGES = [("projection_ms", "project"), ("self_ms", "self"), ("prediction_ms", "predict"),
          ("forces_ms", "forces"), ("colliders_ms", "collide")]


def plan_for(plan, n):
    """The plan entry of the smallest planned size at least n (else the largest)."""
    keys = sorted(plan)
    return plan[next((k for k in keys if k >= n), keys[-1])]


class Programs:
    def __init__(self, args):
        self.bins = {"ours": args.bin}
        if args.before:
            self.bins["before"] = args.before
        self.headers = {name: scenes_header(b) for name, b in self.bins.items()}
        self.kernels = {"kernel": args.kernel, "reference": args.reference_kernel}
        self.timeout = args.timeout

    def run(self, program, scene, n, self_on, threads, policy, plan):
        warmup, frames, profiled, kernel_frames, _ = plan_for(plan, n)
        if scene == "drape":
            warmup = max(warmup, DRAPE_WARMUP)
        env = omp_env(threads, policy)
        rec = {}
        if program in self.bins:
            out = self._call(scenes_argv(self.bins[program], scene, n, warmup, frames, profiled, self_on), env)
            row = parse_scenes(self.headers[program], out)
            rec = {k: row.get(k, "") for k in SCENE_FIELDS}  # earlier builds lack the newest columns
        elif program == "pypbd":
            argv = [sys.executable, os.path.join(HERE, "peer_pypbd.py"), str(n), str(SUBSTEPS), str(ITERATIONS),
                    str(warmup), str(frames)]
            got = json.loads(self._call(argv, env))
            rec = {k: got.get(k, "") for k in ("median_ms", "min_ms", "constraints", "lowest_y", "mean_y")}
            rec["frames"] = frames
        elif program in self.kernels:
            binary = self.kernels[program]
            argv = [binary, str(n), str(kernel_frames), "1"] if program == "kernel" else [binary, str(n), "1",
                                                                                           str(kernel_frames), "1"]
            out = self._call(argv, env)
            got = dict(re.findall(r"([A-Za-z_]+)=(-?[0-9.]+)", out))
            rec = {"median_ms": got["med_ms"], "min_ms": got["min_ms"], "constraints": got.get("constraints", ""),
                   "batches": got.get("colours", ""), "frames": kernel_frames, "lowest_y": got.get("lowest", "")}
        return rec

    def _call(self, argv, env):
        return subprocess.run(argv, env=env, check=True, capture_output=True, text=True,
                              timeout=self.timeout).stdout


def group_runs(scene, n, args):
    """The runs of one (scene, N) group in the order of a round."""
    runs = []
    selfs = self_settings(scene)
    for t in args.threads:
        for policy in args.policies:
            for s in selfs:
                runs.append(("ours", s, t, policy))
            if policy != "default":
                continue
            if args.before:
                for s in selfs:
                    runs.append(("before", s, t, policy))
            if scene == "hang" and args.peer:
                runs.append(("pypbd", None, t, policy))
            if scene == "hang" and args.kernel:
                runs.append(("kernel", None, t, policy))
            if scene == "hang" and args.reference_kernel:
                runs.append(("reference", None, t, policy))
    if (scene, n, False) == PASSIVE_CHECK and "passive" not in args.policies:
        runs.append(("ours", False, max(args.threads), "passive"))
    return runs


def self_label(s):
    return "-" if s is None else ("on" if s else "off")


def self_settings(scene):
    """The hanging cloth runs with self-collision off and on, the other scenes on."""
    return [False, True] if scene == "hang" else [True]


def rounds_for(args, plan, n):
    return args.rounds or plan_for(plan, n)[4]


def measure(args, programs, plan, csv_path):
    groups = [(scene, n) for scene in args.scenes for n in args.sizes]
    total = sum(len(group_runs(scene, n, args)) * rounds_for(args, plan, n) for scene, n in groups)
    records, done, started = [], 0, time.time()
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=FIELDS)
        writer.writeheader()
        for scene, n in groups:
            runs = group_runs(scene, n, args)
            for r in range(rounds_for(args, plan, n)):
                for program, s, t, policy in (runs if r % 2 == 0 else list(reversed(runs))):
                    t0 = time.time()
                    try:
                        rec = programs.run(program, scene, n, s, t, policy, plan)
                        rec["status"] = "ok"
                    except subprocess.TimeoutExpired:
                        rec = {"status": "timeout"}
                    except (subprocess.CalledProcessError, ValueError, KeyError, StopIteration) as e:
                        detail = getattr(e, "stderr", "") or str(e)
                        print("  %s failed: %s" % (program, detail.strip()[-300:]), flush=True)
                        rec = {"status": "error"}
                    rec.update({"round": r, "scene": scene, "n": n, "program": program, "self": self_label(s),
                                "threads": t, "policy": policy, "load1": "%.2f" % load1(),
                                "seconds": "%.1f" % (time.time() - t0)})
                    records.append(rec)
                    writer.writerow(rec)
                    f.flush()
                    done += 1
                    figure = ("median %9.2f ms  min %9.2f ms" % (float(rec["median_ms"]), num(rec, "min_ms",
                              float(rec["median_ms"]))) if rec["status"] == "ok" else rec["status"])
                    team = " team %s" % rec["team"] if rec.get("team") not in (None, "") else ""
                    print("[%4d/%d %5.0fs] %-6s N=%-3d %-6s self %-3s thr=%d %-7s %s%s  load %s" % (
                        done, total, time.time() - started, scene, n, program, self_label(s), t, policy, figure,
                        team, rec["load1"]), flush=True)
    return records


class Summary:
    """Medians over the rounds, per configuration."""

    def __init__(self, records):
        self.by = {}
        for rec in records:
            key = (rec["scene"], int(rec["n"]), rec["program"], rec["self"], int(rec["threads"]), rec["policy"])
            self.by.setdefault(key, []).append(rec)

    def get(self, scene, n, program, self_, threads, policy="default"):
        recs = self.by.get((scene, n, program, self_, threads, policy))
        if not recs:
            return None
        ok = [r for r in recs if r["status"] == "ok"]
        out = {"runs": len(recs), "ok": len(ok), "status": ok and "ok" or recs[0]["status"],
               "load": statistics.median(float(r["load1"]) for r in recs)}
        if not ok:
            return out
        out["median"] = statistics.median(float(r["median_ms"]) for r in ok)
        # An earlier bench_scenes prints no minimum: its run's median stands in.
        out["min"] = min(num(r, "min_ms", float(r["median_ms"])) for r in ok)
        out["min_is_median"] = any(num(r, "min_ms") is None for r in ok)
        for key, _ in STAGES + [("colouring_first_ms", ""), ("setup_ms", "")]:
            vals = [num(r, key) for r in ok if num(r, key) is not None]
            out[key] = statistics.median(vals) if vals else None
        teams = sorted({r.get("team", "") for r in ok if r.get("team", "") != ""}, key=int)
        out["team"] = "/".join(teams) if teams else "-"
        return out


def cell(s, with_min=True):
    if s is None:
        return "-"
    if "median" not in s:
        return s["status"]
    return "%.2f (%.2f)" % (s["median"], s["min"]) if with_min else "%.2f" % s["median"]


def ratio(a, b, key="median"):
    if a is None or b is None or key not in a or key not in b or b[key] <= 0:
        return None
    return a[key] / b[key]


def hang_table(summary, args, out):
    print("Hanging cloth, %d substeps x %d iterations, ms per frame: median (minimum) over the rounds"
          % (SUBSTEPS, ITERATIONS), file=out)
    head = ["N", "threads", "ours self off", "ours self on", "pypbd", "kernel"]
    if args.reference_kernel:
        head += ["reference"]
    if args.before:
        head += ["before self off", "before self on"]
    head += ["team off/on", "load"]
    rows = []
    for n in args.sizes:
        for t in args.threads:
            got = [summary.get("hang", n, "ours", "off", t), summary.get("hang", n, "ours", "on", t),
                   summary.get("hang", n, "pypbd", "-", t), summary.get("hang", n, "kernel", "-", t)]
            if args.reference_kernel:
                got += [summary.get("hang", n, "reference", "-", t)]
            if args.before:
                got += [summary.get("hang", n, "before", "off", t), summary.get("hang", n, "before", "on", t)]
            loads = [g["load"] for g in got if g is not None]
            teams = "/".join(g.get("team", "-") if g else "-" for g in got[:2])
            load = "%.1f" % statistics.median(loads) if loads else "-"
            rows.append([n, t] + [cell(g) for g in got] + [teams, load])
    table(head, rows, out)
    notes = []
    if not args.peer:
        notes.append("pypbd not run")
    if not args.kernel:
        notes.append("kernel not run%s" % (": " + args.kernel_note if args.kernel_note else ""))
    notes.append("pypbd has no self-collision; %s" % ("the kernel and the reference time their projection only"
                                                       if args.reference_kernel else
                                                       "the kernel times its projection only"))
    if args.before and any(g is not None and g.get("min_is_median") for g in
                           (summary.get("hang", n, "before", s, t) for n in args.sizes for t in args.threads
                            for s in ("off", "on"))):
        notes.append("the before build prints no minimum: its minimum is the least of its runs' medians")
    print("(%s)" % "; ".join(notes), file=out)


def scaling_rows(summary, args):
    """(scene, self, N, policy, one-thread summary, {threads: (ratio of medians, ratio of minimums)}, teams)
    for every group."""
    rows = []
    for scene in args.scenes:
        for s in map(self_label, self_settings(scene)):
            for n in args.sizes:
                for policy in args.policies:
                    base = summary.get(scene, n, "ours", s, min(args.threads), policy)
                    ratios, teams = {}, []
                    for t in args.threads:
                        got = summary.get(scene, n, "ours", s, t, policy)
                        teams.append(got.get("team", "-") if got else "-")
                        if t != min(args.threads):
                            ratios[t] = (ratio(got, base), ratio(got, base, "min"))
                    rows.append((scene, s, n, policy, base, ratios, teams))
    return rows


def holds_within(ratios, which):
    """Whether every ratio (0: of the medians, 1: of the minimums) is within the tolerance; None without figures."""
    vals = [r[which] for r in ratios.values()]
    if not vals or any(v is None for v in vals):
        return None
    return all(v <= TOLERANCE for v in vals)


def scaling_table(rows, args, out):
    lo = min(args.threads)
    print("Threads against %d thread: frame at T / frame at %d, of the medians (of the minimums); default and "
          "PASSIVE wait policy" % (lo, lo), file=out)
    others = [t for t in args.threads if t != lo]
    head = (["scene", "self", "N", "policy", "ms at %d" % lo] + ["T=%d" % t for t in others]
            + ["team", "<= %.2f" % TOLERANCE, "(by min)"])
    body = []
    for scene, s, n, policy, base, ratios, teams in rows:
        cells = ["%s (%s)" % (fmt(ratios[t][0]), fmt(ratios[t][1])) for t in others]
        body.append([scene, s, n, policy, cell(base, False)] + cells
                    + ["/".join(teams), verdict(holds_within(ratios, 0)), verdict(holds_within(ratios, 1))])
    table(head, body, out)


def split_table(summary, args, out):
    print("Stage split (ms per frame, the solver's profile; median over the rounds), default wait policy", file=out)
    head = ["scene", "self", "N", "thr", "build", "team", "frame"] + [short for _, short in STAGES] + ["setup"]
    body = []
    builds = ["ours"] + (["before"] if args.before else [])
    for scene in args.scenes:
        for s in map(self_label, self_settings(scene)):
            for n in args.sizes:
                for t in args.threads:
                    for b in builds:
                        g = summary.get(scene, n, b, s, t)
                        if g is None or "median" not in g:
                            continue
                        body.append([scene, s, n, t, b, g["team"], "%.2f" % g["median"]]
                                    + [fmt(g[key]) for key, _ in STAGES] + [fmt(g["setup_ms"])])
    table(head, body, out)
    print("(setup: colouring check and hash build; the before build's split comes from its own replay of the "
          "frame loop)", file=out)


def goals(summary, scale_rows, args, out):
    print("Goals", file=out)
    lo, hi = 1, 8
    have_hi = hi in args.threads and lo in args.threads

    # 1. More threads are never slower.
    complete = [row for row in scale_rows if holds_within(row[5], 0) is not None]
    if complete:
        holding = [row for row in complete if holds_within(row[5], 0)]
        by_min = [row for row in scale_rows if holds_within(row[5], 1)]
        v, t, (scene, s, n, policy, *_) = max(((r[0], t, row) for row in complete for t, r in row[5].items()),
                                              key=lambda w: w[0])
        ok = False if len(holding) < len(complete) else (True if len(complete) == len(scale_rows) else None)
        missing = len(scale_rows) - len(complete)
        print("1. more threads never slower (every T at most %.2f x the %d-thread frame): %d of %d rows hold%s "
              "(%d by the minimums); worst %.2f (%s self %s N=%d %s, %d threads) -> %s"
              % (TOLERANCE, min(args.threads), len(holding), len(scale_rows),
                 " (%d rows lack a figure)" % missing if missing else "", len(by_min), v, scene, s, n, policy, t,
                 verdict(ok)), file=out)
    else:
        print("1. more threads never slower: n.a. (needs more than one thread count)", file=out)

    # 2. Projection near the kernel at N=256.
    parts, oks = [], []
    for t, limit in ((lo, 1.6), (hi, 2.2)):
        r = ratio(summary.get("hang", 256, "ours", "off", t), summary.get("hang", 256, "kernel", "-", t))
        rmin = ratio(summary.get("hang", 256, "ours", "off", t), summary.get("hang", 256, "kernel", "-", t), "min")
        parts.append("%d thr %s (min %s, limit %.1f)" % (t, fmt(r), fmt(rmin), limit))
        oks.append(None if r is None else r <= limit)
    print("2. self-off frame / kernel frame at N=256: %s -> %s" % ("; ".join(parts), verdict(all_of(oks))),
          file=out)

    # 3. Self-collision stage against the before build.
    def self_stage(program, n, t):
        g = summary.get("hang", n, program, "on", t)
        return g.get("self_ms") if g else None

    parts, oks = [], []
    for n, t_after, limit in ((64, lo, 3.0), (256, hi, 2.0)):
        b, a = self_stage("before", n, lo), self_stage("ours", n, t_after)
        r = b / a if b is not None and a else None
        parts.append("N=%d before %d thr %s ms / ours %d thr %s ms = %s (at least %.1f)"
                     % (n, lo, fmt(b), t_after, fmt(a), fmt(r), limit))
        oks.append(None if r is None else r >= limit)
    print("3. self-collision stage, hang: %s -> %s%s" % ("; ".join(parts), verdict(all_of(oks)),
                                                         "" if args.before else " (run with --before)"), file=out)

    # 4. The peer.
    parts, oks = [], []
    for n in (64, 256):
        for t in (lo, hi):
            r = ratio(summary.get("hang", n, "pypbd", "-", t), summary.get("hang", n, "ours", "off", t))
            parts.append("N=%d %d thr %s" % (n, t, fmt(r)))
            oks.append(None if r is None else r >= 1.5)
    r = ratio(summary.get("hang", 64, "pypbd", "-", lo), summary.get("hang", 64, "ours", "on", lo))
    oks.append(None if r is None else r > 1.0)
    print("4. pypbd frame / ours self off (at least 1.5): %s; pypbd / ours self on at N=64 %d thr %s (above 1) -> %s"
          % (", ".join(parts), lo, fmt(r), verdict(all_of(oks))), file=out)

    # 5. The first frame's colouring.
    vals = [(t, summary.get("hang", 256, "ours", s, t)) for t in args.threads for s in ("off", "on")]
    vals = [(t, g["colouring_first_ms"]) for t, g in vals if g and g.get("colouring_first_ms") is not None]
    if vals:
        t, worst = max(vals, key=lambda v: v[1])
        print("5. colouring of the first update at N=256: at most %.1f ms (%d threads; limit 200 ms) -> %s"
              % (worst, t, verdict(worst < 200.0)), file=out)
    else:
        print("5. colouring of the first update at N=256: n.a.", file=out)
    # 6. The drape: frame and self-collision stage against the before build at the most threads.
    def against_before(scene, s, n, t, key):
        a, b = summary.get(scene, n, "ours", s, t), summary.get(scene, n, "before", s, t)
        if not a or not b or a.get(key) is None or not b.get(key):
            return None
        return a[key] / b[key]

    top = max(args.threads)
    parts, oks = [], []
    for n in (128, 256):
        frame, stage = against_before("drape", "on", n, top, "median"), against_before("drape", "on", n, top, "self_ms")
        g = summary.get("drape", n, "ours", "on", top)
        parts.append("N=%d frame %s (at most 0.5), self %s (at most 0.3), team %s"
                     % (n, fmt(frame), fmt(stage), g["team"] if g else "-"))
        oks += [None if frame is None else frame <= 0.5, None if stage is None else stage <= 0.3]
    print("6. drape at %d threads, ours / before: %s -> %s%s" % (top, "; ".join(parts), verdict(all_of(oks)),
                                                                 "" if args.before else " (run with --before)"),
          file=out)

    # 7. The hanging cloth with self-collision: N=128 at the most threads at most 0.6 x before, N=256 no slower.
    parts, oks = [], []
    for n, limit in ((128, 0.6), (256, TOLERANCE)):
        r = against_before("hang", "on", n, top, "median")
        parts.append("N=%d %s (at most %.2f)" % (n, fmt(r), limit))
        oks.append(None if r is None else r <= limit)
    print("7. hang self on at %d threads, ours / before: %s -> %s" % (top, "; ".join(parts), verdict(all_of(oks))),
          file=out)

    # 8. One thread: no scene slower than before.
    rows = [(scene, s, n, against_before(scene, s, n, lo, "median")) for scene in args.scenes
            for s in map(self_label, self_settings(scene)) for n in args.sizes]
    rows = [r for r in rows if r[3] is not None]
    if rows:
        worst = max(rows, key=lambda r: r[3])
        slower = [r for r in rows if r[3] > ONE_THREAD_TOLERANCE]
        print("8. one thread, ours / before (at most %.2f): %d of %d rows hold; worst %.2f (%s self %s N=%d) -> %s"
              % (ONE_THREAD_TOLERANCE, len(rows) - len(slower), len(rows), worst[3], worst[0], worst[1], worst[2],
                 verdict(not slower)), file=out)
    else:
        print("8. one thread against before: n.a. (run with --before and 1 in --threads)", file=out)
    # 9. The wait policy changes nothing.
    scene, n, self_on = PASSIVE_CHECK
    r = ratio(summary.get(scene, n, "ours", self_label(self_on), top, "passive"),
              summary.get(scene, n, "ours", self_label(self_on), top, "default"))
    print("9. OMP_WAIT_POLICY=PASSIVE against the default, %s N=%d self %s at %d threads: %s (within %.2f) -> %s"
          % (scene, n, self_label(self_on), top, fmt(r), TOLERANCE,
             verdict(None if r is None else 1.0 / TOLERANCE <= r <= TOLERANCE)), file=out)
    if not have_hi:
        print("(goals at 8 threads need --threads to hold 1 and 8)", file=out)


def all_of(oks):
    return None if any(o is None for o in oks) else all(oks)


def plot(summary, args, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as e:  # the plot is optional
        print("(no plot: matplotlib not importable: %s)" % e)
        return
    fig, (ax_n, ax_t) = plt.subplots(1, 2, figsize=(13, 5))
    lo, hi = min(args.threads), max(args.threads)
    lines = [("ours", "off", "ours self off"), ("ours", "on", "ours self on"), ("pypbd", "-", "pypbd"),
             ("kernel", "-", "kernel"), ("reference", "-", "reference kernel")]
    for program, s, label in lines:
        for t, style in ((lo, "-"), (hi, "--")):
            pts = [(n, summary.get("hang", n, program, s, t)) for n in args.sizes]
            pts = [(n, g["median"]) for n, g in pts if g and "median" in g]
            if pts:
                ax_n.plot(*zip(*pts), style, marker="o", label="%s, %d thr" % (label, t))
    big = max(args.sizes)
    for scene in args.scenes:
        for s in map(self_label, self_settings(scene)):
            for policy, style in (("default", "-"), ("passive", "--")):
                pts = [(t, summary.get(scene, big, "ours", s, t, policy)) for t in args.threads]
                pts = [(t, g["median"]) for t, g in pts if g and "median" in g]
                if pts:
                    ax_t.plot(*zip(*pts), style, marker="o", label="%s self %s, %s" % (scene, s, policy))
    for ax, ticks in ((ax_n, args.sizes), (ax_t, args.threads)):
        ax.set_xscale("log", base=2)
        ax.set_xticks(ticks)
        ax.set_xticklabels([str(t) for t in ticks])
        ax.set_yscale("log")
        ax.set_ylabel("ms per frame (median)")
        ax.legend(fontsize=7)
    ax_n.set_xlabel("N (N x N particles)")
    ax_n.set_title("hanging cloth against grid size")
    ax_t.set_xlabel("threads (OMP_NUM_THREADS)")
    ax_t.set_title("frame time against threads, N=%d" % big)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print("plot: %s" % rel(path))


def run_text(title, args, records, start_load, started, detail, with_before=False):
    """The head of a mode's text: what ran, when, how long, and the load meanwhile."""
    text = io.StringIO()
    print("Run %s, %s, %s on %d cpus: ours %s%s; %s; %.0f s" % (
        title, time.strftime("%Y-%m-%d %H:%M"), "quick" if args.quick else "full", os.cpu_count(), rel(args.bin),
        "; before %s" % rel(args.before) if args.before and with_before else "", detail,
        time.time() - started), file=text)
    loads = [float(r["load1"]) for r in records] or [float("nan")]
    print("one-minute load average: %.2f at the start, over the records min %.2f / median %.2f / max %.2f, "
          "%.2f at the end" % (start_load, min(loads), statistics.median(loads), max(loads), load1()), file=text)
    bad = [r for r in records if r["status"] != "ok"]
    if bad:
        print("runs that gave no figure: %d (%s)" % (len(bad), ", ".join(sorted({r["status"] for r in bad}))),
              file=text)
    print(file=text)
    return text


def finish(text, args, name, csv_path):
    out = text.getvalue()
    print()
    print(out)
    with open(os.path.join(args.out, "%s.txt" % name), "w") as f:
        f.write(out)
    print("text: %s\ncsv: %s" % (rel(os.path.join(args.out, "%s.txt" % name)), rel(csv_path)))


def run_scenes(args):
    plan = QUICK if args.quick else FULL
    programs = Programs(args)
    csv_path = os.path.join(args.out, "%s.csv" % args.tag)
    start_load, started = load1(), time.time()
    rounds = ", ".join("%d at N=%d" % (rounds_for(args, plan, n), n) for n in args.sizes)
    print("scenes: load average at the start: %.2f (%d cpus); rounds per group: %s"
          % (start_load, os.cpu_count(), rounds), flush=True)
    records = measure(args, programs, plan, csv_path)
    summary = Summary(records)

    text = run_text(args.tag, args, records, start_load, started, "rounds per group: %s" % rounds, True)
    if "hang" in args.scenes:
        hang_table(summary, args, text)
        print(file=text)
    rows = scaling_rows(summary, args)
    scaling_table(rows, args, text)
    print(file=text)
    split_table(summary, args, text)
    print(file=text)
    if "hang" in args.scenes:
        goals(summary, rows, args, text)
    finish(text, args, args.tag, csv_path)
    plot(summary, args, os.path.join(args.out, "%s.png" % args.tag))


def run_load_mode(args, mode):
    name = "%s-%s" % (args.tag, mode)
    csv_path = os.path.join(args.out, "%s.csv" % name)
    start_load, started = load1(), time.time()
    print("%s: load average at the start: %.2f (%d cpus)" % (mode, start_load, os.cpu_count()), flush=True)
    if mode == "load":
        records = load_modes.measure_load(args, csv_path)
        detail = "K = %s busy processes; N = %s" % (",".join(map(str, args.busy)), ",".join(map(str, args.load_sizes)))
    else:
        records = load_modes.measure_procs(args, csv_path)
        detail = "P = %s processes at once; N = %s" % (",".join(map(str, args.procs)),
                                                      ",".join(map(str, args.procs_sizes)))
    rounds = sorted({int(r["round"]) for r in records})
    text = run_text(name, args, records, start_load, started, "%s; %d rounds" % (detail, len(rounds)))
    (load_modes.load_table if mode == "load" else load_modes.procs_table)(records, args, text)
    finish(text, args, name, csv_path)


def run_scaling_mode(args):
    name = "%s-scaling" % args.tag
    csv_path = os.path.join(args.out, "%s.csv" % name)
    start_load, started = load1(), time.time()
    print("scaling: load average at the start: %.2f (%d cpus); %s" % (start_load, os.cpu_count(),
                                                                     scaling_mode.describe(args)), flush=True)
    records = scaling_mode.measure(args, csv_path)
    text = run_text(name, args, records, start_load, started, scaling_mode.describe(args), True)
    scaling_mode.scaling_table(records, args, text)
    print(file=text)
    scaling_mode.goals(records, args, text)
    finish(text, args, name, csv_path)


def int_list(text):
    return [int(v) for v in text.split(",") if v]


def stop_on_signal(signum, _frame):
    # A terminating signal ends the suite like an interrupt: every `with` block
    # (the busy processes of the load mode) and every run is cleaned up.
    raise SystemExit(128 + signum)


def main():
    cores = os.cpu_count() or 1
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="the current bench_scenes")
    ap.add_argument("--out", required=True, help="folder of the results")
    ap.add_argument("--mode", default="scenes",
                    help="comma-separated modes: scenes, load, procs, scaling, or all (default: scenes)")
    ap.add_argument("--quick", action="store_true", help="fewer frames and rounds (a few minutes)")
    ap.add_argument("--tag", default=None, help="file name of the results (default: full or quick)")
    ap.add_argument("--sizes", default=",".join(map(str, SIZES)), help="scenes mode: grid sizes N")
    ap.add_argument("--threads", default=",".join(map(str, THREADS)), help="scenes mode: OMP_NUM_THREADS values")
    ap.add_argument("--scenes", default=",".join(SCENES))
    ap.add_argument("--policies", default=",".join(DEFAULT_POLICIES), help="OpenMP wait policies: default, passive")
    ap.add_argument("--rounds", type=int, default=None,
                    help="rounds (scenes: per group, by N 5, 4, 3, 3; load and procs: 3; scaling: by row, 5 or 3; "
                         "quick 1)")
    ap.add_argument("--timeout", type=float, default=None, help="seconds a run may take (default 300, quick 120)")
    ap.add_argument("--no-peer", action="store_true", help="leave pypbd out")
    ap.add_argument("--kernel", help="the compiled projection kernel (default: bench_kernel beside --bin)")
    ap.add_argument("--reference-kernel", help="optional: a projection kernel from outside, run beside ours")
    ap.add_argument("--before", help="an earlier bench_scenes binary, run beside --bin")
    ap.add_argument("--busy", default="%d,%d" % (cores, 2 * cores),
                    help="load mode: counts of busy processes (default: cores, twice the cores)")
    ap.add_argument("--load-sizes", default=",".join(map(str, load_modes.LOAD_SIZES)), help="load mode: N")
    ap.add_argument("--no-idle", dest="idle", action="store_false",
                    help="load mode: leave out the idle check after the last update")
    ap.add_argument("--procs", default=",".join(map(str, sorted({cores, max(cores // 2, 1)}, reverse=True))),
                    help="procs mode: counts of processes at once (default: cores, half the cores)")
    ap.add_argument("--procs-sizes", default=",".join(map(str, load_modes.PROCS_SIZES)), help="procs mode: N")
    ap.add_argument("--rows", default=",".join("%s:%d" % row for row in scaling_mode.ROWS),
                    help="scaling mode: rows as NAME:N (NAME: %s)" % ", ".join(scaling_mode.SCENES))
    args = ap.parse_args()

    args.kernel_note = ""
    args.modes = MODES if args.mode == "all" else args.mode.split(",")
    args.sizes = int_list(args.sizes)
    args.threads = sorted(int_list(args.threads))
    args.busy, args.procs = int_list(args.busy), int_list(args.procs)
    args.load_sizes, args.procs_sizes = int_list(args.load_sizes), int_list(args.procs_sizes)
    args.scenes = args.scenes.split(",")
    try:
        args.rows = scaling_mode.parse_rows(args.rows)
    except ValueError as e:
        ap.error(str(e))
    args.policies = args.policies.split(",")
    for name, allowed in (("modes", MODES), ("scenes", SCENES), ("policies", POLICIES)):
        bad = [v for v in getattr(args, name) if v not in allowed]
        if bad:
            ap.error("unknown %s: %s (choose from %s)" % (name, ", ".join(bad), ", ".join(allowed)))
    args.timeout = args.timeout or (120.0 if args.quick else 300.0)
    args.tag = args.tag or ("quick" if args.quick else "full")
    os.makedirs(args.out, exist_ok=True)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop_on_signal)

    if "scenes" in args.modes:
        args.peer = not args.no_peer and peer_pypbd.available()
        if not args.no_peer and not args.peer:
            print("pypbd is not importable: going on without it")
        if args.kernel is None:
            args.kernel = os.path.join(os.path.dirname(os.path.abspath(args.bin)), "bench_kernel")
        for key in ("kernel", "reference_kernel"):
            binary = getattr(args, key)
            if binary and not os.access(binary, os.X_OK):
                print("%s is not an executable: going on without it" % rel(binary))
                if key == "kernel":
                    args.kernel_note = "%s is not an executable" % rel(binary)
                setattr(args, key, None)
        run_scenes(args)
    for mode in ("load", "procs"):
        if mode in args.modes:
            run_load_mode(args, mode)
    if "scaling" in args.modes:
        run_scaling_mode(args)


if __name__ == "__main__":
    main()
