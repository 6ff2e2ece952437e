#!/usr/bin/python3
"""The tray's popups as desktop notifications against a real server (dunst).

    xvfb_notifications.py <velko_statusapp_windows_tests>

Starts Xvfb on a display it picks itself (-displayfd, no TCP) and, on a session bus of its own,
dunst with a configuration whose menu program picks the popup's button, then runs the test
binary's NotificationServer tests with QUILLFEN_NOTIFICATION_SERVER=1. Exits 77 (the test's skip
code) when Xvfb, dunst or dbus-run-session is missing. Every process it started is ended.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support"))
from xvfb_shot import SKIP, XSession, missing  # noqa: E402

PICK = """#!/bin/sh
# dunst hands the actions in, one a line; the popup's button is the one labelled "Show report".
grep -m1 'Show report'
"""

INNER = r'''
dunst -config "$DUNSTRC" >"$DUNST_LOG" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT
for i in 1 2 3 4 5 6 7 8 9 10; do
  # Asking dunst itself would start a second one through the bus's service activation.
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true && break
  sleep 0.3
done
"$@"
'''


def main():
    binary = os.path.abspath(sys.argv[1])
    if missing("Xvfb", "dbus-run-session", "dunst"):
        print("skipped: Xvfb, dunst or dbus-run-session is not installed")
        return SKIP
    with XSession("quillfen-dunst-", screen="800x600x24") as x:
        if not x.start():
            print("Xvfb did not start")
            return 1
        home = x.home
        pick = os.path.join(home, "pick.sh")
        with open(pick, "w") as f:
            f.write(PICK)
        os.chmod(pick, 0o700)
        rc = os.path.join(home, "dunstrc")
        with open(rc, "w") as f:
            f.write("[global]\n    dmenu = %s\n" % pick)
        env = x.env(qpa="offscreen", DUNSTRC=rc, DUNST_LOG=os.path.join(home, "dunst.log"),
                    QUILLFEN_NOTIFICATION_SERVER="1")
        status, text = x.run([shutil.which("dbus-run-session"), "--", "/bin/sh", "-c", INNER, "sh", binary,
                              "--gtest_filter=NotificationServer.*"], env, timeout=90)
        if status is None:
            print("the notification test did not end within 90 s")
            return 1
        print(text)
        if status != 0 or "[  PASSED  ] 1 test" not in text:
            log = env["DUNST_LOG"]
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    print("dunst:\n" + f.read())
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
