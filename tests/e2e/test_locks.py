"""The desktop programs' lock and browse requests, sent on the session bus as the programs send
them, through the real agent's sync module and engine to the service emulator and back as agent
events: lock results, folder listings, files to view (cancelled, or refused for a hostile
target), files put into a service folder (a sparse 6 GiB one announced whole)."""
import hashlib
import json
import os
import subprocess
import time
import unittest

from agent_harness import LIMIT as BUS_LIMIT
from session_harness import AgentSessionCase, start_sync_agent

LIMIT = 60.0


def gvariant_text(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


class SyncRequestsCase(AgentSessionCase):
    """One agent with sync on, logged in to the emulator; its requests go out on the bus."""

    def setUp(self):
        super().setUp()
        self.place = os.path.join(self.home.root, "place")  # where the programs' files go
        os.makedirs(self.place)
        start_sync_agent(self, ready_log="Sync start Engine", ready_limit=LIMIT)
        # The engine's own first requests are out of the way once the login's list request came;
        # before it the engine is not connected yet, and a subscription asked for then fails.
        self.assertTrue(self.wait(lambda: any("Sync send request: cl_sync_req_projects" in line
                                              for line in self.home.log_lines())), self.dump())
        self.sent = 0

    def dump(self):
        return "\n".join(self.home.log_lines()[-200:])

    def wait(self, done, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = done()
            if value:
                return value
            time.sleep(0.1)
        return done()

    def request(self, command, **params):
        """A "sync_request" as the desktop programs post it."""
        values = {"agent-id": self.serial, "event_name": "sync_request", "command": command}
        values.update({k.replace("_", "-"): str(v) for k, v in params.items()})
        text = "{" + ", ".join("%s: <%s>" % (gvariant_text(k), gvariant_text(v)) for k, v in values.items()) + "}"
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr",
                        "--signal", "com.velko.client.AgentEvent", text],
                       env=self.home.env, check=True, stdout=subprocess.DEVNULL, timeout=BUS_LIMIT)

    def answers(self, event, **match):
        return self.monitor.seen("AgentEvent", event_name=event, **match)

    def answer(self, event, before=0, **match):
        """The first answer after the `before` earlier ones with these values."""
        found = self.wait(lambda: self.answers(event, **match)[before:])
        self.assertTrue(found, "no %s %s\n%s" % (event, match, self.dump()))
        return found[0]


