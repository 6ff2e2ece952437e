"""The tray's crash reports end to end: an agent killed with SIGSEGV leaves its crash file; the
tray's next start packs it with the agent's log and compacted databases into an archive, which
reaches a loopback FTP server (Debian's pyftpdlib) under the user's remote name and is then
deleted. A failed upload is tried again after the (test-shortened) retry delay; a half-written
archive left by an earlier run is deleted, never sent; no log shows the server's password. With
the debug tab on, the user's answer decides; an agent's database-rebuild report goes the same way."""
import datetime
import os
import plistlib
import signal
import socket
import sqlite3
import subprocess
import tarfile
import tempfile
import unittest

import test_statusapp
from agent_harness import LIMIT, emit_agent_event
import children  # noqa: E402  (on the path agent_harness sets)
from session_harness import EmulatorProcess, write_account
from test_statusapp import automation, poll
from zmremu import Account

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The FTP server is Debian's package, for the system's interpreter.
SYSTEM_PYTHON = "/usr/bin/python3"
FTP_SERVER = os.path.join(SOURCE, "client", "common", "reports", "testdata", "ftp_server.py")
PASSWORD = "Up-SECRET-7q"
RETRY_SECONDS = 4


def stamp(line):
    """Seconds of a log line's time stamp ("2026.12.18 06:48:55.201 ...")."""
    return datetime.datetime.strptime(" ".join(line.split()[:2]), "%Y.%m.%d %H:%M:%S.%f").timestamp()


