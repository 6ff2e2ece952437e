"""The uninstaller against the real tray: on a bus of their own, offscreen, with the emulator and a
real agent. The tray runs its agent, which makes and marks the master folder; the uninstaller,
answered "Delete Settings" and "No" through its automation interface, asks the tray to quit over
the bus, waits for it and its agent to end, then removes this account's part: the bookmark, the
login item, the secret, the configuration folder and the master folder holding this account's
marker. A folder marked by another account
stays, and no program of ours is left running. No package manager runs: the program only shows
the removal command.

The three programs run from a private copy of the build's folder: the uninstaller ends programs of
ours found by their executable beside it, and a test running at the same time from the build's
folder must not be among them."""
import os
import plistlib
import shutil
import signal
import subprocess
import time
import unittest

from agent_harness import LIMIT, AgentHome, agent_path, children
from session_harness import EmulatorProcess, write_account
from test_statusapp import child_pids, cmdline, process_state, tray_path
from zmremu import Account

AUTOMATION = "com.velko.UiAutomation.uninstall"
LOG_NAME = "BrimoStatusItem.log"


def uninstaller_path():
    path = os.environ.get("ZMR_UNINSTALL")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("ZMR_UNINSTALL does not name the built quillfen-uninstall")
    return path


def poll(done, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.05)
    return done()


def marked(folder, rcid):
    """A project folder as the sync engine leaves it: its own cache holding the account's marker."""
    os.makedirs(os.path.join(folder, ".FileCache"))
    os.makedirs(os.path.join(folder, ".Trash"))
    with open(os.path.join(folder, ".FileCache", "project_list_" + rcid), "w") as f:
        f.write("RM:p:%s\n" % folder)
    with open(os.path.join(folder, "file.txt"), "w") as f:
        f.write("data")
    return folder


