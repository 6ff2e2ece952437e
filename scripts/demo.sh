#!/usr/bin/env bash
# Installs what is needed, builds the agent and the desktop programs, then starts the service
# emulator and the agents on loopback in a throw-away home and shows them at work until Ctrl-C.
# Arguments go to the demo, e.g. `--seconds 30` (see `--help`).
# Each preparation step prints one line; what the tools print goes to a file in the build folder.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/release}"
mkdir -p "$BUILD"
OUTPUT="$BUILD/demo-build.log"
: >"$OUTPUT"

# step "Building the agent" command...: one line, "… done in N s" or the failure and the file.
step() {
  local title="$1" start
  shift
  start=$(date +%s)
  printf '%s … ' "$title"
  if "$@" >>"$OUTPUT" 2>&1; then
    echo "done in $(($(date +%s) - start)) s"
  else
    echo "failed after $(($(date +%s) - start)) s; the last lines of $OUTPUT:"
    tail -n 20 "$OUTPUT" >&2
    exit 1
  fi
}

source "$ROOT/scripts/ccache-env.sh"
step "Installing the build dependencies" bash "$ROOT/scripts/install-deps.sh"
step "Configuring the build in $BUILD" cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${LAUNCHER[@]}"
# Only what the demo runs: the tests and benchmarks are the test command's business.
step "Building the agent" cmake --build "$BUILD" --target zmrAgent -j "$(nproc)"
# The desktop scene's programs: the set-up program registers computer C, the tray runs it, the
# settings program shows its account.
step "Building orsetta, the tray and the settings program" cmake --build "$BUILD" --target orsetta brimo-quillfen quillfen-prefs -j "$(nproc)"
exec python3 "$ROOT/tests/emulator/demo.py" --build "$BUILD" "$@"
