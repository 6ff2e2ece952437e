import struct
import threading
import unittest

from zmremu import Account, AccountStore, Downloads, Emulator, ServiceModules, Session, msgtypes as mt, xmltext

from .agent import Agent
from .support import certificate

KEY = "s3cret"
CHUNK = struct.Struct(">III")


class ServiceModulesCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.downloads = Downloads(self.emu, self.session)
        self.services = ServiceModules(self.emu, self.session, self.downloads)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def test_print_request_then_the_file_then_the_status_is_read_and_acknowledged(self):
        content = b"%PDF-1.4\n" + b"x" * 70000
        t = self.services.print_file(content, "a/report & co.pdf", copies=3, job_id="J 1", from_user="ann",
                                     file_id=9)
        request, *chunks = self.client.read_frames(4)  # two chunks and the empty last one
        self.assertEqual((request.type, request.id), (mt.SRV_PRINT_FILE, t.msg_id))
        self.assertEqual(xmltext.parse_request_parameters(request.payload),
                         {"job-id": "J 1", "copies": "3", "filename": "a/report & co.pdf", "from_user": "ann",
                          "file-id": "9"})
        got = b""
        for f in chunks:
            file_id, _, length = CHUNK.unpack_from(f.payload)
            self.assertEqual(file_id, 9)
            got += f.payload[CHUNK.size:CHUNK.size + length]
        self.assertEqual(got, content)
        status = ('<?xml version="1.0" encoding="utf-8"?>\n<print-file-status><job-id>J%20;1</job-id>\n'
                  "<status>finished</status>\n<reason></reason>\n</print-file-status>\n")
        self.client.send(mt.CL_NOTIFY_PRINT_FILE_STATUS, 5, status.encode())
        self.assertEqual(self.services.wait_status("J 1"), {"job-id": "J 1", "status": "finished", "reason": ""})
        ack = self.client.read_frames(1)[0]
        self.assertEqual((ack.type, ack.id), (mt.SRV_OK, 5))

    def test_printer_list_answer_and_refusal(self):
        for reply_type, body, expected in ((mt.CL_RESP_PRINTER_LIST, b"<printer-list></printer-list>\n",
                                            "<printer-list></printer-list>\n"),
                                           (mt.CL_ERROR, b"DISABLED", "cl_error DISABLED")):
            got = {}
            asker = threading.Thread(target=lambda: got.update(answer=self.services.printer_list()))
            asker.start()
            request = self.client.read_frames(1)[0]
            self.assertEqual(request.type, mt.SRV_REQ_PRINTER_LIST)
            self.client.send(reply_type, request.id, body)
            asker.join(10)
            self.assertEqual(got["answer"], expected)

    def test_service_request_gets_the_scripted_page_once(self):
        self.services.script_service_url("https://shop.example/buy?a=1&b=2")
        body = xmltext.request_body("cl_req_service", {"serviceName": "premium", "msg": "over_quota", "data": 42})
        self.client.send(mt.CL_REQ_SERVICE, 31, body)
        answer = self.client.read_frames(1)[0]
        self.assertEqual((answer.type, answer.id), (mt.SRV_RESP_SERVICE, 31))
        self.assertEqual(xmltext.parse_request_parameters(answer.payload),
                         {"serviceName": "premium", "msg": "over_quota", "data": "https://shop.example/buy?a=1&b=2"})
        self.client.send(mt.CL_REQ_SERVICE, 32, body)
        requests = self.services.wait_service_requests(2)
        self.assertEqual([(i, p["data"]) for (i, p) in requests], [(31, "42"), (32, "42")])


if __name__ == "__main__":
    unittest.main()
