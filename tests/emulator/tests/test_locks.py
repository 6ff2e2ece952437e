import struct
import unittest

from zmremu import Account, AccountStore, Emulator, Locks, Session, Uploads
from zmremu import frames as fr
from zmremu import msgtypes as mt
from zmremu import xmltext
from zmremu.syncstore import SyncStore

from .agent import Agent
from .support import certificate
from .test_backups import upload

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
        self.uploads = Uploads(self.emu)
        self.addCleanup(self.uploads.stop)
        self.store = SyncStore(self.emu, self.session, self.uploads)
        self.store.locks = self.locks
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


    def test_a_lock_taken_and_released_elsewhere_reaches_every_computer(self):
        lockid = self.locks.take("f9", "c@x", "33", projectid="P", keepfor=30, details="review")
        for client in (self.a, self.b):
            (frame,) = client.read_frames(1)
            self.assertEqual(frame.type, mt.SRV_SYNC_LOCK_FILE)
            self.assertEqual(xmltext.parse_request_parameters(frame.payload),
                             {"projectid": "P", "fileid": "f9", "lockid": lockid, "user": "c@x", "userid": "33",
                              "locktime": str(self.now), "keepfor": "30", "details": "review"})
        self.assertTrue(self.locks.is_locked_for("f9", "11"))
        self.assertTrue(self.locks.release("f9"))
        for client in (self.a, self.b):
            (frame,) = client.read_frames(1)
            self.assertEqual((frame.type, xmltext.parse_request_parameters(frame.payload)),
                             (mt.SRV_SYNC_UNLOCK_FILE, {"projectid": "P", "fileid": "f9"}))
        self.assertIsNone(self.locks.lock_of("f9"))


class LockedPushes(LocksCase):
    def push(self, client, fileid, msg_id):
        xml = xmltext.request_body("cl_sync_push_file", {"projectid": "P", "fileid": fileid, "lut": "5"})
        client.sock.sendall(b"".join(upload(mt.CL_SYNC_PUSH_FILE, msg_id, b"new content", msg_id,
                                            body=struct.pack(">I", len(xml)) + xml, flags=fr.FLAG_SIZE_PREFIXED)))
        while True:  # announcements may come first
            (frame,) = client.read_frames(1)
            if frame.id == msg_id:
                return frame.type, frame.payload or b""

    def test_a_push_of_a_file_another_user_locked_is_refused_until_the_unlock(self):
        lockid = self.lock(self.a).payload.decode().split(":")[1]
        self.b.read_frames(1)  # the announcement
        self.b.frames.clear()
        cases = [  # who pushes which file, the answer
            ("the other user, the locked file", self.b, "f1", (mt.SRV_ERROR, b"LOCKED;the file is locked by another user")),
            ("the holder, the locked file", self.a, "f1", (mt.SRV_OK, b"")),
            ("the other user, another file", self.b, "f2", (mt.SRV_OK, b"")),
        ]
        for n, (name, client, fileid, want) in enumerate(cases):
            with self.subTest(name):
                self.assertEqual(self.push(client, fileid, 500 + 10 * n), want)
        self.request(self.a, mt.CL_SYNC_UNLOCK_FILE, {"projectid": "P", "fileid": "f1", "lockid": lockid})
        self.assertEqual(self.push(self.b, "f1", 600), (mt.SRV_OK, b""))


if __name__ == "__main__":
    unittest.main()
