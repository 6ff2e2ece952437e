import unittest

from zmremu import Account, AccountStore, Emulator, Session, SyncRequests, SyncState, control
from zmremu import msgtypes as mt
from zmremu import xmltext
from zmremu.syncrequests import kind_of

from .agent import Agent
from .support import certificate

KEY = "s3cret"


class SyncRequestsCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.sync = SyncState(self.emu)
        self.requests = SyncRequests(self.emu, self.session)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def next_frame(self):
        return self.client.read_frames(1)[0]

    def test_a_request_carries_its_document_and_the_answer_is_recorded_by_id(self):
        cases = [  # type, agent's answer type, payload, expected reply and text
            (mt.SRV_SYNC_DELETE_FILE, mt.CL_ERROR, b"RESOURCE_UNAVAILABLE", "cl_error", "RESOURCE_UNAVAILABLE"),
            (mt.SRV_SYNC_NOTIFY_NEW_PROJECT, mt.CL_OK, b"", "cl_ok", ""),
            (229, mt.CL_ERROR, b"FAILURE", "cl_error", "FAILURE"),
        ]
        for msg_type, answer_type, payload, reply, text in cases:
            with self.subTest(type=msg_type):
                push = self.requests.send(msg_type, {"fileid": "7", "name": "a b"})
                frame = self.next_frame()
                self.assertEqual((frame.type, frame.id), (msg_type, push.msg_id))
                self.assertEqual(xmltext.parse_request_parameters(frame.payload), {"fileid": "7", "name": "a b"})
                self.assertIn(b'<request id="%s">' % kind_of(msg_type).encode(), frame.payload)
                self.assertIsNone(self.requests.answer(push.msg_id)["reply"])
                self.client.send(answer_type, push.msg_id, payload)
                self.assertEqual(self.requests.wait_answer(push.msg_id),
                                 {"id": push.msg_id, "type": msg_type, "reply": reply, "text": text})

    def test_a_raw_body_and_a_pinned_id_zero(self):
        push = self.requests.send(mt.SRV_LISTDATA, body='{"list": 1}', msg_id=0)
        frame = self.next_frame()
        self.assertEqual((frame.type, frame.id, frame.payload), (mt.SRV_LISTDATA, 0, b'{"list": 1}'))
        self.assertEqual(push.msg_id, 0)
        self.client.send(mt.CL_OK, 0, b"")
        self.assertEqual(self.requests.wait_answer(0)["reply"], "cl_ok")
        self.assertEqual(self.requests.answers_for(0), [{"reply": "cl_ok", "text": ""}])

    def test_types_outside_the_sync_range_are_refused(self):
        for msg_type in (145, 230, mt.SRV_OK):
            with self.subTest(type=msg_type):
                with self.assertRaises(ValueError):
                    self.requests.send(msg_type, {})

    def test_scripted_answers_then_the_earlier_handler_again(self):
        self.requests.script(mt.CL_SYNC_REQ_SETSYNCSTATE, "srv_error", "TRY_LATER;busy")
        self.requests.script(mt.CL_SYNC_REQ_SETSYNCSTATE, "srv_ok", "done")
        body = xmltext.request_body("cl_sync_req_setsyncstate", {"syncstate": "on"})
        answers = []
        for _ in range(3):
            msg_id = self.client.new_id()
            self.client.send(mt.CL_SYNC_REQ_SETSYNCSTATE, msg_id, body)
            frame = self.next_frame()
            answers.append((frame.type, frame.id == msg_id, frame.payload))
        self.assertEqual(answers, [(mt.SRV_ERROR, True, b"TRY_LATER;busy"), (mt.SRV_OK, True, b"done"),
                                   (mt.SRV_OK, True, b"")])
        # Only the third reached the sync state module.
        self.assertEqual(len(self.sync.states()), 1)
        self.assertEqual([(r["answer"], r["text"], r["parameters"]) for r in self.requests.requests_of(196)],
                         [("srv_error", "TRY_LATER;busy", {"syncstate": "on"}), ("srv_ok", "done", {"syncstate": "on"}),
                          ("handler", "", {"syncstate": "on"})])

    def test_a_lost_answer_is_acted_on_and_never_sent(self):
        self.requests.script(mt.CL_SYNC_REQ_SETSYNCSTATE, "lost")
        body = xmltext.request_body("cl_sync_req_setsyncstate", {"syncstate": "on"})
        first, second = self.client.new_id(), self.client.new_id()
        self.client.send(mt.CL_SYNC_REQ_SETSYNCSTATE, first, body)
        self.client.send(mt.CL_SYNC_REQ_SETSYNCSTATE, second, body)
        frame = self.next_frame()
        self.assertEqual((frame.type, frame.id), (mt.SRV_OK, second))
        # Both reached the sync state module.
        self.assertEqual(len(self.sync.states()), 2)
        self.assertEqual([r["answer"] for r in self.requests.requests_of(196)], ["lost", "handler"])

    def test_a_scripted_type_without_a_handler_is_answered_srv_ok(self):
        self.requests.script(mt.CL_SYNC_REQ_UPDATEINFO, "srv_error", "NOT_FOUND;x", count=1)
        for expected in ((mt.SRV_ERROR, b"NOT_FOUND;x"), (mt.SRV_OK, b"")):
            self.client.send(mt.CL_SYNC_REQ_UPDATEINFO, self.client.new_id(), b"<request/>")
            frame = self.next_frame()
            self.assertEqual((frame.type, frame.payload), expected)
        with self.assertRaises(ValueError):
            self.requests.script(mt.CL_SYNC_REQ_UPDATEINFO, "cl_ok")

    def test_renames_are_answered_as_scripted_and_recorded_with_their_parameters(self):
        self.requests.script(mt.CL_SYNC_RENAME_FILE, "srv_ok", "", count=1)
        self.requests.script(mt.CL_SYNC_RENAME_FOLDER, "srv_error", "EXISTS;taken", count=1)
        cases = [  # type, request name, parameters, expected answer frame
            (mt.CL_SYNC_RENAME_FILE, "cl_sync_rename_file",
             {"projectid": "p1", "fileid": "f1", "filename": "a.txt", "newname": "b.txt"}, (mt.SRV_OK, b"")),
            (mt.CL_SYNC_RENAME_FOLDER, "cl_sync_rename_folder",
             {"projectid": "p1", "fileid": "d1", "folder": "Dir", "newname": "Dir 1"},
             (mt.SRV_ERROR, b"EXISTS;taken")),
            # The script ran out: accepted as the service would, still recorded.
            (mt.CL_SYNC_RENAME_FILE, "cl_sync_rename_file",
             {"projectid": "p1", "fileid": "f2", "filename": "c", "newname": "d"}, (mt.SRV_OK, b"")),
        ]
        for msg_type, name, parameters, expected in cases:
            with self.subTest(newname=parameters["newname"]):
                msg_id = self.client.new_id()
                self.client.send(msg_type, msg_id, xmltext.request_body(name, parameters))
                frame = self.next_frame()
                self.assertEqual((frame.type, frame.payload), expected)
                self.assertEqual(frame.id, msg_id)
        recorded = [(r["type"], r["parameters"], r["answer"]) for r in self.requests.requests_of()]
        self.assertEqual(recorded, [
            (mt.CL_SYNC_RENAME_FILE, cases[0][2], "srv_ok"),
            (mt.CL_SYNC_RENAME_FOLDER, cases[1][2], "srv_error"),
            (mt.CL_SYNC_RENAME_FILE, cases[2][2], "handler"),
        ])
        self.assertEqual([r["parameters"]["newname"] for r in self.requests.requests_of(mt.CL_SYNC_RENAME_FILE)],
                         ["b.txt", "d"])

    def test_the_control_socket_sends_waits_and_scripts(self):
        controller = control.Controller(self.emu, self.session)
        controller.syncrequests = self.requests
        answer = controller.execute({"op": "sync_request", "type": 147, "parameters": {"fspid": "42"},
                                     "wait": False})
        self.assertTrue(answer["ok"], answer)
        frame = self.next_frame()
        self.client.send(mt.CL_ERROR, frame.id, b"RESOURCE_UNAVAILABLE")
        answer = controller.execute({"op": "sync_answer", "id": answer["id"], "timeout": 5})
        self.assertEqual(answer["answer"]["reply"], "cl_error")
        self.assertEqual(answer["answers"], [{"reply": "cl_error", "text": "RESOURCE_UNAVAILABLE"}])
        self.assertTrue(controller.execute({"op": "sync_script", "type": 176, "reply": "srv_error",
                                            "text": "TRY_LATER;x"})["ok"])
        self.assertEqual(controller.execute({"op": "sync_agent_requests"})["requests"], [])
        self.assertFalse(controller.execute({"op": "sync_request", "type": 100})["ok"])


if __name__ == "__main__":
    unittest.main()
