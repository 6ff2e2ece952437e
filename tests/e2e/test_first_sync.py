"""The first sync through the real agent: a folder tree in the master project folder becomes a
project of the service (the emulator's project model) whose files carry md5sum's MD5s, and every
later change of the tree reaches it."""
import contextlib
import hashlib
import json
import os
import signal
import sqlite3
import unittest

from sync_harness import LIMIT, FirstSyncCase, local_tree, write

PROJECT = "Plans & Drafts"


class FirstSyncTest(FirstSyncCase):
    def test_a_tree_becomes_a_project_and_follows_each_change(self):
        self.start()
        top = os.path.join(self.projects, PROJECT)
        write(os.path.join(top, "empty"), b"")
        write(os.path.join(top, "one byte"), b"x")
        write(os.path.join(top, "sizes", "65506 bytes.bin"), bytes(range(256)) * 255 + bytes(226))
        write(os.path.join(top, "sizes", "random 10 MiB"), os.urandom(10 * 1024 * 1024))
        write(os.path.join(top, "a", "b", "c", "deep 100%.txt"), b"deep down\n")
        write(os.path.join(top, "a", "Grüße – ½ & more", "naïve 日本.txt"), "utf-8 names\n".encode())
        write(os.path.join(top, "swap", "left"), b"left side\n")
        write(os.path.join(top, "swap", "right"), b"right side, longer\n")
        self.assert_service_has(PROJECT)

        # A write of new content, a new file and a rename of a file and of a folder.
        write(os.path.join(top, "one byte"), b"now more than one byte\n")
        write(os.path.join(top, "a", "new file"), b"new\n")
        os.rename(os.path.join(top, "empty"), os.path.join(top, "was empty"))
        os.rename(os.path.join(top, "a", "b"), os.path.join(top, "a", "b renamed"))
        self.assert_service_has(PROJECT)

        # The two names of a pair swapped.
        left, right = os.path.join(top, "swap", "left"), os.path.join(top, "swap", "right")
        os.rename(left, left + ".tmp")
        os.rename(right, left)
        os.rename(left + ".tmp", right)
        self.assert_service_has(PROJECT)

        # Moves between folders: a file, and a folder with its content.
        os.rename(os.path.join(top, "a", "new file"), os.path.join(top, "sizes", "new file"))
        os.rename(os.path.join(top, "a", "b renamed", "c"), os.path.join(top, "swap", "c"))
        self.assert_service_has(PROJECT)

        # Deletes of a file and of a folder with content, and a new folder with content.
        os.remove(os.path.join(top, "sizes", "65506 bytes.bin"))
        for name in ("naïve 日本.txt",):
            os.remove(os.path.join(top, "a", "Grüße – ½ & more", name))
        os.rmdir(os.path.join(top, "a", "Grüße – ½ & more"))
        write(os.path.join(top, "fresh", "inner", "x.txt"), b"fresh content\n")
        write(os.path.join(top, "fresh", "y"), b"")
        self.assert_service_has(PROJECT)


