import socket
import unittest

from zmremu import Account, AccountStore, Emulator, Session, ShareInfoService, msgtypes as mt, xmltext
from zmremu import frames as fr

from .agent import Agent
from .support import certificate

KEY = "s3cret"
FLAGS = 0x0A  # priority 2, compressed

INIT = b"""<?xml version="1.0" encoding="utf-8"?>
<desktop operation="init" sequence="0" version="8.4.2.3" protocol="435">
<share name="Docs" path="/home/u/Docs" type="folder" mount="internal" offline="0">
<entry name="Docs" type="folder" date="100"><entry name="a.txt" date="100" size="3"/></entry>
</share></desktop>
"""


def update(sequence, name="b.txt"):
    return ("""<?xml version="1.0" encoding="utf-8"?>
<desktop operation="update" sequence="%s" version="8.4.2.3" protocol="435">
<share name="Docs" path="/home/u/Docs" type="folder" mount="internal" offline="0">
<entry name="Docs" type="folder" date="100"><entry name="%s" date="101" size="5" op="new"/></entry>
</share></desktop>
""" % (sequence, name)).encode()


class ShareUploadCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.shares = ShareInfoService(self.emu, self.session, late=0.3)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def upload(self, document):
        msg_id = self.client.new_id()
        self.client.send(mt.CL_SHARE_INFO, msg_id, document, FLAGS)
        return msg_id

    def answer(self, document):
        msg_id = self.upload(document)
        (frame,) = self.client.read_frames(1)
        self.assertEqual(frame.id, msg_id)
        return frame

    def test_init_then_updates_are_granted_sequences_and_change_the_model(self):
        first = self.answer(INIT)
        self.assertEqual((first.type, first.payload.split(b";")[1]), (mt.SRV_OK, b"1"))
        second = self.answer(update("1"))
        self.assertEqual((second.type, second.payload.split(b";")[1]), (mt.SRV_OK, b"2"))
        inventory = self.shares.inventory("R1")
        self.assertEqual(inventory.sequence, "2")
        self.assertEqual(sorted(inventory.listing()), ["Docs:", "Docs:a.txt", "Docs:b.txt"])
        uploads = self.shares.wait_uploads(2)
        self.assertEqual([(u.operation, u.sequence, u.granted, u.flags) for u in uploads],
                         [("init", "0", "1", FLAGS), ("update", "1", "2", FLAGS)])

    def test_refused_documents_answer_srv_error_and_leave_the_model(self):
        early = self.answer(update("0"))
        self.assertEqual((early.type, early.payload), (mt.SRV_ERROR, b"WRONG_SEQUENCE"))
        self.answer(INIT)
        stale = self.answer(update("7"))
        self.assertEqual((stale.type, stale.payload), (mt.SRV_ERROR, b"WRONG_SEQUENCE"))
        unknown = self.answer(update("1", name="a.txt"))  # a.txt is known: not "new"
        self.assertEqual(unknown.type, mt.SRV_ERROR)
        self.assertTrue(unknown.payload.startswith(b"INVALID_SHARE_INFO"))
        garbage = self.answer(b"not xml")
        self.assertEqual(garbage.type, mt.SRV_ERROR)
        self.assertEqual(sorted(self.shares.inventory("R1").listing()), ["Docs:", "Docs:a.txt"])
        self.assertEqual(self.shares.inventory("R1").sequence, "1")

    def test_scripted_answers(self):
        self.shares.script("malformed", "error", "withhold", "late")
        malformed = self.answer(INIT)
        self.assertEqual((malformed.type, malformed.payload), (mt.SRV_OK, b"malformed"))
        error = self.answer(INIT)
        self.assertEqual((error.type, error.payload), (mt.SRV_ERROR, b"SCRIPTED_ERROR"))
        withheld = self.upload(INIT)
        late = self.upload(INIT)
        (frame,) = self.client.read_frames(1)
        self.assertEqual(frame.id, late)  # nothing ever came for the withheld one
        uploads = self.shares.wait_uploads(4)
        self.assertEqual([u.answer for u in uploads], ["malformed", "error", "withhold", "late"])
        self.assertEqual(uploads[2].msg_id, withheld)
        self.assertEqual((uploads[2].granted, uploads[3].granted), (None, "2"))

    def test_a_dropped_upload_closes_the_connection_unanswered(self):
        self.shares.script("drop")
        self.upload(INIT)
        self.emu.wait_connection("closed")
        with self.assertRaises((ConnectionError, OSError, socket.timeout, fr.FrameError, AssertionError)):
            self.client.read_frames(1)
        self.assertFalse(self.shares.inventory("R1").initialised)

    def test_full_inventory_request_is_pushed_and_acknowledged(self):
        push = self.shares.request_full()
        (frame,) = self.client.read_frames(1)
        self.assertEqual((frame.type, frame.id, frame.payload), (mt.SRV_REQ_SHAREINFO, push.msg_id, b""))
        self.client.send(mt.CL_OK, push.msg_id)
        self.assertEqual(self.session.wait_ack(push).ack, "cl_ok")


class IntervalCase(unittest.TestCase):
    def test_the_interval_follows_every_login(self):
        emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(emu.stop)
        session = Session(emu, AccountStore([Account(rcid="R1", key=KEY)]))
        ShareInfoService(emu, session, interval=15)
        client = Agent(emu.ports[0], pin=emu.fingerprint)
        self.addCleanup(client.close)
        _, (answer, config) = client.login("R1", KEY, count=2)
        self.assertEqual(answer.type, mt.SRV_OK)
        self.assertEqual(config.type, mt.SRV_NOTIFY_COMM_CONFIG)
        self.assertEqual(xmltext.parse_request_parameters(config.payload), {"shareinfo-interval": "15"})


if __name__ == "__main__":
    unittest.main()
