"""Runs the scene benchmarks over sizes, settings and thread counts.

Each measurement is one run of the native bench_scenes program with
OMP_NUM_THREADS set; its CSV records are gathered into one CSV file, printed
as a table, and plotted (ms per frame against N, and against threads) when
matplotlib is importable. When pypbd is importable the hanging grid is also
run in pypbd and both engines' frame times, their ratio and the sag of both
cloths are reported.

    python3 benchmarks/run_benchmarks.py --bin build/benchmarks/bench_scenes \
        --out build/bench [--quick] [--tag NAME]
"""

import argparse
import csv
import io
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_pypbd  # noqa: E402

SCENES = ["hang", "sphere", "mesh"]
SETTINGS = [(15, 2), (30, 1)]
THREADS = [1, 2, 4, 8]
# n -> (warm-up frames, timed frames, replayed frames)
FULL = {32: (10, 40, 10), 64: (10, 30, 6), 128: (5, 12, 3), 256: (3, 5, 2)}
QUICK = {32: (5, 10, 3), 64: (5, 10, 3), 128: (3, 4, 1), 256: (2, 2, 1)}


def bench(binary, scene, n, substeps, iterations, warmup, frames, replay, threads, thickness=None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    args = [binary, scene, str(n), str(substeps), str(iterations), str(warmup), str(frames), str(replay)]
    if thickness is not None:
        args.append(repr(thickness))
    out = subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout
    header = subprocess.run([binary, "--header"], check=True, capture_output=True, text=True).stdout
    rows = list(csv.DictReader(io.StringIO(header + out)))
    return rows[0]


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def print_table(rows, file=sys.stdout):
    cols = ["scene", "n", "substeps", "iterations", "threads", "particles", "constraints", "batches",
            "median_ms", "p95_ms", "forces_ms", "prediction_ms", "projection_ms", "pins_ms", "colliders_ms",
            "self_ms"]
    short = {"substeps": "sub", "iterations": "it", "threads": "thr", "particles": "parts",
             "constraints": "constr", "batches": "batch", "median_ms": "median", "p95_ms": "p95",
             "forces_ms": "forces", "prediction_ms": "predict", "projection_ms": "project", "pins_ms": "pins",
             "colliders_ms": "collide", "self_ms": "self"}
    names = [short.get(c, c) for c in cols]
    widths = [max(len(nm), 6) for nm in names]
    print(" ".join(nm.rjust(w) for nm, w in zip(names, widths)), file=file)
    for r in rows:
        cells = []
        for c, w in zip(cols, widths):
            v = r[c]
            if c.endswith("_ms"):
                v = "%.2f" % float(v)
            cells.append(str(v).rjust(w))
        print(" ".join(cells), file=file)


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as e:  # the plot is optional
        print("(no plot: matplotlib not importable: %s)" % e)
        return
    fig, (ax_n, ax_t) = plt.subplots(1, 2, figsize=(13, 5))
    threads = sorted({int(r["threads"]) for r in rows})
    rows = [r for r in rows if r.get("build", "after") == "after"]
    for scene in SCENES:
        for sub, it in SETTINGS:
            sel = [r for r in rows if r["scene"] == scene and int(r["substeps"]) == sub and int(r["iterations"]) == it]
            if not sel:
                continue
            top = max(threads)
            pts = sorted((int(r["n"]), float(r["median_ms"])) for r in sel if int(r["threads"]) == top)
            if pts:
                ax_n.plot([p[0] for p in pts], [p[1] for p in pts], marker="o",
                          label="%s %dx%d, %d thr" % (scene, sub, it, top))
            big = max(int(r["n"]) for r in sel)
            pts = sorted((int(r["threads"]), float(r["median_ms"])) for r in sel if int(r["n"]) == big)
            if pts:
                ax_t.plot([p[0] for p in pts], [p[1] for p in pts], marker="o",
                          label="%s %dx%d, N=%d" % (scene, sub, it, big))
    ax_n.set_xscale("log", base=2)
    ax_n.set_yscale("log")
    ax_n.set_xlabel("N (N x N particles)")
    ax_n.set_ylabel("ms per frame (median)")
    ax_n.set_title("frame time against grid size")
    ax_n.legend(fontsize=7)
    ax_t.set_xscale("log", base=2)
    ax_t.set_yscale("log")
    ax_t.set_xlabel("threads (OMP_NUM_THREADS)")
    ax_t.set_ylabel("ms per frame (median)")
    ax_t.set_title("frame time against threads")
    ax_t.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print("plot: %s" % path)


def peer(binary, sizes, threads, frames, file=sys.stdout):
    if not peer_pypbd.available():
        print("(no peer comparison: pypbd not importable)", file=file)
        return []
    results = []
    print("peer: hanging grid, 15 substeps x 2 iterations, self-collision off on our side", file=file)
    print("%6s %4s %10s %10s %7s %10s %10s %10s %10s" % ("n", "thr", "velor_ms", "pypbd_ms", "ratio",
                                                          "velor_low", "pypbd_low", "velor_mean", "pypbd_mean"),
          file=file)
    for n in sizes:
        for t in threads:
            ours = bench(binary, "hang", n, 15, 2, 0, frames, 0, t, thickness=0.0)
            env = dict(os.environ, OMP_NUM_THREADS=str(t))
            out = subprocess.run([sys.executable, os.path.join(HERE, "peer_pypbd.py"), str(n), "15", "2", "0",
                                  str(frames)], env=env, check=True, capture_output=True, text=True).stdout
            theirs = json.loads(out)
            row = {"n": n, "threads": t, "velor_ms": float(ours["median_ms"]), "pypbd_ms": theirs["median_ms"],
                   "velor_lowest_y": float(ours["lowest_y"]), "pypbd_lowest_y": theirs["lowest_y"],
                   "velor_mean_y": float(ours["mean_y"]), "pypbd_mean_y": theirs["mean_y"]}
            row["ratio"] = row["pypbd_ms"] / row["velor_ms"]
            results.append(row)
            print("%6d %4d %10.2f %10.2f %7.2f %10.4f %10.4f %10.4f %10.4f" % (
                n, t, row["velor_ms"], row["pypbd_ms"], row["ratio"], row["velor_lowest_y"],
                row["pypbd_lowest_y"], row["velor_mean_y"], row["pypbd_mean_y"]), file=file)
    print("(ratio = pypbd ms / velor ms: above 1 means velor is faster; lowest and mean y after %d frames)"
          % frames, file=file)
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--tag", default="run")
    ap.add_argument("--sizes", default="32,64,128,256")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--scenes", default=",".join(SCENES))
    ap.add_argument("--settings", default="15x2,30x1", help="substeps x iterations, comma-separated")
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--before", help="an earlier bench_scenes binary, run beside --bin for each measurement")
    args = ap.parse_args()

    os.makedirs(args.out, exist_ok=True)
    plan = QUICK if args.quick else FULL
    sizes = [int(s) for s in args.sizes.split(",")]
    threads = [int(t) for t in args.threads.split(",")]
    scenes = args.scenes.split(",")
    settings = [tuple(int(v) for v in st.split("x")) for st in args.settings.split(",")]
    print("load average before: %s (%d cpus)" % (load_average(), os.cpu_count()))
    rows = []
    builds = [("after", args.bin)] if not args.before else [("before", args.before), ("after", args.bin)]
    csv_path = os.path.join(args.out, "%s.csv" % args.tag)
    # Records are written as they come, so that an interrupted run keeps them.
    with open(csv_path, "w", newline="") as f:
        writer = None
        for scene in scenes:
            for sub, it in settings:
                for n in sizes:
                    warmup, frames, replay = plan[n]
                    for t in threads:
                        for name, binary in builds:
                            r = bench(binary, scene, n, sub, it, warmup, frames, replay, t)
                            r["build"] = name
                            r["load"] = load_average().split()[0]
                            rows.append(r)
                            if writer is None:
                                writer = csv.DictWriter(f, fieldnames=list(r.keys()))
                                writer.writeheader()
                            writer.writerow(r)
                            f.flush()
                            print("  %-6s n=%-3d %2dx%d thr=%d %-6s median %9.2f ms  p95 %9.2f ms  load %s" % (
                                scene, n, sub, it, t, name, float(r["median_ms"]), float(r["p95_ms"]), r["load"]),
                                flush=True)
    table = io.StringIO()
    for name, _ in builds:
        if len(builds) > 1:
            print("== %s" % name, file=table)
        print_table([r for r in rows if r["build"] == name], table)
    if len(builds) > 1:
        print("speed-up (before median / after median):", file=table)
        after = {(r["scene"], r["n"], r["substeps"], r["threads"]): float(r["median_ms"])
                 for r in rows if r["build"] == "after"}
        for r in rows:
            if r["build"] == "before":
                key = (r["scene"], r["n"], r["substeps"], r["threads"])
                print("  %-6s n=%-3s %sx%s thr=%s  %6.2fx" % (r["scene"], r["n"], r["substeps"], r["iterations"],
                                                          r["threads"], float(r["median_ms"]) / after[key]),
                      file=table)
    # Projection and self-collision scaling from 1 thread to the most threads, per scene and size.
    latest = builds[-1][0]
    lo, hi = min(threads), max(threads)
    if lo != hi:
        print("scaling of %s, %d -> %d threads (phase ms at %d / at %d):" % (latest, lo, hi, lo, hi), file=table)
        by = {(r["scene"], r["n"], r["substeps"], int(r["threads"])): r for r in rows if r["build"] == latest}
        for (scene, n, sub, t), r in sorted(by.items(), key=lambda kv: (kv[0][0], int(kv[0][1]), kv[0][2])):
            if t != lo or (scene, n, sub, hi) not in by:
                continue
            q = by[(scene, n, sub, hi)]
            ratio = lambda key: float(r[key]) / max(float(q[key]), 1e-9)
            print("  %-6s n=%-3s sub=%-2s frame %5.2fx  projection %5.2fx  self-collision %5.2fx" % (
                scene, n, sub, ratio("median_ms"), ratio("projection_ms"), ratio("self_ms")), file=table)
    peer_rows = [] if args.no_peer else peer(args.bin, [32, 64], sorted({1, max(threads)}),
                                             30 if args.quick else 60, table)
    print("load average after: %s" % load_average(), file=table)
    text = table.getvalue()
    print(text)
    with open(os.path.join(args.out, "%s.txt" % args.tag), "w") as f:
        f.write(text)
    if peer_rows:
        with open(os.path.join(args.out, "%s_peer.csv" % args.tag), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(peer_rows[0].keys()))
            w.writeheader()
            w.writerows(peer_rows)
    print("csv: %s" % csv_path)
    plot(rows, os.path.join(args.out, "%s.png" % args.tag))


if __name__ == "__main__":
    main()
