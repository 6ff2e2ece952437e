"""File locks between the real agents of two team members, Ann's computer A and Bob's computer B,
each with its own HOME and sync database, against the service emulator over loopback: a lock
that Ann asks for on A's session bus reaches B through the emulator's fan-out (zmremu/lockfanout.py)
and B locks its copy; B's upload of the locked file waits until Ann releases it; Ann's release of a
file she changed waits for its upload."""
import hashlib
import os
import subprocess
import time
import unittest

from agent_harness import LIMIT as BUS_LIMIT
from agent_harness import BusMonitor, require_bus_and_agent
from session_harness import EmulatorProcess
from test_two_computers import LIMIT, OLD, Computer, computer_accounts, write

ANN, BOB = "501", "502"


def gvariant_text(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


class TwoComputerLocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_bus_and_agent()

    def setUp(self):
        # Each computer logs in as its own user: a lock is the holder's, and another user's
        # lock is what a computer applies to its copy.
        accounts = computer_accounts(self, ("Ann", "Bob"), {
            name: {"account_id": user, "email": "%s@example.com" % name.lower()}
            for name, user in (("Ann", ANN), ("Bob", BOB))})
        self.emu = EmulatorProcess(accounts)
        self.addCleanup(self.emu.close)
        self.emu.control("team_user", user_id=ANN, name="Ann", rcids=[accounts[0].rcid])
        self.emu.control("team_user", user_id=BOB, name="Bob", rcids=[accounts[1].rcid])
        self.a, self.b = (Computer(self, self.emu, acc, user) for acc, user in zip(accounts, (ANN, BOB)))
        self.monitor = BusMonitor(self.a.home.env)
        self.addCleanup(self.monitor.close)
        self.pid = self.emu.control("project_add", owner=ANN, name="Plans", members={BOB: "edit"})["projectid"]
        for computer in (self.a, self.b):
            computer.start()
            self.emu.control("fanout_subscribe", rcid=computer.rcid, projectid=self.pid)
        self.wait(lambda: all(os.path.isdir(c.path("Plans")) for c in (self.a, self.b)), "project folders")
        write(self.a.path("Plans", "doc.txt"), b"first", OLD)
        self.wait(lambda: self.content(self.b) == b"first", "the file on B")
        self.fileid = self.emu.control("project_model")["projects"][self.pid]["items"]["doc.txt"]["id"]
        # B confirmed the file: from now on an announcement of its lock may go to B.
        self.wait(lambda: self.fileid in self.emu.control("fanout_state", rcid=self.b.rcid)["held"], "B holds the file")

    # Helpers.

    def dump(self):
        return "\n".join(c.dump() for c in (self.a, self.b))

    def wait(self, done, what, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = done()
            if value:
                return value
            time.sleep(0.1)
        value = done()
        self.assertTrue(value, "%s not reached in %g s\n%s" % (what, limit, self.dump()))
        return value

    def content(self, computer):
        try:
            with open(computer.path("Plans", "doc.txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def request(self, command, **params):
        """A "sync_request" to A as Ann's desktop program posts it."""
        values = {"agent-id": self.a.account.agent_id, "event_name": "sync_request", "command": command}
        values.update({k.replace("_", "-"): str(v) for k, v in params.items()})
        text = "{" + ", ".join("%s: <%s>" % (gvariant_text(k), gvariant_text(v)) for k, v in values.items()) + "}"
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr",
                        "--signal", "com.velko.client.AgentEvent", text],
                       env=self.a.home.env, check=True, stdout=subprocess.DEVNULL, timeout=BUS_LIMIT)

    def result(self, command, before):
        """The result of A's `before`+1-th answer to a request of that command."""
        def found():
            seen = self.monitor.seen("AgentEvent", event_name="sync_response", command=command,
                                     **{"agent-id": self.a.account.agent_id})
            return seen[before:]
        return self.wait(found, "A's answer to %s #%d" % (command, before + 1))[0]["result"]

    def lock(self, before=0):
        self.request("lock", path=self.a.path("Plans", "doc.txt"), expire="0", lock_type="", details="editing")
        return self.result("lock", before)

    def unlock(self, before=0):
        self.request("unlock", path=self.a.path("Plans", "doc.txt"))
        return self.result("unlock", before)

    def b_lock_row(self, *parts):
        """B's log shows a write of the file's lock row with all these parts (the agent holds its
        sync database exclusively: its log is where the row shows)."""
        return self.wait(lambda: any(all(p in m for p in parts) for m in self.b.home.messages()),
                         "B's lock row with %s" % (parts,))

    def b_locked(self, request):
        """B's log says it asked its desktop programs to lock (or unlock) its copy."""
        return self.b.home.wait_for_log("Notify lock created: req=%s path=%s" % (request, self.b.path("Plans", "doc.txt")),
                                        LIMIT)

    def announced_to_b(self, count):
        """The lock announcements (187, 188) sent to B, once count of them are answered."""
        state = self.emu.control("lock_fanout_state", rcid=self.b.rcid, count=count, timeout=LIMIT)
        return [(r["type"], r["answer"], r["text"]) for r in state["records"]]

    # Cases.

    def test_a_lock_taken_on_a_reaches_b_and_its_release_too(self):
        self.emu.control("lock_script", codes=["REJECTED", "EXISTS"])
        self.assertEqual([self.lock(n) for n in range(3)], ["4", "5", "0"])
        held = self.emu.control("locks")["locks"][self.fileid]
        self.assertEqual((held["userid"], held["details"]), (ANN, "editing"))
        # B learns of Ann's lock and locks its copy; A, the holder's computer, is told nothing.
        self.assertEqual(self.announced_to_b(1), [(187, "cl_ok", "")])
        self.assertTrue(self.b_locked("LOCK_REQ_LOCK_FILE"), self.dump())
        self.b_lock_row("Update file_lock: ", " holder_id=%s " % ANN, " status=FILE_LOCK_LOCKED ")
        self.assertEqual(self.emu.control("lock_fanout_state", rcid=self.a.rcid)["records"], [])

        self.assertEqual(self.unlock(), "0")
        self.assertEqual(self.announced_to_b(2), [(187, "cl_ok", ""), (188, "cl_ok", "")])
        self.assertTrue(self.b_locked("LOCK_REQ_UNLOCK_FILE"), self.dump())
        self.b_lock_row("Sync delete lock [", " holder_id=%s " % ANN)

    def test_bs_upload_refused_as_locked_waits_for_the_release_then_goes_through(self):
        # The service holds Ann's lock before its announcement reaches B.
        self.emu.control("lock_fanout_hold", rcid=self.b.rcid)
        self.assertEqual(self.lock(), "0")
        pushes = len(self.emu.control("sync_pushes")["pushes"])
        write(self.b.path("Plans", "doc.txt"), b"changed on B while locked", OLD + 60)
        refused = self.emu.control("sync_pushes", count=pushes + 1, timeout=LIMIT)["pushes"][pushes:]
        self.assertTrue(refused and refused[0]["answer"].startswith("srv_error LOCKED;"), (refused, self.dump()))
        # The announcement reaches B now: B locks its copy and sends nothing more.
        self.emu.control("lock_fanout_release", rcid=self.b.rcid)
        self.assertEqual(self.announced_to_b(1), [(187, "cl_ok", "")])
        self.assertTrue(self.b_locked("LOCK_REQ_LOCK_FILE"), self.dump())
        self.assertEqual(len(self.emu.control("sync_pushes")["pushes"]), pushes + 1)
        self.assertEqual(self.content(self.a), b"first")

        self.assertEqual(self.unlock(), "0")
        self.assertTrue(self.b_locked("LOCK_REQ_UNLOCK_FILE"), self.dump())
        # B's change goes to the service and on to A.
        self.wait(lambda: self.content(self.a) == b"changed on B while locked", "B's change on A")
        last = self.emu.control("sync_pushes")["pushes"][-1]
        self.assertTrue(last["answer"].startswith("srv_ok "), last)
        self.assertEqual(self.content(self.b), b"changed on B while locked")

    def test_an_unlock_of_a_file_changed_on_a_waits_for_its_upload_then_releases(self):
        self.assertEqual(self.lock(), "0")
        self.assertTrue(self.b_locked("LOCK_REQ_LOCK_FILE"), self.dump())
        write(self.a.path("Plans", "doc.txt"), b"second, by Ann", OLD + 120)
        self.request("unlock", path=self.a.path("Plans", "doc.txt"))
        self.assertTrue(self.a.home.wait_for_log("Sync postpone unlock request, file is still modified: ", LIMIT),
                        self.dump())
        self.assertEqual(self.result("unlock", 0), "0")
        self.assertNotIn(self.fileid, self.emu.control("locks")["locks"])
        # A's log: the postponement, then the upload's success, then the release request (all
        # three are the engine thread's, in order).
        steps = [m for m in self.a.home.messages()
                 if m.startswith("Sync postpone unlock request") or m.startswith("Sync Request Unlock File: ")
                 or "response-type UPLOAD_RESPONSE status SUCCESS" in m]
        first = next(n for n, m in enumerate(steps) if m.startswith("Sync postpone unlock request"))
        kinds = ["unlock" if m.startswith("Sync Request Unlock File: ") else "upload" if "UPLOAD_RESPONSE" in m
                 else "postpone" for m in steps[first:]]
        self.assertEqual([k for k in kinds if k != "postpone"], ["upload", "unlock"], kinds)
        # B: the new content, and its copy unlocked.
        self.wait(lambda: self.content(self.b) == b"second, by Ann", "Ann's change on B")
        self.assertTrue(self.b_locked("LOCK_REQ_UNLOCK_FILE"), self.dump())
        self.b_lock_row("Sync delete lock [", " holder_id=%s " % ANN)
        self.assertEqual(hashlib.md5(self.content(self.a)).hexdigest(), hashlib.md5(b"second, by Ann").hexdigest())


if __name__ == "__main__":
    unittest.main()
