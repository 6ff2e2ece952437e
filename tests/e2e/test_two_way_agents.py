"""Two real agents of one user (A and B) holding one project through the emulator's fan-out, for
what the other two-computer suite leaves out: files from empty to 200 MiB arriving whole with their
times, the sync switch withdrawing and restoring the service's sync messages, a file arriving
while every download B runs at once is held open, and either agent killed in the middle of a
transfer and started again (both folders equal afterwards, both sync databases sound, no cache
file left)."""
import hashlib
import os
import plistlib
import re
import signal
import sqlite3
import subprocess
import time
import unittest

from agent_harness import emit_settings_changed, require_bus_and_agent
from session_harness import EmulatorProcess
from sync_harness import SMARTLOCK_TAKEN
from test_two_computers import OLD, Computer, computer_accounts

LIMIT = 100.0  # seconds for a change to reach the other computer; only reached when it does not
BIG = 200 << 20
CHUNK = 65536  # the emulator's download chunk
PUSH = 0x92  # srv_sync_push_file, as the dispatcher names an unhandled one
# The download cache's names: the service's id and lut (".pdf"/".jpg" kept for previews).
CACHE_NAME = re.compile(r"^\d+-\d+(\.pdf|\.jpg)?$")


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_whole(path, size, islands=(), mtime=OLD):
    """A file of size bytes made beside its place and moved in whole. Random bytes fill it unless
    islands name (offset, length) runs of random bytes in a sparse file (holes read as zeros)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    staging = os.path.join(os.path.dirname(path), ".staging-" + os.path.basename(path))
    with open(staging, "wb") as f:
        if islands:
            f.truncate(size)
            for offset, length in islands:
                f.seek(offset)
                f.write(os.urandom(length))
        else:
            f.write(os.urandom(size))
    os.utime(staging, (mtime, mtime))
    os.replace(staging, path)
    return md5_of(path)


def big_file(path, mtime=OLD):
    """200 MiB, sparse but for random runs at the start, across the middle and at the very end
    (the last one shorter than a chunk): a misplaced or missing chunk changes the MD5."""
    return write_whole(path, BIG, islands=((0, 3 << 20), (BIG // 2 - 12345, 1 << 20), (BIG - 1000, 1000)),
                       mtime=mtime)


def listing(root):
    """path -> None for a folder, (size, mtime) for a file, hidden names left out."""
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root) + "/"] = None
        for f in files:
            if f.startswith("."):
                continue
            try:
                st = os.stat(os.path.join(folder, f))
            except FileNotFoundError:
                continue
            out[os.path.relpath(os.path.join(folder, f), root)] = (st.st_size, int(st.st_mtime))
    return out


def full_tree(root):
    """listing() with each file's MD5: path -> None | (md5, size, mtime)."""
    return {p: v if v is None else (md5_of(os.path.join(root, p)),) + v for p, v in listing(root).items()}


