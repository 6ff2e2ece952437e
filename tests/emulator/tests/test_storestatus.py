import unittest

from zmremu import Account, AccountStore, Emulator, Session, StoreStatus, msgtypes as mt, xmltext

from .agent import Agent
from .support import certificate

KEY = "s3cret"


class StoreStatusCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        account = Account(rcid="R1", key=KEY, transfer_channels="2", ack_queue_size="7")
        self.session = Session(self.emu, AccountStore([account]))
        self.store = StoreStatus(self.emu, self.session)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.settings = self.client.login("R1", KEY)

    def test_transfer_limits_are_account_settings_sent_at_login(self):
        account = self.session.accounts.get("R1")
        settings = account.account_settings()
        self.assertEqual(settings["account.transfer_channels"], "2")
        self.assertEqual(settings["account.ack_queue_size"], "7")
        self.assertNotIn("account.transfer_channels", Account(rcid="R2", key="k").account_settings())

    def test_status_notices_carry_the_values_and_acks_are_matched(self):
        good = self.store.push_status(**{"total-files": 40, "stored-bytes": 1000, "warn-mesg": "50% full"})
        bad = self.store.push_status(raw=b"not xml")
        first, second = self.client.read_frames(2)
        self.assertEqual((first.type, first.id), (mt.SRV_NOTIFY_STORE_STATUS, good.msg_id))
        self.assertEqual(xmltext.parse_request_parameters(first.payload),
                         {"total-files": "40", "stored-bytes": "1000", "warn-mesg": "50% full"})
        self.assertEqual(second.payload, b"not xml")
        self.client.send(mt.CL_OK, good.msg_id)
        self.client.send(mt.CL_ERROR, bad.msg_id, b"Invalid notification")
        self.assertEqual(self.session.wait_ack(good).ack, "cl_ok")
        self.assertEqual(self.session.wait_ack(bad).ack_text, "Invalid notification")

    def test_quota_and_folder_requests_get_scripted_then_default_answers(self):
        self.store.script_quota(b"<quota>1</quota>", b"<quota>2</quota>")
        self.store.script_folders(b"<folders/>")
        ids = [self.client.new_id() for _ in range(3)]
        for i in ids:
            self.client.send(mt.CL_REQ_QUOTA, i)
        folder_id = self.client.new_id()
        self.client.send(mt.CL_REQ_FOLDER_STORAGE, folder_id)
        frames = self.client.read_frames(4)
        self.assertEqual([(f.type, f.id) for f in frames[:3]], [(mt.SRV_RESP_QUOTA, i) for i in ids])
        self.assertEqual([f.payload for f in frames[:3]],
                         [b"<quota>1</quota>", b"<quota>2</quota>", self.store.default_quota])
        self.assertEqual((frames[3].type, frames[3].id, frames[3].payload),
                         (mt.SRV_RESP_FOLDER_STORAGE, folder_id, b"<folders/>"))
        self.assertEqual(len(self.store.wait_quota_requests(3)), 3)
        self.assertEqual([r.msg_id for r in self.store.folder_requests()], [folder_id])
        self.assertEqual(len([e for e in self.emu.events if e["event"] == "quota request"]), 3)

    def test_answers_can_be_withheld(self):
        self.store.reply = False
        self.client.send(mt.CL_REQ_QUOTA, self.client.new_id())
        self.assertTrue(self.client.expect_nothing(0.2))
        self.assertFalse(self.store.wait_quota_requests(1)[0].answered)


if __name__ == "__main__":
    unittest.main()
