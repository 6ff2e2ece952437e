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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support"))
from xvfb_shot import XSession, png_pixels_vary, stop  # noqa: E402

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
    with XSession("badge-probe-") as x:
        try:
            if not x.start():
                print("Xvfb did not start")
                return 1
            env = x.env()
            if not x.start_window_manager(env):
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
