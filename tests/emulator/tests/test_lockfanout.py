"""A lock taken or released on one computer passed on to the other computers of the project: only
to those the fan-out serves for it, never back to the one that asked, never before the computer
holds the file, in the order made, and held back for one computer on request."""

import unittest

from zmremu import msgtypes as mt
from zmremu.lockfanout import LockFanOut
from zmremu.locks import Locks

from .test_fanout import Computer, FanOutCase


class LockFanOutTest(FanOutCase):
    def setUp(self):
        super().setUp()
        self.locks = Locks(self.emu, self.session)
        self.lf = LockFanOut(self.emu, self.session, self.locks, self.fan, self.model, poll=0.01)
        self.addCleanup(self.lf.stop)

    def test_a_lock_reaches_the_other_computers_of_the_project_and_its_release_follows(self):
        one, _ = self.subscribed("R1")
        three, _ = self.subscribed("R3")
        bystander = Computer(self, "R2")  # logged in, but not served for the project
        lockid = self.ask(one, mt.CL_SYNC_LOCK_FILE, {"projectid": self.pid, "fileid": self.file, "lut": "1",
                                                      "details": "editing"}).decode()
        (msg_type, params, _), = three.serve(1)
        self.assertEqual(msg_type, mt.SRV_SYNC_LOCK_FILE)
        self.assertEqual({k: v for k, v in params.items() if k != "locktime"},
                         {"projectid": self.pid, "fileid": self.file, "lockid": lockid.split(":")[1],
                          "user": "tester@example.com", "userid": "1001", "details": "editing"})
        self.ask(one, mt.CL_SYNC_UNLOCK_FILE, {"projectid": self.pid, "fileid": self.file,
                                               "lockid": lockid.split(":")[1]})
        (msg_type, params, _), = three.serve(1)
        self.assertEqual((msg_type, params), (mt.SRV_SYNC_UNLOCK_FILE, {"projectid": self.pid, "fileid": self.file}))
        self.assertTrue(one.quiet(), "the computer that asked was told")
        self.assertTrue(bystander.quiet(), "a computer without the project was told")
        self.assertTrue(self.lf.wait_answered("R3", 2))
        self.assertEqual([(r["type"], r["answer"]) for r in self.lf.records("R3")],
                         [(mt.SRV_SYNC_LOCK_FILE, "cl_ok"), (mt.SRV_SYNC_UNLOCK_FILE, "cl_ok")])

    def test_an_announcement_waits_for_the_file_and_for_a_hold_and_keeps_its_order(self):
        three, _ = self.subscribed("R3")
        # A new file locked and released at once elsewhere: R3 gets the file first, then both.
        new = self.put(self.drafts, "new.txt", b"new")["fileid"]
        self.locks.take(new, "bob@x", "1002", self.pid)
        self.locks.release(new, self.pid)
        got = three.serve(3)
        self.assertEqual([(t, p["fileid"]) for t, p, _ in got],
                         [(mt.SRV_SYNC_PUSH_FILE, new), (mt.SRV_SYNC_LOCK_FILE, new), (mt.SRV_SYNC_UNLOCK_FILE, new)])
        # Held for R3 until released, then sent in order.
        self.lf.hold("R3")
        self.locks.take(self.file, "bob@x", "1002", self.pid)
        self.locks.release(self.file, self.pid)
        self.assertTrue(three.quiet())
        self.assertEqual(self.lf.waiting("R3"), 2)
        self.lf.release("R3")
        self.assertEqual([t for t, _, _ in three.serve(2)], [mt.SRV_SYNC_LOCK_FILE, mt.SRV_SYNC_UNLOCK_FILE])
        self.assertEqual(self.lf.waiting("R3"), 0)

    def test_a_project_the_fan_out_serves_nobody_of_keeps_the_announcement_to_every_connection(self):
        other = self.model.create_project("1001", "Other")
        loose = Computer(self, "R2")
        self.locks.take("9999", "bob@x", "1002", other)
        (msg_type, params, _), = loose.serve(1)
        self.assertEqual((msg_type, params["fileid"]), (mt.SRV_SYNC_LOCK_FILE, "9999"))
        self.assertEqual(self.lf.records(), [])


if __name__ == "__main__":
    unittest.main()
