"""The suite's scaling mode (driven by run_benchmarks.py): what the library's
own choice of threads buys against one thread, scene by scene.

Each row (a scene, its self-collision setting and N) runs bench_scenes at one
thread (OMP_NUM_THREADS=1) and at the library's own settings (no
OMP_NUM_THREADS, no wait policy), and with --before the earlier build the
same way. A row's runs alternate within a round (ours 1, before 1, ours
default, before default; backwards in odd rounds) and the row takes all its
rounds before the next row starts. Each figure of the table is the best over
the rounds: the least of the runs' median frames, the least of their profiled
self-collision stages.
"""

import csv
import statistics
import time

from bench_common import (alternate, fmt, omp_env, run_record, scenes_argv, scenes_header, self_label, stamp, table,
                          thread_label, verdict)

# name -> (bench_scenes scene as scenes_argv takes it, self-collision on): hang-on at the world's thickness (0.02),
# pile and drape at the grid spacing, the others off (thickness 0).
SCENES = {"hang-off": ("hang", False), "meshorder": ("meshorder", False), "pile": ("pile", True),
          "drape": ("drape", True), "hang-on": ("hang", True)}
ROWS = [("hang-off", 64), ("hang-off", 128), ("hang-off", 256), ("meshorder", 128), ("pile", 128), ("drape", 128),
        ("drape", 256), ("hang-on", 128), ("hang-on", 256)]

# Per scene, N -> (warm-up, timed, profiled frames, rounds); the entry of the smallest planned N at least N. The
# pile is timed at rest (frames 150-189), the drape while it slides over the ball (frames 25-84).
# The shuffled mesh is the hanging cloth in another vertex order: timed alike.
HANG_FULL = {64: (10, 60, 5, 5), 128: (5, 30, 3, 5), 256: (2, 10, 2, 5)}
HANG_QUICK = {64: (3, 15, 2, 1), 128: (2, 8, 1, 1), 256: (1, 3, 1, 1)}
FULL = {"hang-off": HANG_FULL,
        "meshorder": HANG_FULL,
        "hang-on": {64: (5, 20, 3, 5), 128: (3, 10, 2, 5), 256: (2, 6, 2, 3)},
        "pile": {128: (150, 40, 5, 3), 256: (150, 40, 3, 3)},
        "drape": {128: (25, 60, 5, 5), 256: (25, 60, 3, 3)}}
QUICK = {"hang-off": HANG_QUICK,
         "meshorder": HANG_QUICK,
         "hang-on": {64: (2, 5, 1, 1), 128: (1, 3, 1, 1), 256: (1, 2, 1, 1)},
         "pile": {256: (150, 5, 1, 1)},
         "drape": {256: (25, 10, 1, 1)}}

# The speed-ups (1-thread frame / default frame) the parallel work aims at, by row: (what, key, at least).
GOALS = {("hang-off", 64): [("frame", "median_ms", 4.0)], ("hang-off", 128): [("frame", "median_ms", 5.0)],
         ("hang-off", 256): [("frame", "median_ms", 6.0)], ("meshorder", 128): [("frame", "median_ms", 3.5)],
         ("pile", 128): [("frame", "median_ms", 5.0), ("self-collision stage", "self_ms", 4.0)],
         ("drape", 128): [("frame", "median_ms", 4.5)], ("drape", 256): [("frame", "median_ms", 4.5)]}
NO_SLOWER = 1.05  # hang-on against the before build: at most this much of its frame at either setting

FIELDS = ["round", "row", "scene", "n", "self", "build", "threads", "status", "median_ms", "min_ms", "mean_ms",
          "team", "self_ms", "projection_ms", "prediction_ms", "colliders_ms", "setup_ms", "frames", "lowest_y",
          "mean_y", "load1", "running", "seconds"]
RECORD_KEYS = ["median_ms", "min_ms", "mean_ms", "team", "self_ms", "projection_ms", "prediction_ms", "colliders_ms",
               "setup_ms", "frames", "lowest_y", "mean_y"]


