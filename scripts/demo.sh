#!/usr/bin/env bash
# Installs what is needed and builds the agent. Once the agent can log in, this starts the
# service emulator and one agent on loopback and shows it connected.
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
  exec python3 "$ROOT/tests/emulator/demo.py" --build "$BUILD"
fi
echo "Built into $BUILD. The agent cannot log in to a service yet, so there is nothing more to show."