class Agent(Computer):
    """One computer's agent that can be killed and started again on the same home."""

    def __init__(self, *args):
        super().__init__(*args)
        # No bandwidth limit: the settings' default (1000 KiB/s) would take minutes per 200 MiB.
        self.update_settings(max_allowed_upload_speed=0, max_allowed_download_speed=0)

    def update_settings(self, **values):
        path = os.path.join(self.account_folder, "user_info.plist")
        with open(path, "rb") as f:
            info = plistlib.load(f)
        info.update(values)
        with open(path, "wb") as f:
            plistlib.dump(info, f)
        self.trace_level = int(info.get("trace_level", self.trace_level))

    def start(self):
        if self.agent is None and any("Sync start Engine" in m for m in self.home.messages()):
            self.restart()
        else:
            super().start()

    def restart(self, announce=True):
        """Started again on the same home; announce: the agent event "smartlock-initialized" sent
        as a desktop program would (no program is on the bus either way)."""
        # The log already holds the first run's engine start: the new one is counted.
        starts = sum("Sync start Engine" in m for m in self.home.messages())
        self.agent = self.home.start_agent(self.account.agent_id)
        self.test.addCleanup(self.stop)
        deadline = time.monotonic() + LIMIT
        while sum("Sync start Engine" in m for m in self.home.messages()) <= starts:
            self.test.assertLess(time.monotonic(), deadline, self.dump())
            time.sleep(0.1)
        if announce:
            self.smartlock_initialized()

    def smartlock_initialized(self):
        # Taken once the agent notes it (gdbus returns once it is sent).
        since = len(self.home.messages())
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr", "--signal",
                        "com.velko.client.AgentEvent",
                        "{'agent-id': <'%s'>, 'event_name': <'sync_request'>, 'command': <'smartlock-initialized'>}"
                        % self.account.agent_id],
                       env=self.home.env, check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)
        if self.trace_level >= 4:  # else the agent does not log it
            self.test.assertTrue(self.home.wait_for_log(SMARTLOCK_TAKEN, LIMIT, since=since), self.dump())

    def kill(self):
        self.agent.signal_group(signal.SIGKILL)
        self.agent.wait(30)
        self.agent = None

    @property
    def account_folder(self):
        return self.home.account_folder(self.account.agent_id)

    @property
    def database(self):
        return os.path.join(self.account_folder, "sync_%s.db" % self.rcid)

    def cache_files(self):
        """Download cache files and cache copies left anywhere in the home."""
        left = []
        for folder, _, files in os.walk(self.home.root):
            inside_cache = os.path.basename(folder) == ".FileCache"
            left += [os.path.join(folder, f) for f in files
                     if (inside_cache and CACHE_NAME.match(f)) or f.endswith(".copy")]
        return sorted(left)

    def set_sync(self, on):
        """two_way_sync written and announced as the settings program does (hint 0x1)."""
        self.update_settings(two_way_sync=on)
        emit_settings_changed(self.home.env, self.account.agent_id, 0x1)


class TwoWayAgentsCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_bus_and_agent()

    def setUp(self):
        accounts = computer_accounts(self, "AB")
        self.emu = EmulatorProcess(accounts)
        self.addCleanup(self.emu.close)
        self.emu.control("team_user", user_id="501", name="Ann", rcids=[a.rcid for a in accounts])
        self.a, self.b = (Agent(self, self.emu, acc, "501") for acc in accounts)

    def project(self, name):
        pid = self.emu.control("project_add", owner="501", name=name, members={})["projectid"]
        for computer in (self.a, self.b):
            if computer.agent is None:
                computer.start()
            self.emu.control("fanout_subscribe", rcid=computer.rcid, projectid=pid)
        self.wait(lambda: all(os.path.isdir(c.path(name)) for c in (self.a, self.b)), "project folders")
        return pid

    def wait(self, done, what, limit=LIMIT, project=None):
        deadline = time.monotonic() + limit
        while True:
            value = done()
            if value or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if not value:
            pending = [r for r in self.emu.control("fanout_state")["records"] if r["answer"] != "cl_ok"]
            trees = "\n".join("%s: %s" % (c.rcid, listing(c.path(project))) for c in (self.a, self.b)) \
                if project else ""
            self.fail("%s not reached in %g s\n%s\npending %s\n%s\n%s" % (
                what, limit, trees, pending[-20:], self.a.dump(), self.b.dump()))
        return value

    def same(self, project, limit=LIMIT):
        """Waits until B lists what A lists (sizes and times), then compares the MD5s of both."""
        def listed():
            here, there = listing(self.a.path(project)), listing(self.b.path(project))
            return here == there and here
        self.wait(listed, "the same files in %s on both computers" % project, limit, project)
        here, there = full_tree(self.a.path(project)), full_tree(self.b.path(project))
        self.assertEqual(there, here)
        return here

    def assert_sound(self):
        """Both agents stopped the way the desktop programs stop them; their sync databases pass
        SQLite's integrity check and no download cache file or cache copy is left."""
        for computer in (self.a, self.b):
            # The other computer may hold a file before its sender has read the service's answer
            # to the push and removed the push's cache copy: waited for, then checked for good.
            self.wait(lambda: not computer.cache_files(), "no cache file left at %s" % computer.rcid)
        for computer in (self.a, self.b):
            computer.stop()
            self.assertTrue(os.path.exists(computer.database), sorted(os.listdir(computer.account_folder)))
            with sqlite3.connect("file:%s?mode=ro" % computer.database, uri=True) as conn:
                # The agent's case-insensitive collation; these names are plain ASCII.
                conn.create_collation("utf8ci", lambda x, y: (x.casefold() > y.casefold()) -
                                      (x.casefold() < y.casefold()))
                self.assertEqual(conn.execute("PRAGMA integrity_check").fetchall(), [("ok",)], computer.dump())
            self.assertEqual(computer.cache_files(), [], computer.dump())

    def test_files_from_empty_to_200_mib_arrive_whole_with_their_times(self):
        self.project("Sizes")
        made = {}
        for n, (name, size) in enumerate((("empty.txt", 0), ("one byte.bin", 1), ("ten.bin", 10 << 20))):
            made[name] = (write_whole(self.a.path("Sizes", name), size, mtime=OLD + n * 3600), size, OLD + n * 3600)
        made["nested/big.bin"] = (big_file(self.a.path("Sizes", "nested/big.bin"), OLD + 7200), BIG, OLD + 7200)
        made["nested/"] = None
        tree = self.same("Sizes", limit=2 * LIMIT)
        self.assertEqual(tree, made)
        # hashlib's MD5 is md5sum's.
        big = self.b.path("Sizes", "nested/big.bin")
        summed = subprocess.run(["md5sum", "--", big], check=True, stdout=subprocess.PIPE, timeout=LIMIT)
        self.assertEqual(summed.stdout.split()[0].decode(), made["nested/big.bin"][0])

    def switch_b(self, on):
        """B's sync switched; its session logs in again after a change of the user's settings, and
        a message pushed before that would go to the closed connection."""
        def logins():
            return self.emu.events("login")
        def of_b(e):
            return e.get("rcid") == self.b.rcid and e.get("verdict") == "ok"
        before = len([e for e in logins() if of_b(e)])
        self.b.set_sync(on)
        self.assertGreater(len(self.emu.wait_events("login", before + 1, limit=LIMIT, where=of_b)), before,
                           self.b.dump())

    def test_sync_switched_off_leaves_the_services_messages_unhandled_and_on_again_catches_up(self):
        self.project("Switch")
        write_whole(self.a.path("Switch", "before.txt"), 10)
        self.same("Switch")

        self.switch_b(False)
        unhandled = sum("Unhandled message: type=0x%x," % PUSH in m for m in self.b.home.messages())
        while_off = write_whole(self.a.path("Switch", "while off.txt"), 20, mtime=OLD + 60)

        def refused():
            return [r for r in self.emu.control("fanout_state", rcid=self.b.rcid)["records"]
                    if r["type"] == 146 and r["answer"] == "cl_error" and r["text"] == "Unknown message"]
        self.wait(refused, "the push to B refused as an unknown message")
        self.assertTrue(self.b.home.wait_for_log("Unhandled message: type=0x%x," % PUSH, LIMIT), self.b.dump())
        self.assertGreater(sum("Unhandled message: type=0x%x," % PUSH in m for m in self.b.home.messages()),
                           unhandled)
        self.assertNotIn("while off.txt", listing(self.b.path("Switch")))

        self.switch_b(True)
        tree = self.same("Switch")
        self.assertEqual(tree["while off.txt"], (while_off, 20, OLD + 60))

    def test_b_killed_in_the_middle_of_a_200_mib_download_ends_equal(self):
        self.project("Download")
        write_whole(self.a.path("Download", "small.txt"), 100)
        self.same("Download")
        # The service sends B twenty chunks of the big file and then nothing more: B waits inside it.
        self.emu.control("fanout_fault", kind="hold", rcid=self.b.rcid, after_chunks=20)
        md5 = big_file(self.a.path("Download", "big.bin"))

        def partial():
            return [f for f in self.b.cache_files() if os.path.getsize(f) >= 20 * CHUNK]
        self.wait(partial, "the download under way at B", limit=2 * LIMIT)
        self.b.kill()
        self.b.start()
        tree = self.same("Download", limit=2 * LIMIT)
        self.assertEqual(tree["big.bin"], (md5, BIG, OLD))
        self.assert_sound()

    def test_b_started_again_without_desktop_programs_takes_changes_at_once(self):
        # No desktop program is on the bus to confirm commits: the downloads that follow B's
        # start are placed at once, not after the engine's next ask 300 s later.
        self.project("Restart")
        write_whole(self.a.path("Restart", "first.txt"), 10)
        self.same("Restart")
        self.b.stop()
        away = write_whole(self.a.path("Restart", "while away.txt"), 30, mtime=OLD + 60)
        since = len(self.b.home.messages())
        self.b.restart(announce=False)
        cut = write_whole(self.a.path("Restart", "cut 2.mov"), 2 << 20, mtime=OLD + 120)
        tree = self.same("Restart")
        self.assertEqual((tree["while away.txt"], tree["cut 2.mov"]),
                         ((away, 30, OLD + 60), (cut, 2 << 20, OLD + 120)))
        self.assertFalse([m for m in self.b.home.messages()[since:] if "postpone 1" in m], self.b.dump())
        self.assert_sound()

    def test_a_download_b_has_no_room_for_arrives_once_one_of_its_transfers_ends(self):
        self.project("Busy")
        write_whole(self.a.path("Busy", "first.txt"), 10)
        self.same("Busy")
        # B's transfer service runs as many downloads at once as it takes; the service sends
        # nothing of these, so none of them ends.
        cap = 64
        self.emu.control("fanout_fault", kind="hold", rcid=self.b.rcid, after_chunks=0, count=cap)
        for n in range(cap):
            write_whole(self.a.path("Busy", "held/%02d.bin" % n), 1000 + n)

        def held():
            return len([r for r in self.emu.control("fanout_state", rcid=self.b.rcid)["records"]
                        if r["type"] == 146 and r["fault"] == "hold"]) >= cap
        self.wait(held, "%d downloads held open at B" % cap, project="Busy")
        last = write_whole(self.a.path("Busy", "last.txt"), 4321)
        self.assertTrue(self.b.home.wait_for_log("%d transfers are running" % cap, LIMIT), self.b.dump())
        # One ends: the file B had no room for comes once the service sends it again.
        self.emu.control("fanout_release", rcid=self.b.rcid, count=1)
        self.wait(lambda: os.path.exists(self.b.path("Busy", "last.txt"))
                  and md5_of(self.b.path("Busy", "last.txt")) == last, "last.txt at B", project="Busy")
        self.emu.control("fanout_release", rcid=self.b.rcid, count=cap - 1)
        self.same("Busy")
        self.assert_sound()

    def test_a_project_suspended_while_its_folder_is_missing_is_resumed_once_the_folder_is_back(self):
        pid = self.project("Away")
        write_whole(self.a.path("Away", "first.txt"), 10)
        self.same("Away")
        # B starts while its projects folder is elsewhere: its projects have no folder.
        self.b.stop()
        projects = self.b.projects
        os.rename(projects, projects + ".away")
        self.addCleanup(lambda: os.path.isdir(projects + ".away") and os.rename(projects + ".away", projects))
        since = len(self.b.home.messages())
        self.b.start()
        self.assertTrue(self.b.home.wait_for_log("Master project folder missing", LIMIT, since=since), self.b.dump())

        def suspends(flag):
            return [r for r in self.emu.control("project_suspends")["requests"]
                    if r["projectid"] == pid and r["suspend"] == flag]
        made = write_whole(self.a.path("Away", "while away.txt"), 77)
        self.wait(lambda: suspends("y"), "the project suspended by B", project="Away")
        self.assertEqual({r["reason"] for r in suspends("y")}, {"InvalidProject"}, self.b.dump())
        # The folder is back: B resumes the project and the service sends the file again.
        os.rename(projects + ".away", projects)
        arrived = self.b.path("Away", "while away.txt")
        self.wait(lambda: os.path.exists(arrived) and md5_of(arrived) == made, "the file at B", limit=2 * LIMIT,
                  project="Away")
        self.assertEqual(len(suspends("n")), 1, self.b.dump())
        self.same("Away")
        self.assert_sound()

    def test_a_killed_in_the_middle_of_an_upload_ends_equal(self):
        self.project("Upload")
        write_whole(self.a.path("Upload", "small.txt"), 100)
        self.same("Upload")
        # The service stops reading A's next upload after two chunks: A is inside it.
        self.emu.control("upload_plan", stall_after_chunks=2)
        md5 = write_whole(self.a.path("Upload", "inner/large.bin"), 24 << 20)
        self.wait(lambda: any(u.get("chunks", 0) >= 2 for u in self.emu.control("uploads")["uploads"]),
                  "the upload under way at A")
        self.a.kill()
        after = write_whole(self.a.path("Upload", "after the kill.txt"), 33, mtime=OLD + 5)
        self.a.start()
        tree = self.same("Upload", limit=2 * LIMIT)
        self.assertEqual((tree["inner/large.bin"][0], tree["after the kill.txt"][0]), (md5, after))
        self.assert_sound()


if __name__ == "__main__":
    unittest.main()
