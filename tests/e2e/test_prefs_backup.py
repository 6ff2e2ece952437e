"""The settings program's backup tab end to end: on a bus of its own, offscreen, with the emulator
and a real agent. A folder removed in the tab (selected, "Remove", "Yes") leaves the selection file
and, once the agent is told, the service's inventory; the other folder stays."""
import os
import plistlib
import subprocess
import time
import unittest

from agent_harness import LIMIT, AgentHome, agent_path, children
from session_harness import TIME_SCALE, EmulatorProcess, write_account
from zmremu import Account

AUTOMATION = "com.velko.UiAutomation.prefs"


def prefs_path():
    path = os.environ.get("ZMR_PREFS")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("ZMR_PREFS does not name the built quillfen-prefs")
    return path


def poll(done, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.1)
    return done()


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class PrefsBackupTabTest(unittest.TestCase):
    def setUp(self):
        self.prefs = prefs_path()
        agent_path()  # names the missing agent at once
        self.home = AgentHome()
        self.addCleanup(self.home.cleanup)
        env = self.home.env
        env["ZMR_SESSION_TIME_SCALE"] = str(TIME_SCALE)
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

        self.account = Account(rcid="Rprefs%d" % os.getpid(), key="k-prefs", agent_id="1")
        self.emu = EmulatorProcess([self.account])
        self.addCleanup(self.emu.close)
        self.emu.control("shareinfo_interval", seconds=15)
        # The user chooses the folders (no backup policy), so the tab may remove them.
        paths = write_account(self.home, self.emu, self.account, extra={"trace_level": 4, "policy_backup": 0})
        self.folder = os.path.dirname(paths.user_info)
        self.keep = os.path.join(self.home.root, "Keep")
        self.drop = os.path.join(self.home.root, "Drop")
        write(os.path.join(self.keep, "kept.txt"), b"kept")
        write(os.path.join(self.drop, "dropped.txt"), b"dropped")
        with open(os.path.join(self.folder, "storage_info.plist"), "wb") as f:
            plistlib.dump([[self.keep, True], [self.drop, True]], f)
        self.agent = None
        self.window = None
        self.addCleanup(self._stop_programs)

    def _stop_programs(self):
        if self.window:
            self.window.stop()
        if self.agent:
            self.agent.stop()

    def listing(self):
        return self.emu.control("shareinfo", rcid=self.account.rcid, count=0, timeout=LIMIT)["listing"]

    def shares(self):
        return {key.split(":", 1)[0] for key in self.listing()}

    def automation(self, method, *args):
        """The program's answer to one automation call, None when the call failed."""
        result = subprocess.run(["gdbus", "call", "--session", "--dest", AUTOMATION, "--object-path",
                                 "/com/velko/UiAutomation", "--method", "com.velko.UiAutomation." + method, *args],
                                env=self.home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=LIMIT)
        return result.stdout.strip() if result.returncode == 0 else None

    def stored_selection(self):
        with open(os.path.join(self.folder, "storage_info.plist"), "rb") as f:
            return [entry[0] for entry in plistlib.load(f)]

    def test_removing_a_folder_in_the_tab_removes_it_from_the_inventory(self):
        self.agent = self.home.start_agent("1")
        self.assertTrue(poll(lambda: {"Keep", "Drop"} <= self.shares(), 90),
                        "both folders never reached the service: %s" % self.shares())

        env = dict(self.home.env)
        env["VELKO_UI_AUTOMATION_NAME"] = AUTOMATION
        self.window = children.start([self.prefs, "--tab", "Folders"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, grace=LIMIT)
        # The row of the folder, then "Remove", then "Yes" in the question that follows.
        self.assertEqual(poll(lambda: self.automation("SetText", "Backup folders", self.drop)), "(true,)")
        self.assertEqual(self.automation("Click", "Remove folders"), "(true,)")
        self.assertEqual(poll(lambda: self.automation("Click", "QPushButton_Yes") == "(true,)" or None), True)

        self.assertTrue(poll(lambda: self.stored_selection() == [self.keep]), self.stored_selection())
        self.assertTrue(poll(lambda: self.shares() == {"Keep"}, 90),
                        "the removed folder stayed with the service: %s" % self.shares())
        self.assertIn("Keep:kept.txt", self.listing())


if __name__ == "__main__":
    unittest.main()
