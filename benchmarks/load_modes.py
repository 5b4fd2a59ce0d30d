"""The suite's load and several-processes modes (driven by run_benchmarks.py).

load   K busy processes of the suite's own (a CPU-bound loop each) run while
       the hanging cloth is timed at one thread (OMP_NUM_THREADS=1) and at the
       library's own settings (no OMP_NUM_THREADS), under the default and the
       PASSIVE wait policy; the two thread settings of a row run next to each
       other, the rows in alternating order over the rounds. Each run at the
       library's own settings ends with the idle check of bench_scenes: the
       process's CPU time over the second after its last update returns.
procs  P copies of the hanging cloth run at once, all at one thread or all at
       the library's own settings; the figure is their total frames per
       second, each copy counting its timed frames over their own time.

Busy processes are started and stopped by the suite: they are killed when
their block ends, whatever ends it (an error, an interrupt, a terminating
signal), and each also ends by itself within a fraction of a second once the
process that started it is gone (even if that one was killed outright).
"""

import csv
import os
import statistics
import subprocess
import sys
import time

from bench_common import (alternate, fmt, num, omp_env, parse_scenes, policy_label, run_record, scenes_argv,
                          scenes_header, self_label, stamp, table, thread_label, verdict)

LOAD_SIZES = [64, 256]
PROCS_SIZES = [64, 128]
LOAD_LIMIT = 1.2  # default frame / one-thread frame, under load: at most this
PROCS_LIMIT = 0.9  # default total fps / one-thread total fps: at least this
IDLE_MS = 1000  # the idle check's window

# N -> (warm-up frames, timed frames) per run, and rounds.
LOAD_FULL = {64: (3, 20), 128: (2, 8), 256: (1, 4)}
LOAD_QUICK = {64: (2, 8), 128: (1, 3), 256: (1, 2)}
PROCS_FULL = {64: (4, 40), 128: (2, 12), 256: (1, 4)}
PROCS_QUICK = {64: (2, 12), 128: (1, 5), 256: (1, 2)}
ROUNDS_FULL, ROUNDS_QUICK = 3, 1

# Counts up to the parent's end: checking the parent now and then costs
# nothing next to the loop, and a busy process outlives the suite by at most
# one inner loop (a fraction of a second) however the suite ended.
BUSY_LOOP = """
import os, sys
parent = int(sys.argv[1])
while os.getppid() == parent:
    k = 0
    while k < 1000000:
        k += 1
"""

LOAD_FIELDS = ["round", "busy", "n", "self", "threads", "policy", "status", "median_ms", "min_ms", "mean_ms", "team",
               "idle_cpu_ms", "load1", "running", "seconds"]
PROCS_FIELDS = ["round", "procs", "n", "self", "threads", "policy", "status", "ok", "fps", "mean_ms", "slowest_ms",
                "team", "load1", "running", "seconds"]


def plan_entry(plan, n):
    keys = sorted(plan)
    return plan[next((k for k in keys if k >= n), keys[-1])]


