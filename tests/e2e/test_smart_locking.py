"""Smart locking end to end: the tray program brimo-quillfen with its real agent, the service
emulator (zmremu/locks.py, the fan-out of service changes) and an office program played from a
script, all on a bus of the test's own and over loopback.

The office program: builds made for tests read the file named by QUILLFEN_OFFICE_SCRIPT every
0.2 s (client/statusapp/locking/OfficeBackends.h). It holds the whole state, one line each:
    process <pid> <bundle> <name>
    front <pid>
    window <pid> <window id> <focused 0|1> <minimised 0|1> <document path>
    saved <0|1> <document path>
A window line taken out is a closed window; "saved 0" is a document with unsaved changes. The
closes and opens the tray asks for are appended to "<script>.calls".

The cases: editing an unlocked document makes the service record a lock whose details hold this
computer's rcid, and closing it after a change unlocks once the change is uploaded; another
user's lock shows as the red lock and its release, with unsaved changes, brings the automatic
lock; a new version downloaded while the document is open is put in place only after its window
closes.

The document is a text file: an office document's upload leaves it waiting for its PDF rendition
(status 2), which the emulator never makes, and the unlock waits for a report of status 0."""
import hashlib
import json
import os
import signal
import subprocess
import time
import unittest

from agent_harness import LIMIT, AgentHome, BusMonitor, agent_path
from session_harness import TIME_SCALE, EmulatorProcess, write_account
from test_statusapp import STAND_IN, children, poll, process_state, tray_path
from test_two_computers import OLD, write
from zmremu import Account

LOG_NAME = "BrimoStatusItem.log"
ME, OTHER = "501", "502"
WORD = 4242
BUNDLE = "org.libreoffice.LibreOffice"


def md5(data):
    return hashlib.md5(data).hexdigest()


