#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer + UndefinedBehaviorSanitizer (clang, with
# the fuzz targets: scripts/sanitizer-build.sh) and runs every test under a private D-Bus session
# bus, then the fuzz targets side by side for one time budget (scripts/fuzz.sh), then the threaded
# and networked parts with ThreadSanitizer (scripts/test-tsan.sh). Prints each stage's time.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/asan}"
JOBS="${JOBS:-$(nproc)}"

bash "$ROOT/scripts/install-deps.sh"

source "$ROOT/scripts/ccache-env.sh"
source "$ROOT/scripts/sanitizer-build.sh"
source "$ROOT/scripts/test-tmp.sh"
source "$ROOT/scripts/python-direct.sh"

# The stages write "<stage> <seconds>" lines here; the summary at the end prints them.
export VELKO_STAGE_TIMES="$BUILD/stage-times"
mkdir -p "$BUILD"
: >"$VELKO_STAGE_TIMES"
: >"$VELKO_STAGE_TIMES.start"
start=$(date +%s)

t0=$(date +%s)
velko_configure_sanitizer_build "$BUILD"
cmake --build "$BUILD" -j "$JOBS"
t1=$(date +%s)
echo "build $((t1 - t0))" >>"$VELKO_STAGE_TIMES"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
# The clang build reports undefined behaviour recoverably (so that the suppressions for
# third-party code apply); halt_on_error ends the program at any other report.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/fuzz/ubsan.supp}"
status=0
# The bus daemon's own chatter (monitors, activations) goes to a file, kept only on failure;
# ctest reports on standard output, the failing tests' own output included.
BUS_LOG="$BUILD/session-bus.log"
velko_python_direct "$BUILD"
velko_test_tmp_begin
dbus-run-session -- ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 \
  2>"$BUS_LOG" || status=$?
[ "$status" -eq 0 ] && velko_test_tmp_report
velko_test_tmp_end
if [ "$status" -eq 0 ]; then rm -f "$BUS_LOG"; else echo "session bus log: $BUS_LOG"; fi
t2=$(date +%s)
echo "tests $((t2 - t1))" >>"$VELKO_STAGE_TIMES"

FUZZ_BUILD_DIR="$BUILD" bash "$ROOT/scripts/fuzz.sh" || status=1
bash "$ROOT/scripts/test-tsan.sh" || status=1

echo "total $(($(date +%s) - start))" >>"$VELKO_STAGE_TIMES"
echo "stage times:"
while read -r stage seconds; do
  printf '  %-12s %5s s\n' "$stage" "$seconds"
done <"$VELKO_STAGE_TIMES"
command -v ccache >/dev/null 2>&1 && ccache -s | grep -iE 'hits|misses' | head -3 || true
# CI keeps only the end of the output: name the failed tests of each stage here too.
for stage_build in "$BUILD" "${TSAN_BUILD_DIR:-$ROOT/build/tsan}"; do
  failed="$stage_build/Testing/Temporary/LastTestsFailed.log"
  if [ "$status" -ne 0 ] && [ -s "$failed" ] && [ "$failed" -nt "$VELKO_STAGE_TIMES.start" ]; then
    echo "failed in $stage_build:"
    sed 's/^/  /' "$failed"
    echo "why, from each failed test's output:"
    python3 "$ROOT/scripts/failure-digest.py" "$stage_build/Testing/Temporary/LastTest.log" || true
  fi
done
exit $status