class BrowseRequestsTest(SyncRequestsCase):
    def test_a_folder_listing_or_its_error_comes_back_with_the_requests_members(self):
        items = [{"fileid": 55, "name": "a.txt"}, {"fileid": 56, "name": "b.txt"}]
        self.emu.control("browse_folder", folderid="12", items=items)
        self.request("browse-folder", folderid="12", depth="1")
        listed = json.loads(self.answer("server_response", command="browse-folder")["payload"])
        self.assertEqual((listed["folderid"], listed["items"]), (12, items))
        # An error reply is completed with every member of the request.
        self.request("browse-folder", folderid="13", depth="1")
        refused = json.loads(self.answer("server_response", before=1, command="browse-folder")["payload"])
        self.assertEqual({k: refused.get(k) for k in ("error", "folderid", "depth")},
                         {"error": "NOT_FOUND;no such folder", "folderid": 13, "depth": 1}, refused)
        sent = self.emu.control("browse_requests")["requests"]
        self.assertEqual([(t, b["folderid"]) for t, b in sent], [(202, 12), (202, 13)])

    def test_a_file_to_view_lands_at_its_target_and_a_cancelled_one_nowhere(self):
        content = os.urandom(100_000).hex()
        self.emu.control("browse_file", fileid="55", content=content)
        target = os.path.join(self.place, "view.bin")
        self.request("browse-file", fileid="55", projectid="P1", path=target)
        announced = self.answer("server_response", command="browse-file")
        self.assertEqual((announced["file-id"], announced["transfer-id"]), ("55", "7001"))
        self.assertTrue(self.wait(lambda: os.path.exists(target)), self.dump())
        with open(target) as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(sorted(os.listdir(self.place)), ["view.bin"])

        # The second one never ends on the service's side: the cancel by its request id ends it.
        self.emu.control("browse_file", fileid="57", zeros=4_000_000, hold_after=2)
        held = os.path.join(self.place, "held.bin")
        self.request("browse-file", fileid="57", projectid="P1", path=held)
        started = self.answer("server_response", command="browse-file", **{"file-id": "57"})
        self.assertTrue(self.wait(lambda: any(n.endswith(".part") for n in os.listdir(self.place))), self.dump())
        self.request("browse-file-cancel", request_id=started["request-id"])
        self.assertTrue(self.wait(lambda: os.listdir(self.place) == ["view.bin"]), (os.listdir(self.place), self.dump()))

    def test_hostile_targets_are_refused_with_an_error_and_nothing_is_written(self):
        self.emu.control("browse_file", fileid="55", content="viewed")
        outside = os.path.join(self.home.root, "outside.txt")
        with open(outside, "w") as f:
            f.write("keep")
        os.symlink(outside, os.path.join(self.place, "link.txt"))
        os.mkfifo(os.path.join(self.place, "fifo"))
        cases = [  # name, target
            ("relative", "place/x.txt"),
            ("dot-dot", os.path.join(self.place, "..", "outside.txt")),
            ("a link at the target", os.path.join(self.place, "link.txt")),
            ("a FIFO at the target", os.path.join(self.place, "fifo")),
            ("no parent folder", os.path.join(self.place, "missing", "x.txt")),
        ]
        for n, (name, target) in enumerate(cases):
            with self.subTest(name):
                self.request("browse-file", fileid="55", projectid="P1", path=target)
                refused = self.answer("server_response", before=n, command="browse-file")
                # Every answer so far and the log with it: a refusal once came back without the
                # file's id, and nothing else was there to say which answer it was.
                self.assertEqual((refused.get("file-id"), refused.get("error")), ("55", "INVALID_PATH"),
                                 (self.answers("server_response", command="browse-file"), self.dump()))
        with open(outside) as f:
            self.assertEqual(f.read(), "keep")
        self.assertEqual(sorted(os.listdir(self.place)), ["fifo", "link.txt"])
        self.assertEqual(self.emu.control("browse_requests")["requests"], [])


class PutFileTest(SyncRequestsCase):
    def test_a_put_file_is_answered_with_the_services_json(self):
        content = os.urandom(300_000)
        source = os.path.join(self.place, "report.pdf")
        with open(source, "wb") as f:
            f.write(content)
        self.request("browse-putfile", parentid="12", filename="report.pdf", contentpath=source,
                     filepath="/Shared/report.pdf")
        put = self.answer("server_response", command="browse-putfile")
        self.assertEqual((put["file-path"], put.get("error", "")), ("/Shared/report.pdf", ""), put)
        (record,) = self.emu.control("browse_puts", count=1, timeout=LIMIT)["puts"]
        self.assertEqual((record["announced"], record["body"]["size"], record["md5"], record["body"]["md5"]),
                         (len(content), len(content), hashlib.md5(content).hexdigest(),
                          hashlib.md5(content).hexdigest()))
        self.assertNotIn("contentpath", record["body"])
        self.assertEqual(put["file-id"], str(json.loads(record["answer"].split(" ", 1)[1])["fileid"]))

    def test_a_sparse_6_gib_file_is_announced_with_its_whole_size(self):
        six_gib = 6 << 30
        source = os.path.join(self.place, "big.bin")
        with open(source, "wb") as f:
            f.truncate(six_gib)
        # The MD5 is given, as a program that knows it does: only the announcement matters here.
        self.request("browse-putfile", parentid="12", filename="big.bin", contentpath=source,
                     filepath="/Shared/big.bin", md5="0" * 32)
        put = self.answer("server_response", command="browse-putfile")
        self.assertEqual(put.get("error"), "FILE_TOO_LARGE", put)
        (record,) = self.emu.control("browse_puts", count=1, timeout=LIMIT)["puts"]
        self.assertEqual((record["announced"], record["body"]["size"]), (six_gib, six_gib))

    def test_content_that_is_no_regular_file_is_refused_and_blocks_nothing(self):
        fifo = os.path.join(self.place, "fifo")
        os.mkfifo(fifo)
        cases = [  # name, parameters beyond the target, the error
            ("a FIFO whose MD5 is to be computed", {}, "MD5_FAILED"),
            ("a FIFO with its MD5 given", {"md5": "0" * 32}, "PUSH_FAILED"),
            ("a folder", {"contentpath": self.place}, "MD5_FAILED"),
            ("a missing file", {"contentpath": os.path.join(self.place, "gone")}, "MD5_FAILED"),
        ]
        for n, (name, extra, error) in enumerate(cases):
            with self.subTest(name):
                params = dict({"parentid": "12", "filename": "f", "contentpath": fifo, "filepath": "/f"}, **extra)
                self.request("browse-putfile", **params)
                refused = self.answer("server_response", before=n, command="browse-putfile")
                self.assertEqual(refused.get("error"), error, refused)
        self.assertEqual(self.emu.control("browse_puts")["puts"], [])
        # Nothing is left blocked: a regular file still goes through.
        source = os.path.join(self.place, "after.txt")
        with open(source, "w") as f:
            f.write("after")
        self.request("browse-putfile", parentid="12", filename="after.txt", contentpath=source, filepath="/after.txt")
        done = self.answer("server_response", before=len(cases), command="browse-putfile")
        self.assertEqual(done.get("error", ""), "", done)


