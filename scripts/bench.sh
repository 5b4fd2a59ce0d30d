#!/usr/bin/env bash
# Builds and runs the benchmark suite (see benchmarks/README.md): our solver,
# pypbd and the reference projection kernel, side by side.
#   bash scripts/bench.sh                 full run (25 to 35 minutes on 8 cores)
#   bash scripts/bench.sh --quick         fewer frames and rounds (a few minutes)
#   bash scripts/bench.sh --before OLD/build/benchmarks/bench_scenes
#   bash scripts/bench.sh --reference DIR the folder of compact_projection.cpp
#                                         (else $VELOR_PERF_REFERENCE, else
#                                         ../shared/perf-reference beside the repository)
# Further options go to benchmarks/run_benchmarks.py (--sizes, --threads,
# --scenes, --policies, --rounds, --tag, --no-peer, --timeout).
# Results: build/bench/<tag>.{csv,txt,png} (tag: full or quick by default).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOR_BUILD_DIR:-$here/build}"
PY="${PYTHON:-python3}"

reference="${VELOR_PERF_REFERENCE:-}"
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reference) reference="${2:?--reference needs a folder}"; shift 2 ;;
    --reference=*) reference="${1#--reference=}"; shift ;;
    *) pass+=("$1"); shift ;;
  esac
done
if [ -z "$reference" ]; then
  reference="$here/../shared/perf-reference"
  # In a linked worktree the repository's own folder is the main worktree's.
  if [ ! -d "$reference" ] && common="$(git -C "$here" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)"; then
    reference="$(dirname "$common")/../shared/perf-reference"
  fi
fi

bash "$here/scripts/build.sh"

# The reference kernel is compiled from where it lies into the build tree,
# by the command of its README; it is never copied into the project.
source="$reference/compact_projection.cpp"
if [ -f "$source" ]; then
  if [ ! -x "$build/compact_projection" ] || [ "$source" -nt "$build/compact_projection" ]; then
    g++ -O3 -march=native -fopenmp "$source" -o "$build/compact_projection" \
      || echo "bench.sh: the reference kernel did not compile; going on without it" >&2
  fi
  if [ -x "$build/compact_projection" ]; then
    kernel=(--kernel "$build/compact_projection")
  else
    kernel=(--kernel-note "$source did not compile")
  fi
else
  echo "bench.sh: no reference kernel at $source; going on without it" >&2
  kernel=(--kernel-note "no $source")
fi

# Benchmark-only packages (plot, peer library) go into a folder of the build
# tree, never into the interpreter's site-packages; without them the
# benchmark still runs, without plot and peer comparison.
deps="$build/bench-deps"
if ! PYTHONPATH="$deps" "$PY" -c "import matplotlib, pypbd" 2>/dev/null; then
  "$PY" -m pip install --quiet --target "$deps" -r "$here/benchmarks/requirements.txt" \
    || echo "bench.sh: benchmark-only packages not installed; going on without them" >&2
fi
PYTHONPATH="$deps${PYTHONPATH:+:$PYTHONPATH}" "$PY" "$here/benchmarks/run_benchmarks.py" \
  --bin "$build/benchmarks/bench_scenes" --out "$build/bench" "${kernel[@]}" "${pass[@]}"
