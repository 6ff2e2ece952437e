"""Two real agents of one user (A and B) holding one project through the emulator's fan-out,
either of them killed with SIGKILL at a random moment of the project's traffic and started again;
and the same files written under a CPU load.

The kill table: a seed picks, for each run, whom to kill (A or B), during what (an upload of
new files or of a rewritten large file, a download of them, a folder renamed, a batch of files
deleted; each in turn, in an order the seed shuffles) and how far into it. Right after the kill
the killed agent's sync database must pass SQLite's integrity check; a file is written on its
side while it is down; it is started again. Then both project folders must hold exactly the
tree the test wrote: every file written (names, sizes, times and MD5s, on both sides), nothing
deleted coming back, nothing else inside the project folder (no partial or temporary file, no
conflict copy). At the end both databases pass the check once more, no download cache file is
left and the service holds every file with its MD5.

The seed is printed first; ZMR_KILL_TABLE_SEED sets it, and the run the table failed in is named
in the failure. CI runs the small table: four runs, one of each kind, over 60 small files and a
3 MiB file, with runs of 100 files and of 40 deletes (30-60 s with a release build of the agent
on a busy machine; a sanitizer's agent takes a few times that). By hand, with a release build of
the agent configured with -DVELKO_TEST_HOOKS=ON, on a session bus:

    cd tests/e2e
    ZMR_KILL_TABLE=full ZMR_AGENT=<build>/bin/zmrAgent \\
        dbus-run-session -- python3 -m unittest -v test_sync_kill_table

runs the full table (30 runs over 10,000 small files in 100 folders and a 256 MiB file, with runs
of 500 files and of 500 deletes; some 12 minutes) and the load run (some 5 minutes), which is
skipped otherwise: the 10,000 files and the large file written on A while three busy loops per
core the test may use keep the machine busy, every one of them on B and at the service
afterwards. ZMR_KILL_TABLE_RUNS sets the number of runs of the table. The busy loops take every
core the test is allowed: on a shared machine pin the load run to a few
(taskset -c 4-7 ... test_sync_kill_table.LoadTest).
"""
import dataclasses
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from agent_harness import children, require_bus_and_agent
from session_harness import EmulatorProcess
from sync_harness import SMARTLOCK_TAKEN, md5sums
from test_two_computers import OLD, computer_accounts
from test_two_way_agents import CACHE_NAME, Agent

PROJECT = "Table"
MOMENTS = ("upload", "download", "rename", "deletes")


@dataclasses.dataclass(frozen=True)
class Sizes:
    folders: int      # of small files, at the start
    per_folder: int
    big: int          # bytes of the large file
    runs: int
    batch: int        # small files of one upload or download run
    deletes: int      # files of one delete run
    window: float     # seconds a kill may come after a rename (or a delete on the writer)
    limit: float      # seconds for both folders to be in step once the killed agent is back
    poll: float       # seconds between looks at the folders


SMALL = Sizes(folders=6, per_folder=10, big=3 << 20, runs=4, batch=100, deletes=40, window=2.0, limit=150.0,
              poll=0.2)
FULL = Sizes(folders=100, per_folder=100, big=256 << 20, runs=30, batch=500, deletes=500, window=5.0,
             limit=1800.0, poll=1.0)


def sizes():
    chosen = FULL if os.environ.get("ZMR_KILL_TABLE") == "full" else SMALL
    if os.environ.get("ZMR_AGENT_SANITIZER") == "thread":
        # ThreadSanitizer's agent runs several times slower.
        chosen = dataclasses.replace(chosen, limit=4 * chosen.limit)
    if os.environ.get("ZMR_KILL_TABLE_RUNS"):
        chosen = dataclasses.replace(chosen, runs=int(os.environ["ZMR_KILL_TABLE_RUNS"]))
    return chosen


