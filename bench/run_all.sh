#!/usr/bin/env bash
# Configures a Release build without sanitizers, builds the benchmark programs and runs them one
# after another, then prints a summary of every comparison line. Not part of CI: timings depend on
# the machine and its load.
#
#     bench/run_all.sh [benchmark names...]     (default: all of them)
#
# Environment:
#   BUILD_DIR               build folder (default build/bench-release)
#   VELKO_BENCH_ARGS_<name> arguments for one program, e.g. VELKO_BENCH_ARGS_tls_bench="64 1"
set -uo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/bench-release}
ALL=(text_bench md5_bench framing_bench tls_bench sqlite_bench scan_bench collation_bench sharedb_bench upscan_bench pathcache_bench delta_bench scan_rescan_bench upload_bench lists_bench entropy_bench remotecopy_bench restore_bench inventory_bench localcopy_bench diag_bench sync_bench logger_bench filter_bench foldersize_bench)
if [ $# -gt 0 ]; then BENCHES=("$@"); else BENCHES=("${ALL[@]}"); fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKO_SANITIZE=OFF \
  -DVELKO_BUILD_TESTS=OFF -DVELKO_BUILD_BENCH=ON "${launcher[@]}" >/dev/null || exit 1

results="$BUILD_DIR/bench-results"
mkdir -p "$results"
declare -A status
for b in "${BENCHES[@]}"; do
  # A Python benchmark drives the real agent (bench/<name>.py): the agent is what gets built.
  target="$b"
  command=("$BUILD_DIR/bench/$b")
  if [ -f "bench/$b.py" ]; then
    target=zmrAgent
    command=(python3 "bench/$b.py" --agent "$BUILD_DIR/bin/zmrAgent")
  fi
  if ! cmake --build "$BUILD_DIR" -j"$(nproc)" --target "$target" >"$results/$b.build.log" 2>&1; then
    echo "== $b: not built (see $results/$b.build.log)"
    status[$b]="not built"
    continue
  fi
  var="VELKO_BENCH_ARGS_$b"
  read -r -a args <<<"${!var:-}"
  echo "== $b ${args[*]:-}"
  start=$(date +%s)
  "${command[@]}" "${args[@]}" 2>&1 | tee "$results/$b.txt"
  rc=${PIPESTATUS[0]}
  status[$b]="exit $rc, $(( $(date +%s) - start )) s"
done

echo
echo "Summary ($(nproc) cores, $(date -u +%Y-%m-%d); ratio = tool time / our time, above 1 ours is faster)"
printf '%-14s %s\n' "program" "comparison"
for b in "${BENCHES[@]}"; do
  if [ -f "$results/$b.txt" ] && [ "${status[$b]}" != "not built" ]; then
    grep ' ratio ' "$results/$b.txt" | while IFS= read -r line; do printf '%-14s %s\n' "$b" "$line"; done
  fi
  printf '%-14s (%s)\n' "$b" "${status[$b]}"
done
