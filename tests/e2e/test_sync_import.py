"""Projects imported from files already on the disk, by the real agent against the service emulator:
the menu-bar application's "import.db" (written here with SQL) names the projects and the local
files under ".Import"; the user's request starts the import; the matched files are moved into the
projects with the listed times, the rest come by download, and the events reach the bus in order.
Then the agent is killed (SIGKILL, placed by the agent's test hooks) once at each stored stage, and
stopped in an orderly way once, and started again: the import resumes where it was, every file is
imported once, nothing is lost and the sync database passes SQLite's integrity check."""
import hashlib
import os
import signal
import sqlite3
import time
import unittest

from sync_harness import FirstSyncCase, USER, local_tree

LIMIT = 120.0
DATE = 1500000000

# The event numbers of the import events on the bus.
STARTED, START_FAILED, REQ_SUBSCRIBE, SUBSCRIPTION_FAILED, DISCONNECTED, REQ_PROJECT_DATA = range(6)
PROJECT_DATA_REQ_FAILED, FOLDER_FAILED, STATISTICS, FILE, FILE_NOT_FOUND, FOLDER = range(6, 12)
REQ_INIT, REQ_INIT_FAILED, FINISHED = range(12, 15)

SCHEMA = """
create table project_list (id integer primary key, project_id text, req_xml text, status integer,
    total_files integer default 0, total_size integer default 0, match_files integer default 0,
    match_size integer default 0, processed_files integer default 0, processed_size integer default 0);
create table files (path text primary key, md5 text, size integer);
"""


def md5(data):
    return hashlib.md5(data).hexdigest()


def subscription(pid):
    """The request the menu-bar application prepares for a whole project filled from local files."""
    return ('<?xml version="1.0" encoding="ISO-8859-1"?>\n<request id="cl_sync_set_subscribe_list">'
            '<project id="%s" hassource="true"><item id="%s" include="1"/>\n</project>\n</request>\n' % (pid, pid))


