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
import signal
import subprocess
import sys
import tempfile

SKIP = 77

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


def stop(process):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def main():
    binary = os.path.abspath(sys.argv[1])
    xvfb, bus, dunst = shutil.which("Xvfb"), shutil.which("dbus-run-session"), shutil.which("dunst")
    if not xvfb or not bus or not dunst:
        print("skipped: Xvfb, dunst or dbus-run-session is not installed")
        return SKIP
    server = tests = None
    with tempfile.TemporaryDirectory(prefix="quillfen-dunst-") as home:
        try:
            read_end, write_end = os.pipe()
            server = subprocess.Popen(
                [xvfb, "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            os.close(write_end)
            with os.fdopen(read_end) as displayfd:
                display = displayfd.readline().strip()
            if not display:
                print("Xvfb did not start")
                return 1
            pick = os.path.join(home, "pick.sh")
            with open(pick, "w") as f:
                f.write(PICK)
            os.chmod(pick, 0o700)
            rc = os.path.join(home, "dunstrc")
            with open(rc, "w") as f:
                f.write("[global]\n    dmenu = %s\n" % pick)
            env = {
                "PATH": "/usr/bin:/bin",
                "HOME": home,
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_RUNTIME_DIR": home,
                "DISPLAY": ":" + display,
                "QT_QPA_PLATFORM": "offscreen",
                "LANG": "C.UTF-8",
                "DUNSTRC": rc,
                "DUNST_LOG": os.path.join(home, "dunst.log"),
                "QUILLFEN_NOTIFICATION_SERVER": "1",
            }
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
                if name in os.environ:
                    env[name] = os.environ[name]
            tests = subprocess.Popen([bus, "--", "/bin/sh", "-c", INNER, "sh", binary,
                                      "--gtest_filter=NotificationServer.*"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
            try:
                out, _ = tests.communicate(timeout=90)
            except subprocess.TimeoutExpired:
                print("the notification test did not end within 90 s")
                return 1
            text = out.decode(errors="replace")
            print(text)
            if tests.returncode != 0 or "[  PASSED  ] 1 test" not in text:
                log = env["DUNST_LOG"]
                if os.path.exists(log):
                    with open(log, errors="replace") as f:
                        print("dunst:\n" + f.read())
                return 1
            return 0
        finally:
            stop(tests)
            stop(server)


if __name__ == "__main__":
    sys.exit(main())
