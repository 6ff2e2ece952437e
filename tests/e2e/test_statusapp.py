"""The tray program brimo-quillfen end to end: on a bus of its own, offscreen, with the emulator and
real agents. It starts one agent per account, brings back an agent killed from outside, stops them
all when it quits, makes an earlier copy quit, ends at once for a login-time start without an
account, and hands a set-up left half-way to the settings program."""
import os
import plistlib
import signal
import ssl
import subprocess
import time
import unittest
import urllib.request

from agent_harness import LIMIT, AgentHome, BusMonitor, agent_path, children
from session_harness import TIME_SCALE, EmulatorProcess, write_account
from zmremu import Account

LOG_NAME = "BrimoStatusItem.log"
# The tray's minute between agreement link requests after a failure becomes 20 s
# (ZMR_TRAY_TIME_SCALE): long enough for a killed agent's return and refusal within it.
EULA_TIME_SCALE = 1 / 3


def tray_path():
    path = os.environ.get("ZMR_STATUSAPP")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("ZMR_STATUSAPP does not name the built brimo-quillfen")
    return path


def poll(done, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.05)
    return done()


def exit_status(proc, limit=LIMIT):
    """The process's exit status, or None when it has not ended within limit seconds: the
    assertion then shows the logs rather than a bare time-out."""
    try:
        return proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        return None


def process_state(pid):
    """The process's state letter ("Z" for a zombie), None when it does not exist."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def child_pids(pid):
    found = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        pass
    return found


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode() for a in f.read().split(b"\0")[:-1]]
    except (FileNotFoundError, ProcessLookupError):
        return None


def automation(env, name, method, *args):
    """Calls the tray's UI automation interface (builds made for tests) with gdbus; its output."""
    done = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", "/com/velko/UiAutomation",
                           "--method", "com.velko.UiAutomation." + method, *args],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=LIMIT)
    return done.stdout.strip() if done.returncode == 0 else ""


STAND_IN = """#!/bin/sh
# A stand-in of the program of this name: it records its arguments and ends.
printf '%s\\n' "$@" > "$0.args.tmp" && mv "$0.args.tmp" "$0.args"
"""


