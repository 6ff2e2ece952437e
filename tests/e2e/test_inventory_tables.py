"""Small runs of the inventory's tables (crash_table.py and disk_full_table.py run the full ones
by hand): the service's model equals the tree after kills at random moments and in the three
exact windows, and after a full disk on the settings folder's file system."""
import os
import unittest

import crash_table
import disk_full_table
from agent_harness import require_bus_and_agent

# Fixed, so that a failure can be run again with the same kill moments; the by-hand runs draw one.
SEED = int(os.environ.get("ZMR_TABLE_SEED", "3541"))


class CrashTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_bus_and_agent()

    def test_kills_at_random_and_in_the_windows_leave_the_service_equal_to_the_tree(self):
        rows, failures = crash_table.run_table(files=2000, runs=3, seed=SEED, windows=True)
        self.assertEqual(len(rows), 6)
        self.assertEqual(failures, [])


class DiskFullTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_bus_and_agent()
        why = disk_full_table.can_mount()
        if why:
            raise unittest.SkipTest("cannot mount a tmpfs here: %s" % why)

    def test_files_added_on_a_full_disk_reach_the_service_once_space_returns(self):
        # Every place the disk can fill: before the adds, during their scan, under an update with
        # the service, and with a complete inventory asked for. Ticks of real seconds, so that
        # the interval in force (15 s) leaves room for the agent's work under the sanitizers: the
        # catch-up must arrive within that one interval.
        rows, failures = [], []
        for number, kind in enumerate(disk_full_table.KINDS, 1):
            trial = disk_full_table.Trial(number, kind, base=300, added=1000, interval=15, time_scale=1.0,
                                          seed=SEED + number, megabytes=24, out=print)
            rows.append(trial.run())
            failures += ["trial %d (%s): %s" % (number, kind, problem) for problem in trial.problems]
        self.assertEqual(len(rows), len(disk_full_table.KINDS))
        self.assertEqual(failures, [])

if __name__ == "__main__":
    unittest.main()
