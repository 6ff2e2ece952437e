#!/usr/bin/python3
"""The lock badge found beside a window through a real window manager's EWMH lists, and kept to
it while the window is raised, moved, resized, minimised and restored.

    x11_badge_probe.py <probe program> <output folder> <picture name>

Starts Xvfb (-displayfd, no TCP) and openbox on it, runs the probe with a HOME and a session
bus of its own, and
keeps its picture as <output folder>/<picture name>. Exits 77 (skip) when Xvfb or openbox is
missing. Everything it started is ended, even when it fails.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support"))
from xvfb_shot import png_pixels_vary, stop  # noqa: E402

SKIP = 77


def main():
    program, output, name = sys.argv[1], sys.argv[2], sys.argv[3]
    xvfb, openbox, bus = shutil.which("Xvfb"), shutil.which("openbox"), shutil.which("dbus-run-session")
    if not xvfb or not openbox or not bus:
        print("skipped: Xvfb, openbox or dbus-run-session is not installed")
        return SKIP
    os.makedirs(output, exist_ok=True)
    picture = os.path.join(output, name)
    if os.path.exists(picture):
        os.remove(picture)
    server = manager = probe = None
    with tempfile.TemporaryDirectory(prefix="badge-probe-") as home:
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
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_RUNTIME_DIR": home,
                "DISPLAY": ":" + display,
                "QT_QPA_PLATFORM": "xcb",
                "LANG": "C.UTF-8",
            }
            for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
                if key in os.environ:
                    env[key] = os.environ[key]
            manager = subprocess.Popen([openbox, "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            # openbox sets _NET_SUPPORTING_WM_CHECK once it manages the screen.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                check = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                       capture_output=True, text=True)
                if "window id" in check.stdout:
                    break
                time.sleep(0.05)
            else:
                print("openbox did not start")
                return 1
            probe = subprocess.Popen([bus, "--", program, "--screenshot", picture], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
            try:
                out, _ = probe.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                print("the probe did not end within 60 s")
                return 1
            text = out.decode(errors="replace")
            print(text)
            steps = ("found ", "raised: ", "moved: ", "resized: ", "minimised: ", "restored: ", "screenshot saved")
            if probe.returncode != 0 or any(step not in text for step in steps):
                print("the probe failed (%d)" % probe.returncode)
                return 1
            if not png_pixels_vary(picture):
                print("the screenshot is blank: " + picture)
                return 1
            print("screenshot: " + picture)
            return 0
        finally:
            stop(probe)
            stop(manager)
            stop(server)


if __name__ == "__main__":
    sys.exit(main())
