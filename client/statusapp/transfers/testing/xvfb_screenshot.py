#!/usr/bin/python3
"""The transfers and restore windows under a private X server: their screenshots.

    xvfb_screenshot.py <velko_transfers_probe> <output folder>

Starts Xvfb on a display it picks itself (-displayfd, no TCP), runs the probe with a HOME and a
session bus of its own, has it fill both windows from fixed events and save them as
<output folder>/transfers.png and restore.png, and checks neither picture is blank. Exits 77 (the
test's skip code) when Xvfb or dbus-run-session is missing. Everything it started is ended, even
when it fails.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support"))
from xvfb_shot import SKIP, XSession, missing, png_pixels_vary  # noqa: E402


def main():
    program, output = sys.argv[1], sys.argv[2]
    if missing("Xvfb", "dbus-run-session"):
        print("skipped: Xvfb or dbus-run-session is not installed")
        return SKIP
    os.makedirs(output, exist_ok=True)
    pictures = [os.path.join(output, name) for name in ("transfers.png", "restore.png")]
    for picture in pictures:
        if os.path.exists(picture):
            os.remove(picture)
    with XSession("transfers-xvfb-") as x:
        if not x.start():
            print("Xvfb did not start")
            return 1
        status, text = x.run([shutil.which("dbus-run-session"), "--", program, "--screenshot", output], x.env(),
                             timeout=60)
        if status is None:
            print("the probe did not end within 60 s")
            return 1
        if status != 0 or "screenshot saved" not in text:
            print("the probe failed (%d):\n%s" % (status, text))
            return 1
        for picture in pictures:
            if not os.path.exists(picture) or not png_pixels_vary(picture):
                print("the screenshot is missing or blank: " + picture)
                return 1
            print("screenshot: " + picture)
        return 0


if __name__ == "__main__":
    sys.exit(main())
