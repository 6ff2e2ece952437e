"""The settings folder of one computer (B, whose sync database lives there) fills up after B took
what the other computer (A) wrote, and B's user renames a file meanwhile: B's database is kept
(the same file, never moved aside), no delete of any file reaches the service, and once there is
space again every file is on both computers, B's rename goes up and A's next files come down. Real agents against the service emulator's
fan-out over loopback, as test_two_computers.py runs them; B's settings folder is a small tmpfs
mounted for the test (root only)."""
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
FILES = 60
FULL_FOR = 28.0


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
        time.sleep(FULL_FOR)
        disk.free()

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
