"""The set-up program orsetta end to end: offscreen on a bus of its own, driven through its
automation interface against the emulator's web API, then the real agent logs in with the
registration it wrote. Interactive: password, a choice of two teams, a wrong TOTP code first, both
agreements. Unattended: a team key file of the user's, the administrator's approval over the
control socket after a kill -9 and a new start that polls with the stored handle."""
import os
import plistlib
import re
import signal
import subprocess
import time
import unittest
import xml.etree.ElementTree as ElementTree

from agent_harness import LIMIT, PRODUCT, AgentHome, BusMonitor, agent_path, children
from session_harness import TIME_SCALE, EmulatorProcess
from zmremu import Account
from zmremu.clientsettings import FINGERPRINTS_FILE, write_client_settings, write_fingerprints_plist, write_plist

LOG_NAME = "BrimoOrsetta.log"
AUTOMATION = "com.velko.UiAutomation.orsetta"
USERS = {"ada": {"password": "pw 1", "accounts": [
    {"userid": "11", "companyname": "Alpha", "email": "ada@alpha.test", "two_factor": "TOTP", "code": "123456",
     "show_eula": "true"},
    {"userid": "12", "companyname": "Beta", "email": "ada@beta.test"}]}}

STAND_IN = """#!/bin/sh
# A stand-in of the tray program: it records that it was started and ends.
printf '%s\\n' "$@" > "$0.args.tmp" && mv "$0.args.tmp" "$0.args"
"""


def orsetta_path():
    path = os.environ.get("ZMR_ORSETTA")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("ZMR_ORSETTA does not name the built orsetta")
    return path


def poll(done, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.05)
    return done()


