"""Projects in the master project folder of a real agent, against the service emulator: the
out-of-storage status the desktop programs see ("sync_quota_status" on the session bus) when the
service marks the user's own project or another member's over quota in its project list (the
agent learns it with the list it asks for after a reconnect), and files dropped at the top of the
master project folder, which go to the "Personal Documents" project without replacing anything."""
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



class DropFolderTest(SyncRequestsCase):
    def setUp(self):
        super().setUp()
        self.emu.control("team_user", user_id=USER, name="Ann", rcids=[self.account.rcid])
        pid = self.emu.control("project_add", owner=USER, name="Personal Documents")["projectid"]
        self.request("subscribe", project_id=pid)
        self.drop = os.path.join(self.projects, "Personal Documents")
        self.assertTrue(self.wait(lambda: os.path.isdir(self.drop)), self.dump())

    def drop_file(self, name, data):
        path = os.path.join(self.projects, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_a_dropped_file_moves_to_personal_documents_and_a_taken_name_keeps_both(self):
        icon = self.drop_file("Icon\r", b"icon")
        first = self.drop_file("note.txt", b"first")
        moved = os.path.join(self.drop, "note.txt")
        self.assertTrue(self.wait(lambda: os.path.exists(moved) and not os.path.exists(first)), self.dump())
        self.assertEqual(self.read(moved), b"first")
        second = self.drop_file("note.txt", b"second")
        other = os.path.join(self.drop, "note 1.txt")
        self.assertTrue(self.wait(lambda: os.path.exists(other) and not os.path.exists(second)), self.dump())
        self.assertEqual((self.read(moved), self.read(other)), (b"first", b"second"))
        notices = self.answers("show_message", id="drop-file-" + first)
        self.assertTrue(notices, self.dump())
        # The bus monitor keeps the first line of a text (the whole text is the module's test's).
        self.assertEqual(notices[0]["text"], "Files are not allowed in the Projects.")
        # The folder's icon file stays where it is.
        self.assertEqual(self.read(icon), b"icon")


if __name__ == "__main__":
    unittest.main()
