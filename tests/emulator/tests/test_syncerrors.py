import json
import unittest

from zmremu import Account, AccountStore, Emulator, Session, SyncErrors, SyncRequests, control
from zmremu import msgtypes as mt
from zmremu import xmltext
from zmremu.syncerrors import read_report

from .agent import Agent
from .support import certificate

KEY = "s3cret"

# As the agent writes it: blanks where its text has them, compact error objects.
REPORT = (b'{ "errors": [{"code":13,"desc":"cannot place/upload file","path":"/m/P/a.txt","param1":"5"}], '
          b'"violations": { "count":2, "fixable":2} }')
EMPTY = b'{ "errors": [], "violations": { } }'


class ReaderCase(unittest.TestCase):
    def test_reads_the_agents_text(self):
        self.assertEqual(read_report(EMPTY), {"errors": [], "violations": {}})
        self.assertEqual(read_report(REPORT)["violations"], {"count": 2, "fixable": 2})

    def test_refuses_what_is_no_json_object(self):
        for body in (b"", b"[]", b"{", b"\xff{}", b'"text"', b"12"):
            with self.subTest(body=body):
                self.assertIsNone(read_report(body))


class SyncErrorsCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY), Account(rcid="R2", key=KEY)]))
        self.requests = SyncRequests(self.emu, self.session)
        self.errors = SyncErrors(self.emu, self.session, self.requests)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def send(self, client, body):
        msg_id = client.new_id()
        client.send(mt.CL_NOTIFY_ERRORS, msg_id, body)
        return msg_id, client.read_frames(1)[0]

    def test_each_agents_last_report_is_kept_and_answered_srv_ok(self):
        other = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(other.close)
        other.login("R2", KEY)
        self.assertIsNone(self.errors.latest("R1"))
        for body in (EMPTY, REPORT):
            msg_id, answer = self.send(self.client, body)
            self.assertEqual((answer.type, answer.id), (mt.SRV_OK, msg_id))
        self.send(other, EMPTY)
        latest = self.errors.wait_latest("R1", count=2)
        self.assertEqual(latest["text"], REPORT.decode())
        self.assertEqual(latest["report"]["errors"][0]["param1"], "5")
        self.assertEqual(self.errors.latest("R2")["report"], {"errors": [], "violations": {}})
        self.assertEqual(self.errors.latest("R2")["count"], 1)
        events = [e for e in self.emu.events if e["event"] == "sync errors"]
        self.assertEqual([e["rcid"] for e in events], ["R1", "R1", "R2"])

    def test_a_body_that_is_no_report_gets_invalid_parameter_and_is_not_kept(self):
        msg_id, answer = self.send(self.client, b"not json")
        self.assertEqual((answer.type, answer.id, answer.payload), (mt.SRV_ERROR, msg_id, b"INVALID_PARAMETER"))
        self.assertIsNone(self.errors.latest("R1"))
        self.assertEqual(self.errors.refused, 1)

    def test_a_permission_update_carries_folder_and_level_and_its_answer_is_recorded(self):
        cases = [  # on_subpath, parameters expected beside folderid and permissions
            (None, {}), (True, {"onsubpath": "Y"}), (False, {"onsubpath": "N"})]
        for on_subpath, extra in cases:
            with self.subTest(on_subpath=on_subpath):
                push = self.errors.update_permissions("77", 20, on_subpath)
                frame = self.client.read_frames(1)[0]
                self.assertEqual((frame.type, frame.id), (mt.SRV_SYNC_UPDATE_PERMISSIONS, push.msg_id))
                self.assertEqual(xmltext.parse_request_parameters(frame.payload),
                                 dict({"folderid": "77", "permissions": "20"}, **extra))
                self.client.send(mt.CL_ERROR, push.msg_id, b"FILE_NOT_FOUND")
                self.assertEqual(self.requests.wait_answer(push.msg_id)["text"], "FILE_NOT_FOUND")

    def test_the_control_socket_reads_the_latest_report_and_pushes_updates(self):
        controller = control.Controller(self.emu, self.session)
        controller.syncrequests = self.requests
        controller.sync_errors = self.errors
        self.assertEqual(controller.execute({"op": "sync_errors", "rcid": "R1"}), {"ok": True, "latest": None})
        self.send(self.client, REPORT)
        answer = controller.execute({"op": "sync_errors", "rcid": "R1", "count": 1, "timeout": 5})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["latest"]["report"]["violations"]["count"], 2)
        json.dumps(answer)  # the control socket writes it as JSON

        answer = controller.execute({"op": "update_permissions", "folderid": "9", "permissions": 1, "wait": False})
        self.assertTrue(answer["ok"], answer)
        frame = self.client.read_frames(1)[0]
        self.assertEqual((frame.type, frame.id), (mt.SRV_SYNC_UPDATE_PERMISSIONS, answer["id"]))


if __name__ == "__main__":
    unittest.main()