class ProjectCase(SyncRequestsCase):
    """The agent's computer belongs to the team's user 1001, who owns the project "Plans"; the agent
    holds it and a file of it the service knows."""

    USER = "1001"

    def setUp(self):
        super().setUp()
        self.emu.control("team_user", user_id=self.USER, name="Ann", rcids=[self.account.rcid])
        self.pid = self.emu.control("project_add", owner=self.USER, name="Plans")["projectid"]
        self.request("subscribe", project_id=self.pid)
        self.folder = os.path.join(self.projects, "Plans")
        self.assertTrue(self.wait(lambda: os.path.isdir(self.folder)), self.dump())
        self.doc = os.path.join(self.folder, "doc.txt")
        with open(self.doc, "w") as f:
            f.write("first")
        self.fileid = self.pushed(1)
        # The service's answer is on its way: the agent knows the file's id once it took it (a
        # lock announced before that finds no file).
        self.assertTrue(self.wait(lambda: any("name=doc.txt" in m and "status=InSync" in m and
                                              "srv_file_id=%s " % self.fileid in m for m in self.home.messages())),
                        self.dump())

    def pushed(self, count):
        """The file id the service gave the count-th push, once it was taken."""
        pushes = self.emu.control("sync_pushes", count=count, timeout=LIMIT)["pushes"]
        answer = pushes[count - 1]["answer"]
        self.assertTrue(answer.startswith("srv_ok "), (pushes, self.dump()))
        return str(json.loads(answer[len("srv_ok "):])["fileid"])


class LockRoadTest(ProjectCase):
    def test_a_lock_is_granted_refused_and_released_through_the_bus(self):
        self.emu.control("lock_script", codes=["REJECTED", "EXISTS"])
        for n, result in enumerate(["4", "5", "0"]):
            self.request("lock", path=self.doc, expire="0", lock_type="", details="editing")
            self.assertEqual(self.answer("sync_response", before=n, command="lock")["result"], result)
        held = self.emu.control("locks")["locks"][self.fileid]
        self.assertEqual((held["userid"], held["details"]), ("1001", "editing"))
        self.request("unlock", path=self.doc)
        self.assertEqual(self.answer("sync_response", command="unlock")["result"], "0")
        self.assertNotIn(self.fileid, self.emu.control("locks")["locks"])


    def test_an_unlock_of_a_modified_file_waits_for_its_upload(self):
        self.request("lock", path=self.doc, expire="0", lock_type="", details="")
        self.assertEqual(self.answer("sync_response", command="lock")["result"], "0")
        with open(self.doc, "a") as f:
            f.write(" and second")
        self.request("unlock", path=self.doc)
        self.assertTrue(self.home.wait_for_log("Sync postpone unlock request, file is still modified: "), self.dump())
        released = self.emu.control("locks", count=1, type=186, timeout=20)["requests"]
        self.assertEqual([(r[1]["fileid"], r[2]) for r in released], [(self.fileid, "ok")])
        self.assertEqual(self.answer("sync_response", command="unlock")["result"], "0")
        # The release went out only once the service had taken the modified content (both steps
        # are the engine thread's, so its log has them in order).
        steps = [m for m in self.home.messages()
                 if "response-type UPLOAD_RESPONSE status SUCCESS" in m or m.startswith("Sync Request Unlock File: ")]
        self.assertEqual([s.startswith("Sync Request Unlock File: ") for s in steps], [False, False, True], self.dump())


