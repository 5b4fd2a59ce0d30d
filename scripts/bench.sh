#!/usr/bin/env bash
# Builds and runs the benchmark suite (see benchmarks/README.md).
#   bash scripts/bench.sh                      scenes: our solver, pypbd and the
#                                              projection kernel side by side
#   bash scripts/bench.sh --quick              the same with fewer frames and rounds
#   bash scripts/bench.sh --mode load          under K busy processes of its own
#   bash scripts/bench.sh --mode procs         several simulations at once
#   bash scripts/bench.sh --mode scaling       the default threads against one
#                                              thread, scene by scene
#   bash scripts/bench.sh --mode all           the four, one after the other
#   bash scripts/bench.sh --before OLD/build/benchmarks/bench_scenes
#   bash scripts/bench.sh --reference DIR|FILE optional: a projection kernel from
#                                              outside the repository, beside ours
# Further options go to benchmarks/run_benchmarks.py (--sizes, --threads,
# --scenes, --policies, --rounds, --tag, --no-peer, --timeout, --busy,
# --load-sizes, --no-idle, --procs, --procs-sizes, --rows).
# Results: build/bench/<tag>.{csv,txt,png}, <tag>-load.{csv,txt},
# <tag>-procs.{csv,txt} and <tag>-scaling.{csv,txt} (tag: full or quick by
# default).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOR_BUILD_DIR:-$here/build}"
PY="${PYTHON:-python3}"

reference=""
mode="scenes"
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reference) reference="${2:?--reference needs a folder or a file}"; shift 2 ;;
    --reference=*) reference="${1#--reference=}"; shift ;;
    --mode) mode="${2:?--mode needs a value}"; pass+=("$1" "$2"); shift 2 ;;
    --mode=*) mode="${1#--mode=}"; pass+=("$1"); shift ;;
    *) pass+=("$1"); shift ;;
  esac
done

bash "$here/scripts/build.sh"

# An outside kernel (optional) is compiled from where it lies into the build
# tree; nothing of it enters the repository.
if [ -n "$reference" ]; then
  source="$reference"
  [ -d "$source" ] && source="$source/compact_projection.cpp"
  if [ ! -f "$source" ]; then
    echo "bench.sh: no kernel source at $source" >&2
    exit 2
  fi
  target="$build/reference_kernel"
  if [ ! -x "$target" ] || [ "$source" -nt "$target" ]; then
    g++ -O3 -march=native -fopenmp "$source" -o "$target"
  fi
  pass+=(--reference-kernel "$target")
fi

# Benchmark-only packages (plot, peer library) go into a folder of the build
# tree, never into the interpreter's site-packages; only the scenes mode uses
# them, and it runs without them (no plot, no peer column).
deps="$build/bench-deps"
case ",$mode," in
  *,scenes,*|*,all,*)
    if ! PYTHONPATH="$deps" "$PY" -c "import matplotlib, pypbd" 2>/dev/null; then
      "$PY" -m pip install --quiet --target "$deps" -r "$here/benchmarks/requirements.txt" \
        || echo "bench.sh: benchmark-only packages not installed; going on without them" >&2
    fi ;;
esac
PYTHONPATH="$deps${PYTHONPATH:+:$PYTHONPATH}" "$PY" "$here/benchmarks/run_benchmarks.py" \
  --bin "$build/benchmarks/bench_scenes" --kernel "$build/benchmarks/bench_kernel" --out "$build/bench" \
  ${pass[@]+"${pass[@]}"}
