#!/usr/bin/env python3
"""Fails when a library's code runs before main or after it: a namespace-scope object whose
constructor is a call (dynamic initialisation) or whose destructor is registered to run at exit.
Process-wide objects are made by main in its order (or on first use and never destroyed), so
nothing of ours runs while the C++ runtime builds or tears down the process and the order of
construction across files never matters.

    static_init_check.py <nm> <objdump> <library.a>...

Reads the static-initialisation functions the compiler made for each object file
(_GLOBAL__sub_I_* and what they call: GCC's __static_initialization_and_destruction_0, clang's
__cxx_global_var_init*) and lists every function they call or hand to __cxa_atexit, less what
the toolchain adds by itself (the sanitizers' global registration and coverage counters,
<iostream>'s std::ios_base::Init)."""
import re
import subprocess
import sys

INIT_FUNCTION = re.compile(r"^[0-9a-f]+ <(_GLOBAL__sub_I_.*|__static_initialization_and_destruction_0.*|"
                           r"_Z41__static_initialization_and_destruction_0ii|__cxx_global_var_init.*)>:$")
ANY_FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
RELOCATION = re.compile(r"^\s*[0-9a-f]+: R_X86_64_\w+\s+(.+?)(?:[-+]0x[0-9a-f]+)?$")
MEMBER = re.compile(r"^In archive .*:$|^(\S+\.o):\s+file format")

# A call into a function of the file's own that the compiler placed in a section of its own
# (clang: a constructor, a lambda), addressed by that section: "<section>-0x4" names no symbol.
LOCAL_FUNCTION = re.compile(r"^\.text\.(_Z\S+)$")
# What the toolchain puts into static initialisation by itself, and what merely addresses data.
ALLOWED = re.compile(
    r"^(__asan_|__ubsan_|__sanitizer_|__tsan_|__sancov_|\.L__asan_|__cxa_atexit$|__dso_handle$|"
    r"_GLOBAL__sub_I_|_Z41__static_initialization_and_destruction_0ii$|__static_initialization_and_destruction_0|"
    r"std::ios_base::Init::(Init|~Init)\(\)$|_ZNSt8ios_base4Init(C1|D1)Ev$|_ZStL8__ioinit$|std::__ioinit$|"
    r"\.[a-z.]+)")


def demangle(name):
    try:
        return subprocess.run(["c++filt", name], check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return name


def offences(objdump, archive):
    out = subprocess.run([objdump, "-dr", "-C", "--no-show-raw-insn", archive], check=True,
                         capture_output=True, text=True).stdout
    found = {}
    member = archive
    inside = False
    for line in out.splitlines():
        m = MEMBER.match(line)
        if m and m.group(1):
            member = m.group(1)
            inside = False
            continue
        if ANY_FUNCTION.match(line):
            inside = bool(INIT_FUNCTION.match(line))
            continue
        if not inside:
            continue
        r = RELOCATION.match(line)
        if not r:
            continue
        local = LOCAL_FUNCTION.match(r.group(1))
        if local:
            found.setdefault(member, set()).add(demangle(local.group(1)))
        elif not ALLOWED.match(r.group(1)):
            found.setdefault(member, set()).add(r.group(1))
    return found


def has_static_initialisation(nm, archive):
    # Only archives with such a function are disassembled (the slow part).
    out = subprocess.run([nm, archive], check=True, capture_output=True, text=True).stdout
    return " _GLOBAL__sub_I_" in out


def main():
    nm, objdump, archives = sys.argv[1], sys.argv[2], sys.argv[3:]
    bad = 0
    for archive in archives:
        if not has_static_initialisation(nm, archive):
            continue
        for member, symbols in sorted(offences(objdump, archive).items()):
            bad += 1
            print(f"{archive}({member}): runs before or after main: " + "; ".join(sorted(symbols)))
    print(f"{len(archives)} libraries checked, {bad} object files with static construction or destruction")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
