#!/usr/bin/python3
"""The tray program on a private X server with a real panel: icon and opened menu in a picture.

    xvfb_tray.py <brimo-quillfen> <output folder>

Starts Xvfb on a display it picks itself (-displayfd, no TCP) and, on a session bus of its own,
the panel `trayer` (an XEmbed system tray), then the tray program on a fixture account with a
HOME of its own. The program opens its menu under its icon and saves the screen as
<output folder>/brimo-quillfen-tray.png, with the icon's place and colours beside it (.txt). The
test passes when the icon sits in the panel, its area is not empty and the picture is not
blank. Exits 77 (the test's skip code) when Xvfb, trayer or dbus-run-session is missing. Every
process it started is ended, even when it fails.
"""
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from xvfb_shot import png_pixels_vary, stop  # noqa: E402

SKIP = 77
EMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "emulator")


def write_account(home):
    """A signed-in account whose agent talks to nothing: its server and web API are loopback
    ports where nothing listens."""
    sys.path.insert(0, EMULATOR)
    from zmremu.clientsettings import keyring_path, write_secret_file
    folder = os.path.join(home, ".config", "com.brimo.zmr")
    os.makedirs(folder, mode=0o700)
    settings = {
        "server": "127.0.0.1",
        "rcid": "rc-demo-1",
        "user_id": "1001",
        "full_name": "Ada Lovelace",
        "team_name": "Analytical Engines",
        "desktop_name": "demo-desktop",
        "config_label": "demo",
        "cell_id": "1",
    }
    with open(os.path.join(folder, "user_info.plist"), "wb") as out:
        plistlib.dump(settings, out)
    with open(os.path.join(folder, "server_info.plist"), "wb") as out:
        plistlib.dump({"api_server": "127.0.0.1:1"}, out)
    write_secret_file(keyring_path(os.path.join(home, ".local", "share"), "demo", "rc-demo-1"), "demo-key")


def start_xvfb(xvfb):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        [xvfb, "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "800x600x24"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as displayfd:
        display = displayfd.readline().strip()
    return server, display


def session_env(home, display):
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
        # CI runs as root; builds made for tests let the tray start then.
        "ZMR_TEST_ALLOW_ROOT": "1",
    }
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


INNER = r'''
trayer --edge top --align right --widthtype request --height 24 --transparent false --tint 0x303030 \
  --SetDockType true >/dev/null 2>&1 &
panel=$!
trap 'kill $panel 2>/dev/null; wait $panel 2>/dev/null' EXIT
sleep 1.5
"$@"
'''


def main():
    program, output = os.path.abspath(sys.argv[1]), sys.argv[2]
    xvfb, bus, panel = shutil.which("Xvfb"), shutil.which("dbus-run-session"), shutil.which("trayer")
    if not xvfb or not bus or not panel:
        print("skipped: Xvfb, trayer or dbus-run-session is not installed")
        return SKIP
    os.makedirs(output, exist_ok=True)
    picture = os.path.abspath(os.path.join(output, "brimo-quillfen-tray.png"))
    for stale in (picture, picture + ".txt"):
        if os.path.exists(stale):
            os.remove(stale)
    server = tray = None
    with tempfile.TemporaryDirectory(prefix="quillfen-tray-xvfb-") as home:
        try:
            server, display = start_xvfb(xvfb)
            if not display:
                print("Xvfb did not start")
                return 1
            write_account(home)
            env = session_env(home, display)
            env["QUILLFEN_SCREENSHOT"] = picture
            tray = subprocess.Popen([bus, "--", "/bin/sh", "-c", INNER, "sh", program], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                out, _ = tray.communicate(timeout=90)
            except subprocess.TimeoutExpired:
                print("brimo-quillfen did not end within 90 s")
                return 1
            log = os.path.join(home, ".local", "state", "com.brimo.zmr", "BrimoStatusItem.log")
            text = out.decode(errors="replace")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    text += f.read()
            if tray.returncode != 0 or not os.path.exists(picture + ".txt"):
                print("brimo-quillfen failed (%d):\n%s" % (tray.returncode, text))
                return 1
            with open(picture + ".txt") as f:
                facts = dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)
            print("".join("%s: %s\n" % item for item in sorted(facts.items())), end="")
            if facts.get("tray") != "panel":
                print("the icon is not in the panel (no system tray found)\n" + text)
                return 1
            if int(facts.get("icon-colours", "0")) < 3:
                print("the icon's area is empty")
                return 1
            if not png_pixels_vary(picture):
                print("the screenshot is blank: " + picture)
                return 1
            print("screenshot: " + picture)
            return 0
        finally:
            stop(tray, grace=10)
            stop(server, grace=10)


if __name__ == "__main__":
    sys.exit(main())
