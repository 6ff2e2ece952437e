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

    # Every place the disk can fill, one case each (CTest runs them side by side): before the adds,
    # during their scan, under an update with the service, and with a complete inventory asked
    # for. Ticks of real seconds, so that the interval in force (15 s) leaves room for the agent's
    # work under the sanitizers: the catch-up must arrive within that one interval.
    def trial(self, number):
        kind = disk_full_table.KINDS[number - 1]
        trial = disk_full_table.Trial(number, kind, base=300, added=1000, interval=15, time_scale=1.0,
                                      seed=SEED + number, megabytes=24, out=print)
        row = trial.run()
        self.assertEqual(len(row), len(disk_full_table.HEADER))
        self.assertEqual(["trial %d (%s): %s" % (number, kind, problem) for problem in trial.problems], [])

    def test_files_added_on_a_full_disk_reach_the_service_once_space_returns(self):
        self.trial(1)

    def test_files_added_as_the_disk_fills_reach_the_service_once_space_returns(self):
        self.trial(2)

    def test_an_update_whose_commit_meets_a_full_disk_reaches_the_service_once_space_returns(self):
        self.trial(3)

    def test_a_complete_inventory_asked_for_on_a_full_disk_arrives_once_space_returns(self):
        self.trial(4)


if __name__ == "__main__":
    unittest.main()
