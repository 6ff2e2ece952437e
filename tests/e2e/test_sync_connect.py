"""A project of the service connected to a folder already on the disk, by the real agent against the
service emulator, the way the desktop programs ask for it over the session bus: with the service's
content winning (link option 1) the folder ends as the service has it, and the local files that
gave way (the one the service lacks, the one the service's version replaced) are in the user's
freedesktop Trash with their records; the merge's hidden folder is gone. A connect whose agent
was killed in the middle of its merge is held at the next start and ends, with the option it
began with, when the user asks again. A folder of ten thousand files gives two progress
statuses and reaches the service whole. Then projects created for another owner, refused with a
wrong password and made with the right one."""
import os
import shutil
import sqlite3
import time
import unittest
import urllib.parse

from sync_harness import FirstSyncCase, USER, md5sums

LIMIT = 120.0
# A connect of ten thousand files under a sanitizer.
LARGE_LIMIT = 900.0


class ConnectCase(FirstSyncCase):
    """The agent started; the programs' events sent and seen on the bus; the Trash and the rows."""

    def setUp(self):
        super().setUp()
        self.confirmed = 0
        self.start()
        self.smartlock_initialized()

    def bus_events(self, name):
        return [v for v in self.monitor.seen("AgentEvent", **{"agent-id": self.serial})
                if v.get("event_name") == name]

    def confirm_commits(self):
        asked = [v for v in self.bus_events("request-commit-update") if "confirm-command" in v and "item-id" in v]
        for values in asked[self.confirmed:]:
            self.send_bus("sync_request", {"command": "confirm-commit-update", "item-id": values["item-id"],
                                           "commit-command": values["confirm-command"]})
        self.confirmed = len(asked)

    def wait_for(self, done, what, limit=LIMIT):
        def step():
            self.confirm_commits()
            return done()
        value = self.wait(step, limit)
        if not value:
            self.fail("%s: not within %g s\n%s" % (what, limit, self.dump()))
        return value

    def trash(self):
        """{name in the Trash: (original path, md5)} of the agent's home Trash."""
        trash = os.path.join(self.home.env["XDG_DATA_HOME"], "Trash")
        files = os.path.join(trash, "files")
        names = sorted(os.listdir(files)) if os.path.isdir(files) else []
        digests = md5sums([os.path.join(files, n) for n in names]) if names else {}
        out = {}
        for name in names:
            original = None
            with open(os.path.join(trash, "info", name + ".trashinfo"), encoding="utf-8") as f:
                for line in f:
                    if line.startswith("Path="):
                        original = urllib.parse.unquote(line[len("Path="):].strip())
            out[name] = (original, digests[os.path.join(files, name)])
        return out

    def connect_results(self, pid, since=0):
        return [e.get("result") for e in self.bus_events("sync_response")[since:]
                if e.get("command") == "connect-project" and e.get("project-id") == pid]

    def wait_killed(self, point):
        """The agent ended by its hook's SIGKILL."""
        deadline = time.monotonic() + LIMIT
        while self.agent.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIsNotNone(self.agent.poll(), "the agent did not reach %s\n%s" % (point, self.dump()))
        self.assertTrue(any("Test hook: killed at " + point in m for m in self.home.messages()), self.dump())
        self.agent = None

    def rows(self, query):
        """The rows of a query on a copy of the sync database (taken while no agent runs)."""
        self.assertIsNone(self.agent)
        account = self.home.account_folder(self.serial)
        copy = os.path.join(self.home.root, "db-copy")
        os.makedirs(copy)
        try:
            name = "sync_%s.db" % self.account.rcid
            for suffix in ("", "-wal"):
                if os.path.exists(os.path.join(account, name + suffix)):
                    shutil.copy(os.path.join(account, name + suffix), os.path.join(copy, name + suffix))
            conn = sqlite3.connect(os.path.join(copy, name))
            try:
                # The agent's case-insensitive name collation; plain ASCII names here.
                conn.create_collation("utf8ci", lambda a, b: (a.casefold() > b.casefold()) - (a.casefold() < b.casefold()))
                self.assertEqual(conn.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
                return conn.execute(query).fetchall()
            finally:
                conn.close()
        finally:
            shutil.rmtree(copy)


class SyncConnectTest(ConnectCase):
    def test_a_folder_connected_with_the_services_content_winning_keeps_what_it_gave_up_in_the_trash(self):
        pid = self.emu.control("project_add", owner=USER, name="Plans")["projectid"]
        for name, content, date in (("a.txt", "the service's a", 200), ("c.txt", "the service's c", 300)):
            self.emu.control("project_file", user=USER, projectid=pid, parent=pid, name=name, content=content,
                             timestamp=date)
        # The folder outside the master project folder: a.txt older than the service's, b.txt the
        # service lacks.
        folder = os.path.join(self.home.root, "Linked Plans")
        os.makedirs(folder)
        for name, content in (("a.txt", b"my a"), ("b.txt", b"my b only")):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
            os.utime(os.path.join(folder, name), (100, 100))
        mine = md5sums([os.path.join(folder, "a.txt"), os.path.join(folder, "b.txt")])

        self.send_bus("sync_request", {"command": "connect-project", "project-id": pid, "full-path": folder,
                                       "merge-option": "1"})
        results = lambda: [e.get("result") for e in self.bus_events("sync_response")
                           if e.get("command") == "connect-project" and e.get("project-id") == pid]
        self.wait_for(lambda: "1" in results(), "the connect's end")
        self.assertEqual([r for r in results() if r not in ("0", "3")], ["1"], self.dump())

        service = {"a.txt": ("file", md5sums_of(b"the service's a")), "c.txt": ("file", md5sums_of(b"the service's c"))}
        state = {}

        def in_step():
            # The agent's own hidden folders (download cache, the root's trash) live in the folder.
            files = [os.path.join(folder, n) for n in os.listdir(folder) if not n.startswith(".")]
            state["local"] = {os.path.basename(p): ("file" if os.path.isfile(p) else "other", d)
                              for p, d in md5sums(files).items()} if files else {}
            return state["local"] == service
        self.wait_for(in_step, "the folder as the service has it (%s)" % state.get("local"))
        self.assertFalse(os.path.exists(os.path.join(folder, ".connect")))
        trashed = self.trash()
        self.assertEqual(sorted(trashed.values()),
                         sorted([(os.path.join(folder, "a.txt"), mine[os.path.join(folder, "a.txt")]),
                                 (os.path.join(folder, "b.txt"), mine[os.path.join(folder, "b.txt")])]),
                         self.dump())
        self.assertEqual(self.log_count("Project merge: 2 local files of"), 1, self.dump())
        # The merge suspended the project on the service and resumed it.
        suspends = [(r["projectid"], r["suspend"], r["reason"])
                    for r in self.emu.control("project_suspends")["requests"]]
        self.assertEqual(suspends, [(pid, "y", "ProjectMerge"), (pid, "n", "ProjectMerge")])
        # Nothing of the service's was deleted or replaced.
        self.assertEqual(self.project("Plans")[1], service)

    def test_a_project_for_another_owner_needs_the_owners_password(self):
        self.emu.control("team_user", user_id="1002", name="Bob", password="Bob's secret")
        folder = os.path.join(self.home.root, "For Bob")
        os.makedirs(folder)
        with open(os.path.join(folder, "note.txt"), "wb") as f:
            f.write(b"for bob")
        # SYNC_ERROR_CREATE_PROJECT_FAILED (11) about the folder.
        errors = lambda: [e for e in self.bus_events("sync_error") if e.get("path") == folder and e.get("error") == "11"]
        # A wrong password: the service refuses, the user is told, nothing is made.
        self.send_bus("sync_request", {"command": "create-external", "path": folder, "name": "Bob's Plans",
                                       "owner": "Bob", "password": "wrong-pw-7431"})
        self.wait_for(errors, "the refusal's sync error")
        self.assertEqual([(e["error"], e["error-detail"]) for e in errors()], [("11", "PERMISSION_NOT_ALLOWED")])
        self.assertIsNone(self.project("Bob's Plans")[0])
        # The right one: the project is Bob's on the service and the folder's content goes there.
        self.send_bus("sync_request", {"command": "create-external", "path": folder, "name": "Bob's Plans",
                                       "owner": "Bob", "password": "Bob's secret"})
        self.wait_for(lambda: self.project("Bob's Plans")[1] == {"note.txt": ("file", md5sums_of(b"for bob"))},
                      "the project on the service with the folder's file")
        pid = self.project("Bob's Plans")[0]
        self.assertEqual(self.model()["projects"][pid]["owner"], "1002")
        self.assertEqual(len(errors()), 1, self.dump())
        # Neither password reached the agent's log.
        for secret in ("wrong-pw-7431", "Bob's secret"):
            self.assertEqual(self.log_count(secret), 0, secret)

    def test_a_connect_killed_while_merging_is_taken_up_by_the_next_one_with_its_stored_option(self):
        pid = self.emu.control("project_add", owner=USER, name="Halted Plans")["projectid"]
        sub = self.emu.control("project_folder", user=USER, projectid=pid, parent=pid, name="Sub",
                               timestamp=300)["fileid"]
        deeper = self.emu.control("project_folder", user=USER, projectid=pid, parent=sub, name="Deeper",
                                  timestamp=300)["fileid"]
        for parent, name, content, date in ((pid, "a.txt", "the service's a", 200), (pid, "c.txt", "the service's c", 300),
                                            (sub, "d.txt", "the service's d", 400),
                                            (deeper, "f.txt", "the service's f", 500)):
            self.emu.control("project_file", user=USER, projectid=pid, parent=parent, name=name, content=content,
                             timestamp=date)
        _, service = self.project("Halted Plans")
        # Older local versions of a.txt and Sub/d.txt; b.txt and Sub/e.txt the service lacks.
        folder = os.path.join(self.home.root, "Halted Plans")
        mine = {"a.txt": b"my a", "b.txt": b"my b only", "Sub/d.txt": b"my d", "Sub/e.txt": b"my e only"}
        for path, content in mine.items():
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "wb") as f:
                f.write(content)
            os.utime(os.path.join(folder, path), (100, 100))

        # Killed at the merge's second step: the top folder read up to Sub, Sub's scan come.
        self.agent.stop()
        self.agent = None
        self.restart(hooks="connect-merge-step#2=kill")
        self.send_bus("sync_request", {"command": "connect-project", "project-id": pid, "full-path": folder,
                                       "merge-option": "1"})
        self.wait_killed("connect-merge-step")
        self.assertEqual(self.connect_results(pid), ["0"])
        project = self.rows("select id, flags from sync_items where srv_file_id = '%s' and parent_id = 0" % pid)
        self.assertEqual(len(project), 1, project)
        self.assertTrue(project[0][1] & 0x10000, project)  # req-connect: the merge has not ended
        self.assertEqual(self.rows("select value from sync_attributes where item_id = %d and name = 'link-option'"
                                   % project[0][0]), [("1",)])
        self.assertTrue(os.path.exists(os.path.join(folder, ".connect", "project-data.xml")))

        # Started again, and the user connects again, asking for another option: the stored one
        # (the service's content wins) rules the merge to its end.
        self.restart()
        before = len(self.bus_events("sync_response"))
        self.send_bus("sync_request", {"command": "connect-project", "project-id": pid, "full-path": folder,
                                       "merge-option": "0"})
        self.wait_for(lambda: "1" in self.connect_results(pid, before) or "2" in self.connect_results(pid, before),
                      "the resumed connect's end")
        self.assertEqual([r for r in self.connect_results(pid, before) if r != "3"], ["0", "1"], self.dump())

        state = {}

        def in_step():
            state["local"] = user_tree(folder)
            return state["local"] == service
        self.wait_for(in_step, "the folder as the service has it (%s)" % state.get("local"))
        self.assertFalse(os.path.exists(os.path.join(folder, ".connect")))
        # What the folder gave up is in the Trash, once each; the service got none of it.
        trashed = sorted(self.trash().values())
        self.assertEqual(trashed, sorted((os.path.join(folder, p), md5sums_of(c)) for p, c in mine.items()),
                         self.dump())
        self.assertEqual(self.project("Halted Plans")[1], service)
        self.assertEqual(self.emu.control("project_subscriptions", rcid=self.account.rcid)["subscriptions"], [pid])

        # The rows: the project once, without req-connect; one row per service item.
        self.agent.stop()
        self.agent = None
        project = self.rows("select id, flags from sync_items where srv_file_id = '%s'" % pid)
        self.assertEqual(len(project), 1, project)
        self.assertFalse(project[0][1] & 0x10000, project)
        ids = [r[0] for r in self.rows("select srv_file_id from sync_items where srv_file_id != ''")]
        self.assertEqual(sorted(i for i in ids if ids.count(i) > 1), [])
        self.assertEqual(len(ids), len(service) + 1, ids)

    def test_a_connect_whose_connection_goes_while_the_listing_is_awaited_ends_and_can_be_asked_again(self):
        pid = self.emu.control("project_add", owner=USER, name="Dropped")["projectid"]
        self.emu.control("project_file", user=USER, projectid=pid, parent=pid, name="a.txt", content="the service's a",
                         timestamp=200)
        folder = os.path.join(self.home.root, "Dropped")
        os.makedirs(folder)
        with open(os.path.join(folder, "b.txt"), "wb") as f:
            f.write(b"my b")
        # The service never answers the listing request; the connection then goes.
        self.emu.control("listing_fault", fault="hold")
        self.send_bus("sync_request", {"command": "connect-project", "project-id": pid, "full-path": folder,
                                       "merge-option": "2"})
        held = lambda: [r for r in self.emu.control("listing_requests")["requests"] if r["answer"] == "held"]
        self.wait_for(held, "the listing request")
        logins = len(self.emu.events("login"))
        self.emu.control("drop")
        self.wait_for(lambda: "5" in self.connect_results(pid), "the connect's report of the lost connection")
        self.assertEqual(self.connect_results(pid), ["0", "5"], self.dump())
        self.wait_for(lambda: len(self.emu.events("login")) > logins, "the new login")

        # Asked again: the service holds the subscription already; the connect goes on to its end,
        # both sides' files kept.
        before = len(self.bus_events("sync_response"))
        self.send_bus("sync_request", {"command": "connect-project", "project-id": pid, "full-path": folder,
                                       "merge-option": "2"})
        self.wait_for(lambda: "1" in self.connect_results(pid, before) or "2" in self.connect_results(pid, before),
                      "the second connect's end")
        self.assertEqual(self.connect_results(pid, before), ["0", "1"], self.dump())
        both = {"a.txt": ("file", md5sums_of(b"the service's a")), "b.txt": ("file", md5sums_of(b"my b"))}
        self.wait_for(lambda: user_tree(folder) == both and self.project("Dropped")[1] == both,
                      "both files on both sides")
        self.assertFalse(os.path.exists(os.path.join(folder, ".connect")))
        # The first connect was given up with its connection: it asked for no listing again.
        self.assertEqual([r["answer"] for r in self.emu.control("listing_requests")["requests"]], ["held", "listing"])