class UninstallTest(unittest.TestCase):
    def setUp(self):
        uninstaller = uninstaller_path()
        tray = tray_path()
        agent = agent_path()
        self.home = AgentHome()
        self.addCleanup(self.home.cleanup)
        env = self.home.env
        env["ZMR_TEST_ALLOW_ROOT"] = "1"
        env["QT_QPA_PLATFORM"] = "offscreen"
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["XDG_RUNTIME_DIR"] = os.path.join(self.home.root, "run")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        # The settings and set-up programs are not part of this run: stand-ins that do nothing.
        self.bin = os.path.join(self.home.root, "bin")
        os.makedirs(self.bin, mode=0o700)
        for source, name in ((uninstaller, "quillfen-uninstall"), (tray, "brimo-quillfen"), (agent, "zmrAgent")):
            shutil.copy2(source, os.path.join(self.bin, name))
        self.tray_exe = os.path.join(self.bin, "brimo-quillfen")
        self.agent_exe = os.path.join(self.bin, "zmrAgent")
        bus_dir = os.path.join(self.home.root, "bus")
        os.makedirs(bus_dir, mode=0o700)
        self.bus = children.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                   "--address=unix:dir=" + bus_dir], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, grace=5)
        self.addCleanup(self.bus.stop)
        address = self.bus.stdout.readline().strip()
        self.assertTrue(address, "dbus-daemon gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.emu = None
        self.tray = None
        self.window = None
        self.agents_seen = set()
        self.addCleanup(self._stop_everything)

    def _stop_everything(self):
        for process in (self.window, self.tray):
            if process:
                process.stop()
        for pid in self.agents_seen:
            if process_state(pid) not in (None, "Z"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        poll(lambda: all(process_state(pid) in (None, "Z") for pid in self.agents_seen))
        if self.emu:
            self.emu.close()

    def ours_running(self):
        """Processes whose executable is one of the private copies (this test's programs only)."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % name)
            except OSError:
                continue
            if exe.startswith(self.bin + "/") and process_state(int(name)) not in (None, "Z"):
                found.append(int(name))
        return found

    def agents(self):
        found = {}
        for pid in child_pids(self.tray.pid):
            argv = cmdline(pid)
            if argv and argv[0] == self.agent_exe and len(argv) > 1 and process_state(pid) not in (None, "Z"):
                found[argv[1]] = pid
                self.agents_seen.add(pid)
        return found

    def automation(self, method, *args):
        result = subprocess.run(["gdbus", "call", "--session", "--dest", AUTOMATION, "--object-path",
                                 "/com/velko/UiAutomation", "--method", "com.velko.UiAutomation." + method, *args],
                                env=self.home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=LIMIT)
        return result.stdout.strip() if result.returncode == 0 else None

    def act(self, method, *args):
        self.assertTrue(poll(lambda: self.automation(method, *args) == "(true,)"),
                        "%s %s was never taken\n%s" % (method, args, self.tray_log()))

    def tray_log(self):
        try:
            with open(os.path.join(self.home.env["XDG_STATE_HOME"], "com.brimo.zmr", LOG_NAME)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_delete_settings_and_data_with_the_tray_running(self):
        account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101")
        self.emu = EmulatorProcess([account])
        root = self.home.root
        # The master folder is the agent's own: it makes it and marks it as this account's.
        master = os.path.join(root, "Quillfen Projects")
        other = marked(os.path.join(root, "Work", "other"), "R2")
        paths = write_account(self.home, self.emu, account, master_project_folder=master,
                              extra={"trace_level": 4, "two_way_sync": True})
        config = os.path.dirname(paths.user_info)
        bookmarks = os.path.join(self.home.env["XDG_CONFIG_HOME"], "gtk-3.0", "bookmarks")
        os.makedirs(os.path.dirname(bookmarks))
        with open(bookmarks, "w") as f:
            f.write("file:///srv/kept Kept\nfile://%s\n" % master.replace(" ", "%20"))
        autostart = os.path.join(self.home.env["XDG_CONFIG_HOME"], "autostart", "com.brimo.zmr.loginItem.desktop")
        os.makedirs(os.path.dirname(autostart))
        with open(autostart, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Quillfen\nExec=%s loginItem\n" % self.tray_exe)
        self.assertTrue(os.path.exists(paths.secret))

        self.tray = children.start([self.tray_exe], env=self.home.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, grace=LIMIT)
        agents = poll(lambda: self.agents() or None)
        self.assertEqual(sorted(agents or {}), ["1"], self.tray_log())
        agent = agents["1"]
        self.assertTrue(self.home.wait_for_log("Sync watcher started: " + master, 3 * LIMIT), self.tray_log())
        self.assertTrue(poll(lambda: os.path.exists(os.path.join(master, ".FileCache", "project_list_R1"))))

        env = dict(self.home.env)
        env["VELKO_UI_AUTOMATION_NAME"] = AUTOMATION
        self.window = children.start([os.path.join(self.bin, "quillfen-uninstall")], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, grace=LIMIT)
        self.act("Click", "uninstall")
        self.act("Click", "QPushButton_Delete Settings")
        self.act("Click", "QPushButton_No")
        done = poll(lambda: "To remove the programs, run: sudo apt remove brimo-quillfen"
                    in (self.automation("Text", "summary") or ""), limit=3 * LIMIT)
        summary = self.automation("Text", "summary")
        self.assertTrue(done, "%s\n%s" % (summary, self.tray_log()))

        # The tray heard the request and quit on its own, ending its agent.
        self.assertEqual(self.tray.wait(timeout=LIMIT), 0, self.tray_log())
        self.assertIsNone(process_state(agent), "the agent was left running")
        self.assertNotIn("still running", summary)
        self.assertEqual([pid for pid in self.ours_running() if pid != self.window.pid], [])

        self.assertFalse(os.path.exists(master), summary)
        self.assertTrue(os.path.exists(os.path.join(other, "file.txt")), "another account's folder")
        self.assertFalse(os.path.exists(config))
        self.assertFalse(os.path.exists(paths.secret))
        self.assertFalse(os.path.exists(autostart))
        with open(bookmarks) as f:
            self.assertEqual(f.read(), "file:///srv/kept Kept\n")
        self.assertIsNone(self.window.poll(), "the window stays open with its summary")


if __name__ == "__main__":
    unittest.main()
