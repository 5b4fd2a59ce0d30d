#!/usr/bin/env bash
# Coverage-guided fuzzing of every reader of outside input (libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, clang), each harness for a
# bounded time. Fails on any crash, leak, timeout, out-of-memory or sanitizer
# report; the offending input is kept under build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds per harness] [harness ...]
#
# Seconds default to $VELOR_FUZZ_SECONDS or 60; harnesses default to every
# tests/fuzz/fuzz_*.cpp. Seeds come from tests/fuzz/corpus/<harness>/; inputs
# that reach new code are kept in build-fuzz/corpus/<harness>/, so later runs
# start from there.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOR_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${1:-${VELOR_FUZZ_SECONDS:-60}}"
shift $(( $# > 0 ? 1 : 0 ))
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || (( seconds < 1 )); then
  echo "fuzz: seconds must be a positive whole number, not '$seconds'" >&2; exit 2
fi

bash "$here/scripts/setup.sh" --fuzz || exit 1
CC="${VELOR_FUZZ_CC:-clang-14}" CXX="${VELOR_FUZZ_CXX:-clang++-14}" \
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOR_FUZZ=ON \
  -DVELOR_BUILD_MODULE=OFF -DVELOR_BUILD_TESTS=OFF -DVELOR_BUILD_BENCHMARKS=OFF >/dev/null || exit 1
cmake --build "$build" -j"$(nproc)" || exit 1

harnesses=("$@")
if (( ${#harnesses[@]} == 0 )); then
  for src in "$here"/tests/fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$src" .cpp)"); done
fi

# Counted before OMP_NUM_THREADS is set: nproc honours it.
cores="$(nproc)"
# One worker thread: the harnesses run tiny scenes, and libFuzzer measures
# each input's time. Leak checking stays on (libFuzzer's default with ASan).
export OMP_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One harness per job; $VELOR_FUZZ_JOBS at a time (default: one per core).
run_one() {
  local name="$1" exe="$build/tests/fuzz/$1"
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name" log="$build/$name.log"
  mkdir -p "$corpus" "$artifacts"
  local dict=() extra=()
  [[ -f "$here/tests/fuzz/$name.dict" ]] && dict=(-dict="$here/tests/fuzz/$name.dict")
  # <harness>.options: further libFuzzer flags of that harness (later flags
  # win), e.g. the limits of a reader whose largest valid input is big.
  [[ -f "$here/tests/fuzz/$name.options" ]] && read -r -a extra <"$here/tests/fuzz/$name.options"
  # close_fd_mask=3: the readers' own console lines (log, OBJ warnings) go
  # away; libFuzzer and the sanitizers keep reporting on a copy of stderr.
  "$exe" "$corpus" "$here/tests/fuzz/corpus/$name" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -malloc_limit_mb=1024 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" </dev/null >"$log" 2>&1
  echo $? >"$log.rc"
}

cd "$here" # scenes name presets and meshes relative to the repository root
jobs="${VELOR_FUZZ_JOBS:-$cores}"
running=0
for name in "${harnesses[@]}"; do
  if [[ ! -x "$build/tests/fuzz/$name" ]]; then echo "fuzz: no harness $name" >&2; exit 2; fi
  rm -f "$build/$name.log.rc"
  echo "== $name (${seconds} s)"
  run_one "$name" &
  if (( ++running >= jobs )); then wait -n; ((running--)); fi
done
wait

status=0
summary=()
for name in "${harnesses[@]}"; do
  log="$build/$name.log"
  rc="$(cat "$log.rc" 2>/dev/null || echo 1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  last="$(grep -E '^#[0-9]+' "$log" | tail -n 1)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  if (( rc != 0 )); then
    status=1
    echo "FAIL: $name exited with $rc; report:"
    grep -n -E 'ERROR|WARNING|SUMMARY|runtime error|Test unit written|deadly signal|==[0-9]+==' "$log" | head -n 40
    echo "(full log: $log)"
    summary+=("$name: FAILED (exit $rc) after ${runs:-?} runs")
  else
    summary+=("$name: ${runs:-?} runs, cov ${cov:-?}, ft ${ft:-?}, no report")
  fi
done

echo "== fuzz summary (${seconds} s per harness)"
printf '%s\n' "${summary[@]}"
exit $status
