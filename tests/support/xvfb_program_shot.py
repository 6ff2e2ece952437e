#!/usr/bin/python3
"""A desktop program that takes "--screenshot <png>" under a private X server: its window's picture.

    xvfb_program_shot.py <program> <output folder> <picture name> [--with-documents] [<argument>...]

Starts Xvfb on a display it picks itself (-displayfd, no TCP), runs the program for a computer
with no account yet, with a HOME and a session bus of its own, has it save its window as
<output folder>/<picture name>, and checks the picture is not blank. Further arguments go to the
program; "--with-documents" first gives the HOME a Documents folder holding a sparse 1 GiB file. Exits 77 (the
test's skip code) when Xvfb or dbus-run-session is missing. Everything it started is ended, even
when it fails.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb_shot import png_pixels_vary, stop  # noqa: E402

SKIP = 77


def main():
    program, output, name = sys.argv[1], sys.argv[2], sys.argv[3]
    extra = sys.argv[4:]
    documents = "--with-documents" in extra
    extra = [a for a in extra if a != "--with-documents"]
    shown = os.path.basename(program)
    xvfb = shutil.which("Xvfb")
    bus = shutil.which("dbus-run-session")
    if not xvfb or not bus:
        print("skipped: Xvfb or dbus-run-session is not installed")
        return SKIP
    os.makedirs(output, exist_ok=True)
    picture = os.path.join(output, name)
    if os.path.exists(picture):
        os.remove(picture)
    server = started = None
    with tempfile.TemporaryDirectory(prefix=shown + "-xvfb-") as home:
        try:
            read_end, write_end = os.pipe()
            server = subprocess.Popen(
                [xvfb, "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            os.close(write_end)
            with os.fdopen(read_end) as displayfd:
                display = displayfd.readline().strip()
            if not display:
                print("Xvfb did not start")
                return 1
            env = {
                "PATH": "/usr/bin:/bin",
                "HOME": home,
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_RUNTIME_DIR": home,
                "DISPLAY": ":" + display,
                "QT_QPA_PLATFORM": "xcb",
                "LANG": "C.UTF-8",
            }
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
                if name in os.environ:
                    env[name] = os.environ[name]
            if documents:
                os.makedirs(os.path.join(home, "Documents"))
                with open(os.path.join(home, "Documents", "report.bin"), "wb") as f:
                    f.truncate(1 << 30)
            started = subprocess.Popen([bus, "--", program, "--screenshot", picture, *extra], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                out, _ = started.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                print("%s did not end within 60 s" % shown)
                return 1
            text = out.decode(errors="replace")
            if started.returncode != 0 or "screenshot saved" not in text:
                print("%s failed (%d):\n%s" % (shown, started.returncode, text))
                return 1
            if not png_pixels_vary(picture):
                print("the screenshot is blank: " + picture)
                return 1
            print("screenshot: " + picture)
            return 0
        finally:
            stop(started)
            stop(server)


if __name__ == "__main__":
    sys.exit(main())
