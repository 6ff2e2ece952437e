#!/usr/bin/env python3
"""The full-disk table: the account's settings folder (and so the share database) lives on a small
tmpfs mounted for the trial. The tmpfs is filled up, files are added to the backed-up tree while
it is full, then the space is freed: the added files must reach the service within one
share-info interval of the settings in force (the emulator's "shareinfo-interval"), scan and
document included, without a restart of the agent or of its database run; the database is never destroyed for a full disk (the log tells), passes
"pragma integrity_check", and no document ever tells the service that an existing file is gone.

Each trial has its own agent, emulator and tmpfs; the trials take turns at where the disk fills:
  full, then adds           the adds' scans cannot be stored;
  adds, then full at once   the disk fills while the adds are being scanned;
  full under a late answer  an update is with the service when the disk fills: its commit fails;
  full, complete requested  the service asks for the complete inventory while the disk is full.

Mounting needs root (CAP_SYS_ADMIN); the mount is always removed, also on failure. By hand,
under a session bus, with a build made for tests:
    ZMR_AGENT=build/asan/bin/zmrAgent dbus-run-session -- python3 tests/e2e/disk_full_table.py
Prints the table and exits 1 on any failing trial. test_inventory_tables.py runs a small one.
"""
import argparse
import errno
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from inventory_harness import InventoryRig, make_tree, print_table, walk  # noqa: E402
from session_harness import poll  # noqa: E402

HEADER = ["trial", "where the disk filled", "added", "full for", "caught up", "limit", "db runs",
          "destroyed", "files said gone", "integrity", "result"]
KINDS = ("full, then adds", "adds, then full at once", "full under a late answer", "full, complete requested")


class MountRefused(Exception):
    """The tmpfs cannot be mounted here (no root, or no CAP_SYS_ADMIN)."""