class SyncImportTest(FirstSyncCase):
    WAIT_LIMIT = LIMIT

    def setUp(self):
        super().setUp()
        self.confirmed = 0
        self.start()
        self.smartlock_initialized()
        self.imports = os.path.join(self.projects, ".Import")
        self.db = os.path.join(self.imports, "import.db")

    # --- the service and the local files ---------------------------------------------------------

    def service_project(self, name, top, docs):
        """A project of the service: files at its top and in a folder "Docs" ({name: bytes})."""
        pid = self.emu.control("project_add", owner=USER, name=name)["projectid"]
        folder = self.emu.control("project_folder", user=USER, projectid=pid, parent=pid, name="Docs")["fileid"]
        for parent, files in ((pid, top), (folder, docs)):
            for file_name, data in files.items():
                self.emu.control("project_file", user=USER, projectid=pid, parent=parent, name=file_name,
                                 content=data.decode("utf-8"), timestamp=DATE)
        return pid

    def write_import(self, pids, files):
        """import.db with a row per project (stage 0) and the local files ({relative path: (bytes on
        disk, bytes as recorded)}) under .Import: the row holds the MD5 and size of the recorded."""
        os.makedirs(self.imports, exist_ok=True)
        for path, (data, _) in files.items():
            full = os.path.join(self.imports, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        with sqlite3.connect(self.db) as db:
            db.executescript(SCHEMA)
            for pid in pids:
                db.execute("insert into project_list (project_id, req_xml, status) values (?,?,0)",
                           (pid, subscription(pid)))
            for path, (_, recorded) in files.items():
                db.execute("insert into files (path, md5, size) values (?,?,?)", (path, md5(recorded), len(recorded)))
        db.close()

    def user_files_left(self):
        """The files under .Import but the database and the stored listing."""
        out = []
        for folder, _, names in os.walk(self.imports):
            out += [os.path.relpath(os.path.join(folder, n), self.imports) for n in names]
        return sorted(set(out) - {"import.db", "project-data.xml"})

    def rows(self, sql):
        if not os.path.exists(self.db):
            return None
        with sqlite3.connect("file:%s?mode=ro" % self.db, uri=True, timeout=10) as db:
            out = db.execute(sql).fetchall()
        db.close()
        return out

    # --- the agent -------------------------------------------------------------------------------

    def request_import(self):
        self.send_bus("sync_request", {"command": "project-import-start", "root-path": self.projects})

    def confirm_commits(self):
        """Answers the agent's requests to commit a download as the desktop program does (a
        download that comes before the program said which files it holds open asks first)."""
        asked = [v for v in self.monitor.seen("AgentEvent", **{"agent-id": self.serial})
                 if v.get("event_name") == "request-commit-update" and "confirm-command" in v and "item-id" in v]
        for values in asked[self.confirmed:]:
            self.send_bus("sync_request", {"command": "confirm-commit-update", "item-id": values["item-id"],
                                           "commit-command": values["confirm-command"]})
        self.confirmed = len(asked)

    def events(self):
        """The import events on the bus so far: (number, {key: value})."""
        out = []
        for values in self.monitor.seen("AgentEvent", **{"agent-id": self.serial}):
            if values.get("event_name") != "project_import_event" or "event" not in values:
                continue
            params = dict(p.split("=", 1) for p in values.get("params", "").split("\x18") if p)
            out.append((int(values["event"]), params))
        return out

    def wait_killed(self, point):
        """The agent ended by its hook's SIGKILL."""
        deadline = time.monotonic() + LIMIT
        while self.agent.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIsNotNone(self.agent.poll(), "the agent did not reach %s\n%s" % (point, self.dump()))
        self.assertTrue(any("Test hook: killed at " + point in m for m in self.home.messages()), self.dump())
        self.agent = None

    def check_database(self):
        """Stops the agent; the sync database passes the integrity check; the items by service id."""
        self.agent.stop()
        self.agent = None
        db = os.path.join(self.home.account_folder(self.serial), "sync_%s.db" % self.account.rcid)
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
            conn.create_collation("utf8ci", lambda a, b: (a.casefold() > b.casefold()) - (a.casefold() < b.casefold()))
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            ids = [r[0] for r in conn.execute("select srv_file_id from sync_items where srv_file_id != ''")]
        conn.close()
        return ids

    def assert_project_in_step(self, name):
        """The service's project and its local folder hold the same files with the same MD5s."""
        folder = os.path.join(self.projects, name)
        state = {}

        def equal():
            self.confirm_commits()
            state["local"] = local_tree(folder)
            state["service"] = self.project(name)[1]
            return state["service"] == state["local"]
        self.assertTrue(self.wait(equal, LIMIT), "%s: local %s service %s\n%s"
                        % (name, state.get("local"), state.get("service"), self.dump()))

    # --- the tests -------------------------------------------------------------------------------

    def test_an_import_moves_the_local_files_into_the_projects_and_downloads_the_rest(self):
        alpha = self.service_project("Alpha", {"top.txt": b"top of alpha", "missing.txt": b"only on the service",
                                               "sized.txt": b"recorded right, grown on disk"},
                                     {"a.txt": b"same content twice", "copy.txt": b"same content twice"})
        beta = self.service_project("Beta", {"b.txt": b"beta's file"}, {})
        self.write_import([alpha, beta], {
            "old/top-local.txt": (b"top of alpha", b"top of alpha"),
            "a-local.txt": (b"same content twice", b"same content twice"),
            # The row names the listed content; the file grew on disk since.
            "grown.txt": (b"recorded right, grown on disk!", b"recorded right, grown on disk"),
            "b-local.txt": (b"beta's file", b"beta's file"),
            "unlisted.txt": (b"no project lists this", b"no project lists this"),
        })
        self.request_import()
        self.wait_for(lambda: any(e == FINISHED for e, _ in self.events()), "the import's end")

        # The events in order, per project; one finish at the end.
        events = self.events()
        numbers = [e for e, _ in events]
        self.assertEqual(numbers, [
            STARTED, REQ_SUBSCRIBE, REQ_PROJECT_DATA, STATISTICS,
            # top level first (missing.txt, sized.txt: row dropped without event, top.txt), then Docs
            FILE_NOT_FOUND, FILE, FOLDER, FILE, FILE_NOT_FOUND, REQ_INIT,
            STARTED, REQ_SUBSCRIBE, REQ_PROJECT_DATA, STATISTICS, FILE, FOLDER, REQ_INIT, FINISHED], events)
        statistics = [p for e, p in events if e == STATISTICS]
        self.assertEqual({k: statistics[0][k] for k in ("total_files", "match_files", "processed_files")},
                         {"total_files": "5", "match_files": "3", "processed_files": "0"})
        moved = [p for e, p in events if e == FILE]
        self.assertEqual([p["error"] for p in moved], ["0", "0", "0"], moved)
        self.assertEqual([p["project_id"] for e, p in events if e == STARTED], [alpha, beta])

        # The matched files are in place with the listed time; the service got what it needs.
        for path in ("Alpha/top.txt", "Alpha/Docs/a.txt", "Beta/b.txt"):
            self.assertEqual(int(os.stat(os.path.join(self.projects, path)).st_mtime), DATE, path)
        subscriptions = self.emu.control("import_subscriptions")["records"]
        self.assertEqual([(r["projectid"], r["hassource"], r["answer"]) for r in subscriptions],
                         [(alpha, True, "srv_ok"), (beta, True, "srv_ok")])
        listings = self.emu.control("listing_requests")["requests"]
        self.assertEqual([r["parameters"] for r in listings],
                         [{"projectid": alpha, "reason": "import"}, {"projectid": beta, "reason": "import"}])
        trees = self.emu.control("sync_init_trees", count=2)["trees"]
        self.assertEqual(sorted(t["projectid"] for t in trees), sorted([alpha, beta]))

        # The rest comes by download; every local file is somewhere, none twice.
        self.assert_project_in_step("Alpha")
        self.assert_project_in_step("Beta")
        self.assertEqual(self.user_files_left(), ["grown.txt", "unlisted.txt"])
        self.assertEqual(self.rows("select count(*) from project_list"), [(0,)])
        self.assertEqual(self.rows("select path from files order by path"), [("unlisted.txt",)])
        ids = self.check_database()
        self.assertEqual(sorted(i for i in ids if ids.count(i) > 1), [])

    def test_killed_at_each_stored_stage_or_halted_the_import_resumes_and_imports_each_file_once(self):
        # (what, how the agent stops, the stage the row holds then, resumed at start-up)
        cases = [
            ("killed with the subscription refused (stage 0)", "import-stage-0", 0, False),
            ("killed with the subscription asked for", "import-stage-1", 1, True),
            ("killed once subscribed", "import-stage-2", 2, True),
            ("killed with the listing stored", "import-stage-3", 3, True),
            ("killed with the statistics stored", "import-stage-4", 4, True),
            ("killed between a move and its record", "import-file-moved", 4, True),
            ("killed with the items built", "import-stage-5", 5, True),
            ("stopped while the subscription is awaited", "halt", 1, True),
        ]
        for n, (what, point, stage, resumed) in enumerate(cases):
            with self.subTest(what):
                self.kill_case(n, point, stage, resumed)

    def kill_case(self, n, point, stage, resumed):
        name = "Kill%d" % n
        content = ("kept %d" % n).encode()
        pid = self.service_project(name, {"here.txt": content, "there.txt": b"download %d" % n},
                                   {"deep.txt": content + b" deep"})
        if os.path.exists(self.db):
            os.unlink(self.db)
        self.write_import([pid], {"in/here-%d.txt" % n: (content, content),
                                  "deep-%d.txt" % n: (content + b" deep", content + b" deep")})
        if self.agent:
            self.agent.stop()
            self.agent = None
        if point == "halt":
            self.emu.control("import_hold", on=True)
            self.restart()
        else:
            if stage == 0:
                self.emu.control("sync_script", type=219, reply="srv_error", text="PROJECT_SIZE_EXCEEDED;too big")
            self.restart(hooks=point + "=kill")
        self.request_import()
        if point == "halt":
            def held():
                records = self.emu.control("import_subscriptions")["records"]
                return records and records[-1]["projectid"] == pid and records[-1]["answer"] == "held"
            self.wait_for(held, "the held subscription")
            self.agent.stop()  # SIGTERM: the orderly halt
            self.agent = None
            self.emu.control("import_hold", on=False)
        else:
            self.wait_killed(point)
        self.assertEqual(self.rows("select status from project_list"), [(stage,)])

        before = len(self.events())
        checks = self.log_count("Delete sync command ProjectImportCommand")
        self.restart()
        if not resumed:
            # A row never subscribed is not taken up at start-up (the start-up check ends without
            # an event); the files stay until the user asks again.
            self.wait_for(lambda: self.log_count("Delete sync command ProjectImportCommand") > checks,
                          "the start-up check")
            self.assertEqual(self.events()[before:], [])
            self.assertEqual(sorted(os.listdir(os.path.join(self.imports, "in"))), ["here-%d.txt" % n])
            self.request_import()
        self.wait_for(lambda: any(e == FINISHED for e, _ in self.events()[before:]), "the resumed import")
        failures = (SUBSCRIPTION_FAILED, FOLDER_FAILED, PROJECT_DATA_REQ_FAILED, REQ_INIT_FAILED)
        self.assertEqual([e for e, p in self.events()[before:] if e in failures], [])
        # Both local files are in the project, once; the third came by download.
        self.assert_project_in_step(name)
        self.assertEqual(self.user_files_left(), [])
        self.assertEqual(self.rows("select count(*) from files"), [(0,)])
        self.assertEqual(self.rows("select count(*) from project_list"), [(0,)])
        ids = self.check_database()
        self.assertEqual(sorted(i for i in ids if ids.count(i) > 1), [])

if __name__ == "__main__":
    unittest.main()