class StatusAppTest(unittest.TestCase):
    def setUp(self):
        self.tray = tray_path()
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
        # The settings and set-up programs' stand-ins.
        self.helpers = os.path.join(self.home.root, "helpers")
        os.makedirs(self.helpers, mode=0o700)
        for name in ("quillfen-prefs", "orsetta"):
            path = os.path.join(self.helpers, name)
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, 0o700)
        env["ZMR_TEST_HELPER_FOLDER"] = self.helpers
        # A bus of this test's own: the tray owns a session-wide name and starts agents "1" and "2".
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
        self.emu = None
        # Cleanups run last-in first-out: the trays and their agents go before the bus and home.
        self.addCleanup(self._stop_everything)

    def _stop_everything(self):
        for tray in self.trays:
            if tray.poll() is None:
                tray.send_signal(signal.SIGTERM)
                try:
                    tray.wait(timeout=LIMIT)
                except subprocess.TimeoutExpired:
                    pass
            tray.stop()
        # Agents sit in process groups of their own, which stopping the tray's group misses.
        for pid in self.agents_seen:
            if process_state(pid) not in (None, "Z"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        poll(lambda: all(process_state(pid) in (None, "Z") for pid in self.agents_seen))
        if self.emu:
            self.emu.close()

    def start_tray(self, *args):
        tray = children.start([self.tray, *args], env=self.home.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, grace=LIMIT)
        self.trays.append(tray)
        return tray

    def agents_of(self, tray):
        """{agent id: pid} of the tray's running agents."""
        found = {}
        for pid in child_pids(tray.pid):
            argv = cmdline(pid)
            if argv and argv[0] == self.agent and len(argv) > 1 and process_state(pid) not in (None, "Z"):
                found[argv[1]] = pid
                self.agents_seen.add(pid)
        return found

    def log(self):
        try:
            with open(os.path.join(self.home.env["XDG_STATE_HOME"], "com.brimo.zmr", LOG_NAME)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def crash_files(self):
        folder = os.path.join(self.home.env["XDG_STATE_HOME"], "com.brimo.zmr", "DiagnosticReports")
        texts = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.startswith("zmrAgent_") and name.endswith(".crash"):
                with open(os.path.join(folder, name)) as f:
                    texts.append(f.read())
        return texts

    def two_accounts(self):
        accounts = [Account(rcid="R" + i, key="k-" + i, agent_id=i, account_id="10" + i) for i in ("1", "2")]
        self.emu = EmulatorProcess(accounts)
        return [os.path.dirname(write_account(self.home, self.emu, a).user_info) for a in accounts]

    def ok_logins(self, count):
        return self.emu.wait_events("login", count, limit=3 * LIMIT, where=lambda e: e.get("verdict") == "ok")

    def dump(self):
        """What a failure shows: the tray's log, the emulator's logins, the agents' last lines."""
        return "tray log:\n%s\nlogins: %r\nagents' log:\n%s" % (
            self.log(), self.emu.events("login") if self.emu else None, "\n".join(self.home.log_lines()[-40:]))

    def test_two_agents_killed_one_comes_back_and_quit_ends_both(self):
        self.two_accounts()
        monitor = BusMonitor(self.home.env)
        self.addCleanup(monitor.close)
        tray = self.start_tray("loginItem")
        agents = poll(lambda: (lambda a: a if len(a) == 2 else None)(self.agents_of(tray)))
        self.assertEqual(sorted(agents or {}), ["1", "2"], self.log())
        self.assertGreaterEqual(len(self.ok_logins(2)), 2, self.dump())
        # The agents' reports reach the tray (its status icon's stand-in logs them).
        self.assertTrue(poll(lambda: "connection status 4" in self.log()), self.log())
        self.assertTrue(os.path.islink(os.path.join(self.home.account_folder("1"), "Primary Volume")))

        os.kill(agents["1"], signal.SIGKILL)
        killed_at = time.monotonic()
        again = poll(lambda: (lambda a: a.get("1") if a.get("1") not in (None, agents["1"]) else None)(
            self.agents_of(tray)), limit=LIMIT)
        self.assertTrue(again, "the killed agent was not started again within %.1f s\n%s"
                        % (time.monotonic() - killed_at, self.dump()))
        self.assertIsNone(process_state(agents["1"]), "the killed agent was not reaped")
        self.assertGreaterEqual(len(self.ok_logins(3)), 3, self.dump())
        # A kill the agent could not catch leaves the supervisor's crash file, naming the process.
        crashes = self.crash_files()
        self.assertEqual(len(crashes), 1, "%r\n%s" % (crashes, self.log()))
        self.assertIn("Process: %d\n" % agents["1"], crashes[0])
        self.assertIn("Signal: 9 (SIGKILL)", crashes[0])

        tray.send_signal(signal.SIGTERM)  # the quit
        self.assertEqual(exit_status(tray), 0, self.dump())
        for pid in (again, agents["2"]):
            self.assertIsNone(process_state(pid), "agent %d left behind" % pid)
        self.assertTrue(monitor.wait_for("AgentEvent", event_name="agent-quit", **{"agent-id": "0"}))

    def test_second_start_makes_the_first_quit(self):
        self.two_accounts()
        first = self.start_tray()
        agents = poll(lambda: (lambda a: a if len(a) == 2 else None)(self.agents_of(first)))
        self.assertEqual(sorted(agents or {}), ["1", "2"], self.log())
        second = self.start_tray()
        self.assertEqual(exit_status(first), 0, self.dump())
        for pid in agents.values():
            self.assertIsNone(process_state(pid), "the first copy's agent %d left behind" % pid)
        later = poll(lambda: (lambda a: a if len(a) == 2 else None)(self.agents_of(second)))
        self.assertEqual(sorted(later or {}), ["1", "2"], self.log())
        self.assertIn("quit requested by another instance", self.log())
        second.send_signal(signal.SIGTERM)
        self.assertEqual(exit_status(second), 0, self.dump())

    def test_login_item_without_account_starts_nothing(self):
        tray = self.start_tray("loginItem")
        self.assertEqual(exit_status(tray), 0, self.dump())
        self.assertIn("INFO:loginItem cannot initiate orsetta, exiting", self.log())
        self.assertFalse(os.path.exists(os.path.join(self.helpers, "orsetta.args")), "the set-up program ran")
        self.assertFalse(os.path.exists(self.home.log_path), "an agent ran")

    def test_left_scan_share_info_opens_the_settings_and_starts_no_agent(self):
        folders = self.two_accounts()
        with open(os.path.join(folders[1], "scan_share_info"), "w"):
            pass
        monitor = BusMonitor(self.home.env)
        self.addCleanup(monitor.close)
        tray = self.start_tray()
        self.assertEqual(exit_status(tray), 0, self.dump())
        args = os.path.join(self.helpers, "quillfen-prefs.args")
        self.assertTrue(poll(lambda: os.path.exists(args)), self.log())
        with open(args) as f:
            self.assertEqual(f.read().split("\n")[:2], ["--tab", "Folders"])
        self.assertTrue(monitor.wait_for("AgentEvent", event_name="storage_window", **{"agent-id": "2"}))
        self.assertEqual(self.emu.events("login"), [], "an agent logged in")
        self.assertFalse(os.path.exists(self.home.log_path), "an agent ran")


    def test_hardware_change_kept_restarts_the_agent_approved(self):
        account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101")
        self.emu = EmulatorProcess([account])
        write_account(self.home, self.emu, account)
        # The service knows other hardware: the agent's login is refused with HW_ID_CHANGED.
        self.emu.control("account", rcid="R1", hw_check=True, hwid="another-computer")
        name = "com.velko.UiAutomation.tray%d" % os.getpid()
        self.home.env["VELKO_UI_AUTOMATION_NAME"] = name
        tray = self.start_tray()
        visible = lambda: "'visible': <true>" in automation(self.home.env, name, "State", "hardwareKeep")
        self.assertTrue(poll(visible, limit=3 * LIMIT), self.dump())
        first = self.agents_of(tray).get("1")
        self.assertNotIn("--hw-approved", cmdline(first) or [] if first else [])
        self.assertIn("true", automation(self.home.env, name, "Click", "hardwareKeep"))

        def approved():
            pid = self.agents_of(tray).get("1")
            return pid if pid and "--hw-approved" in (cmdline(pid) or []) else None
        self.assertTrue(poll(approved, limit=3 * LIMIT), self.dump())
        self.assertTrue(self.emu.wait_events("login", 1, limit=3 * LIMIT, where=lambda e: e.get("verdict") == "ok"),
                        self.dump())
        self.assertFalse(visible(), "the window closed")
        tray.send_signal(signal.SIGTERM)
        self.assertEqual(exit_status(tray), 0, self.dump())

    def test_agreement_offered_again_after_a_failed_link_request_then_accepted(self):
        account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101")
        self.emu = EmulatorProcess([account], extra_args=["--web-api"])
        paths = write_account(self.home, self.emu, account)
        with open(paths.server_info, "wb") as f:
            plistlib.dump({"api_server": "127.0.0.1:%d" % self.emu.state["web_api_port"]}, f)
        self.home.env["ZMR_TEST_WEB_CA_FILE"] = self.emu.state["cert"]
        self.emu.control("account", rcid="R1", require_eula=True)
        self.emu.control("web_api_script", command="getEulaLinks", code=5, message="not now")
        name = "com.velko.UiAutomation.tray%d" % os.getpid()
        self.home.env["VELKO_UI_AUTOMATION_NAME"] = name
        # The minute between link requests after a failure, shortened (builds made for tests).
        self.home.env["ZMR_TRAY_TIME_SCALE"] = str(EULA_TIME_SCALE)
        retry = 60 * EULA_TIME_SCALE
        tray = self.start_tray()
        links = lambda: [e for e in self.emu.events("web api") if e.get("command") == "getEulaLinks"]
        self.assertTrue(poll(lambda: len(links()) >= 1, limit=3 * LIMIT), self.dump())
        failed_at = time.monotonic()
        self.emu.control("web_api_script", command="getEulaLinks", code=None)
        refusals = lambda: len(self.emu.events("login"))

        def refused_again():
            # The refused agent waits disconnected; a new one (the tray brings a killed agent
            # back) logs in and is refused again, which the tray hears as EULA_NOT_ACCEPTED.
            before = refusals()
            pid = self.agents_of(tray).get("1")
            self.assertTrue(pid, self.dump())
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(poll(lambda: refusals() > before, limit=3 * LIMIT), self.dump())
        refused_again()
        time.sleep(2)
        self.assertEqual(len(links()), 1, "asked again within the minute")
        self.assertLess(time.monotonic() - failed_at, retry, "the check above ran within the pause")
        time.sleep(max(0.0, retry + 1 - (time.monotonic() - failed_at)))
        refused_again()
        self.assertTrue(poll(lambda: len(links()) >= 2, limit=LIMIT), self.dump())
        state = lambda n: automation(self.home.env, name, "State", n)
        self.assertTrue(poll(lambda: "'visible': <true>" in state("eulaNext"), limit=LIMIT), self.dump())
        self.assertTrue(poll(lambda: "'visible': <false>" in state("eulaRemind")), "EULA_NOT_ACCEPTED insists")
        for button in ("eulaNext", "eulaFirstAccept", "eulaSecondAccept", "eulaNext"):
            self.assertIn("true", automation(self.home.env, name, "Click", button), button)
        accepted = lambda e: e.get("verdict") == "ok" and (e.get("eula") or {}).get("accepted") == "true"
        logins = self.emu.wait_events("login", 1, limit=3 * LIMIT, where=accepted)
        self.assertTrue(logins, self.dump())
        self.assertEqual(logins[0]["eula"].get("eulaversion"), "1", logins[0])
        tray.send_signal(signal.SIGTERM)
        self.assertEqual(exit_status(tray), 0, self.dump())

    def test_open_the_web_page_logs_in_with_a_fresh_ticket(self):
        account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101")
        self.emu = EmulatorProcess([account], extra_args=["--web-api"])
        paths = write_account(self.home, self.emu, account)
        server = "127.0.0.1:%d" % self.emu.state["web_api_port"]
        with open(paths.server_info, "wb") as f:
            plistlib.dump({"api_server": server, "web_server": server}, f)
        self.home.env["ZMR_TEST_WEB_CA_FILE"] = self.emu.state["cert"]
        # The desktop's opener is a stand-in that records the page it was given.
        bin_folder = os.path.join(self.home.root, "bin")
        os.makedirs(bin_folder, mode=0o700)
        opener = os.path.join(bin_folder, "xdg-open")
        with open(opener, "w") as f:
            f.write(STAND_IN)
        os.chmod(opener, 0o700)
        self.home.env["PATH"] = bin_folder + os.pathsep + self.home.env.get("PATH", os.environ["PATH"])
        name = "com.velko.UiAutomation.tray%d" % os.getpid()
        self.home.env["VELKO_UI_AUTOMATION_NAME"] = name
        tray = self.start_tray()
        self.assertTrue(self.ok_logins(1), self.dump())
        self.assertTrue(poll(lambda: "true" in automation(self.home.env, name, "Click", "webService"), limit=LIMIT),
                        self.dump())
        opened = opener + ".args"
        self.assertTrue(poll(lambda: os.path.exists(opened), limit=LIMIT), self.dump())
        with open(opened) as f:
            page = f.read().strip()
        prefix = "https://%s/web/front/ticketlogin.jsp?ticket=" % server
        self.assertTrue(page.startswith(prefix), page)
        self.assertIn("sourcercid=R1", page)
        # The ticket is one the service gave, good for one visit.
        context = ssl.create_default_context(cafile=self.emu.state["cert"])
        with urllib.request.urlopen(page, context=context, timeout=LIMIT) as answer:
            self.assertEqual(answer.status, 200)
        self.assertEqual(self.emu.control("web_api_script")["ticket_logins"], [True])
        tray.send_signal(signal.SIGTERM)
        self.assertEqual(exit_status(tray), 0, self.dump())


if __name__ == "__main__":
    unittest.main()