def parse_rows(text):
    """'NAME:N,...' (names of SCENES) as [(name, N)]."""
    rows = []
    for item in filter(None, text.split(",")):
        name, _, n = item.partition(":")
        if name not in SCENES or not n.isdigit() or int(n) < 2:
            raise ValueError("bad row %r (NAME:N, NAME one of %s)" % (item, ", ".join(SCENES)))
        rows.append((name, int(n)))
    return rows


def plan_of(args, name, n):
    plan = (QUICK if args.quick else FULL)[name]
    keys = sorted(plan)
    warmup, frames, profiled, rounds = plan[next((k for k in keys if k >= n), keys[-1])]
    return warmup, frames, profiled, args.rounds or rounds


def builds(args):
    return [("ours", args.bin)] + ([("before", args.before)] if args.before else [])


def measure(args, csv_path):
    headers = {name: scenes_header(binary) for name, binary in builds(args)}
    runs = [(build, binary, threads) for threads in (1, None) for build, binary in builds(args)]
    total = sum(plan_of(args, name, n)[3] * len(runs) for name, n in args.rows)
    records, done, started = [], 0, time.time()
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=FIELDS)
        writer.writeheader()
        for name, n in args.rows:
            scene, self_on = SCENES[name]
            warmup, frames, profiled, rounds = plan_of(args, name, n)
            for r in range(rounds):
                for build, binary, threads in alternate(runs, r):
                    t0 = time.time()
                    argv = scenes_argv(binary, scene, n, warmup, frames, profiled, self_on)
                    rec = run_record(argv, omp_env(threads, "default"), headers[build], RECORD_KEYS, args.timeout)
                    rec.update({"round": r, "row": name, "scene": scene, "n": n, "self": self_label(self_on),
                                "build": build, "threads": thread_label(threads)})
                    records.append(stamp(rec, t0))
                    writer.writerow(rec)
                    f.flush()
                    done += 1
                    figure = ("median %9.2f ms  self %8.2f ms  team %-2s" % (
                        float(rec["median_ms"]), float(rec["self_ms"] or 0), rec["team"])
                        if rec["status"] == "ok" else rec["status"])
                    print("[%3d/%d %5.0fs] %-9s N=%-3d %-6s threads %-7s %s  load %s" % (
                        done, total, time.time() - started, name, n, build, thread_label(threads), figure,
                        rec["load1"]), flush=True)
    return records


def best(recs, key):
    vals = [float(r[key]) for r in recs if r["status"] == "ok" and r.get(key) not in (None, "")]
    return min(vals) if vals else None


def quotient(a, b):
    return a / b if a is not None and b else None


class Row:
    """A row's figures per build: best frames and stages over the rounds, the default runs' teams."""

    def __init__(self, records, name, n, build):
        mine = [r for r in records if r["row"] == name and int(r["n"]) == n and r["build"] == build]
        one = [r for r in mine if r["threads"] == "1"]
        dflt = [r for r in mine if r["threads"] == "default"]
        self.records = mine
        self.one, self.dflt = best(one, "median_ms"), best(dflt, "median_ms")
        self.self_one, self.self_dflt = best(one, "self_ms"), best(dflt, "self_ms")
        self.speedup = quotient(self.one, self.dflt)
        self.self_speedup = quotient(self.self_one, self.self_dflt)
        teams = sorted({r["team"] for r in dflt if r["status"] == "ok" and r.get("team")}, key=int)
        self.team = ",".join(teams) or "-"
        failed = sorted({r["status"] for r in mine if r["status"] != "ok"})
        self.failed = ",".join(failed)


# The table's figures: (attribute of Row, heading, format); the stages only where self-collision is on.
COLUMNS = [("one", "1 thread", "%.2f"), ("dflt", "default", "%.2f"), ("speedup", "1/default", "%.2f"),
           ("self_one", "self 1", "%.2f"), ("self_dflt", "self default", "%.2f")]