class QuickWritesAndUnreadableFolderTest(FirstSyncCase):
    def test_the_second_of_two_quick_writes_wins(self):
        self.start()
        top = os.path.join(self.projects, "Quick")
        write(os.path.join(top, "settled"), b"first version\n")
        self.assert_service_has("Quick")
        # Equal sizes within one second, to a file the service has and to a new one: only the
        # content tells the versions apart.
        for name in ("settled", "new"):
            path = os.path.join(top, name)
            write(path, b"second version\n")
            write(path, b"third  version\n")
        # A copy for the upload that the writes overtake is taken again only after a minute (a
        # file still being written is left alone that long), which a loaded machine makes likely.
        self.assert_service_has("Quick", limit=LIMIT + 60)
        self.assertEqual(self.project("Quick")[1]["settled"][1], hashlib.md5(b"third  version\n").hexdigest())

    def test_an_unreadable_folder_deletes_nothing_on_the_service(self):
        self.start()
        top = os.path.join(self.projects, "Closed")
        for name in ("a.txt", "b.txt", "inner/c.txt"):
            write(os.path.join(top, "locked", name), name.encode())
        write(os.path.join(top, "open", "d.txt"), b"d")
        self.assert_service_has("Closed")
        before = self.project("Closed")[1]

        locked = os.path.join(top, "locked")
        os.chmod(locked, 0)
        self.addCleanup(os.chmod, locked, 0o700)
        # A change beside it and a rescan of the parent: the agent has looked at the folder once
        # the new file is the service's.
        write(os.path.join(top, "open", "e.txt"), b"e")
        os.utime(top)
        self.assertTrue(self.wait(lambda: "open/e.txt" in (self.project("Closed")[1] or {})), self.dump())
        self.assertEqual(self.requests(159) + self.requests(160), [])
        after = self.project("Closed")[1]
        self.assertEqual({p: after.get(p) for p in before}, before)

        # The agent started again while it cannot read the folder: its first full scan finds the
        # folder unreadable, which is no delete either.
        self.agent.stop()
        self.start_agent()
        write(os.path.join(top, "open", "f.txt"), b"f")
        self.assertTrue(self.wait(lambda: "open/f.txt" in (self.project("Closed")[1] or {})), self.dump())
        self.assertEqual(self.requests(159) + self.requests(160), [])
        after = self.project("Closed")[1]
        self.assertEqual({p: after.get(p) for p in before}, before)

        # Readable again: nothing was lost, and a change inside it goes up as usual.
        os.chmod(locked, 0o700)
        write(os.path.join(locked, "a.txt"), b"changed after all")
        self.assert_service_has("Closed")
        self.assertEqual(self.requests(159) + self.requests(160), [])


