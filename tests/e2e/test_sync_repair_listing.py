"""The service asks the real agent to repair one of two synced projects and answers the agent's
listing request with a document that breaks off, then with one whose listing holds a raw NUL
byte in a name: the sync database stays the same file, both projects go on syncing, neither is
created a second time, and the name that could not be taken is skipped and reported while the
rest of the listing is used."""
import os
import unittest

from sync_harness import LIMIT, FirstSyncCase, write

CREATE_PROJECT = 164
SKIPPED = "Project XML element skipped, invalid name"


class RepairListingTest(FirstSyncCase):
    def setUp(self):
        super().setUp()
        self.start()
        self.smartlock_initialized()
        for name in ("P", "Q"):
            write(os.path.join(self.projects, name, "first.txt"), ("first of %s\n" % name).encode())
        for name in ("P", "Q"):
            self.assert_service_has(name)
        self.db = os.path.join(self.paths.folder, "sync_%s.db" % self.account.rcid)
        self.inode = os.stat(self.db).st_ino

    def repair(self, project, fault):
        """The service's repair request for the project, its listing answered with the fault."""
        answered = len(self.emu.control("listing_requests")["requests"])
        self.emu.control("listing_fault", fault=fault)
        # The request is taken when the agent acknowledges it; a loaded machine may take a while.
        self.emu.control("database_status", projectid=self.project(project)[0], repair="full", timeout=LIMIT / 2)
        self.wait_for(lambda: len(self.emu.control("listing_requests")["requests"]) > answered,
                      "the listing request")
        self.assertEqual(self.emu.control("listing_requests")["requests"][-1]["answer"], fault)

    def assert_both_sync(self, step):
        for name in ("P", "Q"):
            write(os.path.join(self.projects, name, "%s.txt" % step), ("%s in %s\n" % (step, name)).encode())
        for name in ("P", "Q"):
            self.assert_service_has(name)

    def assert_database_kept(self):
        self.assertEqual(self.log_count("Delete sync db"), 0, self.dump())
        self.assertEqual(os.stat(self.db).st_ino, self.inode)
        self.assertEqual(sorted(self.model()["projects"][pid]["name"] for pid in self.model()["projects"]),
                         ["P", "Q"])
        self.assertEqual(len(self.requests(CREATE_PROJECT)), 2, self.requests(CREATE_PROJECT))

    def test_an_unreadable_listing_costs_neither_the_database_nor_the_other_project(self):
        self.repair("P", "malformed")
        self.wait_for(lambda: self.log_count("Error occurred rebuilding project " + self.project("P")[0]),
                      "the refused listing")
        self.assert_both_sync("after")
        self.assert_database_kept()

    def test_a_raw_nul_in_a_listed_name_skips_that_name_and_the_rest_is_used(self):
        self.repair("P", "nul")
        self.wait_for(lambda: self.log_count(SKIPPED), "the skipped name")
        self.assertIn("nul-file", [m for m in self.home.messages() if SKIPPED in m][0])
        self.assert_both_sync("after")
        self.assert_database_kept()
        self.assertFalse(any("bad" in n for n in os.listdir(os.path.join(self.projects, "P"))))


if __name__ == "__main__":
    unittest.main()
