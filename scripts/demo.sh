#!/usr/bin/env bash
# Set-up, install the module with pip, run the demo scene.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-python3}"
bash "$here/scripts/setup.sh"
"$PY" -m pip install -q "$here"
cd "$here" && "$PY" examples/demo.py "$@"
