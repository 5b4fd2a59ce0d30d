#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer build of the native tests and
# the extension module (gcc); runs every native test and a fast subset of
# pytest with the sanitizer runtime preloaded into the interpreter.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOR_ASAN_BUILD_DIR:-$here/build-asan}"
PY="${PYTHON:-python3}"
bash "$here/scripts/setup.sh" || exit 1
# No link-time optimisation: it adds minutes to the link and nothing to the
# checks.
VELOR_BUILD_DIR="$build" bash "$here/scripts/build.sh" -DVELOR_SANITIZE=ON -DVELOR_BUILD_BENCHMARKS=OFF \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF || exit 1
# A cached configuration without the sanitizers would pass silently.
module="$(ls "$build"/_weftkit_core*.so 2>/dev/null | head -n 1)"
if [[ -z "$module" ]] || ! grep -q __asan_report < <(nm -D "$module"); then
  echo "sanitize: $build holds no instrumented module" >&2; exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
echo "== sanitized native tests (ctest)"
out="$(cd "$build" && ctest --output-on-failure -j"$(nproc)" 2>&1)" || status=1
printf '%s\n' "$out" | grep -v -E '(^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: )' | tail -n 200

echo "== sanitized module (pytest subset)"
# The interpreter itself is not instrumented: preload the runtime and leave
# leak checking off (CPython keeps its objects until exit). The hostile-call
# tests always run; their child interpreters inherit the preload.
asan_rt="$(gcc -print-file-name=libasan.so)"
ubsan_rt="$(gcc -print-file-name=libubsan.so)"
LD_PRELOAD="$asan_rt:$ubsan_rt" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" \
  "$PY" -m pytest -q -p no:cacheprovider -m "not slow" "$here/tests/python" \
  -k "hostile or (${VELOR_ASAN_PYTEST_FILTER:-not reference_reader})" || status=1
exit $status
