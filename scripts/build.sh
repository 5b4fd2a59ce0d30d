#!/usr/bin/env bash
# Configures and builds the library, the extension module, the native tests
# and the benchmarks into build/ (or $VELOR_BUILD_DIR).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOR_BUILD_DIR:-$here/build}"
PY="${PYTHON:-python3}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v "$PY")" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
