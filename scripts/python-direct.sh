# Sourced by the test scripts. The tests start python3 thousands of times (the emulator, the
# end-to-end suites, small helper scripts). A version manager's shim in front of it, such as
# pyenv's (a shell script that runs two more programs before the interpreter), costs more CPU
# than the interpreter's own start: 1.7 s per start against 0.3 s here, on a loaded machine.
#
# velko_python_direct <folder>: puts a link to the interpreter that python3 leads to in
# <folder>/python-bin, first on PATH, so that every test runs that same interpreter without the
# shim. Nothing changes when python3 is the interpreter itself.
velko_python_direct() {
  local exe bin
  exe=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) || return 0
  [ -n "$exe" ] && [ -x "$exe" ] || return 0
  [ "$(readlink -f "$(command -v python3)")" = "$(readlink -f "$exe")" ] && return 0
  bin="$1/python-bin"
  mkdir -p "$bin"
  ln -sfn "$exe" "$bin/python3"
  export PATH="$bin:$PATH"
}