class LargeConnectTest(ConnectCase):
    """Ten thousand files: minutes under the sanitizers, a suite of its own."""

    def test_a_folder_of_ten_thousand_files_connected_with_its_content_winning(self):
        folders, per_folder, date = 10, 1000, 1700000000
        pid = self.emu.control("project_add", owner=USER, name="Large")["projectid"]
        content = lambda d, n: "file %d/%d\n" % (d, n)
        for d in range(folders):
            fid = self.emu.control("project_folder", user=USER, projectid=pid, parent=pid, name="d%d" % d,
                                   timestamp=date)["fileid"]
            self.emu.control("project_files", user=USER, projectid=pid, parent=fid, timestamp=date,
                             files=[["f%04d.txt" % n, content(d, n)] for n in range(per_folder)])
        # The same tree on the disk, but for a few files changed here since and one the service lacks.
        folder = os.path.join(self.home.root, "Large")
        changed = {"d0/f0000.txt": b"changed here 0", "d3/f0499.txt": b"changed here 3",
                   "d9/f0999.txt": b"changed here 9"}
        for d in range(folders):
            os.makedirs(os.path.join(folder, "d%d" % d))
            for n in range(per_folder):
                path = os.path.join(folder, "d%d" % d, "f%04d.txt" % n)
                with open(path, "w") as f:
                    f.write(content(d, n))
                os.utime(path, (date, date))
        for path, data in changed.items():
            with open(os.path.join(folder, path), "wb") as f:
                f.write(data)
            os.utime(os.path.join(folder, path), (date + 1000, date + 1000))
        with open(os.path.join(folder, "extra.txt"), "wb") as f:
            f.write(b"only here")

        self.send_bus("sync_request", {"command": "connect-project", "project-id": pid, "full-path": folder,
                                       "merge-option": "0"})
        self.wait_for(lambda: "1" in self.connect_results(pid) or "2" in self.connect_results(pid),
                      "the connect's end", LARGE_LIMIT)
        # A progress status at 5,000 and at 10,000 files read.
        self.assertEqual(self.connect_results(pid), ["0", "3", "3", "1"], self.dump())
        self.assertFalse(os.path.exists(os.path.join(folder, ".connect")))

        # The service ends with every file: the changed ones and the new one uploaded.
        expected = dict(changed, **{"extra.txt": b"only here"})
        sample = ["d%d/f%04d.txt" % (d, (d * 397) % per_folder) for d in range(folders)]

        def uploaded():
            items = self.project("Large")[1]
            files = {p: md5 for p, (kind, md5) in items.items() if kind == "file"}
            return len(files) == folders * per_folder + 1 and all(
                files.get(p) == md5sums_of(data) for p, data in expected.items()) and files
        files = self.wait_for(uploaded, "the local changes at the service", LARGE_LIMIT)
        for path in sample:
            if path not in changed:
                d, n = int(path[1]), int(path[4:8])
                self.assertEqual(files[path], md5sums_of(content(d, n).encode()), path)
        self.assertEqual(sum(1 for p in user_tree(folder).values() if p[0] == "file"), folders * per_folder + 1)


def user_tree(folder):
    """{relative path: ("folder", None) | ("file", md5)} below folder without the agent's hidden
    folders and files (their names begin with "."), which come and go while it works."""
    tree = {}
    for at, folders, files in os.walk(folder):
        folders[:] = [d for d in folders if not d.startswith(".")]
        for d in folders:
            tree[os.path.relpath(os.path.join(at, d), folder)] = ("folder", None)
        for name in files:
            if name.startswith("."):
                continue
            try:
                with open(os.path.join(at, name), "rb") as f:
                    tree[os.path.relpath(os.path.join(at, name), folder)] = ("file", md5sums_of(f.read()))
            except FileNotFoundError:
                pass
    return tree


def md5sums_of(data):
    import hashlib
    return hashlib.md5(data).hexdigest()


if __name__ == "__main__":
    unittest.main()