@dataclasses.dataclass
class Run:
    number: int
    moment: str     # one of MOMENTS
    victim: str     # "A" or "B": killed
    writer: str     # who changes the project
    payload: str    # "small files" or "large file" for an upload or a download, else ""
    point: float    # how far into the change the kill comes (0..1)
    killed: str = ""  # what the kill met, once done

    def __str__(self):
        what = "%s of the %s" % (self.moment, self.payload) if self.payload else self.moment
        return "run %d: %s killed during the %s (written on %s) at %.0f%%%s" % (
            self.number, self.victim, what, self.writer, 100 * self.point,
            ", " + self.killed if self.killed else "")


def table(seed, runs):
    """The runs a seed stands for: the moments in blocks of four, each block shuffled."""
    rng = random.Random(seed)
    moments = []
    while len(moments) < runs:
        block = list(MOMENTS)
        rng.shuffle(block)
        moments += block
    out = []
    for n, moment in enumerate(moments[:runs]):
        victim = rng.choice("AB")
        other = "B" if victim == "A" else "A"
        writer = {"upload": victim, "download": other}.get(moment) or rng.choice("AB")
        payload = ""
        if moment in ("upload", "download"):
            payload = "large file" if rng.random() < 0.3 else "small files"
        out.append(Run(n + 1, moment, victim, writer, payload, rng.uniform(0.05, 0.95)))
    return out


