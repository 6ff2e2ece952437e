# Sourced by the test scripts: every test of the run makes its temporary files below one folder of
# its own, removed when the script ends. A test killed by its timeout or a crash cannot remove its
# own, so nothing of it outlives the run; what a test left behind although it ended is named.
velko_test_tmp_begin() {
  VELKO_TMPDIR_BEFORE="${TMPDIR-}"
  VELKO_TEST_TMP="$(mktemp -d "${TMPDIR:-/tmp}/velko-run-XXXXXX")"
  trap velko_test_tmp_end EXIT
  export TMPDIR="$VELKO_TEST_TMP"
}

# Names what the tests left behind (only when they all passed: a failed or killed test is expected
# to leave its files).
velko_test_tmp_report() {
  local left
  left="$(find "$VELKO_TEST_TMP" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | head -20)"
  if [ -n "$left" ]; then
    echo "temporary files left behind by tests (removed now):"
    printf '  %s\n' $left
  fi
}

velko_test_tmp_end() {
  [ -n "${VELKO_TEST_TMP:-}" ] && [ -d "$VELKO_TEST_TMP" ] || return 0
  # Tests make folders read-only; open them again so that everything can go.
  chmod -R u+rwX "$VELKO_TEST_TMP" 2>/dev/null || true
  rm -rf "$VELKO_TEST_TMP"
  if [ -n "$VELKO_TMPDIR_BEFORE" ]; then export TMPDIR="$VELKO_TMPDIR_BEFORE"; else unset TMPDIR; fi
}
