#!/usr/bin/env python3
"""The crash table: the agent is killed with SIGKILL while a writer changes the backed-up tree, then
restarted; after the restart's scan and one share-info interval the service's model must equal
the tree, the share database must pass "pragma integrity_check", and no full inventory may have
been asked for, except where the kill fell after the service had accepted a document and before
the agent's commit of it stood (then the service is ahead of the agent: one full inventory is the
only sound repair; the agent sends it of itself at its start, or after the service refused its
next update).

Random kills (--runs) are followed by three exact windows, each placed with a test hook of the
agent (ZMR_TEST_HOOKS, builds made for tests):
  W1  inside the commit of an accepted update: rows and sequence written, COMMIT not yet run;
  W2  a complete inventory answered late, with a create, a delete and a new folder made during
      the wait: killed right after its commit;
  W3  the database run restarted after an update went out, so that its answer comes to a new run
      (which must not commit it): killed once that answer is in.

By hand (a build with VELKO_TEST_HOOKS, under a session bus):
    ZMR_AGENT=build/asan/bin/zmrAgent dbus-run-session -- python3 tests/e2e/crash_table.py \
        --files 50000 --runs 20
Prints the table and exits 1 on any failing row. test_inventory_tables.py runs a small one.
"""
import argparse
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from inventory_harness import InventoryRig, Writer, make_tree, print_table  # noqa: E402
from session_harness import poll  # noqa: E402

HEADER = ["run", "kill moment", "files", "differences", "integrity (kill/end)", "converged",
          "service ahead", "full inventories asked", "result"]


