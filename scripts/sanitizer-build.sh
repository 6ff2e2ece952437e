# Sourced by test.sh and fuzz.sh (ROOT set to the source root, ccache-env.sh sourced): the one
# AddressSanitizer + UndefinedBehaviorSanitizer build of the tests, which holds the fuzz targets
# too. It is compiled with clang when clang's libFuzzer is installed (scripts/install-deps.sh
# installs it), else with GCC and without the fuzz targets.
#
# velko_configure_sanitizer_build <folder>: configures the folder (quietly); a folder configured
# earlier with the other compiler starts afresh. Sets VELKO_FUZZ_BUILT to 1 when the fuzz
# targets are part of the build, else 0.

velko_have_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe status
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
  clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1
  status=$?
  rm -rf "$probe"
  return $status
}

velko_configure_sanitizer_build() {
  local build="$1" cc cxx fuzz
  if velko_have_libfuzzer; then
    cc=clang cxx=clang++ fuzz=ON VELKO_FUZZ_BUILT=1
  else
    echo "clang with libFuzzer is not installed: the sanitizer build uses GCC, without the fuzz targets"
    cc=gcc cxx=g++ fuzz=OFF VELKO_FUZZ_BUILT=0
  fi
  local cached
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$cached" ] && [ "$(basename "$cached")" != "$cxx" ]; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  CC=$cc CXX=$cxx cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKO_SANITIZE=ON \
    -DVELKO_WERROR=ON -DVELKO_TEST_HOOKS=ON -DVELKO_BUILD_FUZZ=$fuzz "${LAUNCHER[@]}" >/dev/null
}