class BusyLoad:
    """`count` busy processes for the length of a `with` block."""

    def __init__(self, count):
        self.count = count
        self.procs = []

    def __enter__(self):
        try:
            for _ in range(self.count):
                self.procs.append(subprocess.Popen([sys.executable, "-c", BUSY_LOOP, str(os.getpid())],
                                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
        except BaseException:
            self.stop()
            raise
        time.sleep(1.0)  # let them take their cores
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                print("busy process %d did not end" % p.pid, file=sys.stderr)
        self.procs = []


def run_scene(binary, header, n, self_on, threads, policy, warmup, frames, timeout, idle_ms=0):
    """One bench_scenes run of the hanging cloth, as a record of LOAD_FIELDS' figures."""
    argv = scenes_argv(binary, "hang", n, warmup, frames, 0, self_on, idle_ms)
    return run_record(argv, omp_env(threads, policy), header, ("median_ms", "min_ms", "mean_ms", "team", "idle_cpu_ms"),
                      timeout)


def measure_load(args, csv_path):
    plan = LOAD_QUICK if args.quick else LOAD_FULL
    rounds = args.rounds or (ROUNDS_QUICK if args.quick else ROUNDS_FULL)
    header = scenes_header(args.bin)
    rows = [(n, s, policy) for n in args.load_sizes for s in (False, True) for policy in args.policies]
    total = len(args.busy) * rounds * len(rows) * 2
    records, done, started = [], 0, time.time()
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=LOAD_FIELDS)
        writer.writeheader()
        for busy in args.busy:
            with BusyLoad(busy):
                for r in range(rounds):
                    for n, s, policy in alternate(rows, r):
                        warmup, frames = plan_entry(plan, n)
                        for threads in alternate([1, None], r):
                            t0 = time.time()
                            idle = IDLE_MS if threads is None and args.idle else 0
                            rec = run_scene(args.bin, header, n, s, threads, policy, warmup, frames, args.timeout,
                                            idle)
                            rec.update({"round": r, "busy": busy, "n": n, "self": self_label(s),
                                        "threads": thread_label(threads), "policy": policy})
                            records.append(stamp(rec, t0))
                            writer.writerow(rec)
                            f.flush()
                            done += 1
                            figure = ("median %9.2f ms  min %9.2f ms  team %s" % (
                                num(rec, "median_ms"), num(rec, "min_ms"), rec["team"])
                                if rec["status"] == "ok" else rec["status"])
                            idle_text = "  idle cpu %.1f ms" % num(rec, "idle_cpu_ms") if rec.get("idle_cpu_ms") else ""
                            print("[%3d/%d %5.0fs] busy %-3d N=%-3d self %-3s threads %-7s %-7s %s%s  load %s" % (
                                done, total, time.time() - started, busy, n, self_label(s), thread_label(threads),
                                policy, figure, idle_text, rec["load1"]), flush=True)
    return records


def run_many(binary, header, count, n, self_on, threads, policy, warmup, frames, timeout):
    """`count` runs at once; their records (or failures)."""
    argv = scenes_argv(binary, "hang", n, warmup, frames, 0, self_on)
    env = omp_env(threads, policy)
    procs = []
    try:
        for _ in range(count):
            procs.append(subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True))
        deadline = time.time() + timeout
        results = []
        for p in procs:
            try:
                out, err = p.communicate(timeout=max(deadline - time.time(), 0.1))
            except subprocess.TimeoutExpired:
                results.append({"status": "timeout"})
                continue
            if p.returncode != 0:
                print("  failed: %s" % err.strip()[-300:], flush=True)
                results.append({"status": "error"})
                continue
            results.append(dict(parse_scenes(header, out), status="ok"))
        return results
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


def measure_procs(args, csv_path):
    plan = PROCS_QUICK if args.quick else PROCS_FULL
    rounds = args.rounds or (ROUNDS_QUICK if args.quick else ROUNDS_FULL)
    header = scenes_header(args.bin)
    configs = [(1, "default")] + [(None, policy) for policy in args.policies]
    groups = [(p, n, s) for p in args.procs for n in args.procs_sizes for s in (False, True)]
    total = len(groups) * rounds * len(configs)
    records, done, started = [], 0, time.time()
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=PROCS_FIELDS)
        writer.writeheader()
        for r in range(rounds):
            for count, n, s in alternate(groups, r):
                warmup, frames = plan_entry(plan, n)
                for threads, policy in alternate(configs, r):
                    t0 = time.time()
                    got = run_many(args.bin, header, count, n, s, threads, policy, warmup, frames, args.timeout)
                    ok = [g for g in got if g["status"] == "ok"]
                    failed = [g["status"] for g in got if g["status"] != "ok"]
                    rec = {"round": r, "procs": count, "n": n, "self": self_label(s), "threads": thread_label(threads),
                           "policy": policy, "ok": len(ok), "status": failed[0] if failed else "ok"}
                    if rec["status"] == "ok":
                        means = [float(g["mean_ms"]) for g in ok]
                        rec.update({"fps": "%.2f" % sum(1000.0 / m for m in means),
                                    "mean_ms": "%.4f" % statistics.median(means), "slowest_ms": "%.4f" % max(means),
                                    "team": "/".join(sorted({g["team"] for g in ok}, key=int))})
                    records.append(stamp(rec, t0))
                    writer.writerow(rec)
                    f.flush()
                    done += 1
                    figure = ("%8.1f frames/s (per copy median %.2f ms, slowest %.2f ms) team %s" % (
                        float(rec["fps"]), float(rec["mean_ms"]), float(rec["slowest_ms"]), rec["team"])
                        if rec["status"] == "ok" else "%s (%d of %d ok)" % (rec["status"], len(ok), count))
                    print("[%3d/%d %5.0fs] %2d at once N=%-3d self %-3s threads %-7s %-7s %s  load %s" % (
                        done, total, time.time() - started, count, n, self_label(s), thread_label(threads), policy,
                        figure, rec["load1"]), flush=True)
    return records


def collect(records, keys):
    by = {}
    for rec in records:
        by.setdefault(tuple(str(rec[k]) for k in keys), []).append(rec)
    return by


def figures(recs, key):
    ok = [r for r in recs or [] if r["status"] == "ok" and num(r, key) is not None]
    return [num(r, key) for r in ok]


def summary_cell(recs):
    """'median (min)' of the rounds' medians and minimums, or the failure."""
    meds, mins = figures(recs, "median_ms"), figures(recs, "min_ms")
    if not meds:
        return (recs[0]["status"] if recs else "-"), None, None
    med, lo = statistics.median(meds), min(mins)
    return "%.2f (%.2f)" % (med, lo), med, lo