def free_port():
    """A loopback port nothing listens on (bound once, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CrashReportsTest(test_statusapp.StatusAppTest):
    def setUp(self):
        super().setUp()
        if subprocess.run([SYSTEM_PYTHON, "-c", "import pyftpdlib"], stdin=subprocess.DEVNULL,
                          capture_output=True).returncode != 0:
            self.skipTest("Debian's python3-pyftpdlib is not installed")
        self.home.env["ZMR_TEST_CRASH_RETRY_SECONDS"] = str(RETRY_SECONDS)
        self.reports = os.path.join(self.home.env["XDG_STATE_HOME"], "com.brimo.zmr", "DiagnosticReports")
        self.ftp_root = os.path.join(self.home.root, "ftp")
        os.makedirs(self.ftp_root, mode=0o700)

    def start_ftp(self):
        server = children.start([SYSTEM_PYTHON, FTP_SERVER, self.ftp_root, "crashlog", PASSWORD], env=self.home.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                grace=5)
        self.addCleanup(server.stop)
        line = server.stdout.readline()
        self.assertTrue(line.startswith("PORT "), line)
        return server, int(line.split()[1])

    def set_crash_server(self, port):
        with open(self.server_info, "rb") as f:
            values = plistlib.load(f)
        values.update({"crash_server": "127.0.0.1:%d" % port, "crash_password": PASSWORD})
        with open(self.server_info + ".tmp", "wb") as f:
            plistlib.dump(values, f)
        os.replace(self.server_info + ".tmp", self.server_info)

    def received(self):
        folder = os.path.join(self.ftp_root, "crashlogs", "mac", "8.4.2.3", "zmr")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def local(self):
        return sorted(os.listdir(self.reports)) if os.path.isdir(self.reports) else []

    def test_a_killed_agents_crash_is_archived_sent_after_a_failed_try_and_deleted(self):
        account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101")
        self.emu = EmulatorProcess([account])
        projects = os.path.join(self.home.root, "Projects")
        os.makedirs(projects)
        paths = write_account(self.home, self.emu, account, master_project_folder=projects,
                              extra={"two_way_sync": True, "trace_level": 4})
        self.server_info = paths.server_info
        config = os.path.dirname(paths.user_info)
        with open(paths.user_info, "rb") as f:
            user = plistlib.load(f)

        # First run: the agent is killed with SIGSEGV; its own handler writes the crash file.
        tray = self.start_tray()
        first = poll(lambda: self.agents_of(tray).get("1"))
        self.assertTrue(first, self.dump())
        self.assertTrue(self.ok_logins(1), self.dump())
        sync_db = os.path.join(config, "sync_R1.db")
        self.assertTrue(poll(lambda: os.path.exists(sync_db)), os.listdir(config))
        os.kill(first, signal.SIGSEGV)
        self.assertTrue(poll(lambda: self.agents_of(tray).get("1") not in (None, first)), self.dump())
        crashes = self.crash_files()
        self.assertEqual(len(crashes), 1, "%r\n%s" % (crashes, self.log()))
        self.assertIn("Process: %d\n" % first, crashes[0])
        self.assertIn("Signal: 11 (SIGSEGV)", crashes[0])
        crash_name = [n for n in self.local() if n.startswith("zmrAgent_")][0]
        # Nothing is packed while the program runs: the crash waits for the next start.
        self.assertFalse([n for n in self.local() if n.startswith("Quillfen Crash Report")])
        tray.send_signal(signal.SIGTERM)
        self.assertEqual(tray.wait(timeout=LIMIT), 0, self.log())

        # An archive whose writing an earlier run left unfinished.
        with open(os.path.join(self.reports, "Quillfen Crash Report 4.tar.bz2.pending"), "wb") as f:
            f.write(b"half")
        # Second run, with the crash server set but down: the first upload fails.
        self.set_crash_server(free_port())
        log_before = len(self.log())
        tray = self.start_tray()
        failed = lambda: "crash report upload failed" in self.log()[log_before:]
        self.assertTrue(poll(failed, limit=3 * LIMIT), self.dump())
        self.assertEqual([n for n in self.local() if n.startswith("Quillfen")], ["Quillfen Crash Report.tar.bz2"],
                         self.local())
        self.assertNotIn(crash_name, self.local())
        # The server comes up; the next try, one retry delay after the failure, goes through.
        server, port = self.start_ftp()
        self.set_crash_server(port)
        self.assertTrue(poll(lambda: self.received() and not [n for n in self.local() if n.startswith("Quillfen")],
                             limit=3 * LIMIT), self.dump())
        # The retry came one delay after the failure, by the tray's own clock.
        lines = self.log()[log_before:].splitlines()
        failure = next(i for i, line in enumerate(lines) if "crash report upload failed" in line)
        retry = next(line for line in lines[failure + 1:] if "Upload crash report" in line)
        waited = stamp(retry) - stamp(lines[failure])
        self.assertGreaterEqual(waited, RETRY_SECONDS - 0.05, "\n".join(lines))
        self.assertEqual(len(self.received()), 1, self.received())
        remote = self.received()[0]
        prefix = "%s_%s_crash_" % (user["user_id"], user["email"])
        self.assertTrue(remote.startswith(prefix) and remote.endswith(".tar.bz2"), (remote, prefix))

        # What was sent: the log, the crash file and compacted databases. The agent's sync
        # database goes in as a sound copy, unless the agent already held it when the start's
        # check came (it holds it exclusively), which the log then says.
        archive = os.path.join(self.ftp_root, "crashlogs", "mac", "8.4.2.3", "zmr", remote)
        listing = subprocess.run(["tar", "tjf", archive], capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        members = listing.stdout.split()
        self.assertIn(crash_name, members)
        self.assertIn("BrimoQuillfen.log", members)
        self.assertNotIn("no compacted copy", self.log())
        if "sync_R1.db" not in members:
            self.assertIn(sync_db + " is held by a running agent, left out", self.log())
        databases = [m for m in members if m.endswith(".db")]
        self.assertTrue([m for m in databases if m.startswith("shareinfo_")], members)
        with tarfile.open(archive, "r:bz2") as tar, tempfile.TemporaryDirectory(dir=self.home.root) as scratch:
            for name in databases:
                path = os.path.join(scratch, name)
                with open(path, "wb") as f:
                    f.write(tar.extractfile(name).read())
                db = sqlite3.connect(path)
                try:
                    # The agent's name comparison, as far as these ASCII names need it.
                    db.create_collation("utf8ci", lambda a, b: (a.casefold() > b.casefold()) - (a.casefold() < b.casefold()))
                    self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok", name)
                finally:
                    db.close()
                os.unlink(path)
        self.assertNotIn("Quillfen Crash Report 4.tar.bz2.pending", self.local())
        self.assertEqual(len(self.received()), 1, "the interrupted archive was sent")

        tray.send_signal(signal.SIGTERM)
        self.assertEqual(tray.wait(timeout=LIMIT), 0, self.log())
        server.stop()
        logs = self.log() + "\n".join(self.home.log_lines())
        self.assertNotIn(PASSWORD, logs)

    def test_with_the_debug_tab_each_answer_holds_and_an_agents_rebuild_report_is_sent(self):
        account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101")
        self.emu = EmulatorProcess([account])
        paths = write_account(self.home, self.emu, account, extra={"trace_level": 4, "debug_tab_enabled": True})
        self.server_info = paths.server_info
        config = os.path.dirname(paths.user_info)
        with open(paths.user_info, "rb") as f:
            user = plistlib.load(f)
        server, port = self.start_ftp()
        self.set_crash_server(port)
        name = "com.velko.UiAutomation.crash%d" % os.getpid()
        self.home.env["VELKO_UI_AUTOMATION_NAME"] = name
        os.makedirs(self.reports, mode=0o700, exist_ok=True)
        shown = lambda: "'visible': <true>" in automation(self.home.env, name, "State", "crashQuestion")
        packed = lambda: [n for n in self.local() if n.startswith("Quillfen")]
        # Each answer in turn, on a crash file of its own: Don't Report keeps it for the next
        # start, Delete removes every file asked about unsent, Report packs and sends.
        for button, kept, sent in (("crashDontReport", True, 0), ("crashDeleteFiles", False, 0),
                                   ("crashReport", False, 1)):
            with self.subTest(button=button):
                crash = os.path.join(self.reports, "Orsetta_2026-12-17-1010%02d.crash" % len(button))
                with open(crash, "w") as f:
                    f.write("Signal: 6 (SIGABRT)\n")
                tray = self.start_tray()
                self.assertTrue(poll(shown, limit=3 * LIMIT), self.dump())
                self.assertFalse(packed(), "packed before the answer")
                self.assertIn("true", automation(self.home.env, name, "Click", button))
                if sent:
                    self.assertTrue(poll(lambda: len(self.received()) == sent and not packed(), limit=3 * LIMIT),
                                    self.dump())
                else:
                    self.assertTrue(poll(lambda: os.path.exists(crash) == kept), self.local())
                self.assertEqual(len(self.received()), sent)
                if button == "crashDeleteFiles":
                    self.assertFalse([n for n in self.local() if n.endswith(".crash")], self.local())
                if button != "crashReport":
                    tray.send_signal(signal.SIGTERM)
                    self.assertEqual(tray.wait(timeout=LIMIT), 0, self.log())
                    self.assertEqual(os.path.exists(crash), kept, self.local())

        # An agent's database-rebuild report joins the same queue: only the regular file of the
        # account's folder, never what a link names; sent under "db rebuilds" and then deleted.
        report = os.path.join(config, "dbrebuild.zip")
        elsewhere = os.path.join(self.home.root, "private.zip")
        with open(elsewhere, "wb") as f:
            f.write(b"not for the server")
        os.symlink(elsewhere, report)
        emit_agent_event(self.home.env, "1", "request-upload-report-file", {"filename-path": report})
        self.assertTrue(poll(lambda: "Not uploading" in self.log()), self.dump())
        os.unlink(report)
        with open(report, "wb") as f:
            f.write(b"PK rebuild")
        emit_agent_event(self.home.env, "1", "request-upload-report-file", {"filename-path": report})
        rebuilds = os.path.join(self.ftp_root, "crashlogs", "db rebuilds", "mac", "8.4.2.3", "zmr")
        self.assertTrue(poll(lambda: os.path.isdir(rebuilds) and os.listdir(rebuilds) and not os.path.exists(report),
                             limit=3 * LIMIT), self.dump())
        sent = os.listdir(rebuilds)
        self.assertEqual(len(sent), 1, sent)
        self.assertTrue(sent[0].startswith("%s_%s_dbrebuild_" % (user["user_id"], user["email"])), sent)
        with open(os.path.join(rebuilds, sent[0]), "rb") as f:
            self.assertEqual(f.read(), b"PK rebuild")
        with open(elsewhere, "rb") as f:
            self.assertEqual(f.read(), b"not for the server")
        tray.send_signal(signal.SIGTERM)
        self.assertEqual(tray.wait(timeout=LIMIT), 0, self.log())
        self.assertNotIn(PASSWORD, self.log())


def load_tests(loader, tests, pattern):
    """Only this module's cases: the inherited ones are e2e_statusapp's."""
    suite = unittest.TestSuite()
    for name in sorted(n for n in vars(CrashReportsTest) if n.startswith("test_")):
        suite.addTest(CrashReportsTest(name))
    return suite


if __name__ == "__main__":
    unittest.main()