def big_file(staging_folder, path, size):
    """A file of random content, written outside the projects and renamed in: the agent sees it
    whole."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    staging = os.path.join(staging_folder, "staging-" + os.path.basename(path))
    digest = hashlib.md5()
    with open(staging, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            digest.update(block)
            f.write(block)
            left -= len(block)
    os.rename(staging, path)
    return digest.hexdigest()


class BigUploadTest(FirstSyncCase):
    """100 MiB uploads: minutes under the sanitizers, hence an entry of their own."""

    def pushes_of(self, name):
        return [p for p in self.emu.control("sync_pushes")["pushes"]
                if "<filename>%s</filename>" % name in p["body"]]

    def setUp(self):
        super().setUp()
        # The emulator keeps and checks a whole 100 MiB push before it answers anything else on
        # the connection; the usual test scale would have the agent give the silent connection up
        # (missed pings) and send the file again.
        self.home.env["ZMR_SESSION_TIME_SCALE"] = "0.25"

    def test_an_upload_cut_after_some_chunks_resumes_at_the_services_offset(self):
        self.start()
        top = os.path.join(self.projects, "Big")
        write(os.path.join(top, "small"), b"small")
        self.assert_service_has("Big")
        self.emu.control("upload_plan", upload_type=158, once=True, drop_after_chunks=40)
        md5 = big_file(self.home.root, os.path.join(top, "big.bin"), 100 * 1024 * 1024)
        self.assert_service_has("Big", limit=240)
        self.assertEqual(self.project("Big")[1]["big.bin"], ("file", md5))

        asked = [r for r in self.requests(167) if r["parameters"].get("filename") == "big.bin"]
        self.assertTrue(asked, self.dump())
        offset = int(asked[-1]["text"].split("=", 1)[1])
        self.assertGreater(offset, 0)
        # The push that completed it sent only what the service did not hold.
        last = self.pushes_of("big.bin")[-1]
        self.assertIn("<offset>%d</offset>" % offset, last["body"])
        self.assertEqual(last["received"], 100 * 1024 * 1024 - offset)
        self.assertEqual(self.model()["projects"][self.project("Big")[0]]["items"]["big.bin"]["versions"], 1)


class KilledDuringUploadTest(FirstSyncCase):
    def sync_db(self):
        path = os.path.join(self.paths.folder, "sync_%s.db" % self.account.rcid)
        self.assertTrue(os.path.exists(path), path)
        return path

    def test_an_agent_killed_during_an_upload_sends_each_file_once_and_deletes_nothing(self):
        self.start()
        top = os.path.join(self.projects, "Killed")
        for n in range(5):
            write(os.path.join(top, "f%d" % n), os.urandom(1000 + n))
        self.assert_service_has("Killed")
        # The service stops reading inside the next push: the agent is killed while it sends.
        self.emu.control("upload_plan", upload_type=158, once=True, stall_after_chunks=1)
        big_file(self.home.root, os.path.join(top, "g", "big.bin"), 30 * 1024 * 1024)
        for n in range(5):
            write(os.path.join(top, "g", "g%d" % n), os.urandom(2000 + n))

        def stalled():
            return [u for u in self.emu.control("uploads")["uploads"]
                    if u["request_type"] == 158 and u["chunks"] >= 1 and not u["ended"]]
        self.assertTrue(self.wait(stalled), self.dump())
        self.agent.stop(sig=signal.SIGKILL)

        self.start_agent()
        self.assert_service_has("Killed", limit=120)
        items = self.model()["projects"][self.project("Killed")[0]]["items"]
        self.assertEqual({p: i["versions"] for p, i in items.items() if i["type"] == "file"},
                         {p: 1 for p, i in items.items() if i["type"] == "file"})
        self.assertEqual(self.requests(159) + self.requests(160), [])
        self.agent.stop()
        with contextlib.closing(sqlite3.connect(self.sync_db())) as db:
            # The agent's name collation, case-insensitive; the names here are plain ASCII, for
            # which case folding orders them as the agent does.
            db.create_collation("utf8ci", lambda a, b: (a.casefold() > b.casefold()) - (a.casefold() < b.casefold()))
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])


class RefusalsTest(FirstSyncCase):
    def test_refusals_of_the_service_and_no_file_key_in_the_log(self):
        self.start()
        # A project name the service holds already: the next free generated name.
        self.emu.control("project_error", type=164, text="EXISTS;name in use", count=2)
        write(os.path.join(self.projects, "Name", "a.txt"), b"a")
        self.assertTrue(self.wait(lambda: self.project("Name 2")[1] == local_tree(os.path.join(self.projects, "Name"))),
                        self.dump())
        self.assertEqual([r["parameters"]["project"] for r in self.requests(164)], ["Name", "Name 1", "Name 2"])

        # A push the service refuses for the user's rights: one notice, and the upload waits.
        self.emu.control("sync_push_script", answers=[{"answer": "error", "text": "PERMISSION_NOT_ALLOWED;read only"}])
        top = os.path.join(self.projects, "Name")
        write(os.path.join(top, "denied.txt"), b"not allowed")
        self.assertTrue(self.monitor.wait_for("AgentEvent", LIMIT, event_name="permissions_violations"), self.dump())
        # A later file reaches the service: the agent went on, and the refused one is not sent again.
        write(os.path.join(top, "later.txt"), b"later")
        self.assertTrue(self.wait(lambda: "later.txt" in self.project("Name 2")[1]), self.dump())
        pushes = [p for p in self.emu.control("sync_pushes")["pushes"] if "denied.txt" in p["body"]]
        self.assertEqual([p["answer"] for p in pushes], ["srv_error PERMISSION_NOT_ALLOWED;read only"])
        self.assertEqual(len(self.monitor.seen("AgentEvent", event_name="permissions_violations")), 1)
        self.assertNotIn("denied.txt", self.project("Name 2")[1])

        # The service's file keys never reach the log.
        keys = [json.loads(p["answer"][len("srv_ok "):])["filekey"] for p in self.emu.control("sync_pushes")["pushes"]
                if p["answer"].startswith("srv_ok {")]
        self.assertGreaterEqual(len(keys), 2)
        self.agent.stop()
        log = "\n".join(self.home.log_lines())
        self.assertEqual([k for k in keys if k in log], [])


if __name__ == "__main__":
    unittest.main()
