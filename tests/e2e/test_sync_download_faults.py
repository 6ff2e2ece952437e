"""What can go wrong while a change of one computer reaches another: a download cut off with its
connection, a content announcement whose chunks follow at once, the receiving agent killed in
the middle of a download, a folder deleted elsewhere while this computer holds a change in it,
and a disk too full to take the file. Real agents (A and B, two computers of one user) against
the service emulator's fan-out over loopback, as test_two_computers.py runs them."""
import glob
import hashlib
import os
import shutil
import signal
import sqlite3
import subprocess
import time
import unittest

import disk_full_table
from agent_harness import BusMonitor
# The module, not its test class: a class imported here would run its own tests again.
import test_two_computers as two_computers
from test_two_computers import OLD, write

PUSH_FILE, PARTIAL_INFO = 146, 168
SYNC_ERROR_OUT_OF_DISKSPACE, SYNC_ERROR_DISK_QUOTA_EXCEEDED = 12, 18


def md5(data):
    return hashlib.md5(data).hexdigest()


class DownloadFaultsCase(unittest.TestCase):
    # The two-computer harness, without its own tests.
    setUpClass = two_computers.TwoComputersCase.__dict__["setUpClass"]
    setUp = two_computers.TwoComputersCase.setUp
    project = two_computers.TwoComputersCase.project
    wait = two_computers.TwoComputersCase.wait
    same = two_computers.TwoComputersCase.same
    service = two_computers.TwoComputersCase.service

    def records(self, computer, msg_type=None):
        return [r for r in self.emu.control("fanout_state", rcid=computer.rcid)["records"]
                if msg_type is None or r["type"] == msg_type]

    def cache_files(self, computer):
        """What the agent's download cache holds (the files named after a service id)."""
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(computer.projects, ".FileCache", "*"))
                      if os.path.basename(p)[:1].isdigit())

    def integrity(self, computer):
        computer.stop()
        account = computer.home.account_folder(computer.account.agent_id)
        db = os.path.join(account, "sync_%s.db" % computer.rcid)
        self.assertTrue(os.path.exists(db), sorted(os.listdir(account)))
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
            conn.create_collation("utf8ci", lambda a, b: (a.casefold() > b.casefold()) - (a.casefold() < b.casefold()))
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchall(), [("ok",)])

    def test_a_download_cut_with_its_connection_resumes_at_the_offset_the_agent_answers(self):
        computers = (self.a, self.b)
        self.project("Cut", computers)
        # 40 chunks of 64 KiB reach B, then its connection goes.
        self.emu.control("fanout_fault", kind="cut", rcid=self.b.rcid, after_chunks=40)
        data = os.urandom(8 << 20)
        write(self.a.path("Cut", "large.bin"), data)
        self.same("Cut", computers, {"large.bin": (md5(data), len(data), OLD)})

        pushes = self.records(self.b, PUSH_FILE)
        asked = self.records(self.b, PARTIAL_INFO)
        self.assertEqual(len(asked), 1, asked)
        self.assertEqual(asked[0]["answer"], "cl_ok", asked)
        self.assertTrue(asked[0]["text"].startswith("offset="), asked)
        offset = int(asked[0]["text"][len("offset="):])
        self.assertGreater(offset, 0, "nothing of the cut transfer was kept\n%s" % self.b.dump())
        self.assertLessEqual(offset, 40 * 65536)
        resumed = [p for p in pushes if p["id"] > asked[0]["id"]]
        self.assertEqual([p["parameters"].get("offset") for p in resumed], [str(offset)], pushes)
        self.assertEqual(resumed[0]["answer"], "cl_ok", resumed)
        self.assertEqual(self.cache_files(self.b), [])

    def test_a_hundred_announcements_followed_at_once_by_their_chunks_all_arrive(self):
        computers = (self.a, self.b)
        self.project("Many", computers)
        expected = {}
        for n in range(100):
            # Sizes from empty to a few chunks, each content its own.
            data = os.urandom((n * 2731) % 200000) + b"%d" % n
            write(self.a.path("Many", "f%03d.bin" % n), data)
            expected["f%03d.bin" % n] = (md5(data), len(data), OLD)
        # A hundred uploads and a hundred downloads, not one change: a loaded sanitizer run has
        # been seen taking over a minute for them while both agents kept moving.
        self.same("Many", computers, expected, limit=4 * two_computers.LIMIT)
        # B answers each push once its file is stored: the last answers may follow the files.
        self.wait(lambda: all(p["answer"] is not None for p in self.records(self.b, PUSH_FILE)), computers,
                  "B's answers to the pushes")
        pushes = self.records(self.b, PUSH_FILE)
        # Every one answered ok the first time: none was refused and sent again.
        self.assertEqual(len(pushes), 100, [(p["parameters"]["filename"], p["answer"], p["text"]) for p in pushes])
        self.assertEqual([p for p in pushes if p["answer"] != "cl_ok"], [])
        self.assertEqual([m for m in self.b.home.messages() if "not found" in m and "file ID" in m], [])

    def test_an_agent_killed_mid_download_leaves_no_partial_file_and_fetches_it_again(self):
        computers = (self.a, self.b)
        self.project("Kill", computers)
        # B gets eight chunks, then nothing more: the download stays under way until the kill.
        self.emu.control("fanout_fault", kind="hold", rcid=self.b.rcid, after_chunks=8)
        data = os.urandom(6 << 20)
        write(self.a.path("Kill", "movie.bin"), data)

        def under_way():
            return any("Sync request download file(" in m and "movie.bin" in m for m in self.b.home.messages()) \
                and any(os.path.getsize(os.path.join(self.b.projects, ".FileCache", f)) > 0
                        for f in self.cache_files(self.b))
        self.wait(under_way, computers, "B inside the download")
        self.b.agent.signal_group(signal.SIGKILL)
        self.b.agent.wait(30)
        self.b.agent = None
        self.assertFalse(os.path.exists(self.b.path("Kill", "movie.bin")), "a partial file stands in place")
        self.assertEqual(self.b.tree("Kill"), {})

        self.b.start()
        self.same("Kill", computers, {"movie.bin": (md5(data), len(data), OLD)})
        pushes = self.records(self.b, PUSH_FILE)
        self.assertEqual([p["answer"] for p in pushes if p["answer"] is not None], ["cl_ok"], pushes)
        self.assertEqual(self.cache_files(self.b), [])
        self.integrity(self.b)

    def edit_in_place(self, path, data, mtime):
        """A change of the file itself (same inode), as an application saves in place."""
        with open(path, "r+b") as f:
            f.truncate(0)
            f.write(data)
        os.utime(path, (mtime, mtime))

    def unsent_change_on_b(self, project, relative, data):
        """B changes the file; its push reaches the service but is never answered, so the change
        stays unsent on B."""
        before = len(self.emu.control("sync_pushes")["pushes"])
        self.emu.control("sync_push_script", answers=[{"answer": "none"}])
        self.edit_in_place(self.b.path(project, relative), data, OLD + 50)
        self.wait(lambda: len(self.emu.control("sync_pushes")["pushes"]) > before, (self.a, self.b),
                  "B's push of its change")

    def assert_in_trash(self, computer, contents):
        trash = os.path.join(computer.home.env["XDG_DATA_HOME"], "Trash")
        for name, content in contents.items():
            with self.subTest(name):
                self.wait(lambda: os.path.exists(os.path.join(trash, "files", name)), (computer,),
                          "%s in the trash" % name)
                with open(os.path.join(trash, "files", name), "rb") as f:
                    self.assertEqual(f.read(), content)
                with open(os.path.join(trash, "info", name + ".trashinfo"), encoding="utf-8") as f:
                    info = f.read().splitlines()
                self.assertEqual(info[0], "[Trash Info]")
                self.assertTrue(any(line.startswith("Path=/") for line in info), info)
                self.assertTrue(any(line.startswith("DeletionDate=") for line in info), info)

    def test_a_folder_deleted_elsewhere_keeps_a_changed_file_and_trashes_files_never_synced(self):
        computers = (self.a, self.b)
        pid = self.project("Del", computers)
        write(self.a.path("Del", "edited/changed.txt"), b"as the service has it")
        write(self.a.path("Del", "edited/plain.txt"), b"plain")
        write(self.a.path("Del", "scratch/kept.txt"), b"kept")
        write(self.a.path("Del", "other.txt"), b"other")
        self.same("Del", computers)
        # Names the agent never syncs (the default filter): B's own.
        write(self.b.path("Del", "scratch/draft.tmp"), b"draft")
        write(self.b.path("Del", "scratch/~$kept.txt"), b"owner file")
        self.unsent_change_on_b("Del", "edited/changed.txt", b"changed on B")

        shutil.rmtree(self.a.path("Del", "edited"))
        shutil.rmtree(self.a.path("Del", "scratch"))
        # The folder of the never-synced files goes, they go to B's trash; the folder with B's
        # change stays with it (and is made again at the service), the rest of it goes.
        self.wait(lambda: not os.path.exists(self.b.path("Del", "scratch")), computers, "scratch gone on B",
                  project="Del")
        self.assert_in_trash(self.b, {"draft.tmp": b"draft", "~$kept.txt": b"owner file"})
        self.wait(lambda: any(p.rstrip("/") == "edited" and i["type"] == "folder" for p, i in self.service(pid).items())
                  and not os.path.exists(self.b.path("Del", "edited/plain.txt")),
                  computers, "edited made again at the service", project="Del")
        with open(self.b.path("Del", "edited/changed.txt"), "rb") as f:
            self.assertEqual(f.read(), b"changed on B")
        self.assertEqual(sorted(self.b.tree("Del")), ["edited/", "edited/changed.txt", "other.txt"])

    def test_a_project_deleted_at_the_service_keeps_a_changed_file_with_one_notice(self):
        computers = (self.a, self.b)
        pid = self.project("Gone", computers)
        write(self.a.path("Gone", "inner/changed.txt"), b"as the service has it")
        write(self.a.path("Gone", "inner/plain.txt"), b"plain")
        self.same("Gone", computers)
        monitor = BusMonitor(self.b.home.env)
        self.addCleanup(monitor.close)
        write(self.b.path("Gone", "inner/draft.tmp"), b"draft")
        self.unsent_change_on_b("Gone", "inner/changed.txt", b"changed on B")

        # The service deletes the project for B (154).
        self.emu.control("fanout_unsubscribe", rcid=self.b.rcid, projectid=pid)
        denied = "Sync: DELETE_MODIFIED_DENIED for "
        self.wait(lambda: any(denied in m for m in self.b.home.messages()), computers, "the denial on B")
        self.assert_in_trash(self.b, {"draft.tmp": b"draft"})
        with open(self.b.path("Gone", "inner/changed.txt"), "rb") as f:
            self.assertEqual(f.read(), b"changed on B")
        self.assertFalse(os.path.exists(self.b.path("Gone", "inner/plain.txt")))
        # Told once: the folders are looked at again only after 900 s.
        time.sleep(3)
        self.assertEqual([m for m in self.b.home.messages() if denied in m][1:], [])
        self.assertEqual(len([e for e in monitor.seen("AgentEvent", event_name="permissions_violations")
                              if e.get("agent-id") in (None, self.b.account.agent_id)]), 1)

    def small_disk_for(self, computer, megabytes):
        """The computer's projects folder on a tmpfs of its own, unmounted at the end."""
        why = disk_full_table.can_mount()
        if why:
            self.skipTest("cannot mount a tmpfs here: %s" % why)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % megabytes, "tmpfs",
                               computer.projects], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Registered after the home's removal, so it runs before it (and after the agent's stop).
        self.addCleanup(subprocess.run, ["umount", "-l", computer.projects], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)

        def resize(size):
            done = subprocess.run(["mount", "-o", "remount,size=%dm" % size, computer.projects],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
        return resize

    def test_a_disk_without_the_reserve_refuses_the_download_and_takes_it_once_space_returns(self):
        computers = (self.a, self.b)
        # Far less than the 500 MiB the agent keeps free beside a download.
        resize = self.small_disk_for(self.b, 64)
        pid = self.project("Low", computers)
        self.emu.control("project_sizes", sizes={pid: 1 << 20})
        monitor = BusMonitor(self.b.home.env)
        self.addCleanup(monitor.close)
        data = os.urandom(1 << 20)
        write(self.a.path("Low", "big.bin"), data)

        self.wait(lambda: any(m.startswith("Cannot download, low disk space: ") for m in self.b.home.messages()),
                  computers, "the refusal on B")
        # The agent logs the refusal before its answer goes out: the service records it a moment later.
        refused = self.wait(lambda: [r for r in self.records(self.b, PUSH_FILE) if r["answer"] == "cl_error"],
                            computers, "the refusal at the service")
        self.assertEqual({r["text"] for r in refused}, {"OUT_OF_DISK_SPACE"}, refused)

        def suspended(flag):
            return [r for r in self.emu.control("project_suspends")["requests"]
                    if r["projectid"] == pid and r["suspend"] == flag]
        self.wait(lambda: suspended("y"), computers, "the project suspended")
        self.assertEqual({r["reason"] for r in suspended("y")}, {"OutOfDisk"})
        agent_id = self.b.account.agent_id
        low = monitor.wait_for("AgentEvent", 30, event_name="sync_error", error=SYNC_ERROR_OUT_OF_DISKSPACE, low=1)
        self.assertEqual([e.get("path") for e in low if e.get("agent-id") in (None, agent_id)], [self.b.projects])
        # Nothing of the file on B, in place or in the download cache.
        self.assertEqual(self.b.tree("Low"), {})
        self.assertEqual(self.cache_files(self.b), [])

        resize(2048)
        # The agent looks at the free space every 30 s, resumes the project, and the service
        # sends the file again.
        self.same("Low", computers, {"big.bin": (md5(data), len(data), OLD)})
        self.assertEqual(len(suspended("n")), 1, self.b.dump())
        cleared = monitor.wait_for("AgentEvent", 30, event_name="sync_error", error=SYNC_ERROR_OUT_OF_DISKSPACE,
                                   low=0)
        self.assertTrue([e for e in cleared if e.get("agent-id") in (None, agent_id)], monitor.seen("AgentEvent"))
        self.assertEqual(self.cache_files(self.b), [])


    def test_a_quota_of_nothing_refuses_the_download_and_turns_sync_off(self):
        computers = (self.a, self.b)
        self.b.home.env["ZMR_TEST_SYNC_DISK_QUOTA"] = "0"
        self.project("Quota", computers)
        monitor = BusMonitor(self.b.home.env)
        self.addCleanup(monitor.close)
        data = os.urandom(70000)
        write(self.a.path("Quota", "new.bin"), data)

        refusal = "Cannot download, disk quota exhausted: allocated 0 file %d quota 0" % len(data)
        self.wait(lambda: any(refusal in m for m in self.b.home.messages()), computers, "the refusal on B")
        pushes = self.records(self.b, PUSH_FILE)
        self.wait(lambda: [r for r in self.records(self.b, PUSH_FILE) if r["answer"] == "cl_error"], computers,
                  "the answer to the service")
        self.assertEqual({r["text"] for r in self.records(self.b, PUSH_FILE) if r["answer"]}, {"OUT_OF_DISK_SPACE"})
        notices = monitor.wait_for("AgentEvent", 30, event_name="sync_error", error=SYNC_ERROR_DISK_QUOTA_EXCEEDED)
        self.assertTrue([e for e in notices if e.get("agent-id") in (None, self.b.account.agent_id)],
                        monitor.seen("AgentEvent"))
        connection = str(pushes[-1]["connection"])
        self.wait(lambda: (self.emu.control("sync_states")["latest"].get(connection) or {}).get("syncstate") == "off",
                  computers, "sync switched off on B")
        # Nothing of the file on B, in place or in the download cache.
        self.assertEqual(self.b.tree("Quota"), {})
        self.assertEqual(self.cache_files(self.b), [])


if __name__ == "__main__":
    unittest.main()
