#!/usr/bin/env bash
# Builds and runs the scene benchmarks (see benchmarks/README.md).
#   bash scripts/bench.sh            full run (a few minutes)
#   bash scripts/bench.sh --quick    fewer frames per measurement
# Further options go to benchmarks/run_benchmarks.py (--sizes, --threads,
# --scenes, --tag, --no-peer). Results: build/bench/<tag>.{csv,txt,png}.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOR_BUILD_DIR:-$here/build}"
PY="${PYTHON:-python3}"
bash "$here/scripts/build.sh"

# Benchmark-only packages (plot, peer library) go into a folder of the build
# tree, never into the interpreter's site-packages; without them the
# benchmark still runs, without plot and peer comparison.
deps="$build/bench-deps"
if ! PYTHONPATH="$deps" "$PY" -c "import matplotlib, pypbd" 2>/dev/null; then
  "$PY" -m pip install --quiet --target "$deps" -r "$here/benchmarks/requirements.txt" \
    || echo "bench.sh: benchmark-only packages not installed; going on without them" >&2
fi
PYTHONPATH="$deps${PYTHONPATH:+:$PYTHONPATH}" "$PY" "$here/benchmarks/run_benchmarks.py" \
  --bin "$build/benchmarks/bench_scenes" --out "$build/bench" "$@"
