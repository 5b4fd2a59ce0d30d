#!/usr/bin/env bash
# ThreadSanitizer build of the native tests (gcc) into build-tsan/, and a run
# of the tests of the thread pool, the solver and its passes; any report
# fails. Not part of the test command (a few minutes of build).
#   bash scripts/tsan.sh [gtest filter]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOR_TSAN_BUILD_DIR:-$here/build-tsan}"
bash "$here/scripts/setup.sh" || exit 1
VELOR_BUILD_DIR="$build" bash "$here/scripts/build.sh" -DVELOR_TSAN=ON -DVELOR_BUILD_MODULE=OFF \
  -DVELOR_BUILD_BENCHMARKS=OFF -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF || exit 1
# A child forked from a process with threads is left out: the sanitizer does
# not follow threads made after such a fork.
filter="${1:-Team*:TeamSizer*:TaskGraph*:Solver*:SolverDeterminism*:*FrameLoop*:*SelfCollision*:*Oracle*:-Team.AChildForked*}"
cd "$here" && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "$build/tests/velor_tests" --gtest_filter="$filter"
