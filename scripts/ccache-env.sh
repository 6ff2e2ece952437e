# Sourced by the build scripts (ROOT set to the source root): every build folder shares one
# compiler cache, and a fresh clone in another folder hits the same entries. Sets LAUNCHER to
# the CMake arguments that put ccache in front of the compilers (empty without ccache).
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$ROOT"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_NOHASHDIR=1
  # pch_defines and time_macros let ccache cache compilations that use the test binaries'
  # precompiled headers (cmake/Velko.cmake).
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
