"""The first sync through the real agent: a folder tree in the master project folder becomes a
project of the service (the emulator's project model) whose files carry md5sum's MD5s, and every
later change of the tree reaches it."""
import hashlib
import os
import unittest

from sync_harness import LIMIT, FirstSyncCase, write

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
        self.assert_service_has("Quick")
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


if __name__ == "__main__":
    unittest.main()
