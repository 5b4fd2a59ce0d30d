#!/usr/bin/env bash
# Runs every test: set-up, build, the native tests (CTest) and pytest.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOR_BUILD_DIR:-$here/build}"
PY="${PYTHON:-python3}"
bash "$here/scripts/setup.sh" || exit 1
bash "$here/scripts/build.sh" || exit 1

status=0
# Many test processes run at once: OpenMP threads (of the tests' own
# parallel loops) that sleep instead of spinning while they wait keep an
# oversubscribed machine usable.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
echo "== native tests (ctest)"
out="$(cd "$build" && ctest --output-on-failure -j"$(nproc)" 2>&1)" || status=1
# Failures first (with their output), then the runner's summary lines.
printf '%s\n' "$out" | grep -v -E '(^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: )' | tail -n 200

echo "== Python tests (pytest)"
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q "$here/tests/python" -p no:cacheprovider
rc=$?
# pytest exits 5 when it collected nothing; that is a failure of the suite here.
[[ $rc -ne 0 ]] && status=1
exit $status
