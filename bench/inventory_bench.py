#!/usr/bin/env python3
"""The backup inventory's cost on a large selection, with the real agent against the emulator on
loopback:

  - the first complete inventory of N files (default 100,000): the agent's time from start to its
    pending rows, beside `find -printf` listing the same tree with sizes and times in the same run
    (the walk a user would run). Like for like: the tree is in the page cache for both (an untimed
    `find` warms it, then `find` is timed); the agent's scanner runs with the sleep factor given by
    --sleep-factor (default 0, no pause after each folder, as find; the product's default 2 makes
    the scanner sleep twice each folder's time on purpose). The scan time is the scanner's own,
    from its log (no process start-up); find pays its start-up (about a millisecond);
  - the agent's peak memory (VmHWM) above an idle agent's (same account, nothing selected), and
    the share-info database's size per file, each against a 1 KB-per-file goal;
  - the agent's memory at rest: resident (VmRSS) once the complete inventory is committed and
    --rest seconds passed without a change (goal < 32 MiB with 1,000,000 files);
  - change-to-update latency: a file written, then its pending row (the next update's, "upfiles")
    with the new size (p50 and p95 over 100 changes; goal 3.5 s = 3 s coalescing + 0.5 s), and
    apart from it the wait until the service's model shows the change (the periodic send).

    bench/inventory_bench.py --agent build/bench-release/bin/zmrAgent [--files N] [--changes N]
                             [--sleep-factor F] [--rest S]

Not a test: nothing is asserted, the numbers are printed. Everything lives in temporary folders
that go when the program ends (also on Ctrl-C).
"""
import argparse
import os
import plistlib
import re
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

SHARE = "Backup"
FILES_PER_FOLDER = 1000


def rss_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def make_tree(root, count):
    made = 0
    folder_index = 0
    while made < count:
        folder = os.path.join(root, "f%04d" % folder_index)
        os.makedirs(folder)
        for i in range(min(FILES_PER_FOLDER, count - made)):
            with open(os.path.join(folder, "file-%05d.dat" % i), "wb") as f:
                f.write(b"%d" % (made + i))
        made += min(FILES_PER_FOLDER, count - made)
        folder_index += 1


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


