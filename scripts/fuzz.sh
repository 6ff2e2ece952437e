#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer + UndefinedBehaviorSanitizer)
# into their own build folder and runs every target at the same time, each for a bounded time and
# memory, on its corpus (fuzz/corpus/<target>/) and its reproducers (fuzz/regressions/<target>/).
# Skipped, with a message, when clang or libFuzzer is missing.
#
# Environment: FUZZ_BUILD_DIR (default build/fuzz), JOBS (build jobs), VELKO_FUZZ_SECONDS (per
# target, default 30), VELKO_FUZZ_RSS_MB (per target, default 1024), VELKO_FUZZ_TARGETS (names,
# default all). Exit status 1 when a target found a fault not listed in fuzz/known-faults; the
# inputs it wrote (crash-*, oom-*, timeout-*) stay in <build>/run/<target>/.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}"
JOBS="${JOBS:-$(nproc)}"
SECONDS_PER_TARGET="${VELKO_FUZZ_SECONDS:-30}"
RSS_MB="${VELKO_FUZZ_RSS_MB:-1024}"
ALL=(message_reader_fuzz inflate_fuzz https_proxy_fuzz socks5_fuzz plist_xml_fuzz plist_binary_fuzz
     xml_fuzz json_fuzz strings_fuzz share_info_filter_fuzz lfs_signature_fuzz lfs_delta_fuzz
     compound_document_fuzz text_decoder_fuzz)
read -r -a TARGETS <<<"${VELKO_FUZZ_TARGETS:-${ALL[*]}}"

skip() {
  echo "fuzz: clang with libFuzzer is not installed (scripts/install-deps.sh installs it): fuzz targets skipped"
  exit 0
}
command -v clang++ >/dev/null 2>&1 || skip
probe_dir=$(mktemp -d)
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe_dir/p.cpp"
if ! clang++ -fsanitize=fuzzer "$probe_dir/p.cpp" -o "$probe_dir/p" >/dev/null 2>&1; then
  rm -rf "$probe_dir"
  skip
fi
rm -rf "$probe_dir"

source "$ROOT/scripts/ccache-env.sh"

# Undefined behaviour is recoverable in the build so that the suppressions (third-party code only)
# can apply; halt_on_error makes every other report end the run.
# Debug keeps assertions (no NDEBUG); -O1 keeps the runs fast.
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -O1"
t0=$(date +%s)
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVELKO_BUILD_FUZZ=ON -DVELKO_BUILD_TESTS=OFF -DVELKO_BUILD_BENCH=OFF -DVELKO_SANITIZE=OFF -DVELKO_WERROR=ON \
  "-DCMAKE_C_FLAGS=$FLAGS" "-DCMAKE_CXX_FLAGS=$FLAGS" "${LAUNCHER[@]}" >/dev/null || exit 1
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}" >"$BUILD/fuzz-build.log" 2>&1 || {
  tail -40 "$BUILD/fuzz-build.log"
  echo "fuzz: build failed (see $BUILD/fuzz-build.log)"
  exit 1
}
t1=$(date +%s)

RUN="$BUILD/run"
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
  TMPDIR="$RUN/tmp" "$BUILD/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb="$RSS_MB" \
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
    printf 'fuzz: %-20s clean, %s runs in %s s\n' "$t" "$runs" "$SECONDS_PER_TARGET"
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
echo "fuzz: build $((t1 - t0)) s, run $(($(date +%s) - t1)) s"
exit $failed
