import hashlib
import struct
import unittest

from zmremu import Emulator, Uploads, msgtypes, xmltext
from zmremu import frames as fr
from zmremu.session import Session
from zmremu.syncstore import SyncStore

from . import support
from .support import Client
from .test_backups import upload


def prefixed(xml):
    data = xml.encode()
    return struct.pack(">I", len(data)) + data


def any_file_body(size, md5, timestamp=7):
    return prefixed('<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_resp_any_file"><parameters>'
                    "<timestamp>%d</timestamp><size>%d</size><md5>%s</md5></parameters></request>\n"
                    % (timestamp, size, md5))


class SyncStoreCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(certificate=support.certificate(), echo=False)
        self.emu.start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu)
        self.uploads = Uploads(self.emu)
        self.addCleanup(self.uploads.stop)
        self.store = SyncStore(self.emu, self.session, self.uploads)
        self.client = Client(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.conn = self.emu.wait_for(self.emu._latest_open, 5)

    def read_one(self):
        (frame,) = self.client.read_frames(1)
        self.client.frames.clear()
        return frame


class Md5Requests(SyncStoreCase):
    def test_request_names_the_version_and_both_answers_are_recorded(self):
        push = self.store.request_md5("/home/u/a b.doc", filesize=12, timestamp=34, flags=3, conn=self.conn)
        frame = self.read_one()
        self.assertEqual((frame.type, frame.id, frame.flags), (msgtypes.SRV_REQ_MD5, push.msg_id, 3))
        self.assertEqual(xmltext.parse_request_parameters(frame.payload),
                         {"file": "/home/u/a b.doc", "filesize": "12", "timestamp": "34"})
        body = b'<?xml version="1.0" encoding="utf-8"?>\n<request><parameters><md5>00ff</md5></parameters></request>'
        self.client.send(msgtypes.CL_MD5, push.msg_id, body, flags=3)
        self.assertEqual(self.store.wait_md5(push.msg_id), ("cl_md5", "00ff", 3))

        refused = self.store.request_md5("/x", filesize=1, conn=self.conn)
        frame = self.read_one()
        self.assertNotIn("timestamp", xmltext.parse_request_parameters(frame.payload))
        self.client.send(msgtypes.CL_ERROR, refused.msg_id, b"1:VERSION_CHANGED")
        self.assertEqual(self.store.wait_md5(refused.msg_id), ("cl_error", "1:VERSION_CHANGED", 0))


class AnyFiles(SyncStoreCase):
    def test_the_answer_upload_is_checked_against_its_body(self):
        content = bytes(range(256)) * 700
        md5 = hashlib.md5(content).hexdigest()
        cases = [("whole and matching", md5, len(content), msgtypes.SRV_OK, ""),
                 ("body names another md5", "0" * 32, len(content), msgtypes.SRV_ERROR, "MD5_MISMATCH"),
                 ("body names another size", md5, 5, msgtypes.SRV_ERROR, "SIZE_MISMATCH")]
        for n, (name, body_md5, body_size, answer, problem) in enumerate(cases):
            with self.subTest(name):
                push = self.store.request_any_file("~/Documents/x", flags=2, conn=self.conn)
                frame = self.read_one()
                self.assertEqual((frame.type, frame.flags), (msgtypes.SRV_REQ_ANY_FILE, 2))
                self.assertEqual(xmltext.parse_request_parameters(frame.payload), {"fullpath": "~/Documents/x"})
                self.client.sock.sendall(b"".join(upload(msgtypes.CL_RESP_ANY_FILE, push.msg_id, content, 10 + n,
                                                         body=any_file_body(body_size, body_md5),
                                                         flags=fr.FLAG_SIZE_PREFIXED | 2)))
                reply = self.read_one()
                self.assertEqual((reply.type, reply.id), (answer, push.msg_id))
                kind, record = self.store.wait_any_file(push.msg_id)
                self.assertEqual((kind, record.problem, record.content_md5), ("file", problem, md5))
                self.assertEqual(record.content, content)

    def test_an_error_answer_is_recorded(self):
        push = self.store.request_any_file("/dev/zero", conn=self.conn)
        self.read_one()
        self.client.send(msgtypes.CL_ERROR, push.msg_id, b"2:CAN_NOT_OPEN_FILE")
        self.assertEqual(self.store.wait_any_file(push.msg_id), ("cl_error", "2:CAN_NOT_OPEN_FILE"))


class SyncPushes(SyncStoreCase):
    def test_answers_follow_the_script_and_default_to_ok(self):
        self.store.script_sync_push({"answer": "ok", "text": "<version>3</version>"}, {"answer": "error", "text": "QUOTA"},
                                    {"answer": "none"})
        content = b"sync content " * 5000
        body = prefixed("<request id=\"cl_sync_push_file\"><parameters><path>/p/a</path></parameters></request>")
        expected = [(msgtypes.SRV_OK, b"<version>3</version>"), (msgtypes.SRV_ERROR, b"QUOTA"), None,
                    (msgtypes.SRV_OK, b"")]
        for n, want in enumerate(expected):
            with self.subTest(n=n):
                msg_id = 100 + 10 * n
                self.client.sock.sendall(b"".join(upload(msgtypes.CL_SYNC_PUSH_FILE, msg_id, content, 1 + n, body=body,
                                                         flags=fr.FLAG_SIZE_PREFIXED)))
                pushes = self.store.wait_sync_pushes(n + 1)
                self.assertEqual(pushes[n].md5, hashlib.md5(content).hexdigest())
                self.assertIn(b"<path>/p/a</path>", pushes[n].body)
                if want is None:
                    self.assertEqual(pushes[n].answer, "none")
                    continue
                reply = self.read_one()
                self.assertEqual((reply.type, reply.id, reply.payload or b""), (want[0], msg_id, want[1]))


if __name__ == "__main__":
    unittest.main()