def cell(row, key, spec, self_on):
    if key.startswith("self_") and not self_on:
        return "-"
    value = getattr(row, key)
    if value is None:
        return row.failed or "-"
    return spec % value


def same_positions(records):
    """Whether every run of a row ended with the same lowest and mean height (both builds, both settings): the
    results do not depend on the thread count, so they must not differ."""
    ok = [r for r in records if r["status"] == "ok"]
    if len(ok) < 2:
        return None
    return len({(r["lowest_y"], r["mean_y"]) for r in ok}) == 1


def row_load(records):
    loads = [float(r["load1"]) for r in records]
    return "%.1f" % statistics.median(loads) if loads else "-"


def scaling_table(records, args, out):
    print("Threads: the library's own choice (default: no OMP_NUM_THREADS) against one thread (OMP_NUM_THREADS=1); "
          "ms per frame, best of the rounds (the least of the runs' median frames); self 1, self default: the "
          "self-collision stage in ms per frame of the profiled frames, best of the rounds", file=out)
    before = bool(args.before)
    head = ["scene", "self", "N"]
    for _, heading, _ in COLUMNS:
        head += ["%s before" % heading, "after", "a/b"] if before else [heading]
    head += ["team before / after" if before else "team", "same y", "rounds", "load"]
    body = []
    for name, n in args.rows:
        self_on = SCENES[name][1]
        after = Row(records, name, n, "ours")
        line = [name.split("-")[0], self_label(self_on), n]
        if before:
            earlier = Row(records, name, n, "before")
            for key, _, spec in COLUMNS:
                r = quotient(getattr(after, key), getattr(earlier, key))
                line += [cell(earlier, key, spec, self_on), cell(after, key, spec, self_on),
                         "-" if key.startswith("self_") and not self_on else fmt(r)]
            line += ["%s / %s" % (earlier.team, after.team)]
            recs = after.records + earlier.records
        else:
            line += [cell(after, key, spec, self_on) for key, _, spec in COLUMNS] + [after.team]
            recs = after.records
        line += [verdict(same_positions(recs)), plan_of(args, name, n)[3], row_load(recs)]
        body.append(line)
    table(head, body, out)
    print("(1/default: the speed-up of the default frame; team: the teams the default runs chose; same y: every run "
          "of the row, %s, ended with the same lowest and mean height%s)"
          % ("both builds and both settings" if before else "both settings",
             "; a/b: after / before" if before else ""), file=out)


def goals(records, args, out):
    lines = []
    for name, n in args.rows:
        row = Row(records, name, n, "ours")
        for what, key, limit in GOALS.get((name, n), []):
            attr = "speedup" if key == "median_ms" else "self_speedup"
            v = getattr(row, attr)
            lines.append("%s N=%d, %s, 1 thread / default: %s (at least %.1f) -> %s"
                         % (name, n, what, fmt(v), limit, verdict(None if v is None else v >= limit)))
        if name == "hang-on" and n in (128, 256):
            earlier = Row(records, name, n, "before") if args.before else None
            parts, oks = [], []
            for key, label in (("one", "1 thread"), ("dflt", "default")):
                r = quotient(getattr(row, key), getattr(earlier, key)) if earlier else None
                parts.append("%s %s" % (label, fmt(r)))
                oks.append(None if r is None else r <= NO_SLOWER)
            ok = None if None in oks else all(oks)
            lines.append("hang-on N=%d, frame after / before: %s (at most %.2f) -> %s%s"
                         % (n, ", ".join(parts), NO_SLOWER, verdict(ok), "" if args.before else " (run with --before)"))
    if lines:
        print("Goals (the figures above; the speed-ups are meant for an idle 8-core machine)", file=out)
        for line in lines:
            print(line, file=out)


def describe(args):
    return "rows: %s; rounds by row %s" % (", ".join("%s:%d" % row for row in args.rows),
                                           ",".join(str(plan_of(args, name, n)[3]) for name, n in args.rows))
