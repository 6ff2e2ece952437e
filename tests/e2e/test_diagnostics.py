"""The real agent answering the service's diagnostic requests: its log, a listing and an archive
of its configuration folder, a state dump, the sync database as a consistent copy, single files
by name (and never anything outside its folders), and the service's remote debug settings."""
import io
import os
import plistlib
import sqlite3
import threading
import time
import unittest
import zipfile
import xml.etree.ElementTree as ET

from agent_harness import emit_agent_event
from session_harness import Account, AgentSessionCase, EmulatorProcess, start_sync_agent, write_account

LIMIT = 60.0
LOG_TAIL = 26214400
# Product log names the archive takes from the log folder when present.
PRODUCT_LOGS = ["BrimoQuillfen.log", "BrimoQuillfenPlugin.log", "BrimoStatusItem.log", "BrimoPrefPane.log",
                "BrimoOrsetta.log"]


class DiagnosticsTest(AgentSessionCase):
    def start(self):
        self.account = Account(rcid="R" + self.serial, key="k-" + self.serial, agent_id=self.serial)
        self.emu = EmulatorProcess([self.account])
        self.paths = write_account(self.home, self.emu, self.account)
        self.folder = os.path.dirname(self.paths.user_info)
        self.logs = os.path.dirname(self.home.log_path)
        os.makedirs(self.logs, exist_ok=True)
        self.agent = self.home.start_agent(self.serial)
        logins = self.emu.wait_events("login", 1, where=lambda e: e.get("verdict") == "ok")
        self.assertTrue(logins, self.dump())

    def dump(self):
        return "\n".join(self.home.log_lines()[-60:])

    def fetch(self, name, errors=0):
        """(answer, content) for a file request; content None unless a file arrived."""
        msg_id = self.emu.control("system_file_request", name=name)["id"]
        target = os.path.join(self.home.root, "fetched-%d" % msg_id)
        answer = self.emu.control("system_file_answer", id=msg_id, errors=errors, timeout=LIMIT,
                                  save_to=target)
        content = None
        if os.path.exists(target):
            with open(target, "rb") as f:
                content = f.read()
            os.unlink(target)
        return answer, content

    def regular_files(self):
        return {n for n in os.listdir(self.folder)
                if os.path.isfile(os.path.join(self.folder, n)) and not os.path.islink(os.path.join(self.folder, n))}

    def test_special_and_hostile_names(self):
        self.start()
        with open(os.path.join(self.folder, "a & b.plist"), "wb") as f:
            f.write(b"<plist/>")
        os.makedirs(os.path.join(self.folder, "sub"))
        with open(os.path.join(self.folder, ".hidden"), "wb") as f:
            f.write(b"h")
        outside = os.path.join(self.home.root, "outside-secret")
        with open(outside, "wb") as f:
            f.write(b"never sent")
        os.symlink(outside, os.path.join(self.folder, "link.plist"))
        os.mkfifo(os.path.join(self.folder, "fifo"))
        other = os.path.join(os.path.dirname(self.folder), "account_2")
        os.makedirs(other, exist_ok=True)
        with open(os.path.join(other, "x"), "wb") as f:
            f.write(b"another agent")
        # 30 MiB of numbered lines appended to the agent's own log: the tail it sends must be a
        # slice of the log as it was when opened.
        with open(self.home.log_path, "ab") as f:
            for i in range(30 * 1024 * 1024 // 16):
                f.write(b"filler %08d\n" % i)

        # The sync database, written by another connection while it is fetched.
        db_path = os.path.join(self.folder, "sync_%s.db" % self.account.rcid)
        db = sqlite3.connect(db_path)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("CREATE TABLE items(n INTEGER, blob BLOB)")
        db.commit()
        stop = threading.Event()

        def writer():
            w = sqlite3.connect(db_path, timeout=30)
            n = 0
            while not stop.is_set():
                # Small rows at a steady pace: the database keeps changing while it is copied
                # without growing past a few megabytes.
                w.execute("INSERT INTO items VALUES(?, randomblob(200))", (n,))
                w.commit()
                n += 1
                time.sleep(0.002)
            w.close()

        thread = threading.Thread(target=writer)
        self.addCleanup(lambda: (stop.set(), thread.is_alive() and thread.join(30)))

        listed = {}  # the folder's regular files just before the fetch

        def check_log(content):
            self.assertEqual(len(content), LOG_TAIL)
            with open(self.home.log_path, "rb") as f:
                log = f.read()
            at = log.find(content[:64])
            self.assertGreaterEqual(at, 0)
            self.assertEqual(log[at:at + LOG_TAIL], content)

        def check_files(content):
            self.assertTrue(content.startswith(b'<?xml version="1.0" encoding="utf-8"?>\n<files><file '), content)
            root = ET.fromstring(content)
            # Files the agent or the database writer touch may change size; the names may not,
            # beside a file the agent writes meanwhile (as for the archive below).
            names, then, now = {f.get("name") for f in root}, listed["files"], self.regular_files()
            self.assertLessEqual(then & now, names)
            self.assertLessEqual(names, then | now)
            st = os.stat(os.path.join(self.folder, "a & b.plist"))
            self.assertIn(b'<file timestamp="%d" size="8" name="a &amp; b.plist"></file>\n' % int(st.st_mtime),
                          content)

        def check_service(content):
            self.assertTrue(content.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<dump>'), content[:200])

        def check_allfiles(content):
            # The agent may write a file meanwhile (a share-info change file, say): the archive
            # holds every file there before and after the fetch, and nothing that was in neither.
            then = {n for n in listed["files"] if not n.startswith(".")}
            now = {n for n in self.regular_files() if not n.startswith(".")}
            logs = {n for n in PRODUCT_LOGS + [p + ".1" for p in PRODUCT_LOGS]
                    if os.path.isfile(os.path.join(self.logs, n))}
            with zipfile.ZipFile(io.BytesIO(content)) as z:
                names = set(z.namelist())
                self.assertLessEqual((then & now) | logs, names)
                self.assertLessEqual(names, then | now | logs)
                self.assertTrue(all("/" not in n for n in z.namelist()))
                self.assertEqual(z.read("a & b.plist"), b"<plist/>")

        def check_syncdb(content):
            self.assertGreater(len(content), 0)
            copy = os.path.join(self.home.root, "copy.db")
            with open(copy, "wb") as f:
                f.write(content)
            c = sqlite3.connect(copy)
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            c.close()
            os.unlink(copy)

        # The agent writes its status report into the folder 10 s after start: wait for it, so
        # the listings and the archive are compared with a folder that holds still.
        report = os.path.join(self.folder, "Status Report.xml")
        deadline = time.monotonic() + LIMIT
        while not os.path.exists(report) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(report), self.dump())

        table = [("$log", check_log), ("$files", check_files), ("$service", check_service),
                 ("$allfiles", check_allfiles), ("$syncdb", check_syncdb)]
        for name, check in table:
            with self.subTest(name=name):
                if name == "$syncdb":
                    thread.start()
                    time.sleep(0.5)
                before = set(os.listdir(self.folder))
                listed["files"] = self.regular_files()
                answer, content = self.fetch(name)
                self.assertEqual(answer["errors"], [], self.dump())
                self.assertIsNotNone(content, answer)
                check(content)
                # Nothing is left behind: no dump, archive or snapshot. (The status report is the
                # agent's own, written 10 s after start and then every 5 minutes.)
                def ours(n):
                    return not n.startswith("sync_") and n != "Status Report.xml"
                after = {n for n in os.listdir(self.folder) if ours(n)}
                self.assertEqual(after, {n for n in before if ours(n)})

        for name in ["../outside-secret", "/etc/passwd", "account_2/x", "../account_2/x", "link.plist", "fifo",
                     "..", "", "$LOG", "$log "]:
            with self.subTest(name=name):
                answer, content = self.fetch(name, errors=2)
                self.assertIsNone(content)
                self.assertEqual(answer["how"], "")
                self.assertEqual(len(answer["errors"]), 2, answer)
                self.assertTrue(answer["errors"][1].startswith("UNKNOWN_REQUEST;"), answer)
                self.assertTrue(answer["errors"][1].endswith(" doesn't exist"), answer)
        self.assertFalse(any("never sent" in line for line in self.home.log_lines()))

    def test_remote_settings(self):
        self.start()
        cases = [
            # name, value, error text or None, key, stored value (None: absent), hint
            ("trace_level", "trace", None, "trace_level", 4, 4),
            ("trace_level", "TRACE", "Wrong trace level value", "trace_level", 4, None),
            ("printing_enabled", "no", None, "printing_enabled", False, 1),
            ("printing_enabled", "off", "Wrong value of parameter", "printing_enabled", False, None),
            ("max_bandwidth_upload", "-1", "The value of the parameter must be greater or equal to zero",
             "max_bandwidth_upload", None, None),
            ("max_bandwidth_upload", "abc", None, "max_bandwidth_upload", 0, 1025),
            ("max_bandwidth_download", "4294967296", "Wrong value of parameter", "max_bandwidth_download", None, None),
            ("share_info_debug", "maybe", None, "share_info_debug", 0, 3),
            ("$reconnect", "false", "Unrecognized parameter", "x", None, None),
            ("$reset_all_settings", "yes", None, "trace_level", None, 0x405),
        ]
        ok_login = lambda e: e.get("verdict") == "ok"
        for name, value, error, key, stored, hint in cases:
            with self.subTest(name=name, value=value):
                seen = len(self.monitor.seen("SettingsChanged", hint=hint)) if hint else 0
                logins = len([e for e in self.emu.events("login") if ok_login(e)])
                msg_id = self.emu.control("configuration_request", name=name, value=value)["id"]
                if error:
                    answer = self.emu.control("system_file_answer", id=msg_id, errors=1, timeout=LIMIT)
                    self.assertEqual(answer["errors"], [error])
                else:
                    deadline = time.monotonic() + LIMIT
                    while len(self.monitor.seen("SettingsChanged", hint=hint)) <= seen and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertGreater(len(self.monitor.seen("SettingsChanged", hint=hint)), seen, self.dump())
                    if hint & 1:
                        # The agent logs in again after a change of its account settings; the
                        # next request goes to the new session.
                        self.assertGreater(len(self.emu.wait_events("login", logins + 1, where=ok_login)), logins,
                                           self.dump())
                with open(self.paths.user_info, "rb") as f:
                    settings = plistlib.load(f)
                self.assertEqual(settings.get(key), stored)
                self.assertEqual(settings.get("rcid"), self.account.rcid)  # the rest of the file is kept
        # Only the refused settings were answered, each once.
        texts = [text for _, text in self.emu.control("client_errors")["errors"]]
        self.assertEqual(len(texts), sum(1 for c in cases if c[2]), texts)

    def test_the_sync_database_is_fetched_while_the_engine_holds_it(self):
        # The running engine holds its database exclusively: the copy must come from the engine.
        start_sync_agent(self, ready_log="Sync start Engine")
        folder = os.path.dirname(self.paths.user_info)
        answer, content = self.fetch("$syncdb")
        self.assertEqual(answer["errors"], [], self.dump())
        self.assertIsNotNone(content, answer)
        # The agent writes files of its own meanwhile; its snapshot folder is gone.
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(".snapshot")], [])
        copy = os.path.join(self.home.root, "engine-copy.db")
        with open(copy, "wb") as f:
            f.write(content)
        try:
            db = sqlite3.connect(copy)
            # The engine's name order; these rows' names are plain ASCII.
            db.create_collation("utf8ci", lambda a, b: (a.casefold() > b.casefold()) - (a.casefold() < b.casefold()))
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
            self.assertIn("sync_items", tables)
            db.close()
        finally:
            os.unlink(copy)

    def test_a_password_stays_out_of_the_fetched_log(self):
        # The agent starts at its default level; the service turns every trace line on.
        start_sync_agent(self, trace_level=None, ready_log="Sync start Engine")
        hint = 4
        seen = len(self.monitor.seen("SettingsChanged", hint=hint))
        self.emu.control("configuration_request", name="trace_level", value="trace")
        deadline = time.monotonic() + LIMIT
        while len(self.monitor.seen("SettingsChanged", hint=hint)) <= seen and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreater(len(self.monitor.seen("SettingsChanged", hint=hint)), seen, self.dump())
        with open(self.paths.user_info, "rb") as f:
            self.assertEqual(plistlib.load(f).get("trace_level"), 4)

        def command(parameters):
            emit_agent_event(self.home.env, self.serial, "sync_request", parameters)

        # Each request's parameters are logged at level 4 only: once a probe's line is there the
        # agent has taken the new level.
        probes, taken = 0, False
        deadline = time.monotonic() + LIMIT
        while not taken and time.monotonic() < deadline:
            probes += 1
            command({"command": "file-info", "file-id": "probe-%d" % probes})
            taken = self.home.wait_for_log('"file-id":"probe-', 1.0)
        self.assertTrue(taken, self.dump())

        secret = "pw-%s-'\"<&" % self.serial
        marker = "pw-" + self.serial
        # A folder outside every sync root: the project is asked for.
        external = os.path.join(self.home.root, "Ext")
        os.makedirs(external)
        self.emu.control("team_user", user_id="1002", name="someone", password=secret)
        command({"command": "create-external", "path": external, "name": "Ext", "owner": "someone",
                 "password": secret})
        # The password went to the service with the request that creates the project: the service
        # checks it against the owner's and keeps no copy of it.
        sent = self.emu.control("project_requests", type=164, count=1, timeout=20)["requests"]
        self.assertEqual([(r["parameters"].get("password"), r["answer"]) for r in sent], [("***", "srv_ok")],
                         self.dump())
        self.assertTrue(self.home.wait_for_log('"command":"create-external"'), self.dump())

        answer, content = self.fetch("$log")
        self.assertEqual(answer["errors"], [], self.dump())
        self.assertIsNotNone(content, answer)
        text = content.decode("utf-8", "replace")
        # The fetched log holds the lines that carried the request, without what it hid.
        self.assertIn('"command":"create-external"', text)
        self.assertIn('"owner":"someone"', text)
        self.assertIn("Sync send request: cl_sync_create_project", text)
        self.assertNotIn(marker, text)


if __name__ == "__main__":
    unittest.main()
