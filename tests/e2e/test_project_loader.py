"""Populating a project from a local folder, end to end: the tray's import feature (its host
program velko_import_host, the same objects the tray holds) takes the request from the bus, copies
the folder into ".Import" with the digests, hands over to the real agent, which subscribes the
project from the emulator and takes the matching local copies; the emulator serves only the rest.
The host killed with SIGKILL while copying leaves its staging folder behind; the next import
removes it and succeeds."""
import os
import signal
import subprocess
import time
import unittest

from agent_harness import children
from sync_harness import FirstSyncCase, USER, local_tree

LIMIT = 120.0
DATE = 1500000000


def host_path():
    path = os.environ.get("ZMR_IMPORT_HOST")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("ZMR_IMPORT_HOST does not name the built velko_import_host")
    return path


class ProjectLoaderTest(FirstSyncCase):
    WAIT_LIMIT = LIMIT

    def setUp(self):
        self.host_program = host_path()
        super().setUp()
        self.host = None
        self.host_logs = []
        self.addCleanup(self.stop_host)
        self.start()
        self.smartlock_initialized()
        self.staging = os.path.join(self.projects, ".Import")
        self.source_root = os.path.join(self.home.root, "Local")

    # --- the host ----------------------------------------------------------------------------------

    def start_host(self):
        log = os.path.join(self.home.root, "import-host-%d.log" % len(self.host_logs))
        self.host_logs.append(log)
        env = dict(self.home.env, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=os.path.join(self.home.root, "run"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        with open(log, "w") as out:
            self.host = children.start([self.host_program, self.serial], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=out, grace=LIMIT)
        self.wait_for(lambda: "import host ready" in self.host_log(), "the import host")

    def stop_host(self):
        if self.host:
            self.host.stop()
            self.host = None

    def host_log(self):
        with open(self.host_logs[-1]) as f:
            return f.read()

    def dump(self):
        return super().dump() + "\n--- import host ---\n" + (self.host_log() if self.host_logs else "")

    # --- the service and the local folder ---------------------------------------------------------

    def service_project(self, name, count):
        """A project of count files "file-<i>.txt" at its top: {name: bytes}."""
        pid = self.emu.control("project_add", owner=USER, name=name)["projectid"]
        files = {}
        for i in range(count):
            data = ("content of file %d of %s\n" % (i, name)).encode() * (1 + i % 7)
            files["file-%03d.txt" % i] = data
            self.emu.control("project_file", user=USER, projectid=pid, parent=pid, name="file-%03d.txt" % i,
                             content=data.decode(), timestamp=DATE)
        return pid, files

    def local_folder(self, name, files):
        folder = os.path.join(self.source_root, name)
        os.makedirs(folder, exist_ok=True)
        for file_name, data in files.items():
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(data)
        return folder

    def request(self, pid, source):
        self.send_bus("project_import_start", {"project-ids": pid, "subscribe-xmls": "0", "path": source,
                                               "project-root": self.projects})

    def replies(self):
        return [v for v in self.monitor.seen("AgentEvent", **{"agent-id": self.serial})
                if v.get("event_name") == "project_import_response"]

    def served(self, pid):
        return [e for e in self.emu.events("import served") if e.get("projectid") == pid]

    def assert_populated(self, name, pid, files, local):
        """The summary, what the service sent, the staging folder gone, the project in step."""
        self.wait_for(lambda: "Project import finished" in self.host_log(), "the import's summary")
        summary = next(line for line in self.host_log().splitlines() if "Project import finished" in line)
        self.assertIn("matched %d of %d files" % (local, len(files)), summary)
        self.assertIn("to be synced %d of %d files" % (len(files) - local, len(files)), summary)
        self.assertIn("% of content from locally matched files. Rest ", summary)
        # The service held back what the computer had: the project and the local files.
        served = self.wait_for(lambda: self.served(pid), "the service's serving of the import")
        self.assertEqual(served[-1]["held"], 1 + local, served)
        self.wait_for(lambda: not os.path.exists(self.staging), "the staging folder's removal")
        folder = os.path.join(self.projects, name)

        def in_step():
            return local_tree(folder) == self.project(name)[1]
        self.wait_for(in_step, "the project in step")

    # --- the tests ---------------------------------------------------------------------------------

    def test_a_project_of_200_files_is_populated_from_a_folder_holding_100(self):
        pid, files = self.service_project("Big", 200)
        source = self.local_folder("Big", {n: d for i, (n, d) in enumerate(sorted(files.items())) if i % 2 == 0})
        self.start_host()
        self.request(pid, source)
        replies = self.wait_for(self.replies, "the import window's answer")
        self.assertEqual(replies[0].get("result"), "0", replies)
        self.assertNotIn("running", replies[0])
        self.assert_populated("Big", pid, files, 100)

    def test_killed_while_copying_the_next_import_removes_the_leftovers_and_succeeds(self):
        pid, files = self.service_project("Killed", 20)
        source = self.local_folder("Killed", {n: d for i, (n, d) in enumerate(sorted(files.items())) if i < 10})
        # A large (sparse) file keeps the loader copying long enough to be killed in it.
        big = os.path.join(source, "zz-large.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)
        self.start_host()
        self.request(pid, source)
        partial = os.path.join(self.staging, "Killed", "zz-large.bin")
        self.wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, "the large file's copy")
        os.kill(self.host.pid, signal.SIGKILL)
        self.host.wait(timeout=LIMIT)
        self.host = None
        self.assertTrue(os.path.exists(os.path.join(self.staging, "import.db")))
        os.unlink(big)

        self.start_host()
        before = len(self.replies())
        self.request(pid, source)
        self.wait_for(lambda: len(self.replies()) > before, "the second answer")
        self.assertEqual(self.replies()[before].get("result"), "0", self.replies())
        self.assert_populated("Killed", pid, files, 10)
        self.assertFalse(os.path.exists(partial))


if __name__ == "__main__":
    unittest.main()
