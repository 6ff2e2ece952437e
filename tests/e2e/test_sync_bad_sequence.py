"""The service refuses a login for a bad sync sequence: the real agent logs in again and, sync on,
tells the service its view of every project it holds (one init tree each), asks for the project
list and subscribes again to what the service lists as subscribed but the agent did not hold,
whose files then arrive. With sync off nothing of this starts; a tree the service answers
"NOT_FOUND" removes that project here and nowhere else."""
import hashlib
import os
import shutil
import sqlite3
import unittest

from sync_harness import LIMIT, USER, FirstSyncCase, smartlock_initialized, write

REFUSED = 9
SUBSCRIBE, UNSUBSCRIBE, PROJECT_LIST = 173, 165, 171


class BadSyncSequenceTest(FirstSyncCase):
    def start(self):
        super().start()
        # Downloads of the agent's first minutes would otherwise wait for the desktop program.
        smartlock_initialized(self.home, self.serial)

    def hold(self, *names):
        """Projects made here from folders of one file each, once the service has them: {name: id}."""
        for name in names:
            write(os.path.join(self.projects, name, name + ".txt"), ("%s's content\n" % name).encode())
        for name in names:
            self.assert_service_has(name)
        return {name: self.project(name)[0] for name in names}

    def on_service_only(self, name, files):
        pid = self.emu.control("project_add", owner=USER, name=name)["projectid"]
        folder = self.emu.control("project_folder", user=USER, projectid=pid, parent=pid, name="inner")["fileid"]
        for i, (file_name, content) in enumerate(sorted(files.items())):
            self.emu.control("project_file", user=USER, projectid=pid, parent=folder if i % 2 else pid,
                             name=file_name, content=content, timestamp=1600000000 + i)
        return pid

    def list_as_subscribed(self, *pids):
        self.emu.control("project_list", subscribe={self.account.rcid: list(pids)})

    def held_by_agent(self):
        """The projects the agent's own list holds as subscribed."""
        rows = self.agent_rows("select fileid from project_info where subscribed=1")
        return None if rows is None else sorted(r[0] for r in rows)

    def agent_rows(self, sql, *args):
        """A query of the agent's sync database. The agent keeps it locked: read from a copy of it
        and its write-ahead log (a frame being written when copied is left out by SQLite's own
        check)."""
        path = os.path.join(self.paths.folder, "sync_%s.db" % self.account.rcid)
        copy = os.path.join(self.home.root, "sync-copy.db")
        for suffix in ("", "-wal"):
            if os.path.exists(copy + suffix):
                os.unlink(copy + suffix)
            if os.path.exists(path + suffix):
                shutil.copyfile(path + suffix, copy + suffix)
        try:
            with sqlite3.connect(copy, timeout=10) as db:
                rows = db.execute(sql, args).fetchall()
            db.close()
        except sqlite3.DatabaseError:
            return None  # copied in the middle of a checkpoint: the next look tells
        return rows

    def agent_knows_the_list(self, *pids):
        """A new login makes the agent ask for the project list again; waits until it holds
        exactly these projects as subscribed."""
        before = len(self.emu.events("login"))
        self.emu.control("drop")
        self.assertGreater(len(self.emu.wait_events("login", before + 1)), before)
        self.assertTrue(self.wait(lambda: self.held_by_agent() == sorted(pids)),
                        "%s\n%s" % (self.held_by_agent(), self.dump()))

    def refused_login(self):
        """The connection drops, the next login is refused for the sequence and the one after it
        accepted: (the refused login, the accepted one) as the service recorded them."""
        before = len(self.emu.events("login"))
        self.emu.control("project_list", bad_sequence=REFUSED)
        self.emu.control("drop")
        logins = self.emu.wait_events("login", before + 2)
        self.assertGreaterEqual(len(logins), before + 2, self.dump())
        refused, accepted = logins[before], logins[before + 1]
        self.assertEqual(refused["answer"], "BAD_SYNC_SEQUENCE %d" % REFUSED)
        self.assertEqual((accepted["verdict"], accepted["answer"]), ("ok", ""))
        return refused, accepted

    def trees(self, count=0, timeout=LIMIT - 10):
        return self.emu.control("sync_init_trees", count=count, timeout=timeout)["trees"]

    def project_requests(self, msg_type, count=0, timeout=LIMIT - 10):
        return self.emu.control("project_subscriptions", rcid=self.account.rcid, type=msg_type, count=count,
                                timeout=timeout)["requests"]

    def test_each_held_project_sends_its_tree_and_what_the_service_lists_besides_is_subscribed_again(self):
        self.start()
        held = self.hold("Alpha", "Beta")
        gamma = self.on_service_only("Gamma", {"g1.txt": "one\n", "g2.txt": "two, in the folder\n",
                                               "g3.txt": "three\n"})
        self.agent_knows_the_list(held["Alpha"], held["Beta"])
        # Then this computer holds Gamma too for the service, which the agent does not know.
        self.list_as_subscribed(gamma)
        trees_before = len(self.trees())
        lists_before = len(self.project_requests(PROJECT_LIST))

        refused, accepted = self.refused_login()
        # The accepted login already carries the number the refusal asked for.
        self.assertEqual(accepted["agent"]["sync-sequence"], str(REFUSED + 1))
        self.assertNotEqual(refused["agent"]["sync-sequence"], str(REFUSED + 1))

        trees = self.trees(trees_before + 2)[trees_before:]
        self.assertEqual(sorted(t["projectid"] for t in trees), sorted(held.values()), self.dump())
        for tree in trees:
            # What the agent holds is what the service holds.
            self.assertEqual(tree["differences"], [], tree)
        # Gamma: given up and subscribed again, and its files arrive.
        self.assertTrue(self.project_requests(SUBSCRIBE, 1), self.dump())
        self.assert_service_has("Gamma")
        self.assertGreater(len(self.project_requests(PROJECT_LIST)), lists_before)
        again = [(r["type"], r["parameters"], r["answer"]) for r in self.project_requests(None)
                 if r["type"] in (UNSUBSCRIBE, SUBSCRIBE)]
        self.assertEqual(again, [(UNSUBSCRIBE, {"projectid": gamma, "folderid": gamma}, "srv_ok"),
                                 (SUBSCRIBE, {"projectid": gamma}, "srv_ok")])
        self.assertEqual(len(self.trees()), trees_before + 2)
        for name in ("Alpha", "Beta"):
            self.assert_service_has(name)

    def test_with_sync_off_at_the_next_login_nothing_starts(self):
        self.start()
        held = self.hold("Alpha", "Beta")
        gamma = self.on_service_only("Gamma", {"g1.txt": "one\n"})
        self.agent_knows_the_list(held["Alpha"], held["Beta"])
        self.list_as_subscribed(gamma)
        trees_before = len(self.trees())
        lists_before = len(self.project_requests(PROJECT_LIST))
        self.emu.control("account_settings", settings={"account.sync_enabled": "n"})
        self.assertTrue(self.home.wait_for_log("Stop sync engine", LIMIT), self.dump())

        _, accepted = self.refused_login()
        self.assertEqual(accepted["agent"]["sync-sequence"], "-2")
        # A while for what must not come.
        self.assertEqual(len(self.trees(trees_before + 1, timeout=5)), trees_before)
        self.assertEqual(len(self.project_requests(PROJECT_LIST)), lists_before)
        self.assertEqual([r for r in self.project_requests(None) if r["type"] in (UNSUBSCRIBE, SUBSCRIBE)], [])
        self.assertFalse(os.path.exists(os.path.join(self.projects, "Gamma")))

    def test_a_tree_refused_as_not_found_removes_that_project_here_only(self):
        self.start()
        held = self.hold("Alpha", "Beta")
        self.agent_knows_the_list(held["Alpha"], held["Beta"])
        # For the service this computer no longer holds Alpha.
        self.emu.control("sync_init_error", text="NOT_FOUND;not subscribed", projectid=held["Alpha"])
        trees_before = len(self.trees())

        self.refused_login()
        trees = self.trees(trees_before + 2)[trees_before:]
        self.assertEqual(sorted((t["projectid"], t["answer"]) for t in trees),
                         sorted([(held["Alpha"], "NOT_FOUND;not subscribed"), (held["Beta"], "srv_ok")]), self.dump())
        # Gone from disk and from the agent's items.
        alpha = os.path.join(self.projects, "Alpha")
        self.assertTrue(self.wait(lambda: not os.path.exists(alpha)), self.dump())
        self.assertTrue(self.wait(lambda: self.agent_rows("select id from sync_items where srv_file_id=?",
                                                          held["Alpha"]) == []), self.dump())
        # Beta stays as it was; the service keeps Alpha and its file, and was asked nothing of it.
        self.assert_service_has("Beta")
        self.assertEqual(self.project("Alpha")[1],
                         {"Alpha.txt": ("file", hashlib.md5(b"Alpha's content\n").hexdigest())})
        self.assertEqual([r for r in self.project_requests(None) if r["type"] in (UNSUBSCRIBE, SUBSCRIBE)], [])


if __name__ == "__main__":
    unittest.main()
