"""The backup inventory's tables (crash_table.py, disk_full_table.py): one agent and one emulator
with a large backed-up tree, a writer that changes the tree while the agent runs, and the checks
that the service's model equals the tree.

Runs outside unittest too (the tables are also run by hand): nothing here asserts; the callers
decide what a difference means. Needs ZMR_AGENT and a session bus, like every end-to-end test.
"""
import os
import plistlib
import random
import signal
import sqlite3
import threading
import time

from agent_harness import AgentHome
from session_harness import TIME_SCALE, Account, EmulatorProcess, write_account

SHARE = "Backup"
FILES_PER_FOLDER = 100
FOLDERS_PER_FOLDER = 10

# Log lines that tell where the upload cycle was when the agent was killed, latest first wins.
CYCLE_MARKERS = (
    ("Generate full share_info", "complete generated"),
    ("Generate update share_info", "update generated"),
    ("Send share_info", "document sent"),
    ("Postponing share info processing", "waiting for an answer"),
    ("SHARE_INFO response", "answer received"),
    ("New sequence number", "committing"),
    ("Share info commited", "committed"),
    ("Loading data from", "database opening"),
    ("Full rescan", "rescanning"),
)


def make_tree(root, files, seed=1):
    """`files` small files in folders of FILES_PER_FOLDER, FOLDERS_PER_FOLDER folders to a parent."""
    rng = random.Random(seed)
    leaves = max(1, (files + FILES_PER_FOLDER - 1) // FILES_PER_FOLDER)
    made = 0
    for leaf in range(leaves):
        folder = os.path.join(root, "d%03d" % (leaf // FOLDERS_PER_FOLDER), "e%02d" % (leaf % FOLDERS_PER_FOLDER))
        os.makedirs(folder, exist_ok=True)
        for i in range(min(FILES_PER_FOLDER, files - made)):
            with open(os.path.join(folder, "f%05d.dat" % i), "wb") as f:
                f.write(b"x" * rng.randint(1, 64))
            made += 1
    return made


def walk(root):
    """The tree as the service must see it: "share:relative" -> size, or None for folders."""
    out = {SHARE + ":": None}

    def visit(folder, prefix):
        for entry in os.scandir(folder):
            if entry.name.startswith(".") or entry.is_symlink():
                continue
            if entry.is_dir(follow_symlinks=False):
                out[prefix + entry.name + "/"] = None
                visit(entry.path, prefix + entry.name + "/")
            elif entry.is_file(follow_symlinks=False):
                out[prefix + entry.name] = entry.stat(follow_symlinks=False).st_size
    visit(root, SHARE + ":")
    return out


def model_view(listing):
    return {key: (None if key.endswith(":") or key.endswith("/") else values["size"])
            for key, values in listing.items()}


def differences(model, expected):
    """(missing, extra, wrong size) key lists."""
    missing = sorted(set(expected) - set(model))
    extra = sorted(set(model) - set(expected))
    wrong = sorted(k for k in expected if k in model and model[k] != expected[k])
    return missing, extra, wrong


class Bag:
    """A set with a uniform random pick."""

    def __init__(self, items=()):
        self.items = []
        self.where = {}
        for item in items:
            self.add(item)

    def add(self, item):
        if item not in self.where:
            self.where[item] = len(self.items)
            self.items.append(item)

    def discard(self, item):
        at = self.where.pop(item, None)
        if at is None:
            return
        last = self.items.pop()
        if at < len(self.items):
            self.items[at] = last
            self.where[last] = at

    def pick(self, rng):
        return self.items[rng.randrange(len(self.items))] if self.items else None

    def __len__(self):
        return len(self.items)


class Writer:
    """Changes the tree from a thread of its own: creates, deletes, rewrites, renames in place,
    moves to another folder, moves back to the old name, and makes and removes folders."""

    def __init__(self, root, seed, rate=200.0):
        self.root = root
        self.rng = random.Random(seed)
        self.rate = rate
        self.files = Bag()
        self.leaves = []
        self.own_folders = Bag()
        for folder, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            if not dirs:
                self.leaves.append(folder)
            for n in names:
                if not n.startswith("."):
                    self.files.add(os.path.join(folder, n))
        self.moved = {}  # present path -> the path it had before
        self.counter = 0
        self.ops = 0
        self.stopping = threading.Event()
        self.thread = None

    def start(self):
        self.stopping.clear()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stop(self):
        if self.thread:
            self.stopping.set()
            self.thread.join()
            self.thread = None

    def _name(self, prefix):
        self.counter += 1
        return "%s%06d-%d.dat" % (prefix, self.counter, self.rng.randrange(1000))

    def _run(self):
        # Bursts at `rate` with quiet moments between them, as programs write: a tree that never
        # rests keeps the agent's first scan from ever counting as done (it waits up to 1,200 s).
        pause = 1.0 / self.rate
        while not self.stopping.is_set():
            for _ in range(self.rng.randint(1, 40)):
                try:
                    self.step()
                except FileNotFoundError:
                    pass  # a folder removed just before; the next step goes elsewhere
                self.ops += 1
                if self.stopping.wait(pause):
                    return
            self.stopping.wait(self.rng.uniform(0.1, 0.8))

    def step(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.18 or not len(self.files):
            folder = self.own_folders.pick(rng) if rng.random() < 0.2 and len(self.own_folders) else \
                rng.choice(self.leaves)
            path = os.path.join(folder, self._name("w"))
            with open(path, "wb") as f:
                f.write(b"w" * rng.randint(0, 200))
            self.files.add(path)
        elif roll < 0.32:
            path = self.files.pick(rng)
            os.unlink(path)
            self.files.discard(path)
            self.moved.pop(path, None)
        elif roll < 0.44:
            path = self.files.pick(rng)
            with open(path, "wb") as f:
                f.write(b"m" * rng.randint(0, 300))
        elif roll < 0.58:
            path = self.files.pick(rng)
            self._move(path, os.path.join(os.path.dirname(path), self._name("r")))
        elif roll < 0.72:
            path = self.files.pick(rng)
            self._move(path, os.path.join(rng.choice(self.leaves), self._name("m")))
        elif roll < 0.90:
            if self.moved:
                path = rng.choice(list(self.moved)) if len(self.moved) < 64 else next(iter(self.moved))
                before = self.moved.pop(path)
                if os.path.exists(before) or not os.path.isdir(os.path.dirname(before)):
                    return
                os.rename(path, before)
                self.files.discard(path)
                self.files.add(before)
        elif roll < 0.95:
            folder = os.path.join(rng.choice(self.leaves), "n%06d" % self.counter)
            self.counter += 1
            os.mkdir(folder)
            for i in range(rng.randint(0, 3)):
                path = os.path.join(folder, self._name("w"))
                with open(path, "wb") as f:
                    f.write(b"n" * i)
                self.files.add(path)
            self.own_folders.add(folder)
        else:
            folder = self.own_folders.pick(rng)
            if folder is None:
                return
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                os.unlink(path)
                self.files.discard(path)
                self.moved.pop(path, None)
            os.rmdir(folder)
            self.own_folders.discard(folder)
            for present, before in list(self.moved.items()):
                if os.path.dirname(before) == folder:
                    del self.moved[present]

    def _move(self, path, target):
        os.rename(path, target)
        self.files.discard(path)
        self.files.add(target)
        before = self.moved.pop(path, path)
        self.moved[target] = before


class InventoryRig:
    """A home with one account backing up one tree, the emulator, and the agent when started."""

    def __init__(self, interval=15, time_scale=TIME_SCALE, config_home=None, label="tables", settings=None):
        self.interval = interval
        self.time_scale = time_scale
        self.home = AgentHome()
        self.agent = None
        self.emu = None
        try:
            if time_scale != 1.0:
                self.home.env["ZMR_SESSION_TIME_SCALE"] = str(time_scale)
            if config_home:
                self.home.env["XDG_CONFIG_HOME"] = config_home
                # The settings' small file system fills on purpose; the agent's low-disk-space
                # module (whose thresholds would keep it off line throughout) measures HOME's.
                self.home.env["ZMR_TEST_DISK_SPACE_FOLDER"] = self.home.root
                os.makedirs(config_home, mode=0o700, exist_ok=True)
            self.serial = "%d%02d" % (os.getpid() % 100000, random.randrange(100))
            self.account = Account(rcid="T" + self.serial, key="k-" + label + self.serial, agent_id=self.serial)
            self.emu = EmulatorProcess([self.account])
            self.emu.control("shareinfo_interval", seconds=interval)
            paths = write_account(self.home, self.emu, self.account)
            self.folder = os.path.dirname(paths.user_info)
            if settings:
                with open(paths.user_info, "rb") as f:
                    values = plistlib.load(f)
                values.update(settings)
                with open(paths.user_info, "wb") as f:
                    plistlib.dump(values, f)
            self.tree = os.path.join(self.home.root, SHARE)
            os.makedirs(self.tree)
            with open(os.path.join(self.folder, "storage_info.plist"), "wb") as f:
                plistlib.dump([[self.tree, True]], f)
        except BaseException:
            self.close()
            raise
        self.log_mark = 0

    # --- the agent ---------------------------------------------------------------------------

    @property
    def interval_seconds(self):
        """One share-info interval in wall time (the agent's ticks run at the time scale)."""
        return self.interval * self.time_scale

    def start_agent(self, hooks=None):
        self.home.env.pop("ZMR_TEST_HOOKS", None)
        if hooks:
            self.home.env["ZMR_TEST_HOOKS"] = hooks
        try:
            self.log_mark = len(self.home.log_lines())
            self.agent = self.home.start_agent(self.serial)
            self.started = time.monotonic()
        finally:
            self.home.env.pop("ZMR_TEST_HOOKS", None)
        return self.agent

    def kill_agent(self):
        """SIGKILL to the agent's group; returns when it has ended."""
        if self.agent:
            self.agent.signal_group(signal.SIGKILL)
            self.agent.stop()
            self.agent = None

    def wait_agent_end(self, limit):
        """True when the agent ended by itself within the limit (a hook killed it)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.agent.poll() is not None:
                # What it said on the way out (a sanitizer's report, when not the hook).
                try:
                    self.last_stderr = self.agent.stderr.read().decode(errors="replace") if self.agent.stderr else ""
                except (OSError, ValueError):
                    self.last_stderr = ""
                self.last_status = self.agent.returncode
                self.agent.stop()
                self.agent = None
                return True
            time.sleep(0.05)
        return False

    def stop_agent(self):
        if self.agent:
            self.agent.stop()
            self.agent = None

    def agent_alive(self):
        return self.agent is not None and self.agent.poll() is None

    def messages_since_start(self):
        lines = self.home.messages()
        return lines[self.log_mark:]

    def cycle_moment(self):
        """Where the upload cycle was last, by the log since the agent's start."""
        last = "starting"
        for message in self.messages_since_start():
            for text, label in CYCLE_MARKERS:
                if text in message:
                    last = label
        return last

    # --- the service's side -------------------------------------------------------------------

    def shareinfo(self):
        return self.emu.control("shareinfo", rcid=self.account.rcid)

    def logins(self):
        return [e for e in self.emu.events("login") if e.get("verdict") == "ok"]

    def uploads(self):
        return self.emu.control("shareinfo")["uploads"]

    def model(self):
        return model_view(self.shareinfo()["listing"])

    def wait_converged(self, limit, settle=0.0):
        """Polls until the service's model equals the tree (and still does `settle` seconds later).
        Returns (seconds taken or None, (missing, extra, wrong)) at the end."""
        start = time.monotonic()
        deadline = start + limit
        while True:
            expected = walk(self.tree)
            found = differences(self.model(), expected)
            if not any(found):
                taken = time.monotonic() - start
                if settle <= 0:
                    return taken, found
                time.sleep(settle)
                found = differences(self.model(), walk(self.tree))
                if not any(found):
                    return taken, found
            if time.monotonic() > deadline:
                return None, found
            time.sleep(0.25)

    # --- the share database -------------------------------------------------------------------

    @property
    def db_path(self):
        return os.path.join(self.folder, "shareinfo_%s.db" % self.account.rcid)

    def examine_db(self):
        """(integrity text, stored sequence) of the database with no agent running. Opened for
        writing, as the agent's next opening would, so that a journal a kill left is rolled back."""
        if not os.path.exists(self.db_path):
            return "no file", None
        try:
            with sqlite3.connect(self.db_path, timeout=10) as c:
                integrity = "; ".join(r[0] for r in c.execute("pragma integrity_check").fetchall())
                row = c.execute("select value from properties where name='seqno'").fetchone()
            return integrity, row[0] if row else None
        except sqlite3.DatabaseError as e:
            return "error: %s" % e, None

    def loopback_refusals(self):
        return [m for m in self.home.messages() if "Loopback guard" in m]

    def close(self):
        if self.agent:
            self.agent.stop()
            self.agent = None
        if self.emu:
            self.emu.close()
            self.emu = None
        self.home.cleanup()


def print_table(header, rows, out=print):
    """Rows of equal length, columns as wide as their widest cell."""
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]
    line = lambda cells: "  ".join(str(c).ljust(w) for c, w in zip(cells, widths)).rstrip()
    out(line(header))
    out(line(["-" * w for w in widths]))
    for row in rows:
        out(line(row))
