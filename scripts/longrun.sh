#!/usr/bin/env bash
# Long-run soak test (not part of the default test run): 20,000 frames of a
# pinned 64 x 64 cloth with wind, a moving sphere and self-collision.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
"${VELOR_BUILD_DIR:-$here/build}/tests/velor_longrun" "${1:-20000}"
