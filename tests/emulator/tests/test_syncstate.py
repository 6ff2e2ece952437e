import unittest

from zmremu import Account, AccountStore, Emulator, Session, SyncState, msgtypes as mt
from zmremu.syncstate import read_report

from .agent import Agent
from .support import certificate

KEY = "s3cret"

# The agent's request documents, byte for byte: parameters in name order, one per line.
OFF_19 = (b'<?xml version="1.0" encoding="utf-8"?>\n'
          b'<request id="cl_sync_req_setsyncstate"><parameters><reason>19</reason>\n'
          b'<syncstate>off</syncstate>\n'
          b'</parameters>\n'
          b'</request>\n')
ON = (b'<?xml version="1.0" encoding="utf-8"?>\n'
      b'<request id="cl_sync_req_setsyncstate"><parameters><syncstate>on</syncstate>\n'
      b'</parameters>\n'
      b'</request>\n')


class ReaderCase(unittest.TestCase):
    def test_reads_the_state_and_the_reason(self):
        self.assertEqual(read_report(OFF_19), ("off", "19"))
        self.assertEqual(read_report(ON), ("on", None))

    def test_refuses_what_is_no_state_report(self):
        for body in (b"", b"not xml", b"<request id='x'/>", b"<other><parameters/></other>",
                     b"<request><parameters><syncstate>maybe</syncstate></parameters></request>",
                     b"<request><parameters><reason>1</reason></parameters></request>"):
            with self.subTest(body=body):
                self.assertIsNone(read_report(body))


class SyncStateCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.sync = SyncState(self.emu)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def test_reports_are_answered_srv_ok_and_kept_per_connection(self):
        first, second = self.client.new_id(), self.client.new_id()
        self.client.send(mt.CL_SYNC_REQ_SETSYNCSTATE, first, OFF_19)
        self.client.send(mt.CL_SYNC_REQ_SETSYNCSTATE, second, ON)
        answers = self.client.read_frames(2)
        self.assertEqual([(f.type, f.id) for f in answers], [(mt.SRV_OK, first), (mt.SRV_OK, second)])
        reports = self.sync.wait_states(2)
        self.assertEqual([(r.syncstate, r.reason, r.msg_id) for r in reports],
                         [("off", "19", first), ("on", None, second)])
        connection = reports[0].connection
        self.assertEqual(self.sync.latest(connection), {"syncstate": "on"})
        self.assertIsNone(self.sync.latest(connection + 1))
        self.assertEqual(len([e for e in self.emu.events if e["event"] == "sync state"]), 2)

    def test_a_body_that_is_no_report_gets_invalid_parameter(self):
        msg_id = self.client.new_id()
        self.client.send(mt.CL_SYNC_REQ_SETSYNCSTATE, msg_id, b"<request/>")
        answer = self.client.read_frames(1)[0]
        self.assertEqual((answer.type, answer.id, answer.payload), (mt.SRV_ERROR, msg_id, b"INVALID_PARAMETER"))
        self.assertEqual(self.sync.states(), [])
        self.assertEqual(self.sync.refused, 1)

    def test_the_control_socket_lists_the_reports_and_the_latest_per_connection(self):
        from zmremu import control
        controller = control.Controller(self.emu, self.session)
        controller.sync = self.sync
        self.client.send(mt.CL_SYNC_REQ_SETSYNCSTATE, self.client.new_id(), OFF_19)
        answer = controller.execute({"op": "sync_states", "count": 1, "timeout": 5})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual([(r["syncstate"], r["reason"]) for r in answer["reports"]], [("off", "19")])
        self.assertEqual(list(answer["latest"].values()), [{"syncstate": "off", "reason": "19"}])


if __name__ == "__main__":
    unittest.main()
