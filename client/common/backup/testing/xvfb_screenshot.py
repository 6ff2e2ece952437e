#!/usr/bin/python3
"""The backup selection window under a private X server: its screenshot.

    xvfb_screenshot.py <velko_backup_selection_shot> <output folder>

Starts Xvfb on a display it picks itself (-displayfd, no TCP), makes a fixture home whose account
selects a folder of a few files (one folder's name holds markup, shown as text), runs the tool
with a session bus of its own, which saves <output folder>/backup-selection.png, and checks the
picture is not blank. Exits 77 (the test's skip code) when Xvfb or dbus-run-session is missing.
Everything it started is ended, even when it fails.
"""
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support"))
from xvfb_shot import png_pixels_vary, stop  # noqa: E402

SKIP = 77


def make_fixture(home):
    account = os.path.join(home, ".config", "com.brimo.zmr")
    os.makedirs(account, mode=0o700)
    data = os.path.join(home, "Projects")
    for sub in ("Reports 2024", "<b>Drafts</b> & notes", "Photos"):
        os.makedirs(os.path.join(data, sub.replace("/", "-")))
    for i in range(5):
        with open(os.path.join(data, "Reports 2024", "report-%d.txt" % i), "wb") as f:
            f.write(b"r" * (40000 * (i + 1)))
    with open(os.path.join(data, "Photos", "holiday.jpeg"), "wb") as f:
        f.truncate(3 * 1024 * 1024)
    os.makedirs(os.path.join(home, "Documents"))
    os.makedirs(os.path.join(home, "Desktop"))
    with open(os.path.join(account, "storage_info.plist"), "wb") as out:
        plistlib.dump([[data, True], [os.path.join(data, "Photos"), False]], out)
    return account


def main():
    program, output = sys.argv[1], sys.argv[2]
    xvfb = shutil.which("Xvfb")
    bus = shutil.which("dbus-run-session")
    if not xvfb or not bus:
        print("skipped: Xvfb or dbus-run-session is not installed")
        return SKIP
    os.makedirs(output, exist_ok=True)
    picture = os.path.join(output, "backup-selection.png")
    if os.path.exists(picture):
        os.remove(picture)
    server = tool = None
    with tempfile.TemporaryDirectory(prefix="backupsel-xvfb-") as home:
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
            account = make_fixture(home)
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
            tool = subprocess.Popen([bus, "--", program, account, picture], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                out, _ = tool.communicate(timeout=90)
            except subprocess.TimeoutExpired:
                print("the tool did not end within 90 s")
                return 1
            text = out.decode(errors="replace")
            if tool.returncode != 0 or "screenshot saved" not in text:
                print("the tool failed (%d):\n%s" % (tool.returncode, text))
                return 1
            if not png_pixels_vary(picture):
                print("the picture is blank: " + picture)
                return 1
            print("saved " + picture)
            return 0
        finally:
            stop(tool)
            stop(server)


if __name__ == "__main__":
    sys.exit(main())
