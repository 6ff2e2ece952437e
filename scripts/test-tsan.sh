#!/usr/bin/env bash
# Builds the threaded and networked parts with ThreadSanitizer in a second build folder and runs
# their tests and the end-to-end suites under a private D-Bus session bus. Called by test.sh;
# can be run on its own (dependencies are assumed installed).
#
# Every process writes its TSan reports to build/tsan/tsan-reports/ (the agent of the end-to-end
# suites too, whose exit status a suite may not see): a report anywhere fails the run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TSAN_BUILD_DIR:-$ROOT/build/tsan}"
JOBS="${JOBS:-$(nproc)}"

source "$ROOT/scripts/ccache-env.sh"

t0=$(date +%s)
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKO_SANITIZE_THREAD=ON -DVELKO_TEST_HOOKS=ON \
  -DVELKO_BUILD_BENCH=OFF -DVELKO_WERROR=ON "${LAUNCHER[@]}" >/dev/null
# Only what the run below needs: the target velko_tsan (cmake/Velko.cmake) holds the test binaries
# of the threaded and networked libraries and the agent for the end-to-end suites.
cmake --build "$BUILD" -j "$JOBS" --target velko_tsan
t1=$(date +%s)

REPORTS="$BUILD/tsan-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1} suppressions=$ROOT/tests/tsan.supp log_path=$REPORTS/report"
status=0
# The signal-handler wake-up test runs in the other build only: ThreadSanitizer's runtime defers
# an asynchronous signal to its own safe points, and one that lands just before the loop blocks
# can be held through the wait, so there the test measures the runtime, not the loop.
# Libraries not built here leave a "<binary>_NOT_BUILT" placeholder; the emulator's own tests
# have no threads of ours. The hostile replay bounds the agent's memory, descriptors and answer
# times through floods of messages: under ThreadSanitizer those measure its runtime (shadow
# memory, no quarantine bound, floods ten times slower), not the agent; its threaded parts have
# their tests here. The connect of ten thousand files is a test of scale; its threads are those
# of the small connect cases, which run here. The kill table tests what kills at random moments
# leave on disk; its threads are those of the sync kill and two-agent suites, which run here.
source "$ROOT/scripts/test-tmp.sh"
source "$ROOT/scripts/python-direct.sh"
velko_python_direct "$BUILD"
velko_test_tmp_begin
EXCLUDE='_NOT_BUILT$|^emulator_|^EventLoop\.SignalHandlerWakesTheLoop$|^e2e_hostile$|^e2e_sync_connect_large$|^e2e_sync_kill_table$'
# On two cores or fewer the whole run would pass CI's time limit: the end-to-end suites, which the
# other build runs in full, are left out here (more than half of this stage's test time). Their
# agents' threaded libraries keep their own tests in this stage. VELKO_TSAN_E2E=1 keeps them.
if [ "${VELKO_TSAN_E2E:-$([ "$JOBS" -gt 2 ] && echo 1 || echo 0)}" != 1 ]; then
  echo "ThreadSanitizer stage: the end-to-end suites are left out on $JOBS cores (VELKO_TSAN_E2E=1 keeps them)"
  EXCLUDE="$EXCLUDE|^e2e_"
fi
dbus-run-session -- ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 -E "$EXCLUDE" || status=$?
[ "$status" -eq 0 ] && velko_test_tmp_report
velko_test_tmp_end
t2=$(date +%s)

if compgen -G "$REPORTS/report.*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  for f in "$REPORTS"/report.*; do
    echo "== $f"
    cat "$f"
  done
  status=1
fi
if [ -n "${VELKO_STAGE_TIMES:-}" ]; then
  echo "tsan-build $((t1 - t0))" >>"$VELKO_STAGE_TIMES"
  echo "tsan-tests $((t2 - t1))" >>"$VELKO_STAGE_TIMES"
fi
echo "tsan build time: $((t1 - t0)) s, tsan test time: $((t2 - t1)) s, total: $((t2 - t0)) s"
exit $status
