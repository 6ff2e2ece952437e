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
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support"))
from xvfb_shot import SKIP, XSession, missing, png_pixels_vary  # noqa: E402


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
    if missing("Xvfb", "dbus-run-session"):
        print("skipped: Xvfb or dbus-run-session is not installed")
        return SKIP
    os.makedirs(output, exist_ok=True)
    picture = os.path.join(output, "backup-selection.png")
    if os.path.exists(picture):
        os.remove(picture)
    with XSession("backupsel-xvfb-") as x:
        if not x.start():
            print("Xvfb did not start")
            return 1
        account = make_fixture(x.home)
        status, text = x.run([shutil.which("dbus-run-session"), "--", program, account, picture], x.env(),
                             timeout=90)
        if status is None:
            print("the tool did not end within 90 s")
            return 1
        if status != 0 or "screenshot saved" not in text:
            print("the tool failed (%d):\n%s" % (status, text))
            return 1
        if not png_pixels_vary(picture):
            print("the picture is blank: " + picture)
            return 1
        print("saved " + picture)
        return 0


if __name__ == "__main__":
    sys.exit(main())