class SmallDisk:
    """A tmpfs of `megabytes` at /tmp/m2tables-…, unmounted and removed by close()."""

    def __init__(self, megabytes):
        self.path = tempfile.mkdtemp(prefix="m2tables-", dir="/tmp")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % megabytes, "tmpfs", self.path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            os.rmdir(self.path)
            raise MountRefused(done.stderr.strip() or "mount failed")
        self.filler = os.path.join(self.path, "filler")

    def fill(self):
        """Writes the filler until the file system refuses more."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            for size in (1 << 20, 1 << 12, 1):
                block = b"\0" * size
                while True:
                    try:
                        os.write(fd, block)
                    except OSError as e:
                        if e.errno != errno.ENOSPC:
                            raise
                        break
        finally:
            os.close(fd)

    def free(self):
        try:
            os.unlink(self.filler)
        except FileNotFoundError:
            pass

    def free_bytes(self):
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize

    def close(self):
        # A lazy unmount never fails for a process still inside; the folder goes once it is empty.
        subprocess.run(["umount", "-l", self.path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            os.rmdir(self.path)
        except OSError:
            pass


def can_mount():
    """None when a tmpfs can be mounted here, else why not."""
    if os.geteuid() != 0:
        return "not root"
    try:
        SmallDisk(1).close()
    except MountRefused as e:
        return str(e)
    return None


def add_files(root, count, rng, tag):
    """`count` new files: most in new folders, some beside existing files."""
    made = []
    existing = [os.path.join(root, d, e) for d in sorted(os.listdir(root)) if d.startswith("d")
                for e in sorted(os.listdir(os.path.join(root, d)))]
    for i in range(count):
        if existing and i % 10 == 0:
            folder = rng.choice(existing)
        else:
            folder = os.path.join(root, "added-%s" % tag, "g%03d" % (i // 100))
            os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "a-%s-%05d.dat" % (tag, i))
        with open(path, "wb") as f:
            f.write(b"a" * rng.randint(1, 50))
        made.append(path)
    return made


class Trial:
    def __init__(self, number, kind, base, added, interval, time_scale, seed, megabytes, out, limit=None):
        self.number, self.kind, self.base, self.added = number, kind, base, added
        self.interval, self.time_scale = interval, time_scale
        self.rng = random.Random(seed)
        self.megabytes = megabytes
        self.out = out
        self.limit = limit
        self.problems = []

    def run(self):
        disk = SmallDisk(self.megabytes)
        rig = None
        try:
            rig = InventoryRig(interval=self.interval, time_scale=self.time_scale,
                               config_home=os.path.join(disk.path, "config"), label="full")
            return self.run_on(disk, rig)
        finally:
            if rig:
                rig.close()
            disk.close()

    def run_on(self, disk, rig):
        make_tree(rig.tree, self.base, self.rng.randrange(1 << 30))
        # The restart-free catch-up, the added files' scan and document included: one interval.
        limit = self.limit or rig.interval_seconds
        rig.start_agent()
        pid = rig.agent.pid
        taken, _ = rig.wait_converged(60.0 + self.base / 500.0)
        if taken is None:
            # Where the agent stood tells a slow start from a stuck one.
            self.problems.append("the first inventory did not arrive (logins %d, cycle at: %s, documents %d)"
                                 % (len(rig.logins()), rig.cycle_moment(), len(rig.uploads())))
        uploads_before = len(rig.uploads())
        # The disk stays full for one interval (a share-info tick of the agent meets it), and in
        # any case until the agent has logged it full; under a late answer for two, so that the
        # answer (due two intervals after its update) comes while it is full.
        hold = max(3.0, (2 if self.kind == KINDS[2] else 1) * rig.interval_seconds)
        before_full = len(rig.home.messages())
        if self.kind == KINDS[0]:
            disk.fill()
            filled = time.monotonic()
            add_files(rig.tree, self.added, self.rng, str(self.number))
        elif self.kind == KINDS[1]:
            add_files(rig.tree, self.added, self.rng, str(self.number))
            disk.fill()
            filled = time.monotonic()
        elif self.kind == KINDS[2]:
            rig.emu.control("shareinfo_script", answers=["late"], late=max(2.0, 2 * rig.interval_seconds))
            add_files(rig.tree, self.added, self.rng, str(self.number))
            late = poll(lambda: [u for u in rig.uploads()[uploads_before:] if u["answer"] == "late"],
                        30.0 + self.added / 500.0, 0.1)
            disk.fill()
            filled = time.monotonic()
            if not late:
                self.problems.append("no update was with the service when the disk filled")
        else:
            disk.fill()
            filled = time.monotonic()
            add_files(rig.tree, self.added, self.rng, str(self.number))
            rig.emu.control("shareinfo_request")
        rig.home.wait_for_log("is full (", limit=max(3.0, 2 * rig.interval_seconds), since=before_full)
        time.sleep(max(0.0, hold - (time.monotonic() - filled)))
        if not rig.agent_alive():
            self.problems.append("the agent ended while the disk was full")
        full_for = time.monotonic() - filled
        disk.free()
        freed = time.monotonic()
        caught, (missing, extra, wrong) = rig.wait_converged(limit, settle=1.0)
        if caught is None:
            # Late, or never: how long it took in the end tells which.
            late, _ = rig.wait_converged(3 * limit, settle=1.0)
            self.problems.append("not caught up %.0f s after the space returned: %d missing (%s), %d extra, %d wrong; %s"
                                 % (limit, len(missing), missing[:3], len(extra), len(wrong),
                                    "equal after %.1f s" % (time.monotonic() - freed) if late is not None
                                    else "still not equal after %.0f s" % (time.monotonic() - freed)))
        same_process = rig.agent_alive() and rig.agent.pid == pid
        if not same_process:
            self.problems.append("the agent was restarted")
        messages = rig.messages_since_start()
        runs = sum("Loading data from" in m for m in messages)
        if runs != 1:
            self.problems.append("the database run started %d times" % runs)
        destroyed = any("Too many db errors or request for destroydb" in m for m in messages) or \
            os.path.exists(rig.db_path + ".core")
        if destroyed:
            self.problems.append("the database was given up")
        if not any("is full (" in m and "share info database" in m for m in messages):
            self.problems.append("the full disk was not logged")
        # Nothing that exists now was ever reported gone (the tree only grew in this trial).
        present = set(walk(rig.tree))
        gone = sorted({key for u in rig.uploads() for key in u.get("removed", []) if key in present})
        if gone:
            self.problems.append("the service was told %d existing entries are gone: %s" % (len(gone), gone[:5]))
        refused = [u for u in rig.uploads()[uploads_before:] if u["answer"] == "refused"]
        if refused:
            self.problems.append("%d documents refused: %s" % (len(refused), [u["error"] for u in refused][:3]))
        rig.stop_agent()
        if self.problems and os.environ.get("ZMR_TABLE_LOGS"):
            folder = os.environ["ZMR_TABLE_LOGS"]
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "disk-full-%d.log" % self.number), "w") as f:
                f.write("\n".join(rig.home.log_lines()))
        integrity, _ = rig.examine_db()
        if integrity != "ok":
            self.problems.append("integrity: %s" % integrity)
        if rig.loopback_refusals():
            self.problems.append("the agent aimed beyond loopback")
        row = [self.number, self.kind, self.added, "%.1f s" % full_for,
               "%.1f s" % caught if caught is not None else "no", "%.1f s" % limit, runs,
               "yes" if destroyed else "no", len(gone), integrity, "ok" if not self.problems else "FAIL"]
        self.out("  ".join(str(c) for c in row) + ("" if not self.problems else "  <- " + "; ".join(self.problems)))
        return row


def run_table(trials, base, added, interval, time_scale, seed, megabytes=48, out=print):
    rows, failures = [], []
    out("full-disk table: %d trials, %d files, %d added while full, interval %d ticks of %g s"
        % (trials, base, added, interval, time_scale))
    out("  ".join(HEADER))
    for number in range(1, trials + 1):
        trial = Trial(number, KINDS[(number - 1) % len(KINDS)], base, added, interval, time_scale,
                      seed + number, megabytes, out)
        rows.append(trial.run())
        if trial.problems:
            failures.append("trial %d (%s): %s" % (number, trial.kind, "; ".join(trial.problems)))
    out("")
    print_table(HEADER, rows, out)
    for failure in failures:
        out("FAIL " + failure)
    return rows, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=8)
    parser.add_argument("--files", type=int, default=2000, help="the tree before the trial")
    parser.add_argument("--added", type=int, default=10000, help="files added while the disk is full")
    parser.add_argument("--interval", type=int, default=15, help="the share-info interval in ticks")
    parser.add_argument("--time-scale", type=float, default=1.0, help="seconds a tick (1: real time)")
    parser.add_argument("--megabytes", type=int, default=48, help="the tmpfs's size")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    why = can_mount()
    if why:
        print("cannot mount a tmpfs here: %s" % why)
        return 2
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("seed %d" % seed, flush=True)
    _, failures = run_table(args.trials, args.files, args.added, args.interval, args.time_scale, seed,
                            args.megabytes, out=lambda text: print(text, flush=True))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