class Bench:
    def __init__(self, args):
        from session_harness import Account, EmulatorProcess, write_account
        from agent_harness import AgentHome

        self.args = args
        self.home = AgentHome()
        self.account = Account(rcid="RB1", key="k-bench", agent_id="9801")
        self.emu = EmulatorProcess([self.account])
        self.emu.control("shareinfo_interval", seconds=args.interval)
        self.paths = write_account(self.home, self.emu, self.account)
        with open(self.paths.user_info, "rb") as f:
            settings = plistlib.load(f)
        settings["directory_scanner_sleep_factor"] = args.sleep_factor
        with open(self.paths.user_info, "wb") as f:
            plistlib.dump(settings, f)
        self.folder = os.path.dirname(self.paths.user_info)
        self.tree = os.path.join(self.home.root, SHARE)
        self.db = os.path.join(self.folder, "shareinfo_%s.db" % self.account.rcid)
        self.agent = None

    def close(self):
        if self.agent:
            self.agent.stop()
        self.emu.close()
        self.home.cleanup()

    def start_agent(self):
        from agent_harness import children
        self.agent = children.start([self.args.agent, self.account.agent_id], env=self.home.env, grace=30,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_agent(self):
        self.agent.stop()
        self.agent = None

    def wait_login(self, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.emu.events("login"):
                return
            time.sleep(0.1)
        raise RuntimeError("the agent did not log in")

    def query(self, sql, *params):
        try:
            with sqlite3.connect("file:%s?mode=ro" % self.db, uri=True, timeout=5) as c:
                return c.execute(sql, params).fetchall()
        except sqlite3.Error:
            return None

    def db_bytes(self):
        return sum(os.path.getsize(self.db + s) for s in ("", "-wal") if os.path.exists(self.db + s))

    def idle_rss(self):
        self.start_agent()
        self.wait_login()
        time.sleep(3)  # past start-up's allocations
        rss = rss_kib(self.agent.pid, "VmRSS")
        self.stop_agent()
        return rss

    def first_inventory(self):
        count = self.args.files
        subprocess.run(["find", self.tree, "-printf", "%s %T@ %p\n"], stdout=subprocess.DEVNULL, check=True)
        started = time.monotonic()
        find = subprocess.run(["find", self.tree, "-printf", "%s %T@ %p\n"], stdout=subprocess.PIPE, check=True)
        find_s = time.monotonic() - started
        listed = find.stdout.count(b"\n")

        with open(os.path.join(self.folder, "storage_info.plist"), "wb") as f:
            plistlib.dump([[self.tree, True]], f)
        started = time.monotonic()
        self.start_agent()
        rows_s = None
        login_s = None
        deadline = started + self.args.limit
        logins = len(self.emu.events("login"))
        while time.monotonic() < deadline:
            if login_s is None and len(self.emu.events("login")) > logins:
                login_s = time.monotonic() - started
            rows = self.query("select count(*) from files")
            if rows and rows[0][0] >= count:
                rows_s = time.monotonic() - started
                break
            time.sleep(0.05)
        if rows_s is None:
            raise RuntimeError("the inventory did not reach %d rows in %g s" % (count, self.args.limit))
        # The complete inventory reaches the service: the emulator's model holds every file (its
        # event counts them; the listing itself is too large to fetch every second at 1M files).
        sent_s = None
        granted = None
        while time.monotonic() < deadline:
            accepted = [e for e in self.emu.events("share info")
                        if e.get("operation") == "init" and e.get("granted") and e.get("files", 0) >= count]
            if accepted:
                sent_s = time.monotonic() - started
                granted = accepted[-1]["granted"]
                break
            time.sleep(0.5)
        self.granted = granted
        peak = rss_kib(self.agent.pid, "VmHWM")
        # The scanner's own account of the walk: from its start to its last result stored.
        scan_s = None
        for message in self.home.messages():
            found = re.search(r"Directory scanner finished all requests total stats files (\d+) .* elapsed ([\d.]+) s",
                              message)
            if found and int(found.group(1)) >= count:
                scan_s = float(found.group(2))
                break
        return find_s, listed, login_s, scan_s, rows_s, sent_s, peak

    def at_rest(self):
        """The agent's memory once the first inventory is committed and nothing more happens:
        (resident KiB, peak KiB, anonymous KiB, seconds waited for the commit)."""
        started = time.monotonic()
        # "New sequence number N", or with " committed after the disk had room again".
        committed = "New sequence number %s" % self.granted if self.granted else None
        while committed and time.monotonic() - started < self.args.limit:
            if any(m.split(" committed after")[0] == committed for m in self.home.messages()):
                break
            time.sleep(0.5)
        waited = time.monotonic() - started
        time.sleep(self.args.rest)
        anonymous = 0
        try:
            with open("/proc/%d/smaps_rollup" % self.agent.pid) as f:
                for line in f:
                    if line.startswith("Anonymous:"):
                        anonymous = int(line.split()[1])
        except OSError:
            pass
        return rss_kib(self.agent.pid, "VmRSS"), rss_kib(self.agent.pid, "VmHWM"), anonymous, waited

    def latencies(self):
        # Changes spread over time (one every 0.1 s) so that each has its own coalescing window
        # more often than not; each is timed from its own write.
        folder = os.path.join(self.tree, "f0000")
        pending = {}
        written = {}
        to_row = {}

        def poll_rows():
            # The pending row: the change as the next update will send it (it leaves the table
            # when the service granted the update, then "files" holds it).
            rows = self.query("select f.name, f.size from upfiles f join upfolders d on f.parentId = d.id "
                              "where d.name = 'f0000' union all "
                              "select f.name, f.size from files f join folders d on f.parentId = d.id "
                              "where d.name = 'f0000'")
            now = time.monotonic()
            for name, size in rows or ():
                if name in pending and name not in to_row and size == pending[name]:
                    to_row[name] = now - written[name]

        # The database is read while the changes are still being written: polling only after the
        # last write would add the rest of the burst to every earlier change's time.
        next_write = time.monotonic()
        for i in range(self.args.changes):
            while time.monotonic() < next_write:
                poll_rows()
                time.sleep(0.02)
            name = "file-%05d.dat" % i
            data = b"changed %d %s" % (i, b"x" * (i % 17))
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            written[name] = time.monotonic()
            pending[name] = len(data)
            next_write = written[name] + 0.1
        deadline = time.monotonic() + 120
        while len(to_row) < len(pending) and time.monotonic() < deadline:
            poll_rows()
            time.sleep(0.02)
        to_model = {}
        while len(to_model) < len(pending) and time.monotonic() < deadline:
            listing = self.emu.control("shareinfo", rcid=self.account.rcid)["listing"]
            now = time.monotonic()
            for name, size in pending.items():
                entry = listing.get("%s:f0000/%s" % (SHARE, name))
                if name not in to_model and entry and entry.get("size") == size:
                    to_model[name] = now - written[name]
            time.sleep(0.5)
        return to_row, to_model


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", default=os.path.join(HERE, "..", "build", "bench-release", "bin", "zmrAgent"))
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--changes", type=int, default=100)
    parser.add_argument("--interval", type=int, default=15, help="the service's share-info interval, s")
    parser.add_argument("--sleep-factor", type=int, default=0,
                        help="the agent's directory_scanner_sleep_factor (the product's default is 2)")
    parser.add_argument("--rest", type=float, default=40.0,
                        help="seconds after the first inventory's commit before the memory at rest is read")
    parser.add_argument("--keep-log", help="copy the agent's log here before the home goes")
    parser.add_argument("--limit", type=float, default=900.0, help="seconds allowed for the first inventory")
    args = parser.parse_args()
    if not os.access(args.agent, os.X_OK):
        sys.exit("no agent at %s (build the zmrAgent target)" % args.agent)
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        # The agent posts its notifications on a session bus: a private one for this run.
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)

    bench = Bench(args)
    try:
        idle = bench.idle_rss()
        make_tree(bench.tree, args.files)
        find_s, listed, login_s, scan_s, rows_s, sent_s, peak = bench.first_inventory()
        db = bench.db_bytes()
        print("inventory of %d files in %d folders" % (args.files, (args.files + FILES_PER_FOLDER - 1) // FILES_PER_FOLDER))
        print("  find -printf (sizes, times, paths; %d lines; warm cache, its process start-up included): %.2f s"
              % (listed, find_s))
        if scan_s:
            print("  agent's scan of the tree into the database (its scanner's own time from its log, sleep factor "
                  "%d, warm cache): %.2f s" % (args.sleep_factor, scan_s))
            print("  scan ratio %.3f (find time / the agent's scan time)" % (find_s / scan_s))
        print("  agent, start to every file's committed row: %.2f s (logged in after %.2f s; the complete "
              "inventory waits for the periodic send, interval %d s); to the service's model: %.2f s"
              % (rows_s, login_s or -1, args.interval, sent_s or -1))
        above = max(0, peak - idle)
        print("  memory: idle agent %d KiB, peak %d KiB, above idle %.0f bytes per file (goal <= 1024)"
              % (idle, peak, above * 1024.0 / args.files))
        print("  database: %d bytes, %.0f bytes per file (goal <= 1024)" % (db, db / float(args.files)))
        rest, rest_peak, anonymous, waited = bench.at_rest()
        print("  memory at rest (%.0f s after the complete inventory's commit, %.0f s after it was "
              "accepted): resident %.1f MiB (anonymous %.1f MiB), peak %.1f MiB (goal at rest < 32 MiB)"
              % (args.rest, waited + args.rest, rest / 1024.0, anonymous / 1024.0, rest_peak / 1024.0))
        to_row, to_model = bench.latencies()
        if to_row:
            values = list(to_row.values())
            print("change to pending row over %d changes: p50 %.2f s, p95 %.2f s (goal <= 3.5 s)"
                  % (len(values), statistics.median(values), percentile(values, 95)))
        if len(to_row) < args.changes:
            print("  %d changes never reached the database" % (args.changes - len(to_row)))
        if to_model:
            values = list(to_model.values())
            print("change to the service's model (adds the periodic send, interval %d s): p50 %.2f s, p95 %.2f s"
                  % (args.interval, statistics.median(values), percentile(values, 95)))
        if args.keep_log:
            import shutil
            shutil.copyfile(bench.home.log_path, args.keep_log)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