def median_load(*groups):
    loads = [float(x["load1"]) for g in groups for x in g or []]
    return "%.1f" % statistics.median(loads) if loads else "-"


def goal_line(ratios, limit, upper, count_name, out):
    """The line under a table: the rows whose default / 1 thread ratio is at most
    (upper) or at least the limit, and the worst row. A ratio is (value, count,
    N, self, policy)."""
    known = [x for x in ratios if x[0] is not None]
    if not known:
        return
    holding = [x for x in known if (x[0] <= limit if upper else x[0] >= limit)]
    worst = (max if upper else min)(known, key=lambda x: x[0])
    print("default / 1 thread %s %.2f: %d of %d rows; worst %.2f (%s=%d N=%d self %s %s)"
          % ("at most" if upper else "at least", limit, len(holding), len(ratios), worst[0], count_name, worst[1],
             worst[2], worst[3], policy_label(worst[4])), file=out)


def load_table(records, args, out):
    print("Under load: K busy processes of the suite's own; hanging cloth, ms per frame, median (minimum) over "
          "the rounds; 1 thread = OMP_NUM_THREADS=1, default = no OMP_NUM_THREADS", file=out)
    by = collect(records, ("busy", "n", "self", "threads", "policy"))
    head = ["K", "N", "self", "policy", "1 thread", "default", "team", "default / 1", "(by min)",
            "<= %.2f" % LOAD_LIMIT, "idle cpu ms/s", "load"]
    body, ratios = [], []
    for busy in args.busy:
        for n in args.load_sizes:
            for s in ("off", "on"):
                for policy in args.policies:
                    key = (str(busy), str(n), s)
                    one, dflt = by.get(key + ("1", policy)), by.get(key + ("default", policy))
                    one_text, one_med, one_min = summary_cell(one)
                    d_text, d_med, d_min = summary_cell(dflt)
                    r = d_med / one_med if d_med is not None and one_med else None
                    rmin = d_min / one_min if d_min is not None and one_min else None
                    ratios.append((r, busy, n, s, policy))
                    idle = figures(dflt, "idle_cpu_ms")
                    teams = sorted({x["team"] for x in dflt or [] if x.get("team")}, key=int)
                    body.append([busy, n, s, policy_label(policy), one_text, d_text, "/".join(teams) or "-", fmt(r),
                                 fmt(rmin), verdict(None if r is None else r <= LOAD_LIMIT),
                                 fmt(statistics.median(idle), "%.1f") if idle else "-", median_load(one, dflt)])
    table(head, body, out)
    goal_line(ratios, LOAD_LIMIT, True, "K", out)
    print("(idle cpu ms/s: CPU time of the default run's process, all threads, in the %d ms after its last update "
          "returned; median over the rounds)" % IDLE_MS, file=out)


def procs_table(records, args, out):
    print("Several processes at once: P copies of the hanging cloth on %d cores; total frames per second (each copy's "
          "timed frames over their own time, summed), median over the rounds" % os.cpu_count(), file=out)
    by = collect(records, ("procs", "n", "self", "threads", "policy"))
    head = ["P", "N", "self", "policy", "1 thread fps", "default fps", "default / 1", ">= %.2f" % PROCS_LIMIT,
            "per copy ms (1 / default)", "team", "load"]
    body, ratios = [], []

    def fps(recs):
        vals = figures(recs, "fps")
        return statistics.median(vals) if vals else None

    def per_copy(recs):
        vals = figures(recs, "mean_ms")
        return fmt(statistics.median(vals)) if vals else (recs[0]["status"] if recs else "-")

    for count in args.procs:
        for n in args.procs_sizes:
            for s in ("off", "on"):
                one = by.get((str(count), str(n), s, "1", "default"))
                for policy in args.policies:
                    dflt = by.get((str(count), str(n), s, "default", policy))
                    a, b = fps(one), fps(dflt)
                    r = b / a if a and b is not None else None
                    ratios.append((r, count, n, s, policy))
                    teams = sorted({t for x in dflt or [] if x.get("team") for t in x["team"].split("/")}, key=int)
                    body.append([count, n, s, policy_label(policy), fmt(a, "%.1f"), fmt(b, "%.1f"), fmt(r),
                                 verdict(None if r is None else r >= PROCS_LIMIT),
                                 "%s / %s" % (per_copy(one), per_copy(dflt)), ",".join(teams) or "-",
                                 median_load(one, dflt)])
    table(head, body, out)
    goal_line(ratios, PROCS_LIMIT, False, "P", out)
    print("(the 1-thread copies run at the default wait policy, which does not matter to them; per copy ms: the "
          "median over the copies of each copy's mean frame)", file=out)
