"""The first sync through the real agent: a folder tree in the master project folder becomes a
project of the service (the emulator's project model) whose files carry md5sum's MD5s, and every
later change of the tree reaches it."""
import os
import unittest

from sync_harness import FirstSyncCase, write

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


if __name__ == "__main__":
    unittest.main()