class AnotherUsersLockTest(ProjectCase):
    """Bob, a user of another computer, locks the file; this agent stands for that computer's peer."""

    def applied(self, request):
        return self.home.wait_for_log("Notify lock created: req=%s path=%s" % (request, self.doc))

    def modify(self):
        copies = sum("Process cache response: ID" in m for m in self.home.messages())
        with open(self.doc, "a") as f:
            f.write(" changed while locked")
        # The change is copied for its upload, which then waits or is sent.
        self.assertTrue(self.wait(lambda: sum("Process cache response: ID" in m for m in self.home.messages()) > copies),
                        self.dump())

    def test_a_lock_held_elsewhere_is_applied_and_holds_the_upload_back_until_released(self):
        self.emu.control("lock_take", fileid=self.fileid, user="bob@x", userid="2002", projectid=self.pid)
        self.assertTrue(self.applied("LOCK_REQ_LOCK_FILE"), self.dump())
        self.modify()
        self.assertEqual(len(self.emu.control("sync_pushes")["pushes"]), 1)
        self.emu.control("lock_release", fileid=self.fileid, projectid=self.pid)
        self.assertTrue(self.applied("LOCK_REQ_UNLOCK_FILE"), self.dump())
        self.assertEqual(self.pushed(2), self.fileid)

    def test_an_upload_refused_as_locked_waits_for_the_unlock(self):
        # The service holds the lock before its announcement reaches this computer.
        lockid = self.emu.control("lock_take", fileid=self.fileid, user="bob@x", userid="2002", projectid=self.pid,
                                  announce=False)["lockid"]
        self.modify()
        pushes = self.emu.control("sync_pushes", count=2, timeout=20)["pushes"]
        self.assertTrue(pushes[1]["answer"].startswith("srv_error LOCKED;"), pushes)
        self.emu.control("lock_announce", rcid=self.account.rcid, fileid=self.fileid, projectid=self.pid,
                         lockid=lockid, user="bob@x", userid="2002", locktime="1700000000")
        self.assertTrue(self.applied("LOCK_REQ_LOCK_FILE"), self.dump())
        self.assertEqual(len(self.emu.control("sync_pushes")["pushes"]), 2)
        self.emu.control("lock_release", fileid=self.fileid, projectid=self.pid)
        self.assertTrue(self.applied("LOCK_REQ_UNLOCK_FILE"), self.dump())
        self.assertEqual(self.pushed(3), self.fileid)


class LockRequestsTest(SyncRequestsCase):
    def test_a_lock_or_unlock_of_a_path_no_project_holds_answers_failed(self):
        path = os.path.join(self.projects, "nowhere.txt")
        self.request("lock", path=path, expire="0", lock_type="", details="")
        self.assertEqual(self.answer("sync_response", command="lock")["result"], "1")
        self.request("unlock", path=path)
        self.assertEqual(self.answer("sync_response", command="unlock")["result"], "1")
        # Without all four parameters the lock request reaches nothing and is logged.
        self.request("lock", path=path)
        self.assertTrue(self.home.wait_for_log("Missing params for lock: "), self.dump())
        self.assertEqual(self.emu.control("locks")["requests"], [])


if __name__ == "__main__":
    unittest.main()
