#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every test under a private D-Bus session bus.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/asan}"
JOBS="${JOBS:-$(nproc)}"

bash "$ROOT/scripts/install-deps.sh"

source "$ROOT/scripts/ccache-env.sh"

t0=$(date +%s)
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKO_SANITIZE=ON \
  -DVELKO_WERROR=ON -DVELKO_TEST_HOOKS=ON "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
t1=$(date +%s)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
# The bus daemon's own chatter (monitors, activations) goes to a file, kept only on failure;
# ctest reports on standard output, the failing tests' own output included.
BUS_LOG="$BUILD/session-bus.log"
dbus-run-session -- ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 \
  2>"$BUS_LOG" || status=$?
if [ "$status" -eq 0 ]; then rm -f "$BUS_LOG"; else echo "session bus log: $BUS_LOG"; fi
t2=$(date +%s)

bash "$ROOT/scripts/fuzz.sh" || status=1
echo "build time: $((t1 - t0)) s, test time: $((t2 - t1)) s, total: $((t2 - t0)) s"
command -v ccache >/dev/null 2>&1 && ccache -s | grep -iE 'hits|misses' | head -3 || true
bash "$ROOT/scripts/test-tsan.sh" || status=$?  # second build: ThreadSanitizer
exit $status