class OrsettaTest(unittest.TestCase):
    def setUp(self):
        self.program = orsetta_path()
        self.agent = agent_path()
        self.home = AgentHome()
        self.addCleanup(self.home.cleanup)
        env = self.home.env
        env["ZMR_SESSION_TIME_SCALE"] = str(TIME_SCALE)
        env["QT_QPA_PLATFORM"] = "offscreen"
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["XDG_RUNTIME_DIR"] = os.path.join(self.home.root, "run")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        env["VELKO_UI_AUTOMATION_NAME"] = AUTOMATION
        # fontconfig's configuration stays for the life of the process: not the program's leak.
        supp = os.path.join(self.home.root, "lsan.supp")
        with open(supp, "w") as f:
            f.write("leak:libfontconfig.so\n")
        env["LSAN_OPTIONS"] = "suppressions=" + supp
        self.helpers = os.path.join(self.home.root, "helpers")
        os.makedirs(self.helpers, mode=0o700)
        tray = os.path.join(self.helpers, "brimo-quillfen")
        with open(tray, "w") as f:
            f.write(STAND_IN)
        os.chmod(tray, 0o700)
        env["ZMR_TEST_HELPER_FOLDER"] = self.helpers
        bus_dir = os.path.join(self.home.root, "bus")
        os.makedirs(bus_dir, mode=0o700)
        self.bus = children.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                   "--address=unix:dir=" + bus_dir], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, grace=5)
        self.addCleanup(self.bus.stop)
        address = self.bus.stdout.readline().strip()
        self.assertTrue(address, "dbus-daemon gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.emu = EmulatorProcess([], extra_args=["--web-api"])
        self.addCleanup(self.emu.close)
        self.emu.control("setup_script", users=USERS, team_keys={"TK-E2E": "WAIT_ADMIN_APPROVAL"})
        self.folder = self.home.account_folder("1")
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        # What a deployment leaves beside the program: the service's address, ports and
        # certificate; no registration yet.
        write_plist(os.path.join(self.folder, "server_info.plist"),
                    {"api_server": "127.0.0.1:%d" % self.emu.state["web_api_port"]})
        write_plist(os.path.join(self.folder, "user_info.plist"),
                    {"ports": ",".join(str(p) for p in self.emu.ports), "trace_level": 4})
        write_fingerprints_plist(os.path.join(self.folder, FINGERPRINTS_FILE), [self.emu.fingerprint])
        self.procs = []
        self.addCleanup(self._stop_all)

    def _stop_all(self):
        for proc in self.procs:
            proc.stop(grace=LIMIT)

    def start(self, *args):
        proc = children.start([self.program, *args, "--ca-file", self.emu.state["cert"], "--no-tray"],
                              env=self.home.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, grace=LIMIT)
        self.procs.append(proc)
        return proc

    # --- The automation interface (gdbus, so no Python D-Bus module is needed).

    def ui(self, method, *args):
        argv = ["gdbus", "call", "--session", "--dest", AUTOMATION, "--object-path", "/com/velko/UiAutomation",
                "--method", "com.velko.UiAutomation." + method, *args]
        done = subprocess.run(argv, env=self.home.env, capture_output=True, text=True, timeout=LIMIT)
        return done.stdout.strip() if done.returncode == 0 else None

    def ready(self):
        return poll(lambda: self.ui("List") is not None)

    def text(self, name):
        answer = self.ui("Text", name) or ""
        # GVariant text: single quotes, or double ones around a text holding an apostrophe.
        m = re.match(r"^\((['\"])(.*)\1,\)$", answer, re.S)
        return m.group(2) if m else ""

    def state(self, name, key):
        answer = self.ui("State", name) or ""
        m = re.search(r"'%s': <([^>]*)>" % key, answer)
        return m.group(1) if m else None

    def click(self, name):
        self.assertEqual(self.ui("Click", name), "(true,)", "cannot click " + name)

    def set_text(self, name, value):
        self.assertEqual(self.ui("SetText", name, value), "(true,)", "cannot set " + name)

    def wait_title(self, title):
        return poll(lambda: self.text("setup_title") == title)

    def continue_when_enabled(self):
        self.assertTrue(poll(lambda: self.state("setup_continue", "enabled") == "true"), self.log())
        self.click("setup_continue")

    # --- Files

    def log(self):
        try:
            with open(os.path.join(self.home.env["XDG_STATE_HOME"], PRODUCT, LOG_NAME)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def settings(self):
        try:
            with open(os.path.join(self.folder, "user_info.plist"), "rb") as f:
                return plistlib.load(f)
        except (FileNotFoundError, plistlib.InvalidFileException):
            return {}

    def status_report(self):
        try:
            root = ElementTree.parse(os.path.join(self.folder, "Status Report.xml")).getroot()
        except (FileNotFoundError, ElementTree.ParseError):
            return {}
        return {v.get("name"): (v.text or "") for v in root.iter("value")}

    def agent_logs_in(self, rcid):
        agent = self.home.start_agent("1")
        self.procs.append(agent)
        logins = self.emu.wait_events("login", 1, limit=3 * LIMIT,
                                      where=lambda e: e.get("verdict") == "ok" and e.get("rcid") == rcid)
        self.assertTrue(logins, "the agent did not log in as %s: %r\n%s" % (
            rcid, self.emu.events("login"), "\n".join(self.home.log_lines()[-30:])))

    def sign_in_to_the_backup_pages(self):
        """The wizard from its start to the backup configuration page (password, team, code,
        agreements); the program's process."""
        proc = self.start("default", "normalInstall")
        self.assertTrue(self.ready(), self.log())
        self.assertTrue(self.wait_title("Setup Brimo Quillfen"), self.text("setup_title"))
        self.set_text("setup_user_name", "ada")
        self.continue_when_enabled()
        self.assertTrue(poll(lambda: self.state("setup_password", "visible") == "true"), self.log())
        self.set_text("setup_password", "pw 1")
        self.continue_when_enabled()
        self.assertTrue(self.wait_title("Choose Your Team"), self.log())
        self.continue_when_enabled()
        self.assertTrue(self.wait_title("Two Factor Authentication Required"), self.log())
        self.set_text("setup_2fa_code", "000000")
        self.continue_when_enabled()
        self.assertTrue(poll(lambda: self.text("setup_2fa_error").startswith("Invalid code!")), self.log())
        self.set_text("setup_2fa_code", "123456")
        self.continue_when_enabled()
        self.assertTrue(self.wait_title("End User License and Privacy Agreement"), self.log())
        self.continue_when_enabled()
        self.assertTrue(poll(lambda: self.state("setup_accept_first", "visible") == "true"))
        self.click("setup_accept_first")
        self.click("setup_accept_second")
        self.continue_when_enabled()
        self.assertTrue(self.wait_title("Backup Configuration"), self.log())
        return proc

    def test_password_two_teams_wrong_code_agreements_then_the_agent_logs_in(self):
        monitor = BusMonitor(self.home.env)
        self.addCleanup(monitor.close)
        proc = self.sign_in_to_the_backup_pages()
        # The account backs up: the first folders are chosen; none leaves nothing to measure.
        self.click("setup_backup_none")
        self.continue_when_enabled()
        self.assertTrue(self.wait_title("Setup Complete"), self.log())

        settings = self.settings()
        rcid = settings.get("rcid", "")
        self.assertTrue(rcid, settings)
        self.assertEqual(settings.get("email"), "ada")
        self.assertEqual(settings.get("user_id"), "11")
        self.assertEqual(settings.get("team_name"), "Alpha")
        self.assertEqual(settings.get("eula_version_accepted"), "1")
        with open(os.path.join(self.folder, "storage_quota.xml")) as f:
            self.assertIn(" <total-quota>5368709120</total-quota>", f.read())
        autostart = os.path.join(self.home.env["XDG_CONFIG_HOME"], "autostart", "com.brimo.zmr.loginItem.desktop")
        self.assertTrue(os.path.exists(autostart))
        self.assertTrue(monitor.wait_for("AgentEvent", event_name="request_connect", **{"agent-id": "1"}))
        self.assertTrue(poll(lambda: os.path.exists(os.path.join(self.helpers, "brimo-quillfen.args"))))

        # Closing the wizard ends the program.
        proc.send_signal(signal.SIGTERM)
        proc.wait(LIMIT)
        self.agent_logs_in(rcid)

    def test_documents_over_the_quota_open_the_selection_window_once_and_cancel_shows_fix_it(self):
        # 6 GiB of Documents against the account's 5 GiB.
        documents = os.path.join(self.home.root, "Documents")
        os.makedirs(documents)
        with open(os.path.join(documents, "film.bin"), "wb") as f:
            f.truncate(6 << 30)
        self.sign_in_to_the_backup_pages()
        self.assertEqual(self.state("setup_backup_documents", "checked"), "true")
        self.continue_when_enabled()
        self.assertTrue(self.wait_title("Calculating Storage Usage"), self.log())
        self.assertTrue(poll(lambda: self.text("setup_quota_percentage") == "Over Storage!"),
                        self.text("setup_quota_percentage") + "\n" + self.log())
        self.assertEqual(self.text("setup_quota_over"), "Over Storage: 6.0 GB")
        self.assertEqual(self.text("setup_quota"), "Your Storage: 5.0 GB")
        # Over the quota the selection window opens by itself; cancelling it offers "Fix It".
        self.assertTrue(poll(lambda: self.state("backupSelectionWindow", "visible") == "true"), self.log())
        self.assertEqual(self.state("setup_fix_it", "visible"), "false")
        self.click("backupSelectionCancel")
        self.assertTrue(poll(lambda: self.state("setup_fix_it", "visible") == "true"), self.log())
        self.assertNotEqual(self.state("backupSelectionWindow", "visible"), "true", "opened once only")
        # "Fix It" opens it again.
        self.click("setup_fix_it")
        self.assertTrue(poll(lambda: self.state("backupSelectionWindow", "visible") == "true"), self.log())

    def run_to_end(self, *args):
        proc = self.start(*args)
        try:
            return proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            return None

    def test_entry_decisions(self):
        # An "account_" folder no account has: nothing shown, status 1.
        self.assertEqual(self.run_to_end(os.path.join(self.folder, "account_7"), "normalInstall"), 1)
        self.assertIn("Account not found", self.log())
        self.assertFalse(os.path.exists(os.path.join(self.helpers, "brimo-quillfen.args")))
        # A registered account: the tray is started and every agent asked to connect.
        paths = write_client_settings(Account(rcid="R-done", key="k-done", agent_id="1", account_id="101"),
                                      self.emu, config_home=self.home.env["XDG_CONFIG_HOME"],
                                      data_home=self.home.env["XDG_DATA_HOME"])
        self.assertTrue(os.path.exists(paths.secret))
        monitor = BusMonitor(self.home.env)
        self.addCleanup(monitor.close)
        self.assertEqual(self.run_to_end("default", "normalInstall"), 0, self.log())
        self.assertTrue(poll(lambda: os.path.exists(os.path.join(self.helpers, "brimo-quillfen.args"))))
        self.assertTrue(monitor.wait_for("AgentEvent", event_name="request_connect", **{"agent-id": "0"}))
        self.assertIsNone(self.ui("List"), "no window, no automation interface")

    def test_team_key_file_waits_for_the_administrator_across_a_kill(self):
        key_file = os.path.join(self.home.root, "teamkey")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("TK-E2E\n")
        first = self.start("default", "silentInstall", "--team-key-file", key_file)
        self.assertTrue(poll(lambda: self.status_report().get("setup-deployment-status") == "wait-admin"),
                        "%r\n%s" % (self.status_report(), self.log()))
        with open(os.path.join(self.folder, "Status Report.xml")) as f:
            report = f.read()
        self.assertNotIn("TK-E2E", report)
        self.assertRegex(self.status_report().get("setup-deployment-key", ""), r"^sha256:[0-9a-f]{16}$")
        self.assertEqual(os.stat(os.path.join(self.folder, "Status Report.xml")).st_mode & 0o777, 0o600)
        handle = self.settings().get("orsetta_handle", "")
        self.assertTrue(handle)
        first.send_signal(signal.SIGKILL)
        first.wait(LIMIT)

        # A new start without the key polls with the stored handle: no second handle.
        second = self.start("default", "normalInstall")
        self.assertTrue(self.ready(), self.log())
        self.assertTrue(poll(lambda: self.text("remote_current_action") == "Waiting for adminstrator's approval"),
                        self.log())
        self.assertEqual(list(self.emu.control("setup_script")["handles"]), [handle])
        self.emu.control("setup_handle", status="WAIT_RCID")
        self.click("remote_retry_now")
        self.assertEqual(second.wait(LIMIT), 0, self.log())
        self.assertEqual(self.status_report().get("setup-deployment-status"), "finished")
        settings = self.settings()
        self.assertTrue(settings.get("rcid"))
        self.assertEqual(settings.get("orsetta_handle", ""), "")
        self.assertNotIn("email", settings)
        self.agent_logs_in(settings["rcid"])
        # The agent's status report keeps the set-up's values.
        self.assertTrue(poll(lambda: self.status_report().get("setup-deployment-status") == "finished"
                             and "Completed" == self.status_report().get("setup-deployment-info")))


if __name__ == "__main__":
    unittest.main()
