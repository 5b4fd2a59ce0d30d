#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian 12 machine; quick when
# everything is already there.
#   setup.sh              what building and testing need
#   setup.sh --fuzz       also clang, libFuzzer and clang's OpenMP runtime
#                         (scripts/fuzz.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debs=(libeigen3-dev nlohmann-json3-dev libtinyobjloader-dev libimath-dev libgtest-dev)
for arg in "$@"; do
  case "$arg" in
    --fuzz) debs+=(clang-14 libclang-rt-14-dev libomp-14-dev) ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
  esac
done
missing=()
for pkg in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
if ! "$PY" - "$here/requirements.txt" <<'PYEOF'
import sys
from importlib import metadata
ok = True
for line in open(sys.argv[1]):
    line = line.split("#")[0].strip()
    if not line:
        continue
    name, _, want = line.partition("==")
    try:
        have = metadata.version(name)
    except metadata.PackageNotFoundError:
        have = None
    if have != want:
        ok = False
sys.exit(0 if ok else 1)
PYEOF
then
  echo "setup: installing Python requirements"
  "$PY" -m pip install -q -r "$here/requirements.txt"
fi
