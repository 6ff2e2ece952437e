import hashlib
import os
import struct
import unittest

from zmremu import (Account, AccountStore, Diagnostics, Emulator, Session, Uploads, msgtypes as mt, xmltext)
from zmremu import frames as fr
from zmremu.diagnostics import HOSTILE_NAMES, SPECIAL_NAMES

from .agent import Agent
from .support import certificate

KEY = "s3cret"


def chunked_reply(msg_id, content, file_id=7, chunk=65506):
    """A 116 sent through the chunk service: the reply opens an upload, chunks, then the end."""
    out = [fr.encode_frame(mt.CL_NOTIFY_SYSTEMFILE, msg_id, struct.pack(">QI", len(content), file_id),
                           fr.FLAG_CHUNKED_OPEN)]
    for i, at in enumerate(range(0, len(content), chunk)):
        payload = struct.pack(">III", file_id, i, len(content[at:at + chunk])) + content[at:at + chunk]
        out.append(fr.encode_frame(mt.CL_POST_FILE_CHUNK, 900 + i, payload))
    xml = ('<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_post_file_chunk_end"><parameters>'
           "<file>$files</file>\n<fileid>%d</fileid>\n<md5>%s</md5>\n</parameters>\n</request>\n"
           % (file_id, hashlib.md5(content).hexdigest()))
    out.append(fr.encode_frame(mt.CL_POST_FILE_CHUNK_END, 899, xml.encode()))
    return b"".join(out)


class DiagnosticsCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.uploads = Uploads(self.emu)
        self.addCleanup(self.uploads.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.diag = Diagnostics(self.emu, self.session, self.uploads)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def test_every_name_is_sent_as_the_filename_parameter(self):
        names = list(SPECIAL_NAMES) + list(HOSTILE_NAMES) + ["a&b <c>.plist", "%41 100%"]
        pushes = [self.diag.request_file(name) for name in names]
        frames = self.client.read_frames(len(pushes))
        for name, push, frame in zip(names, pushes, frames):
            self.assertEqual((frame.type, frame.id), (mt.SRV_REQUEST_SYSTEMFILE, push.msg_id))
            self.assertEqual(xmltext.parse_request_parameters(frame.payload), {"filename": name})

    def test_whole_and_chunked_answers_are_reassembled(self):
        small, large = b"<files></files>\n", os.urandom(65536 * 3 + 11)
        first, second = self.diag.request_file("$files"), self.diag.request_file("$log")
        self.client.read_frames(2)
        self.client.send(mt.CL_NOTIFY_SYSTEMFILE, first.msg_id, small)
        self.client.sock.sendall(chunked_reply(second.msg_id, large))
        got = self.diag.wait_file(first)
        self.assertEqual((got.how, got.content, got.errors), ("whole", small, []))
        got = self.diag.wait_file(second)
        self.assertEqual((got.how, got.size, got.errors), ("chunked", len(large), []))
        self.assertEqual(got.content, large)

    def test_error_replies_are_recorded_in_order_per_request(self):
        asked = self.diag.request_file("../x")
        setting = self.diag.configure("max_bandwidth_upload", "-1")
        frames = self.client.read_frames(2)
        self.assertEqual(xmltext.parse_request_parameters(frames[1].payload),
                         {"name": "max_bandwidth_upload", "value": "-1"})
        self.assertEqual(frames[1].type, mt.SRV_NOTIFY_CONFIGURATION)
        self.client.send(mt.CL_ERROR, asked.msg_id, b"Permission denied")
        self.client.send(mt.CL_ERROR, setting.msg_id, b"The value of the parameter must be greater or equal to zero")
        self.client.send(mt.CL_ERROR, asked.msg_id, b"UNKNOWN_REQUEST;/c/../x doesn't exist")
        self.assertEqual(self.diag.wait_errors(asked, 2),
                         ["Permission denied", "UNKNOWN_REQUEST;/c/../x doesn't exist"])
        self.assertEqual(self.diag.wait_errors(setting, 1),
                         ["The value of the parameter must be greater or equal to zero"])
        self.assertEqual(self.diag.file(asked).how, "")


if __name__ == "__main__":
    unittest.main()
