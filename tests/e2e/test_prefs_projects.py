"""The settings program's projects pages end to end: on a bus of their own, offscreen, with the
service emulator and a real agent, driven through the test automation interface as a user would.
A project created from a local folder reaches the service with the folder's files; a service
project synced into a new folder arrives there; a project unsynced (no files waiting) leaves its
folder in the freedesktop Trash with its record, and the service keeps the project."""
import os
import plistlib
import subprocess
import unittest
import urllib.parse

from agent_harness import LIMIT, agent_path, children
from session_harness import start_logged_in_agent, start_sync_agent
from sync_harness import USER, FirstSyncCase, md5sums

AUTOMATION = "com.velko.UiAutomation.prefsprojects"


def prefs_path():
    path = os.environ.get("ZMR_PREFS")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("ZMR_PREFS does not name the built quillfen-prefs")
    return path


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class PrefsProjectsTest(FirstSyncCase):
    def setUp(self):
        self.prefs = prefs_path()
        agent_path()
        super().setUp()
        env = self.home.env
        env["ZMR_TEST_ALLOW_ROOT"] = "1"
        env["QT_QPA_PLATFORM"] = "offscreen"
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["XDG_RUNTIME_DIR"] = os.path.join(self.home.root, "run")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        # A bus of this test's own: the settings program edits agent "1" and owns a session-wide
        # name.
        bus_dir = os.path.join(self.home.root, "bus")
        os.makedirs(bus_dir, mode=0o700)
        self.bus = children.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                   "--address=unix:dir=" + bus_dir], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, grace=5)
        self.addCleanup(self.bus.stop)
        address = self.bus.stdout.readline().strip()
        self.assertTrue(address, "dbus-daemon gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.serial = "1"
        self.window = None
        self.addCleanup(self._stop_window)
        start_sync_agent(self, before_start=self._account, start=self._start_agent)
        self.smartlock_initialized()

    def _account(self):
        self.emu.control("team_user", user_id=USER, name="Ann", rcids=[self.account.rcid])
        # The team's users as the service lists them: the create window's owner choice.
        self.emu.control("list_items", rcid=self.account.rcid, name="users",
                         items=[{"id": int(USER), "nm": "Ann", "mail": "ann@example.com"},
                                {"id": 4711, "nm": "Bob", "mail": "bob@example.com"}])
        # A project to sync into a folder of the user's choice, on the service before the agent
        # first lists the projects (the agent answers from that list for a while).
        self.plans = self.emu.control("project_add", owner=USER, name="Plans")["projectid"]
        self.emu.control("project_file", user=USER, projectid=self.plans, parent=self.plans, name="a.txt",
                         content="the service's a", timestamp=200)
        # Folder projects allowed, and the user (not the service's policy) chooses the projects.
        with open(self.paths.user_info, "rb") as f:
            settings = plistlib.load(f)
        settings.update({"external_sync": True, "policy_projects": 0})
        with open(self.paths.user_info, "wb") as f:
            plistlib.dump(settings, f)

    def _start_agent(self):
        start_logged_in_agent(self)
        self.assertTrue(self.home.wait_for_log("Sync watcher started: " + self.projects, LIMIT), self.dump())

    def _stop_window(self):
        if self.window:
            self.window.stop()

    def open_prefs(self, tab):
        env = dict(self.home.env)
        env["VELKO_UI_AUTOMATION_NAME"] = AUTOMATION
        self.window = children.start([self.prefs, "--tab", tab], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, grace=LIMIT)

    def automation(self, method, *args):
        """The program's answer to one automation call, None when the call failed."""
        result = subprocess.run(["gdbus", "call", "--session", "--dest", AUTOMATION, "--object-path",
                                 "/com/velko/UiAutomation", "--method", "com.velko.UiAutomation." + method, *args],
                                env=self.home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=LIMIT)
        return result.stdout.strip() if result.returncode == 0 else None

    def act(self, method, *args):
        """Repeats the call until the program takes it (a button enabled, a row present)."""
        ok = self.wait(lambda: self.automation(method, *args) == "(true,)")
        self.assertTrue(ok, "%s %s was never taken\n%s" % (method, args, self.dump()))

    def bus_request(self, command, **params):
        values = {"agent-id": "1", "event_name": "sync_request", "command": command}
        values.update({k.replace("_", "-"): str(v) for k, v in params.items()})

        def text(v):
            return "'" + v.replace("\\", "\\\\").replace("'", "\\'") + "'"
        body = "{" + ", ".join("%s: <%s>" % (text(k), text(v)) for k, v in values.items()) + "}"
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr",
                        "--signal", "com.velko.client.AgentEvent", body],
                       env=self.home.env, check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)

    def test_a_project_created_from_a_local_folder_reaches_the_service(self):
        folder = os.path.join(self.home.root, "My Plans")
        write(os.path.join(folder, "note.txt"), b"my note")
        expected = {"note.txt": ("file", md5sums([os.path.join(folder, "note.txt")])[os.path.join(folder, "note.txt")])}
        self.open_prefs("FolderProjects")
        self.act("Click", "Sync a folder project")
        self.act("Click", "Create project choice")
        self.act("SetText", "Folder to create from", folder)
        self.assertEqual(self.automation("Text", "Project name"), "('My Plans',)")
        # The owner choice lists the team's users from the agent's list.
        self.act("SetText", "Project owner", "Bob (bob@example.com)")
        self.act("Click", "Folder project OK")
        self.wait_for(lambda: self.project("My Plans")[1] == expected, "the project on the service with its file")
        # The folder stays where it was, now a folder project of this computer.
        self.assertTrue(os.path.isfile(os.path.join(folder, "note.txt")))

    def test_a_service_project_synced_into_a_new_folder_arrives_there(self):
        target = os.path.join(self.home.root, "Work", "Synced Plans")
        self.open_prefs("FolderProjects")
        self.act("Click", "Sync a folder project")
        self.act("Click", "Sync project choice")
        # The project appears once the agent has listed the subscribable projects.
        self.act("SetText", "Project to sync", "Plans")
        self.act("SetText", "Folder to sync into", target)
        self.act("Click", "Folder project OK")
        path = os.path.join(target, "a.txt")

        def arrived():
            try:
                with open(path, "rb") as f:
                    return f.read() == b"the service's a"
            except OSError:
                return False
        self.wait_for(arrived, "the service's file in the new folder")
        self.assertEqual(self.project("Plans")[0], self.plans)
        self.assertIn(self.plans, self.emu.control("project_subscriptions", rcid=self.account.rcid)["subscriptions"])

    def test_a_project_unsynced_without_pending_files_goes_to_the_trash(self):
        pid = self.emu.control("project_add", owner=USER, name="Docs")["projectid"]
        self.emu.control("project_file", user=USER, projectid=pid, parent=pid, name="d.txt",
                         content="the service's d", timestamp=200)
        self.bus_request("subscribe", project_id=pid)
        folder = os.path.join(self.projects, "Docs")
        self.wait_for(lambda: os.path.isfile(os.path.join(folder, "d.txt")), "the project's file on this computer")
        service_before = self.project("Docs")[1]

        self.open_prefs("Projects")
        self.act("SetText", "Synced projects", "Docs")
        self.act("Click", "Unsync project")
        self.act("Click", "QPushButton_Unsync")

        trash = os.path.join(self.home.env["XDG_DATA_HOME"], "Trash")
        self.wait_for(lambda: not os.path.exists(folder), "the project folder moved away")
        self.assertTrue(os.path.isfile(os.path.join(trash, "files", "Docs", "d.txt")), self.dump())
        info = os.path.join(trash, "info", "Docs.trashinfo")
        with open(info, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "[Trash Info]")
        self.assertIn("Path=" + urllib.parse.quote(folder), lines)
        # The agent ends this computer's subscription; the service keeps the project and its file.
        self.wait_for(lambda: pid not in self.emu.control("project_subscriptions", rcid=self.account.rcid)[
            "subscriptions"], "the subscription's end on the service")
        self.assertEqual(self.project("Docs"), (pid, service_before))


if __name__ == "__main__":
    unittest.main()
