#!/usr/bin/python3
"""The settings program under a private X server: screenshots of its general, backup and projects tabs.

    xvfb_screenshot.py <quillfen-prefs> <output folder>

Starts Xvfb on a display it picks itself (-displayfd, no TCP), runs the program on a fixture
account with a HOME and a session bus of its own, has it save the window as
<output folder>/quillfen-prefs-general.png and (opened on its backup and projects tabs)
quillfen-prefs-backup.png, quillfen-prefs-projects.png and (its advanced settings window)
quillfen-prefs-advanced.png,
and checks the pictures are not blank. Exits 77 (the
test's skip code) when Xvfb or dbus-run-session is missing. Everything it started is ended, even
when it fails.
"""
import os
import plistlib
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from xvfb_shot import SKIP, XSession, missing, png_pixels_vary  # noqa: E402


def write_account(home):
    folder = os.path.join(home, ".config", "com.brimo.zmr")
    os.makedirs(folder, mode=0o700)
    settings = {
        "rcid": "rc-demo-1",
        "user_id": "1001",
        "full_name": "Ada Lovelace",
        "team_name": "Analytical Engines",
        "desktop_name": "demo-desktop",
        "cell_id": "1",
    }
    settings["policy_backup"] = 0
    # The projects pages: two-way sync and folder projects on, the user choosing the projects.
    projects = os.path.join(home, "Projects")
    settings.update({"two_way_sync": True, "external_sync": True, "policy_projects": 0,
                     "master_project_folder": projects, "sync_project_accept_mode": 1})
    with open(os.path.join(folder, "user_info.plist"), "wb") as out:
        plistlib.dump(settings, out)
    # A backed-up folder, one whose name looks like markup, and one on a volume that is gone.
    documents = os.path.join(home, "Documents")
    odd = os.path.join(home, "<b>Not bold")
    os.makedirs(documents)
    os.makedirs(odd)
    selection = [[documents, True], [odd, True], ["/media/ada/Gone/Photos", True]]
    with open(os.path.join(folder, "storage_info.plist"), "wb") as out:
        plistlib.dump(selection, out)
    # The subscribed projects as the settings program keeps them until the agent answers.
    cached = [{"id": "11", "name": "Plans", "owner": "Ada Lovelace", "local-path": os.path.join(projects, "Plans"),
               "synced-size": "1048576", "subscribed": "1"},
              {"id": "12", "name": "<i>Drawings", "owner": "Ada Lovelace",
               "local-path": os.path.join(projects, "<i>Drawings"), "synced-size": "2048", "subscribed": "1"},
              {"id": "13", "name": "Field Notes", "owner": "Ada Lovelace", "local-path": os.path.join(home, "Field Notes"),
               "synced-size": "4096", "subscribed": "1", "external": "1"}]
    with open(os.path.join(folder, "subscribed_projects.plist"), "wb") as out:
        plistlib.dump(cached, out)
    with open(os.path.join(folder, "storage_folders.xml"), "w") as out:
        out.write("<stores><store><total>4096</total><stored>4096</stored><path>%s</path></store>"
                  "<store><total>100</total><stored>10</stored><path>/media/ada/Gone/Photos</path></store>"
                  "</stores>" % documents)


def main():
    program, output = sys.argv[1], sys.argv[2]
    if missing("Xvfb", "dbus-run-session"):
        print("skipped: Xvfb or dbus-run-session is not installed")
        return SKIP
    os.makedirs(output, exist_ok=True)
    pictures = [(os.path.join(output, "quillfen-prefs-general.png"), []),
                 (os.path.join(output, "quillfen-prefs-backup.png"), ["--tab", "Folders"]),
                 (os.path.join(output, "quillfen-prefs-projects.png"), ["--tab", "Projects"]),
                 (os.path.join(output, "quillfen-prefs-advanced.png"), ["--tab", "advanced_settings"])]
    for picture, _ in pictures:
        if os.path.exists(picture):
            os.remove(picture)
    bus = shutil.which("dbus-run-session")
    with XSession("quillfen-xvfb-") as x:
        if not x.start():
            print("Xvfb did not start")
            return 1
        write_account(x.home)
        env = x.env()
        for picture, arguments in pictures:
            status, text = x.run([bus, "--", program, "--screenshot", picture] + arguments, env, timeout=60)
            if status is None:
                print("quillfen-prefs did not end within 60 s")
                return 1
            if status != 0 or "screenshot saved" not in text:
                print("quillfen-prefs failed (%d):\n%s" % (status, text))
                return 1
            if not png_pixels_vary(picture):
                print("the screenshot is blank: " + picture)
                return 1
            print("screenshot: " + picture)
        return 0


if __name__ == "__main__":
    sys.exit(main())
