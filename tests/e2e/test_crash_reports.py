"""The tray's crash reports end to end: an agent killed with SIGSEGV leaves its crash file; the
tray's next start packs it with the agent's log and compacted databases into an archive, which
reaches a loopback FTP server (Debian's pyftpdlib) under the user's remote name and is then
deleted. A failed upload is tried again after the (test-shortened) retry delay; a half-written
archive left by an earlier run is deleted, never sent; no log shows the server's password."""
import os
import plistlib
import signal
import socket
import sqlite3
import subprocess
import tarfile
import tempfile
import time
import unittest

import test_statusapp
from agent_harness import LIMIT
import children  # noqa: E402  (on the path agent_harness sets)
from session_harness import EmulatorProcess, write_account
from test_statusapp import poll, process_state
from zmremu import Account

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The FTP server is Debian's package, for the system's interpreter.
SYSTEM_PYTHON = "/usr/bin/python3"
FTP_SERVER = os.path.join(SOURCE, "client", "common", "reports", "testdata", "ftp_server.py")
PASSWORD = "Up-SECRET-7q"
RETRY_SECONDS = 4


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
        failed_at = time.monotonic()
        self.assertEqual([n for n in self.local() if n.startswith("Quillfen")], ["Quillfen Crash Report.tar.bz2"],
                         self.local())
        self.assertNotIn(crash_name, self.local())
        # The server comes up; the next try, one retry delay after the failure, goes through.
        server, port = self.start_ftp()
        self.set_crash_server(port)
        self.assertTrue(poll(lambda: self.received() and not [n for n in self.local() if n.startswith("Quillfen")],
                             limit=3 * LIMIT), self.dump())
        self.assertGreaterEqual(time.monotonic() - failed_at, RETRY_SECONDS - 1.0)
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


def load_tests(loader, tests, pattern):
    """Only this module's cases: the inherited ones are e2e_statusapp's."""
    suite = unittest.TestSuite()
    for name in sorted(n for n in vars(CrashReportsTest) if n.startswith("test_")):
        suite.addTest(CrashReportsTest(name))
    return suite


if __name__ == "__main__":
    unittest.main()
