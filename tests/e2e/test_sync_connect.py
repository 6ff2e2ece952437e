"""A project of the service connected to a folder already on the disk, by the real agent against the
service emulator, the way the desktop programs ask for it over the session bus: with the service's
content winning (link option 1) the folder ends as the service has it, and the local files that
gave way (the one the service lacks, the one the service's version replaced) are in the user's
freedesktop Trash with their records; the merge's hidden folder is gone. Then projects created
for another owner, refused with a wrong password and made with the right one."""
import os
import time
import unittest
import urllib.parse

from agent_harness import emit_agent_event
from sync_harness import FirstSyncCase, USER, md5sums

LIMIT = 120.0


class SyncConnectTest(FirstSyncCase):
    def setUp(self):
        super().setUp()
        self.confirmed = 0
        self.start()
        # As the desktop program does once it knows which files it holds open: without it, the
        # agent's first downloads each wait for a commit.
        self.send_bus("sync_request", {"command": "smartlock-initialized"})

    def send_bus(self, event, parameters):
        emit_agent_event(self.home.env, self.serial, event, parameters)

    def bus_events(self, name):
        return [v for v in self.monitor.seen("AgentEvent", **{"agent-id": self.serial})
                if v.get("event_name") == name]

    def confirm_commits(self):
        asked = [v for v in self.bus_events("request-commit-update") if "confirm-command" in v and "item-id" in v]
        for values in asked[self.confirmed:]:
            self.send_bus("sync_request", {"command": "confirm-commit-update", "item-id": values["item-id"],
                                           "commit-command": values["confirm-command"]})
        self.confirmed = len(asked)

    def wait_for(self, done, what, limit=LIMIT):
        def step():
            self.confirm_commits()
            return done()
        value = self.wait(step, limit)
        if not value:
            self.fail("%s: not within %g s\n%s" % (what, limit, self.dump()))
        return value

    def trash(self):
        """{name in the Trash: (original path, md5)} of the agent's home Trash."""
        trash = os.path.join(self.home.env["XDG_DATA_HOME"], "Trash")
        files = os.path.join(trash, "files")
        names = sorted(os.listdir(files)) if os.path.isdir(files) else []
        digests = md5sums([os.path.join(files, n) for n in names]) if names else {}
        out = {}
        for name in names:
            original = None
            with open(os.path.join(trash, "info", name + ".trashinfo"), encoding="utf-8") as f:
                for line in f:
                    if line.startswith("Path="):
                        original = urllib.parse.unquote(line[len("Path="):].strip())
            out[name] = (original, digests[os.path.join(files, name)])
        return out

    def test_a_folder_connected_with_the_services_content_winning_keeps_what_it_gave_up_in_the_trash(self):
        pid = self.emu.control("project_add", owner=USER, name="Plans")["projectid"]
        for name, content, date in (("a.txt", "the service's a", 200), ("c.txt", "the service's c", 300)):
            self.emu.control("project_file", user=USER, projectid=pid, parent=pid, name=name, content=content,
                             timestamp=date)
        # The folder outside the master project folder: a.txt older than the service's, b.txt the
        # service lacks.
        folder = os.path.join(self.home.root, "Linked Plans")
        os.makedirs(folder)
        for name, content in (("a.txt", b"my a"), ("b.txt", b"my b only")):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
            os.utime(os.path.join(folder, name), (100, 100))
        mine = md5sums([os.path.join(folder, "a.txt"), os.path.join(folder, "b.txt")])

        self.send_bus("sync_request", {"command": "connect-project", "project-id": pid, "full-path": folder,
                                       "merge-option": "1"})
        results = lambda: [e.get("result") for e in self.bus_events("sync_response")
                           if e.get("command") == "connect-project" and e.get("project-id") == pid]
        self.wait_for(lambda: "1" in results(), "the connect's end")
        self.assertEqual([r for r in results() if r not in ("0", "3")], ["1"], self.dump())

        service = {"a.txt": ("file", md5sums_of(b"the service's a")), "c.txt": ("file", md5sums_of(b"the service's c"))}
        state = {}

        def in_step():
            # The agent's own hidden folders (download cache, the root's trash) live in the folder.
            files = [os.path.join(folder, n) for n in os.listdir(folder) if not n.startswith(".")]
            state["local"] = {os.path.basename(p): ("file" if os.path.isfile(p) else "other", d)
                              for p, d in md5sums(files).items()} if files else {}
            return state["local"] == service
        self.wait_for(in_step, "the folder as the service has it (%s)" % state.get("local"))
        self.assertFalse(os.path.exists(os.path.join(folder, ".connect")))
        trashed = self.trash()
        self.assertEqual(sorted(trashed.values()),
                         sorted([(os.path.join(folder, "a.txt"), mine[os.path.join(folder, "a.txt")]),
                                 (os.path.join(folder, "b.txt"), mine[os.path.join(folder, "b.txt")])]),
                         self.dump())
        self.assertEqual(self.log_count("Project merge: 2 local files of"), 1, self.dump())
        # The merge suspended the project on the service and resumed it.
        suspends = [(r["projectid"], r["suspend"], r["reason"])
                    for r in self.emu.control("project_suspends")["requests"]]
        self.assertEqual(suspends, [(pid, "y", "ProjectMerge"), (pid, "n", "ProjectMerge")])
        # Nothing of the service's was deleted or replaced.
        self.assertEqual(self.project("Plans")[1], service)

    def test_a_project_for_another_owner_needs_the_owners_password(self):
        self.emu.control("team_user", user_id="1002", name="Bob", password="Bob's secret")
        folder = os.path.join(self.home.root, "For Bob")
        os.makedirs(folder)
        with open(os.path.join(folder, "note.txt"), "wb") as f:
            f.write(b"for bob")
        # SYNC_ERROR_CREATE_PROJECT_FAILED (11) about the folder.
        errors = lambda: [e for e in self.bus_events("sync_error") if e.get("path") == folder and e.get("error") == "11"]
        # A wrong password: the service refuses, the user is told, nothing is made.
        self.send_bus("sync_request", {"command": "create-external", "path": folder, "name": "Bob's Plans",
                                       "owner": "Bob", "password": "wrong-pw-7431"})
        self.wait_for(errors, "the refusal's sync error")
        self.assertEqual([(e["error"], e["error-detail"]) for e in errors()], [("11", "PERMISSION_NOT_ALLOWED")])
        self.assertIsNone(self.project("Bob's Plans")[0])
        # The right one: the project is Bob's on the service and the folder's content goes there.
        self.send_bus("sync_request", {"command": "create-external", "path": folder, "name": "Bob's Plans",
                                       "owner": "Bob", "password": "Bob's secret"})
        self.wait_for(lambda: self.project("Bob's Plans")[1] == {"note.txt": ("file", md5sums_of(b"for bob"))},
                      "the project on the service with the folder's file")
        pid = self.project("Bob's Plans")[0]
        self.assertEqual(self.model()["projects"][pid]["owner"], "1002")
        self.assertEqual(len(errors()), 1, self.dump())
        # Neither password reached the agent's log.
        for secret in ("wrong-pw-7431", "Bob's secret"):
            self.assertEqual(self.log_count(secret), 0, secret)

    def log_count(self, text):
        return sum(1 for m in self.home.messages() if text in m)


def md5sums_of(data):
    import hashlib
    return hashlib.md5(data).hexdigest()


if __name__ == "__main__":
    unittest.main()
