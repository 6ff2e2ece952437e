"""The out-of-storage status the desktop programs see ("sync_quota_status" on the session bus),
from a real agent holding two projects of the service emulator: one of the user's own and one of
another team member. The service marks them over quota in its project list; the agent learns it
with the list it asks for after a reconnect."""
import os
import unittest

from test_locks import LIMIT, SyncRequestsCase

USER = "1001"
OTHER = "1002"


class QuotaStatusTest(SyncRequestsCase):
    def setUp(self):
        super().setUp()
        self.emu.control("team_user", user_id=USER, name="Ann", rcids=[self.account.rcid])
        self.emu.control("team_user", user_id=OTHER, name="Bob")
        self.mine = self.emu.control("project_add", owner=USER, name="Mine")["projectid"]
        self.theirs = self.emu.control("project_add", owner=OTHER, name="Theirs",
                                       members={USER: "edit"})["projectid"]
        for pid, name in ((self.mine, "Mine"), (self.theirs, "Theirs")):
            self.request("subscribe", project_id=pid)
            self.assertTrue(self.wait(lambda: os.path.isdir(os.path.join(self.projects, name))), self.dump())

    def statuses(self):
        return [e["status"] for e in self.answers("sync_quota_status")]

    def over_quota(self, pid):
        """The service marks the project over quota; the agent's next login asks for the list."""
        self.emu.control("project_list", details={pid: {"outofquota": "Y"}})
        self.emu.control("drop")

    def test_another_members_project_gives_1_and_the_users_own_2(self):
        self.over_quota(self.theirs)
        self.assertTrue(self.wait(lambda: "1" in self.statuses()), (self.statuses(), self.dump()))
        self.assertNotIn("2", self.statuses())
        self.over_quota(self.mine)
        self.assertTrue(self.wait(lambda: "2" in self.statuses()), (self.statuses(), self.dump()))


if __name__ == "__main__":
    unittest.main()
