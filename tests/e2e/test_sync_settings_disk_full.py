"""The settings folder of one computer (B, whose sync database lives there) fills up after B took
what the other computer (A) wrote, and B's user renames a file meanwhile: B's database is kept
(the same file, never moved aside), no delete of any file reaches the service, and once there is
space again every file is on both computers, B's rename goes up and A's next files come down.
While the disk is full A goes on writing: the service offers each new file to B, content and all,
and offers it again whenever B refuses it; B answers no faster than it tries its database again,
so each file is offered a few times, not in a loop, and B's log grows by a few lines per attempt,
not by a line per refusal and chunk. Real agents against the service emulator's fan-out over
loopback, as test_two_computers.py runs them; B's settings folder is a small tmpfs mounted for the
test (root only)."""
import collections
import hashlib
import os
import shutil
import time
import unittest

import disk_full_table
# The module, not its test class: a class imported here would run its own tests again.
import test_two_computers as two_computers
from test_two_computers import OLD, write

CL_SYNC_DELETE_FILE, CL_SYNC_DELETE_FOLDER = 159, 160
SRV_SYNC_PUSH_FILE = 146
FILES = 60
# Files A writes while B's disk is full, each of several chunks.
BUSY_FILES = 8
BUSY_SIZE = 300000
FULL_FOR = 28.0
# B's log lines while its disk is full: its start attempts (about four in that time) say a few
# lines each, and a burst of refusals a line or two. A line per refusal and chunk made thousands.
FULL_LOG_LINES = 300
# Offers of each of A's files to B meanwhile: one per start attempt of B's engine and the first.
OFFERS_PER_FILE = 8


class SettingsDiskFullTest(unittest.TestCase):
    # The two-computer harness, without its own tests.
    setUpClass = two_computers.TwoComputersCase.__dict__["setUpClass"]
    setUp = two_computers.TwoComputersCase.setUp
    project = two_computers.TwoComputersCase.project
    wait = two_computers.TwoComputersCase.wait
    same = two_computers.TwoComputersCase.same

    def settings_on_small_disk(self, computer, megabytes):
        """The computer's settings (its account folder and sync database) moved to a tmpfs."""
        why = disk_full_table.can_mount()
        if why:
            self.skipTest("cannot mount a tmpfs here: %s" % why)
        disk = disk_full_table.SmallDisk(megabytes)
        # Registered after the home's removal and before the agent's stop: runs between them.
        self.addCleanup(disk.close)
        shutil.copytree(computer.home.env["XDG_CONFIG_HOME"], disk.path, dirs_exist_ok=True)
        computer.home.env["XDG_CONFIG_HOME"] = disk.path
        # The low-disk-space module measures elsewhere: it would keep the agent off line.
        computer.home.env["ZMR_TEST_DISK_SPACE_FOLDER"] = computer.home.root
        return disk

    def offers_to(self, computer):
        """The service's file offers (146) to that computer so far, oldest first."""
        return [r for r in self.emu.control("fanout_state", rcid=computer.rcid)["records"]
                if r["type"] == SRV_SYNC_PUSH_FILE]

    def test_a_full_settings_disk_keeps_the_database_and_deletes_nothing(self):
        disk = self.settings_on_small_disk(self.b, 64)
        computers = (self.a, self.b)
        self.project("Full", computers)
        db = os.path.join(self.b.home.account_folder(self.b.account.agent_id), "sync_%s.db" % self.b.rcid)
        self.assertTrue(db.startswith(disk.path), db)
        inode = os.stat(db).st_ino

        expected = {}

        def write_on(computer, first, count):
            for n in range(first, first + count):
                data = os.urandom(20000 + n * 997)
                write(computer.path("Full", "file-%05d.bin" % n), data)
                expected["file-%05d.bin" % n] = (hashlib.md5(data).hexdigest(), len(data), OLD)
        write_on(self.a, 0, FILES // 2)
        self.same("Full", computers, expected)
        # B's disk fills and B's user renames a file: the engine cannot store it, restarts, and its
        # opens fail for longer than six of its five-second start attempts. (A new file of B's
        # would wait for room for its upload copy, which goes to the settings folder too.)
        disk.fill()
        os.rename(self.b.path("Full", "file-00000.bin"), self.b.path("Full", "renamed on B.bin"))
        expected["renamed on B.bin"] = expected.pop("file-00000.bin")
        self.wait(lambda: any("db error" in m and "disk" in m for m in self.b.home.messages()), computers,
                  "B's database meeting the full disk")
        lines_before = len(self.b.home.messages())
        offers_before = len(self.offers_to(self.b))
        for n in range(FILES, FILES + BUSY_FILES):
            data = os.urandom(BUSY_SIZE)
            write(self.a.path("Full", "busy-%05d.bin" % n), data)
            expected["busy-%05d.bin" % n] = (hashlib.md5(data).hexdigest(), len(data), OLD)
        time.sleep(FULL_FOR)
        full_log = self.b.home.messages()[lines_before:]
        offers = self.offers_to(self.b)[offers_before:]
        disk.free()
        self.assertTrue(offers, "A's new files were never offered to B while its disk was full")
        self.assertLessEqual(len(full_log), FULL_LOG_LINES, "\n".join(full_log[-200:]))
        per_file = collections.Counter(r["item"] for r in offers)
        self.assertLessEqual(max(per_file.values()), OFFERS_PER_FILE, per_file)

        # Space again: B's rename goes up, and what A writes next comes down.
        self.same("Full", computers, expected)
        write_on(self.a, FILES // 2, FILES // 2)
        self.same("Full", computers, expected)

        deletes = self.emu.control("project_requests", type=CL_SYNC_DELETE_FILE)["requests"] + \
            self.emu.control("project_requests", type=CL_SYNC_DELETE_FOLDER)["requests"]
        self.assertEqual(deletes, [], self.b.dump())
        self.assertEqual([m for m in self.b.home.messages() if "Delete sync db" in m], [], self.b.dump())
        self.assertEqual(os.stat(db).st_ino, inode)
        # The wait said why.
        self.assertTrue(any("Sync database cannot be opened: the disk holding it is full" in m
                            for m in self.b.home.messages()), self.b.dump())


if __name__ == "__main__":
    unittest.main()