def stat_tree(root):
    """Everything below root, hidden names too: path -> None for a folder, (size, mtime) for a
    file (a name gone meanwhile is left out)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root) + "/"] = None
        for f in files:
            try:
                st = os.lstat(os.path.join(folder, f))
            except FileNotFoundError:
                continue
            out[os.path.relpath(os.path.join(folder, f), root)] = (st.st_size, int(st.st_mtime))
    return out


def integrity(database):
    """SQLite's integrity check of a copy of a database and its write-ahead log, as a killed
    agent left them (the copy is opened for writing: the log is replayed as the agent's next
    start would)."""
    with tempfile.TemporaryDirectory(prefix="zmr-killtable-db-") as folder:
        copy = os.path.join(folder, "sync.db")
        for suffix in ("", "-wal", "-journal"):
            if os.path.exists(database + suffix):
                shutil.copyfile(database + suffix, copy + suffix)
        conn = sqlite3.connect(copy)
        try:
            # The agent's case-insensitive collation; the names here are plain ASCII.
            conn.create_collation("utf8ci", lambda x, y: (x.casefold() > y.casefold()) -
                                  (x.casefold() < y.casefold()))
            return conn.execute("PRAGMA integrity_check").fetchall()
        finally:
            conn.close()


class TwoAgentsCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_bus_and_agent()

    def setUp(self):
        self.sizes = sizes()
        accounts = computer_accounts(self, "AB")
        self.emu = EmulatorProcess(accounts)
        self.addCleanup(self.emu.close)
        self.emu.control("team_user", user_id="501", name="Ann", rcids=[a.rcid for a in accounts])
        self.a, self.b = (Agent(self, self.emu, acc, "501") for acc in accounts)
        self.computers = {"A": self.a, "B": self.b}
        # path -> None for a folder, (md5, size, mtime) for a file: what both folders must hold.
        self.expected = {}
        self.content = random.Random(0)
        self.context = ""  # the seed and run, for a failure
        pid = self.emu.control("project_add", owner="501", name=PROJECT, members={})["projectid"]
        for computer in (self.a, self.b):
            computer.start()
            self.emu.control("fanout_subscribe", rcid=computer.rcid, projectid=pid)
        self.wait(lambda: all(os.path.isdir(c.path(PROJECT)) for c in (self.a, self.b)), "project folders",
                  self.sizes.limit)

    # -- writing

    def data(self, size):
        return self.content.randbytes(size)

    def write(self, root, relative, data, mtime):
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime, mtime))

    @staticmethod
    def staging(computer):
        """A folder of the computer's home outside its projects (the home goes with the test)."""
        folder = os.path.join(computer.home.root, "staging")
        os.makedirs(folder, exist_ok=True)
        return folder

    def add_folder(self, computer, name, count, mtime):
        """count small files in a new folder made beside the project and moved in whole."""
        made = {name + "/": None}
        root = self.staging(computer)
        for n in range(count):
            data = self.data(self.content.randrange(1, 4096))
            relative = "%s/f%04d.bin" % (name, n)
            self.write(root, relative, data, mtime + n)
            made[relative] = (None, len(data), mtime + n)
        sums = md5sums(sorted(os.path.join(root, p) for p, v in made.items() if v))
        made = {p: v if v is None else (sums[os.path.join(root, p)],) + v[1:] for p, v in made.items()}
        os.rename(os.path.join(root, name), computer.path(PROJECT, name))
        self.expected.update(made)
        return [p for p, v in made.items() if v]

    def write_big(self, computer, mtime):
        """The large file, sparse but for random runs at its start, middle and end, written beside
        the project and moved over the earlier one."""
        size = self.sizes.big
        staging = os.path.join(self.staging(computer), "big.bin")
        with open(staging, "wb") as f:
            f.truncate(size)
            for offset, length in ((0, 1 << 20), (size // 2 - 12345, 1 << 20), (size - 1000, 1000)):
                f.seek(offset)
                f.write(self.data(length))
        os.utime(staging, (mtime, mtime))
        md5 = md5sums([staging])[staging]
        os.replace(staging, computer.path(PROJECT, "big.bin"))
        self.expected["big.bin"] = (md5, size, mtime)
        return md5

    # -- waiting and comparing

    def wait(self, done, what, limit, step=0.2):
        deadline = time.monotonic() + limit
        while True:
            value = done()
            if value or time.monotonic() > deadline:
                break
            time.sleep(step)
        if not value:
            self.fail("%s not reached in %g s\n%s\n%s\n%s" % (what, limit, self.context, self.a.dump(100),
                                                             self.b.dump(100)))
        return value

    def expected_stats(self):
        return {p: v if v is None else v[1:] for p, v in self.expected.items()}

    def difference(self, trees):
        want = self.expected_stats()
        lines = []
        for name, tree in trees.items():
            lines += ["%s lacks %s %s" % (name, p, want[p]) for p in sorted(set(want) - set(tree))]
            lines += ["%s has %s %s, never written" % (name, p, tree[p]) for p in sorted(set(tree) - set(want))]
            lines += ["%s has %s %s, written %s" % (name, p, tree[p], want[p]) for p in sorted(set(want) & set(tree))
                      if want[p] != tree[p]]
        return lines

    def in_step(self, limit=None):
        """Waits until both project folders hold the expected tree by sizes and times, then
        checks their MD5s."""
        want = self.expected_stats()
        state = {}

        def equal():
            state["trees"] = {n: stat_tree(c.path(PROJECT)) for n, c in self.computers.items()}
            return all(t == want for t in state["trees"].values())
        limit = self.sizes.limit if limit is None else limit
        deadline = time.monotonic() + limit
        while not equal():
            if time.monotonic() > deadline:
                lines = self.difference(state["trees"])
                self.fail("the project folders not in step in %g s (%d differences)\n%s\n%s\n%s\n%s" % (
                    limit, len(lines), self.context, "\n".join(lines[:60]), self.a.dump(150), self.b.dump(150)))
            time.sleep(self.sizes.poll)
        for name, computer in self.computers.items():
            root = computer.path(PROJECT)
            files = [p for p, v in self.expected.items() if v]
            sums = md5sums([os.path.join(root, p) for p in files])
            wrong = sorted(p for p in files if sums[os.path.join(root, p)] != self.expected[p][0])
            self.assertEqual(wrong, [], "%s: content differs\n%s" % (name, self.context))

    def assert_sound(self):
        """No cache file left; both agents stopped the way the desktop programs stop them and
        their databases sound; the service holds every file written."""
        for computer in (self.a, self.b):
            self.wait(lambda: not computer.cache_files(), "no cache file left at %s" % computer.rcid,
                      self.sizes.limit)
        for name, computer in self.computers.items():
            computer.stop()
            # The log is read only on a failure: after a full table it is hundreds of megabytes.
            checked = integrity(computer.database)
            if checked != [("ok",)]:
                self.fail("%s: %s\n%s" % (name, checked, computer.dump()))
            self.assertEqual(computer.cache_files(), [], name)
        for project in self.emu.control("project_model")["projects"].values():
            if project["name"] == PROJECT:
                held = {p: i.get("md5") for p, i in project["items"].items() if i["type"] == "file"}
                want = {p: v[0] for p, v in self.expected.items() if v}
                self.assertEqual(sorted(set(want.items()) - set(held.items()))[:50], [], "missing at the service")
                self.assertEqual(sorted(set(held.items()) - set(want.items()))[:50], [], "never written")

    def populate(self):
        """The small files in their folders and the large file, written on A and in step."""
        for n in range(self.sizes.folders):
            self.add_folder(self.a, "d%03d" % n, self.sizes.per_folder, OLD + n * 1000)
        self.write_big(self.a, OLD)
        self.in_step()


class KillTableTest(TwoAgentsCase):
    def test_either_agent_killed_at_random_moments_ends_in_step(self):
        seed = int(os.environ.get("ZMR_KILL_TABLE_SEED") or random.SystemRandom().randrange(1 << 32))
        runs = table(seed, self.sizes.runs)
        print("\nkill table seed %d (ZMR_KILL_TABLE_SEED=%d repeats it): %d runs, %d small files, %d MiB file"
              % (seed, seed, len(runs), self.sizes.folders * self.sizes.per_folder, self.sizes.big >> 20),
              file=sys.stderr, flush=True)
        self.content = random.Random(seed)
        self.rng = random.Random(seed + 1)  # choices made during the runs: the files deleted, ...
        self.context = "seed %d, populating" % seed
        started = time.monotonic()
        self.populate()
        print("in step after %.0f s" % (time.monotonic() - started), file=sys.stderr, flush=True)
        for run in runs:
            self.context = "seed %d, %s" % (seed, run)
            started = time.monotonic()
            self.one_run(run)
            print("%s: in step after %.0f s" % (run, time.monotonic() - started), file=sys.stderr, flush=True)
        self.context = "seed %d, at the end" % seed
        self.assert_sound()

    def one_run(self, run):
        victim, writer = self.computers[run.victim], self.computers[run.writer]
        receiver = self.b if writer is self.a else self.a
        mtime = OLD + 10 ** 6 + run.number * 10000
        if run.moment in ("upload", "download") and run.payload == "small files":
            before = self.emu.control("uploads", brief=True)["count"]
            name = "batch %02d" % run.number
            paths = self.add_folder(writer, name, self.sizes.batch, mtime)
            threshold = max(1, round(run.point * len(paths)))
            if run.moment == "upload":
                def progress():
                    return self.emu.control("uploads", brief=True)["count"] - before, len(paths)
            else:
                def progress():
                    there = os.path.join(receiver.path(PROJECT), name)
                    return len(os.listdir(there)) if os.path.isdir(there) else 0, len(paths)
        elif run.moment in ("upload", "download"):
            self.write_big(writer, mtime)
            size = self.sizes.big
            threshold = max(1, round(run.point * size))
            if run.moment == "upload":
                def progress():
                    recent = self.emu.control("uploads", brief=True)["recent"]
                    return max([u["received"] for u in recent if u["size"] == size] or [0]), size
            else:
                cache = os.path.join(receiver.projects, ".FileCache")

                def progress():
                    try:
                        placed = int(os.stat(receiver.path(PROJECT, "big.bin")).st_mtime) == mtime
                    except FileNotFoundError:
                        placed = False
                    if placed:
                        return size, size  # placed already (the content is checked at the end)
                    partial = [os.path.getsize(os.path.join(cache, f)) for f in os.listdir(cache)
                               if CACHE_NAME.match(f)] if os.path.isdir(cache) else []
                    return max(partial or [0]), size
        elif run.moment == "rename":
            tops = sorted(p for p, v in self.expected.items() if v is None and p.count("/") == 1)
            old = self.rng.choice(tops)[:-1]
            new = "%s r%02d" % (old.split(" r")[0], run.number)
            os.rename(writer.path(PROJECT, old), writer.path(PROJECT, new))
            self.expected = {(new + p[len(old):] if p.startswith(old + "/") else p): v
                             for p, v in self.expected.items()}
            threshold, progress = None, None
        else:
            files = sorted(p for p, v in self.expected.items() if v and p != "big.bin")
            gone = self.rng.sample(files, min(self.sizes.deletes, len(files)))
            for p in gone:
                os.remove(writer.path(PROJECT, p))
                del self.expected[p]
            threshold, progress = None, None
            if victim is receiver:
                threshold = max(1, round(run.point * len(gone)))

                def progress():
                    root = receiver.path(PROJECT)
                    return sum(not os.path.exists(os.path.join(root, p)) for p in gone), len(gone)

        if progress is None:
            time.sleep(run.point * self.sizes.window)
            run.killed = "after %.1f s" % (run.point * self.sizes.window)
        else:
            # The change may end before the point was seen (polled, not watched): the kill then
            # meets whatever follows it.
            deadline = time.monotonic() + self.sizes.limit
            done, total = progress()
            while done < threshold and time.monotonic() < deadline:
                time.sleep(0.05)
                done, total = progress()
            run.killed = "at %d of %d" % (done, total)
        victim.kill()
        self.context = self.context.split(" (killed")[0] + " (killed %s)" % run.killed
        self.assertEqual(integrity(victim.database), [("ok",)], "the killed agent's database\n%s" % self.context)
        # Written while the agent is down: its scan at the start finds it.
        down = "down %02d.txt" % run.number
        data = self.data(100 + run.number)
        self.write(victim.path(PROJECT), down, data, mtime + 5000)
        self.expected[down] = (md5sums([victim.path(PROJECT, down)])[victim.path(PROJECT, down)], len(data),
                               mtime + 5000)
        self.start_again(victim)
        self.in_step()

    def start_again(self, computer):
        """Started again on the same home, told (as the desktop program would) that downloads need
        not wait for its commit; only the log written since is read."""
        log = computer.home.log_path
        since = os.path.getsize(log) if os.path.exists(log) else 0
        # Stopped by the cleanup its first start added.
        computer.agent = computer.home.start_agent(computer.account.agent_id)

        def logged(text):
            try:
                with open(log, "rb") as f:
                    if os.fstat(f.fileno()).st_size >= since:  # else it was started anew
                        f.seek(since)
                    return text.encode() in f.read()
            except FileNotFoundError:
                return False
        self.wait(lambda: logged("Sync start Engine"), "%s started again" % computer.rcid, 100.0)
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr", "--signal",
                        "com.velko.client.AgentEvent",
                        "{'agent-id': <'%s'>, 'event_name': <'sync_request'>, 'command': <'smartlock-initialized'>}"
                        % computer.account.agent_id],
                       env=computer.home.env, check=True, stdout=subprocess.DEVNULL, timeout=100)
        self.wait(lambda: logged(SMARTLOCK_TAKEN), "%s took smartlock-initialized" % computer.rcid, 100.0)


class LoadTest(TwoAgentsCase):
    @unittest.skipUnless(os.environ.get("ZMR_KILL_TABLE") == "full", "the load run is run by hand (ZMR_KILL_TABLE=full)")
    def test_files_written_under_a_load_of_three_busy_loops_per_core_all_arrive(self):
        cores = len(os.sched_getaffinity(0))
        loops = []
        try:
            for _ in range(3 * cores):
                loop = children.start([sys.executable, "-c", "while True: pass"])
                loops.append(loop)
            print("\n%d busy loops on %d cores" % (len(loops), cores), file=sys.stderr, flush=True)
            started = time.monotonic()
            self.context = "under load"
            self.populate()
            print("in step after %.0f s" % (time.monotonic() - started), file=sys.stderr, flush=True)
        finally:
            for loop in loops:
                loop.stop(signal.SIGKILL, grace=10)
        self.assert_sound()


if __name__ == "__main__":
    unittest.main()