class CrashTable:
    def __init__(self, files, seed, rate, out=print, restart_limit=None, max_kill=None, sleep_factor=None):
        self.out = out
        self.rng = random.Random(seed)
        settings = {"directory_scanner_sleep_factor": sleep_factor} if sleep_factor is not None else None
        self.rig = InventoryRig(label="crash", settings=settings)
        self.writer = None
        try:
            self.files = make_tree(self.rig.tree, files, seed)
            self.writer = Writer(self.rig.tree, seed + 1, rate)
        except BaseException:
            self.rig.close()
            raise
        # The restart's scan of the whole tree under a sanitizer build (the scanner pauses twice as
        # long as it works, by default), then one interval; the first start also makes and sends
        # the complete inventory.
        self.limit = (restart_limit or 60.0 + files * 0.004) + self.rig.interval_seconds
        self.first_limit = self.limit + files * 0.006
        # Kill moments span a start: scan, first documents, answers, commits and the updates after
        # them. Moved on to twice the last restart's catch-up once one was measured.
        self.max_kill = max_kill or 2.0 + files / 2000.0
        self.fixed_max_kill = max_kill is not None
        self.rows = []
        self.failures = []

    def close(self):
        if self.writer:
            self.writer.stop()
        self.rig.close()

    # --- one row --------------------------------------------------------------------------------

    def check_after_restart(self, run, moment, problems=(), full_allowed=None):
        """Examines the killed agent's database, restarts it and compares; adds the row."""
        rig = self.rig
        problems = list(problems)
        integrity_kill, stored = rig.examine_db()
        service = rig.shareinfo().get("sequence")
        # The service holds a document the agent never committed: its next update is refused.
        ahead = stored not in (None, "0") and service is not None and service != stored
        before = len(rig.uploads())
        rig.start_agent()
        limit = self.limit if stored not in (None, "0") else self.first_limit
        taken, (missing, extra, wrong) = rig.wait_converged(limit, settle=2 * rig.interval_seconds + 1.0)
        if not rig.agent_alive():
            problems.append("the restarted agent ended")
        # Stopped only once the agent has committed the service's sequence: a stop with an
        # answer in flight leaves the service ahead, and the next row would start with a repair.
        # A service that was ahead refuses the first update, and the complete inventory that
        # repairs it may still be on its way when the tree already matches.
        def in_step():
            service_now = rig.shareinfo().get("sequence")
            committed = [m.split()[-1].strip('"') for m in rig.messages_since_start()
                         if m.startswith("New sequence number")]
            return bool(committed) and committed[-1] == service_now
        if ahead or any(u["granted"] for u in rig.uploads()[before:]):
            if not poll(in_step, self.limit, 0.1):
                problems.append("the agent's sequence never caught up with the service's")
        after = rig.uploads()[before:]
        # The service asks for the complete inventory by refusing an update; complete inventories
        # the agent sends of itself (its sequence "0", after a reconnect dropped an answer) are not
        # counted.
        refused = [u for u in after if u["answer"] == "refused"]
        fulls = len(refused)
        rig.stop_agent()
        integrity_end, _ = rig.examine_db()
        count = len(missing) + len(extra) + len(wrong)
        if taken is None:
            problems.append("not equal after %.0f s: %d missing %s, %d extra %s, %d wrong %s"
                            % (limit, len(missing), missing[:5], len(extra), extra[:5], len(wrong), wrong[:5]))
        for name, text in (("after the kill", integrity_kill), ("at the end", integrity_end)):
            if text not in ("ok", "no file"):
                problems.append("integrity %s: %s" % (name, text))
        allowed = (1 if ahead else 0) if full_allowed is None else full_allowed
        if fulls > allowed:
            problems.append("%d full inventories asked for (%s)" % (fulls, [u["error"] for u in refused]))
        if rig.loopback_refusals():
            problems.append("the agent aimed beyond loopback")
        row = [run, moment, self.count_files(), count, "%s/%s" % (integrity_kill, integrity_end),
               "%.1f s" % taken if taken is not None else "no", "yes" if ahead else "no", fulls,
               "ok" if not problems else "FAIL"]
        self.rows.append(row)
        if problems:
            self.failures.append("run %s (%s): %s" % (run, moment, "; ".join(problems)))
            self.dump_log(run)
        if taken is not None and not self.fixed_max_kill:
            self.max_kill = 2.0 * taken + 2 * rig.interval_seconds
        self.out("  ".join(str(c) for c in row) + ("" if not problems else "  <- " + "; ".join(problems)))
        return row

    def dump_log(self, run):
        """The upload cycle's lines of the whole table so far, for a failing row (ZMR_TABLE_LOGS:
        a folder to write them to)."""
        folder = os.environ.get("ZMR_TABLE_LOGS")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "crash-table-%s.log" % run), "w") as f:
            f.write("\n".join(self.rig.home.log_lines()))
            f.write("\n--- uploads\n")
            for u in self.rig.uploads():
                u = dict(u, removed=len(u.get("removed", [])))
                f.write("%s\n" % u)

    def count_files(self):
        total = 0
        for _, _, names in os.walk(self.rig.tree):
            total += len(names)
        return total

    # --- the runs -------------------------------------------------------------------------------

    def random_kill(self, run):
        rig, writer = self.rig, self.writer
        rig.start_agent()
        writer.start()
        moment = self.rng.uniform(0.2, self.max_kill)
        time.sleep(moment)
        problems = [] if rig.agent_alive() else ["the agent ended before the kill"]
        where = rig.cycle_moment()
        rig.kill_agent()
        # The tree goes on changing while the agent is down.
        time.sleep(self.rng.uniform(0.0, 0.5))
        writer.stop()
        return self.check_after_restart(run, "%.2f s, %s" % (moment, where), problems)

    def window_commit(self):
        rig, writer = self.rig, self.writer
        n = self.rng.randint(2, 4)
        rig.start_agent(hooks="mirror-commit#%d=kill" % n)
        # Changes in bursts with rests between them: while the tree never rests the scanner never
        # runs dry, a loaded agent then counts its first scan as never done and sends nothing,
        # and the commit the hook waits for never comes.
        deadline = time.monotonic() + self.limit
        ended = False
        while not ended and time.monotonic() < deadline:
            writer.start()
            time.sleep(self.rng.uniform(0.5, 2.0))
            writer.stop()
            ended = rig.wait_agent_end(min(4.0, max(0.0, deadline - time.monotonic())))
        problems = []
        if not ended:
            rig.kill_agent()
            problems.append("the hook was not reached")
        elif not any("Test hook: killed at mirror-commit" in m for m in rig.messages_since_start()):
            problems.append("the agent ended without the hook (status %s): %s"
                            % (rig.last_status, rig.last_stderr[-2000:]))
        return self.check_after_restart("W1", "hook: inside commit #%d" % n, problems)

    def window_late_complete(self):
        rig, writer = self.rig, self.writer
        late = max(2.0, 4 * rig.interval_seconds)
        logins = len(rig.logins())
        rig.start_agent(hooks="complete-committed#1=kill")
        problems = []
        # Logged in and idle: the service's request reaches the agent, and the late answer goes
        # to the complete inventory, not to an update of the start.
        if not poll(lambda: len(rig.logins()) > logins, self.limit, 0.1):
            problems.append("no login")
        taken, _ = rig.wait_converged(self.limit, settle=2 * rig.interval_seconds + 1.0)
        if taken is None:
            problems.append("not equal before the window")
        before = len(rig.uploads())
        rig.emu.control("shareinfo_script", answers=["late"], late=late)
        rig.emu.control("shareinfo_request")
        sent = poll(lambda: [u for u in rig.uploads()[before:] if u["operation"] == "init"], self.limit, 0.1)
        if not sent:
            problems.append("no complete inventory was sent")
        elif sent[0]["answer"] != "late":
            problems.append("the late answer went to another document")
        # During the wait for the answer: a create, a delete and a new folder with a file.
        leaf = os.path.join(rig.tree, "d000", "e00")
        with open(os.path.join(leaf, "made-during-the-wait.dat"), "wb") as f:
            f.write(b"new")
        victims = sorted(n for n in os.listdir(leaf) if os.path.isfile(os.path.join(leaf, n)) and n != "made-during-the-wait.dat")
        if victims:
            os.unlink(os.path.join(leaf, victims[0]))
        os.mkdir(os.path.join(leaf, "folder-during-the-wait"))
        with open(os.path.join(leaf, "folder-during-the-wait", "inside.dat"), "wb") as f:
            f.write(b"inside")
        writer.start()
        ended = rig.wait_agent_end(late + self.limit)
        writer.stop()
        if not ended:
            rig.kill_agent()
            problems.append("the hook was not reached")
        elif not any("Test hook: killed at complete-committed" in m for m in rig.messages_since_start()):
            problems.append("the agent ended without the hook (status %s): %s"
                            % (rig.last_status, rig.last_stderr[-2000:]))
        return self.check_after_restart("W2", "hook: after a late complete's commit", problems, full_allowed=0)

    def window_answer_after_restart(self):
        rig, writer = self.rig, self.writer
        late = max(2.0, 4 * rig.interval_seconds)
        # A change made while the agent is down: the first document of the start is an update.
        with open(os.path.join(rig.tree, "d000", "e01", "before-the-start.dat"), "wb") as f:
            f.write(b"before")
        before = len(rig.uploads())
        rig.emu.control("shareinfo_script", answers=["late"], late=late)
        rig.start_agent(hooks="shareinfo-sent#1=act")
        problems = []
        sent = poll(lambda: [u for u in rig.uploads()[before:] if u["answer"] == "late"], self.limit, 0.1)
        if not sent:
            problems.append("no update went out")
        writer.start()
        # The answer comes to the new database run, which must drop it.
        time.sleep(late + 1.0)
        messages = rig.messages_since_start()
        if not any("Test hook: shareinfo-sent" in m for m in messages):
            problems.append("the hook was not reached")
        if sum("Loading data from" in m for m in messages) < 2:
            problems.append("the database run did not restart")
        granted = sent[0]["granted"] if sent else None
        if granted and any(m.startswith("New sequence number") and m.split()[-1].strip('"') == granted
                           for m in messages):
            problems.append("the dropped document's answer was committed")
        if any("Share info update response timeout" in m for m in messages):
            problems.append("the agent waited for the dropped document")
        where = rig.cycle_moment()
        rig.kill_agent()
        writer.stop()
        return self.check_after_restart("W3", "after the answer to the old run, %s" % where, problems)

    def run(self, runs, windows):
        self.out("crash table: %d files, %d random kills%s, restart limit %.0f s (first start %.0f s)"
                 % (self.files, runs, " and 3 windows" if windows else "", self.limit, self.first_limit))
        self.out("  ".join(HEADER))
        for run in range(1, runs + 1):
            self.random_kill(run)
        if windows:
            self.window_commit()
            self.window_late_complete()
            self.window_answer_after_restart()
        self.out("")
        print_table(HEADER, self.rows, self.out)
        for failure in self.failures:
            self.out("FAIL " + failure)
        return self.rows, self.failures


def run_table(files, runs, seed, windows=True, rate=200.0, out=print, sleep_factor=None):
    table = CrashTable(files, seed, rate, out, sleep_factor=sleep_factor)
    try:
        return table.run(runs, windows)
    finally:
        table.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=50000)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--rate", type=float, default=200.0, help="the writer's changes a second")
    parser.add_argument("--no-windows", action="store_true")
    parser.add_argument("--sleep-factor", type=int, default=None,
                        help="the account's directory_scanner_sleep_factor (default: the agent's, 2)")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("seed %d" % seed, flush=True)
    _, failures = run_table(args.files, args.runs, seed, not args.no_windows, args.rate,
                            out=lambda text: print(text, flush=True), sleep_factor=args.sleep_factor)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
