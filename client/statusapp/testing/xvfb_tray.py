#!/usr/bin/python3
"""The tray program on a private X server with a real panel: icon and opened menu in a picture.

    xvfb_tray.py <brimo-quillfen> <output folder>

Starts Xvfb on a display it picks itself (-displayfd, no TCP) and the panel `trayer` (an XEmbed
system tray), then, on a session bus of its own, the tray program on a fixture account with a
HOME of its own. The program opens its menu under its icon and saves the screen as
<output folder>/brimo-quillfen-tray.png, with the icon's place and colours beside it (.txt). The
test passes when the icon sits in the panel, its area is not empty and the picture is not
blank. Exits 77 (the test's skip code) when Xvfb, trayer or dbus-run-session is missing. Every
process it started is ended, even when it fails.
"""
import os
import plistlib
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from xvfb_shot import SKIP, XSession, missing, png_pixels_vary  # noqa: E402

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


def main():
    program, output = os.path.abspath(sys.argv[1]), sys.argv[2]
    if missing("Xvfb", "dbus-run-session", "trayer"):
        print("skipped: Xvfb, trayer or dbus-run-session is not installed")
        return SKIP
    os.makedirs(output, exist_ok=True)
    picture = os.path.abspath(os.path.join(output, "brimo-quillfen-tray.png"))
    for stale in (picture, picture + ".txt"):
        if os.path.exists(stale):
            os.remove(stale)
    with XSession("quillfen-tray-xvfb-", screen="800x600x24") as x:
        if not x.start():
            print("Xvfb did not start")
            return 1
        home = x.home
        write_account(home)
        # CI runs as root; builds made for tests let the tray start then.
        env = x.env(ZMR_TEST_ALLOW_ROOT="1")
        # The panel owns the tray selection before the icon looks for it.
        if not x.start_panel(env):
            print("the trayer panel did not start")
            return 1
        env["QUILLFEN_SCREENSHOT"] = picture
        status, text = x.run([shutil.which("dbus-run-session"), "--", program], env, timeout=90)
        if status is None:
            print("brimo-quillfen did not end within 90 s")
            return 1
        log = os.path.join(home, ".local", "state", "com.brimo.zmr", "BrimoStatusItem.log")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                text += f.read()
        if status != 0 or not os.path.exists(picture + ".txt"):
            print("brimo-quillfen failed (%d):\n%s" % (status, text))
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


if __name__ == "__main__":
    sys.exit(main())
