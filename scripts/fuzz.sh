#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) in the
# sanitizer build of the tests and runs every target at the same time, all within one wall-clock
# budget and each within a bounded memory, on its corpus (fuzz/corpus/<target>/) and its
# reproducers (fuzz/regressions/<target>/). Skipped, with a message, when clang or libFuzzer is
# missing.
#
#     scripts/fuzz.sh           the run of the test command: 120 s for all
#     scripts/fuzz.sh --long    a longer search: 30 minutes for all
#
# Environment: FUZZ_BUILD_DIR (default build/asan, configured as scripts/test.sh does when it is
# not yet), JOBS (build jobs), VELKO_FUZZ_SECONDS (the budget, overrides the above),
# VELKO_FUZZ_RSS_MB (per target, default 1024), VELKO_FUZZ_TARGETS (names, default all). Exit
# status 1 when a target found a fault not listed in fuzz/known-faults; the inputs it wrote
# (crash-*, oom-*, timeout-*) stay in <build>/fuzz-run/<target>/.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build/asan}"
JOBS="${JOBS:-$(nproc)}"
BUDGET=120
case "${1:-}" in
  --long) BUDGET=1800 ;;
  "") ;;
  *) echo "usage: $0 [--long]" >&2; exit 2 ;;
esac
BUDGET="${VELKO_FUZZ_SECONDS:-$BUDGET}"
RSS_MB="${VELKO_FUZZ_RSS_MB:-1024}"
ALL=(message_reader_fuzz inflate_fuzz https_proxy_fuzz socks5_fuzz plist_xml_fuzz plist_binary_fuzz
     xml_fuzz json_fuzz strings_fuzz share_info_filter_fuzz lfs_signature_fuzz lfs_delta_fuzz
     compound_document_fuzz text_decoder_fuzz violation_list_fuzz)
ALL+=(sync_list_fuzz project_list_fuzz wildcard_fuzz sync_db_fuzz request_texts_fuzz)
# The service's answer to a sync push.
ALL+=(push_answer_fuzz)
# The desktop programs' sync requests.
ALL+=(sync_request_fuzz)
# The service's sync messages through the module's table.
ALL+=(sync_message_fuzz)
# The service's project list.
ALL+=(project_list_reply_fuzz)
# The service's messages through the agent's handlers, file chunks, the receive path, dispatch.
ALL+=(service_handlers_fuzz file_chunk_fuzz receive_path_fuzz dispatch_fuzz)
# What a LAN peer sends: frames and payloads, and the transfers of one connection; the service's
# list of LAN peers.
ALL+=(lan_frame_fuzz lan_transfer_fuzz lan_server_fuzz lan_peer_list_fuzz)
# The service's project listing.
ALL+=(project_xml_fuzz)
# The service's file requests and remote settings through the diagnostics module.
ALL+=(diagnostics_fuzz)
# The status report read back at start and the load monitor's /proc texts.
ALL+=(status_report_fuzz)
# Print requests, the storage offer's notices and answers, image requests.
ALL+=(service_modules_fuzz)
# The account's settings files through the settings object; the kernel's mount table.
ALL+=(settings_files_fuzz mountinfo_fuzz)
# The agent events from the bus, to the modules that read their figures.
ALL+=(agent_events_fuzz)
# The project-import database with its import folder.
ALL+=(import_db_fuzz)
# The service's item requests on a running sync engine over a project's data.
ALL+=(engine_requests_fuzz)
read -r -a TARGETS <<<"${VELKO_FUZZ_TARGETS:-${ALL[*]}}"

stage_time() { [ -n "${VELKO_STAGE_TIMES:-}" ] && echo "$1 $2" >>"$VELKO_STAGE_TIMES"; return 0; }

source "$ROOT/scripts/ccache-env.sh"
source "$ROOT/scripts/sanitizer-build.sh"
if ! velko_have_libfuzzer; then
  echo "fuzz: clang with libFuzzer is not installed (scripts/install-deps.sh installs it): fuzz targets skipped"
  exit 0
fi

t0=$(date +%s)
if ! grep -q '^VELKO_BUILD_FUZZ:BOOL=ON$' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  velko_configure_sanitizer_build "$BUILD" || exit 1
fi
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}" >"$BUILD/fuzz-build.log" 2>&1 || {
  tail -40 "$BUILD/fuzz-build.log"
  echo "fuzz: build failed (see $BUILD/fuzz-build.log)"
  exit 1
}
t1=$(date +%s)
stage_time fuzz-build $((t1 - t0))

RUN="$BUILD/fuzz-run"
rm -rf "$RUN"
mkdir -p "$RUN/tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$RUN/tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# Appended, so that options inherited from test.sh never drop the suppressions.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/fuzz/ubsan.supp"
for t in "${TARGETS[@]}"; do
  mkdir -p "$RUN/$t/new"
  dirs=("$RUN/$t/new")
  for d in "$ROOT/fuzz/corpus/$t" "$ROOT/fuzz/regressions/$t"; do [ -d "$d" ] && dirs+=("$d"); done
  # New inputs go to the first folder, inside the build: the corpus in the tree changes only by hand.
  TMPDIR="$RUN/tmp" "$BUILD/fuzz/$t" -max_total_time="$BUDGET" -rss_limit_mb="$RSS_MB" \
    -timeout=25 -print_final_stats=1 -artifact_prefix="$RUN/$t/" "${dirs[@]}" >"$RUN/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
i=0
for t in "${TARGETS[@]}"; do
  wait "${pids[$i]}"
  rc=$?
  unset "pids[$i]"
  i=$((i + 1))
  runs=$(grep -oE 'Done [0-9]+ runs' "$RUN/$t.log" | grep -oE '[0-9]+' || echo "?")
  if [ "$rc" -eq 0 ]; then
    printf 'fuzz: %-24s clean, %s runs\n' "$t" "$runs"
    continue
  fi
  known=""
  while IFS= read -r line; do
    case "$line" in '#'* | '') continue ;; esac
    [ "${line%% *}" = "$t" ] || continue
    if grep -qF -- "${line#* }" "$RUN/$t.log"; then known="${line#* }"; fi
  done <"$ROOT/fuzz/known-faults"
  if [ -n "$known" ]; then
    printf 'fuzz: %-20s KNOWN FAULT, not yet mended (fuzz/known-faults): %s\n' "$t" "$known"
  else
    failed=1
    grep -E 'ERROR|SUMMARY|Assertion|check failed|runtime error|^ +#[0-9] ' "$RUN/$t.log" | head -12
    printf 'fuzz: %-20s FAULT (exit %s): log %s, input in %s\n' "$t" "$rc" "$RUN/$t.log" "$RUN/$t/"
  fi
done
t2=$(date +%s)
stage_time fuzz-run $((t2 - t1))
echo "fuzz: build $((t1 - t0)) s, run $((t2 - t1)) s (budget $BUDGET s for all ${#TARGETS[@]} targets side by side)"
exit $failed
