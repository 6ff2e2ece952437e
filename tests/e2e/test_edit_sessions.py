"""Local edit sessions end to end: the tray program (offscreen, automation interface) with its real
agent and the service emulator. An edit request from the service downloads the file into
"Local/<id>/<name>" of the account's folder and opens it (a stand-in opener records its argv);
each save of the copy goes up as a put file and the session is saved again; a put the service
refuses as locked by another user gives state 6 and its popup; Retry, then Finish, unlocks and
ends the session. A tray killed with SIGKILL between saves leaves a whole sessions file, and the
next start takes the session up again."""
import os
import plistlib
import signal
import subprocess
import time
import unittest

from agent_harness import LIMIT, AgentHome, BusMonitor, agent_path, children
from session_harness import TIME_SCALE, EmulatorProcess, write_account
from test_statusapp import automation, child_pids, cmdline, poll, process_state, tray_path
from zmremu import Account

SRV_EXECUTE_COMMAND = 217
UI_NAME = "com.velko.UiAutomation.EditSessions"

OPENER = """#!/bin/sh
# The desktop's opener as the tests see it: each call's arguments, one line each.
printf '%s\\n' "$@" >> "$0.log"
"""


class EditSessionsTest(unittest.TestCase):
    def setUp(self):
        self.tray = tray_path()
        self.agent = agent_path()
        self.home = AgentHome()
        self.addCleanup(self.home.cleanup)
        env = self.home.env
        env["ZMR_SESSION_TIME_SCALE"] = str(TIME_SCALE)
        env["ZMR_TEST_ALLOW_ROOT"] = "1"
        env["QT_QPA_PLATFORM"] = "offscreen"
        env["VELKO_UI_AUTOMATION_NAME"] = UI_NAME
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["XDG_RUNTIME_DIR"] = os.path.join(self.home.root, "run")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        bin_dir = os.path.join(self.home.root, "bin")
        os.makedirs(bin_dir, mode=0o700)
        self.opener_log = os.path.join(bin_dir, "xdg-open.log")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(OPENER)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o700)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", os.defpath)
        bus_dir = os.path.join(self.home.root, "bus")
        os.makedirs(bus_dir, mode=0o700)
        self.bus = children.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                   "--address=unix:dir=" + bus_dir], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, grace=5)
        self.addCleanup(self.bus.stop)
        address = self.bus.stdout.readline().strip()
        self.assertTrue(address, "dbus-daemon gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.agents_seen = set()
        self.trays = []
        self.account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101")
        self.emu = EmulatorProcess([self.account])
        projects = os.path.join(self.home.root, "Projects")
        os.makedirs(projects)
        paths = write_account(self.home, self.emu, self.account, master_project_folder=projects,
                              extra={"two_way_sync": True, "trace_level": 4})
        self.config = os.path.dirname(paths.user_info)
        self.copy = os.path.join(self.config, "Local", "55", "report.txt")
        self.sessions_file = os.path.join(self.config, "local_sessions.plist")
        self.addCleanup(self._stop_everything)
        self.monitor = BusMonitor(env)
        self.addCleanup(self.monitor.close)

    def _stop_everything(self):
        for tray in self.trays:
            if tray.poll() is None:
                tray.send_signal(signal.SIGTERM)
                try:
                    tray.wait(timeout=LIMIT)
                except subprocess.TimeoutExpired:
                    pass
            tray.stop()
        self.kill_agents()
        self.emu.close()

    def kill_agents(self):
        # Agents sit in process groups of their own, which stopping the tray's group misses.
        for pid in self.agents_seen:
            if process_state(pid) not in (None, "Z"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        poll(lambda: all(process_state(pid) in (None, "Z") for pid in self.agents_seen))

    def start_tray(self):
        tray = children.start([self.tray], env=self.home.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, grace=LIMIT)
        self.trays.append(tray)
        self.assertTrue(poll(lambda: self.agents_of(tray).get("1")), self.dump())
        return tray

    def agents_of(self, tray):
        found = {}
        for pid in child_pids(tray.pid):
            argv = cmdline(pid)
            if argv and argv[0] == self.agent and len(argv) > 1 and process_state(pid) not in (None, "Z"):
                found[argv[1]] = pid
                self.agents_seen.add(pid)
        return found

    def ready(self, logins):
        self.emu.wait_events("login", logins, limit=3 * LIMIT, where=lambda e: e.get("verdict") == "ok")
        self.assertTrue(poll(lambda: sum("Sync start Engine" in line for line in self.home.log_lines()) >= logins,
                             3 * LIMIT), self.dump())
        # The tray's automation interface is on the bus once its window exists.
        self.assertTrue(poll(lambda: "local_edit_sessions_window" in self.ui("List")), self.dump())

    def ui(self, method, *args):
        return automation(self.home.env, UI_NAME, method, *args)

    def opened(self):
        try:
            with open(self.opener_log) as f:
                return f.read().split("\n")[:-1]
        except FileNotFoundError:
            return []

    def sessions(self):
        with open(self.sessions_file, "rb") as f:
            return plistlib.load(f)

    def session_state(self):
        try:
            entries = self.sessions()
        except (FileNotFoundError, plistlib.InvalidFileException):
            return None
        return entries[0]["state"] if entries else None

    def save_copy(self, text):
        with open(self.copy, "w") as f:
            f.write(text)
        # A modification time beyond the last one, whatever the file system's resolution.
        later = time.time() + 2
        os.utime(self.copy, (later, later))

    def puts(self, count):
        return self.emu.control("browse_puts", count=count, done=True, timeout=LIMIT)["puts"]

    def dump(self):
        log = os.path.join(self.home.env["XDG_STATE_HOME"], "com.brimo.zmr", "BrimoStatusItem.log")
        try:
            with open(log) as f:
                tray = f.read()[-6000:]
        except FileNotFoundError:
            tray = ""
        return "tray log:\n%s\nagent log:\n%s" % (tray, "\n".join(self.home.log_lines()[-60:]))

    def test_an_edit_from_download_through_saves_a_refusal_a_kill_and_a_resume_to_finish(self):
        self.emu.control("browse_file", fileid="55", content="version one", projectid="P1", lockedby="101")
        self.start_tray()
        self.ready(1)
        self.emu.control("notice", type=SRV_EXECUTE_COMMAND,
                         parameters={"command": "edit", "fileid": "55", "filename": "report.txt", "parentid": "12",
                                     "lut": "1700000000000"})
        # Downloaded into its own folder and handed to the opener, alone.
        self.assertTrue(poll(lambda: self.opened() == [self.copy], 3 * LIMIT), (self.opened(), self.dump()))
        with open(self.copy) as f:
            self.assertEqual(f.read(), "version one")
        self.assertEqual(os.listdir(os.path.join(self.config, "Local")), ["55"])
        self.assertTrue(poll(lambda: self.session_state() == 2), self.dump())
        entry = self.sessions()[0]
        self.assertEqual((entry["file-id"], entry["file-name"], entry["file-path"], entry["locked"]),
                         ("55", "report.txt", self.copy, 2))

        # A save goes up as a put of that file, and the session is saved again with the new lut.
        self.save_copy("version two")
        (put,) = self.puts(1)
        self.assertEqual((str(put["body"]["fileid"]), put["body"]["filename"], put["answer"].split(" ")[0]),
                         ("55", "report.txt", "srv_ok"), put)
        answered_lut = json_lut(put["answer"])
        self.assertTrue(poll(lambda: self.sessions()[0]["lut"] == answered_lut and self.session_state() == 2),
                        (self.sessions(), self.dump()))
        self.assertTrue(os.path.exists(self.copy))  # an update of file 55: no new id, no move
        started = self.monitor.seen("AgentEvent", event_name="sync_up_file_start")
        self.assertTrue(started and started[-1].get("filename") == self.copy, started)

        # The service refuses the next save: state 6 and the problem popup with its buttons.
        self.emu.control("browse_refuse_put", code="FileLockedByOtherUser", fileid="55")
        self.save_copy("version three")
        self.puts(2)
        self.assertTrue(poll(lambda: self.session_state() == 6), (self.sessions(), self.dump()))
        self.assertTrue(poll(lambda: self.ui("Text", "session_popup_detail")
                             == "('Cannot sync file because another user locked the file',)"),
                        (self.ui("Text", "session_popup_detail"), self.dump()))

        # Killed between saves: the sessions file is whole; the next start takes the session up.
        for tray in self.trays:
            tray.send_signal(signal.SIGKILL)
            tray.wait(timeout=LIMIT)
        self.kill_agents()
        self.assertEqual(self.session_state(), 6)
        self.start_tray()
        self.ready(2)
        self.assertTrue(poll(lambda: self.ui("Text", "session_0_name").startswith("('report.txt")),
                        (self.ui("List"), self.dump()))
        self.assertEqual(self.opened(), [self.copy])  # not downloaded nor opened again

        # Retry sends the copy again, now taken; Finish unlocks and ends the session.
        self.assertTrue(self.ui("Click", "session_0_retry").endswith("true,)"), self.ui("List"))
        self.puts(3)
        self.assertTrue(poll(lambda: self.session_state() == 2), (self.sessions(), self.dump()))
        self.assertTrue(self.ui("Click", "session_0_finish").endswith("true,)"), self.ui("List"))
        self.assertTrue(poll(lambda: self.sessions() == []), (self.sessions(), self.dump()))
        self.assertFalse(os.path.exists(os.path.dirname(self.copy)))
        unlocks = self.emu.events("browse command")
        self.assertTrue(any(e.get("command") == "unlockfile" for e in unlocks), unlocks)


def json_lut(answer):
    import json
    return float(json.loads(answer.split(" ", 1)[1])["lut"])


if __name__ == "__main__":
    unittest.main()