class SmartLockingTest(unittest.TestCase):
    # False: the tray follows the real LibreOffice (test_smart_locking_libreoffice.py).
    OFFICE_SCRIPT = True

    def setUp(self):
        self.tray_program = tray_path()
        self.agent = agent_path()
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
        helpers = os.path.join(self.home.root, "helpers")
        os.makedirs(helpers, mode=0o700)
        for name in ("quillfen-prefs", "orsetta"):
            path = os.path.join(helpers, name)
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, 0o700)
        env["ZMR_TEST_HELPER_FOLDER"] = helpers
        self.script = os.path.join(self.home.root, "office-script")
        if self.OFFICE_SCRIPT:
            env["QUILLFEN_OFFICE_SCRIPT"] = self.script
        bus_dir = os.path.join(self.home.root, "bus")
        os.makedirs(bus_dir, mode=0o700)
        self.bus = children.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                   "--address=unix:dir=" + bus_dir], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, grace=5)
        self.addCleanup(self.bus.stop)
        address = self.bus.stdout.readline().strip()
        self.assertTrue(address, "dbus-daemon gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = address

        self.account = Account(rcid="RSmart%d" % os.getpid(), key="k-smart", agent_id="1", account_id=ME,
                               email="me@example.com")
        self.emu = EmulatorProcess([self.account])
        self.addCleanup(self.emu.close)
        self.emu.control("team_user", user_id=ME, name="Me", rcids=[self.account.rcid])
        self.emu.control("team_user", user_id=OTHER, name="Bob")
        self.projects = os.path.join(self.home.root, "Projects")
        os.makedirs(self.projects)
        write_account(self.home, self.emu, self.account, master_project_folder=self.projects,
                      extra={"trace_level": 4, "two_way_sync": True, "smart_locking": True, "smart_badge": True})
        self.monitor = BusMonitor(env)
        self.addCleanup(self.monitor.close)
        self.write_script()

        self.pid = self.emu.control("project_add", owner=ME, name="Plans", members={OTHER: "edit"})["projectid"]
        self.emu.control("fanout_subscribe", rcid=self.account.rcid, projectid=self.pid)
        self.tray = children.start([self.tray_program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, grace=LIMIT)
        self.addCleanup(self.stop_tray)
        self.doc = os.path.join(self.projects, "Plans", "plan.txt")
        # The document comes from the service, so the service knows this computer holds it.
        put = self.emu.control("project_file", user=OTHER, projectid=self.pid, parent=self.pid, name="plan.txt",
                               content="first")
        self.fileid, self.lut = put["fileid"], put["lut"]
        self.wait(lambda: self.local() == b"first", "the document on this computer")
        self.wait(lambda: self.fileid in self.emu.control("fanout_state", rcid=self.account.rcid)["held"],
                  "the computer holds the document")
        # The tray's smart locking runs once the agent's engine reported itself ready.
        self.wait(lambda: self.monitor.seen("AgentEvent", event_name="sync_request", command="smartlock-initialized"),
                  "smart locking ready")

    def stop_tray(self):
        agents = [p for p in self.children_of(self.tray.pid)]
        if self.tray.poll() is None:
            self.tray.send_signal(signal.SIGTERM)
            try:
                self.tray.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                pass
        self.tray.stop()
        for pid in agents:
            if process_state(pid) not in (None, "Z"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        poll(lambda: all(process_state(pid) in (None, "Z") for pid in agents))

    @staticmethod
    def children_of(pid):
        found = []
        try:
            for tid in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                    found += [int(p) for p in f.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            pass
        return found

    # Helpers.

    def write_script(self, window=False, saved=True):
        lines = ["process %d %s Word" % (WORD, BUNDLE), "front %d" % WORD]
        if window:
            lines += ["window %d 1 1 0 %s" % (WORD, self.doc), "saved %d %s" % (1 if saved else 0, self.doc)]
        staging = self.script + ".tmp"
        with open(staging, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(staging, self.script)

    def local(self):
        try:
            with open(self.doc, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def tray_log(self):
        try:
            with open(os.path.join(self.home.env["XDG_STATE_HOME"], "com.brimo.zmr", LOG_NAME)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def dump(self):
        items = [(e.get("path"), e.get("op"), e.get("status"), e.get("lock"), e.get("lockdetails"))
                 for e in self.monitor.seen("AgentEvent", event_name="sync_item")]
        return "tray log:\n%s\nagent log:\n%s\nlocks: %s\nsync items: %s" % (
            self.tray_log()[-6000:], "\n".join(self.home.log_lines()[-60:]),
            json.dumps(self.emu.control("locks")), items)

    def wait(self, done, what, limit=LIMIT):
        value = poll(done, limit)
        self.assertTrue(value, "waited for %s\n%s" % (what, self.dump()))
        return value

    def requests(self, kind):
        return self.emu.control("locks", type=kind)["requests"]

    def service_md5(self):
        items = self.emu.control("project_model")["projects"][self.pid]["items"]
        return items.get("plan.txt", {}).get("md5")

    # The cases.

    def test_an_edit_locks_with_this_computers_rcid_and_the_close_unlocks_after_the_upload(self):
        self.write_script(window=True, saved=False)
        locked = self.wait(lambda: self.requests(185), "the lock request")
        _, params, answer = locked[0]
        self.assertEqual(answer, "ok")
        self.assertEqual(params["fileid"], self.fileid)
        self.assertEqual(json.loads(params["details"]), {"badge_origin": self.account.rcid})
        self.assertEqual(params.get("locktype"), "velko")
        self.assertEqual(self.emu.control("locks")["locks"][self.fileid]["userid"], ME)
        # The tray has taken the lock as this user's (closing sooner leaves the lock held: the
        # smart lock goes with the window while its request is still out).
        self.wait(lambda: "smart lock badge: lock status 2" in self.tray_log(), "the tray knowing the lock")

        # Saved, changed on disk, closed: the unlock waits for the upload of the change.
        changed = b"second, saved before closing"
        write(self.doc, changed, mtime=int(time.time()))
        self.write_script(window=False)
        unlocked = self.wait(lambda: self.requests(186), "the unlock request", limit=3 * LIMIT)
        self.assertEqual(self.service_md5(), md5(changed), self.dump())
        self.assertEqual(unlocked[0][2], "ok")
        self.assertNotIn(self.fileid, self.emu.control("locks")["locks"])
        # Once: later checks of a closed document ask for nothing more.
        time.sleep(2)
        self.assertEqual(len(self.requests(185)), 1)
        self.assertEqual(len(self.requests(186)), 1)

    def test_another_users_lock_shows_red_and_its_release_brings_the_automatic_lock(self):
        self.emu.control("lock_take", fileid=self.fileid, user="bob@example.com", userid=OTHER, projectid=self.pid)
        self.wait(lambda: self.monitor.seen("AgentEvent", event_name="sync_item", lock="1"), "the agent's red lock")
        self.write_script(window=True, saved=False)
        self.wait(lambda: "smart lock badge: FileRedLocked" in self.tray_log(), "the red-lock state")
        self.assertEqual(self.requests(185), [])

        self.emu.control("lock_release", fileid=self.fileid, projectid=self.pid)
        locked = self.wait(lambda: self.requests(185), "the automatic lock after the release")
        self.assertEqual(json.loads(locked[0][1]["details"]), {"badge_origin": self.account.rcid})
        self.assertEqual(self.emu.control("locks")["locks"][self.fileid]["userid"], ME)

    def test_a_new_version_downloaded_while_open_is_placed_only_after_the_window_closes(self):
        self.write_script(window=True, saved=True)
        self.wait(lambda: self.monitor.seen("AgentEvent", event_name="sync_request", command="add-smartlocked-file",
                                            path=self.doc), "the document registered with the agent")
        self.emu.control("project_file", user=OTHER, projectid=self.pid, parent=self.pid, name="plan.txt",
                         content="second, from Bob", fileid=self.fileid, lut=self.lut)
        self.wait(lambda: self.monitor.seen("AgentEvent", event_name="request-commit-update"),
                  "the agent asking before it places the new version")
        # Held while the window is open.
        time.sleep(3)
        self.assertEqual(self.local(), b"first")
        self.write_script(window=False)
        self.wait(lambda: self.local() == b"second, from Bob", "the new version in place after the close")


if __name__ == "__main__":
    unittest.main()
