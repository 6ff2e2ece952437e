#!/usr/bin/env bash
# Installs what is needed, builds the agent, then starts the service emulator and one agent on
# loopback in a throw-away home and shows it connecting (and logged in, once the agent's session
# can log in) until Ctrl-C. Arguments go to the demo, e.g. `--seconds 30`.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/release}"
bash "$ROOT/scripts/install-deps.sh"
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
if [ -x "$ROOT/tests/emulator/demo.py" ] || [ -f "$ROOT/tests/emulator/demo.py" ]; then
  exec python3 "$ROOT/tests/emulator/demo.py" --build "$BUILD" "$@"
fi
echo "Built into $BUILD; tests/emulator/demo.py is missing, so there is nothing more to show."
