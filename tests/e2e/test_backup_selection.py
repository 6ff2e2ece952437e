"""The backup selection window with the real agent: a folder checked in the window (driven
offscreen by a test tool) and stored with OK reaches the emulator in the agent's next share-info
upload."""
import os
import plistlib
import subprocess
import time
import unittest

from agent_harness import LIMIT
from test_shareinfo import ShareInfoCase, write


def drive_path():
    return os.environ.get("ZMR_BACKUP_SELECTION_DRIVE", "")


class BackupSelectionTest(ShareInfoCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.access(drive_path(), os.X_OK):
            raise unittest.SkipTest("velko_backup_selection_drive is not built")

    def test_a_folder_chosen_in_the_window_reaches_the_service(self):
        self.start()
        second = os.path.join(self.home.root, "Second")
        write(os.path.join(second, "one.txt"), b"1" * 11)
        write(os.path.join(second, "inner", "two.txt"), b"2" * 22)
        self.run_agent()
        self.first_init()
        self.assertNotIn("Second:", self.shareinfo()["listing"])

        env = dict(self.home.env)
        env["QT_QPA_PLATFORM"] = "offscreen"
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["XDG_RUNTIME_DIR"] = os.path.join(self.home.root, "run-drive")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        done = subprocess.run([drive_path(), self.folder, self.serial, second], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=3 * LIMIT)
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, out)
        self.assertIn("stored", out)

        with open(os.path.join(self.folder, "storage_info.plist"), "rb") as f:
            stored = plistlib.load(f)
        self.assertIn([second, True], [list(e[:2]) for e in stored])
        self.assertIn([self.tree, True], [list(e[:2]) for e in stored])

        # The agent was told (0x2) and uploads the new folder with its files.
        deadline = time.monotonic() + 3 * LIMIT
        while time.monotonic() < deadline:
            listing = self.shareinfo()["listing"]
            if "Second:inner/two.txt" in listing and "Second:one.txt" in listing:
                break
            time.sleep(0.2)
        listing = self.shareinfo()["listing"]
        self.assertIn("Second:one.txt", listing, self.dump())
        self.assertEqual(listing["Second:inner/two.txt"]["size"], 22)
        # The first folder is still there.
        self.assertIn("Backup:plain.txt", listing)


if __name__ == "__main__":
    unittest.main()
