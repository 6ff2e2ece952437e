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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb_shot import SKIP, XSession, missing, png_pixels_vary  # noqa: E402


def main():
    program, output, name = sys.argv[1], sys.argv[2], sys.argv[3]
    extra = sys.argv[4:]
    documents = "--with-documents" in extra
    extra = [a for a in extra if a != "--with-documents"]
    shown = os.path.basename(program)
    if missing("Xvfb", "dbus-run-session"):
        print("skipped: Xvfb or dbus-run-session is not installed")
        return SKIP
    os.makedirs(output, exist_ok=True)
    picture = os.path.join(output, name)
    if os.path.exists(picture):
        os.remove(picture)
    with XSession(shown + "-xvfb-") as x:
        if not x.start():
            print("Xvfb did not start")
            return 1
        home = x.home
        if documents:
            os.makedirs(os.path.join(home, "Documents"))
            with open(os.path.join(home, "Documents", "report.bin"), "wb") as f:
                f.truncate(1 << 30)
        status, text = x.run([shutil.which("dbus-run-session"), "--", program, "--screenshot", picture, *extra],
                             x.env(), timeout=60)
        if status is None:
            print("%s did not end within 60 s" % shown)
            return 1
        if status != 0 or "screenshot saved" not in text:
            print("%s failed (%d):\n%s" % (shown, status, text))
            return 1
        if not png_pixels_vary(picture):
            print("the screenshot is blank: " + picture)
            return 1
        print("screenshot: " + picture)
        return 0


if __name__ == "__main__":
    sys.exit(main())
