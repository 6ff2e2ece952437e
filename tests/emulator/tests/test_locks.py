import unittest

from zmremu import Account, AccountStore, Emulator, Locks, Session
from zmremu import msgtypes as mt
from zmremu import xmltext

from .agent import Agent
from .support import certificate

KEY = "s3cret"


class LocksCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        accounts = AccountStore([Account(rcid="A", key=KEY, account_id="11", email="a@x"),
                                 Account(rcid="B", key=KEY, account_id="22", email="b@x")])
        self.session = Session(self.emu, accounts)
        self.now = 1_700_000_000
        self.locks = Locks(self.emu, self.session, clock=lambda: self.now)
        self.a = self.login("A")
        self.b = self.login("B")

    def login(self, rcid):
        client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(client.close)
        client.login(rcid, KEY)
        self.emu.wait_for(lambda: sum(1 for c in self.emu.connections if c.data.get("account")) >= 2
                          if rcid == "B" else True, 5)
        return client

    def request(self, client, msg_type, params):
        msg_id = client.new_id()
        client.send(msg_type, msg_id, xmltext.request_body(mt.name_of(msg_type), params))
        (frame,) = client.read_frames(1)
        self.assertEqual(frame.id, msg_id)
        return frame

    def lock(self, client, fileid="f1", **extra):
        return self.request(client, mt.CL_SYNC_LOCK_FILE, dict({"projectid": "P", "fileid": fileid, "lut": "5"}, **extra))

    def test_a_granted_lock_is_recorded_and_announced_to_the_other_computer(self):
        frame = self.lock(self.a, expires=str(self.now + 60), locktype="", details="editing")
        self.assertEqual(frame.type, mt.SRV_OK)
        lockid = frame.payload.decode().split(":")[1]
        lock = self.locks.lock_of("f1")
        self.assertEqual((lock["lockid"], lock["holder"], lock["userid"], lock["details"], lock["expires"]),
                         (lockid, "a@x", "11", "editing", self.now + 60))
        (announced,) = self.b.read_frames(1)
        self.assertEqual(announced.type, mt.SRV_SYNC_LOCK_FILE)
        self.assertEqual(xmltext.parse_request_parameters(announced.payload),
                         {"projectid": "P", "fileid": "f1", "lockid": lockid, "user": "a@x", "userid": "11",
                          "locktime": str(self.now), "details": "editing", "keepfor": "60"})
        self.assertTrue(self.locks.is_locked_for("f1", "22"))
        self.assertFalse(self.locks.is_locked_for("f1", "11"))
        # Expired, the lock is gone.
        self.now += 61
        self.assertIsNone(self.locks.lock_of("f1"))

    def test_refusals(self):
        cases = [  # (who asks, scripted refusal, expected answer)
            (self.a, None, None),
            (self.b, None, b"EXISTS;lock refused"),
            (self.b, "REJECTED", b"REJECTED;lock refused"),
            (self.a, "EXISTS", b"EXISTS;lock refused"),
        ]
        for client, scripted, expected in cases:
            with self.subTest(scripted=scripted, expected=expected):
                if scripted:
                    self.locks.script(scripted)
                frame = self.lock(client)
                if expected is None:
                    self.assertEqual(frame.type, mt.SRV_OK)
                    self.b.read_frames(1)  # the announcement
                else:
                    self.assertEqual((frame.type, frame.payload), (mt.SRV_ERROR, expected))
        with self.assertRaises(ValueError):
            self.locks.script("LOCKED")

    def test_unlock_releases_and_announces_or_answers_not_found(self):
        lockid = self.lock(self.a).payload.decode().split(":")[1]
        self.b.read_frames(1)
        wrong = self.request(self.a, mt.CL_SYNC_UNLOCK_FILE, {"projectid": "P", "fileid": "f1", "lockid": "0"})
        self.assertEqual((wrong.type, wrong.payload), (mt.SRV_ERROR, b"NOT_FOUND;no such lock"))
        frame = self.request(self.a, mt.CL_SYNC_UNLOCK_FILE, {"projectid": "P", "fileid": "f1", "lockid": lockid})
        self.assertEqual(frame.type, mt.SRV_OK)
        (announced,) = self.b.read_frames(1)
        self.assertEqual((announced.type, xmltext.parse_request_parameters(announced.payload)),
                         (mt.SRV_SYNC_UNLOCK_FILE, {"projectid": "P", "fileid": "f1"}))
        self.assertIsNone(self.locks.lock_of("f1"))


if __name__ == "__main__":
    unittest.main()
