import hashlib
import struct
import unittest
import zlib

from zmremu import Emulator, Uploads, msgtypes, xmltext
from zmremu import frames as fr
from zmremu.backups import Backups, push_body, push_list_body
from zmremu.session import Session

from . import support
from .support import Client
from .test_uploads import chunk_frame, end_frame


def upload(msg_type, msg_id, content, file_id, body=b"", flags=0, md5=None, end=True, chunk=65506):
    out = [fr.encode_frame(msg_type, msg_id, struct.pack(">QI", len(content), file_id) + body,
                           flags | fr.FLAG_CHUNKED_OPEN)]
    for i, at in enumerate(range(0, len(content), chunk)):
        out.append(chunk_frame(msg_id + 1 + i, file_id, i, content[at:at + chunk]))
    if end:
        out.append(end_frame(msg_id + 1000, file_id, md5 or hashlib.md5(content).hexdigest()))
    return out


def push_request_body(path, content_md5, size, kind="native", offset=0):
    xml = ('<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_file_push"><parameters>'
           "<filename>%s</filename><timestamp>1</timestamp><size>%d</size><offset>%d</offset>"
           "<md5>%s</md5><type>%s</type><fileid>0</fileid></parameters></request>\n"
           % (xmltext.percent_escape(path), size, offset, content_md5, kind)).encode()
    return struct.pack(">I", len(xml)) + xml


def record(rtype, payload):
    return bytes([rtype]) + struct.pack(">H", len(payload)) + payload


def delta(new, copies):
    """A delta rebuilding new from copies [(base offset, length)] then literal rest."""
    out = record(0, bytes([1, 2]))
    used = 0
    for offset, length in copies:
        out += record(1, struct.pack(">QI", offset, length))
        used += length
    rest = new[used:]
    for at in range(0, len(rest), 65535):
        out += record(2, rest[at:at + 65535])
    return out + record(3, struct.pack(">I", zlib.crc32(new) & 0xFFFFFFFF))


class BackupCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(certificate=support.certificate(), echo=False)
        self.emu.start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu)
        self.uploads = Uploads(self.emu)
        self.addCleanup(self.uploads.stop)
        self.backups = Backups(self.emu, self.session, self.uploads)
        self.client = Client(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.conn = self.emu.wait_for(self.emu._latest_open, 5)

    def send(self, *frames):
        self.client.sock.sendall(b"".join(frames))

    def answer(self):
        (reply,) = self.client.read_frames(1)
        return reply


class StoreRoad(BackupCase):
    def test_request_carries_every_parameter_and_the_flags(self):
        push = self.backups.request_file("/home/u/a b.txt", conn=self.conn, flags=3, size=5, timestamp=7,
                                         start_offset=0, server_md5="ab", push="true", delay=0,
                                         store="backup", priority=1, fileid=9)
        (frame,) = self.client.read_frames(1)
        self.assertEqual((frame.type, frame.id, frame.flags), (msgtypes.SRV_REQ_FILE2, push.msg_id, 3))
        params = xmltext.parse_request_parameters(frame.payload)
        self.assertEqual(params["filename"], "/home/u/a b.txt")
        self.assertEqual(params["start-offset"], "0")
        self.assertEqual(params["fileid"], "9")
        self.client.send(msgtypes.CL_ERROR, push.msg_id, b"PUSH_REQUIRED")
        self.assertEqual(self.session.wait_ack(push).ack_text, "PUSH_REQUIRED")

    def test_store_upload_keeps_a_version_and_a_resume_continues_it(self):
        content = bytes(range(256)) * 1000
        push = self.backups.request_file("/d/f", conn=self.conn, size=len(content), timestamp=1)
        self.client.read_frames(1)
        self.send(*upload(msgtypes.CL_FILE, push.msg_id, content, 1))
        self.assertEqual(self.answer().type, msgtypes.SRV_OK)
        (v,) = self.backups.wait_versions("/d/f", 1)
        self.assertEqual((v.md5, v.road, v.kind), (hashlib.md5(content).hexdigest(), "store", "native"))
        # Broken off after two chunks: the next request continues from there.
        second = content[::-1]
        push = self.backups.request_file("/d/f", conn=self.conn, size=len(second), timestamp=2)
        self.client.read_frames(1)
        self.send(*upload(msgtypes.CL_FILE, push.msg_id, second[:65506 * 2], 2, end=False))
        self.uploads.wait_for(lambda: any(u.chunks == 2 for u in self.uploads.uploads))
        again, offset = self.backups.resume("/d/f", conn=self.conn, size=len(second), timestamp=2)
        self.assertEqual(offset, 65506 * 2)
        (frame,) = self.client.read_frames(1)
        self.assertEqual(xmltext.parse_request_parameters(frame.payload)["start-offset"], str(offset))
        self.send(*upload(msgtypes.CL_FILE, again.msg_id, second[offset:], 3,
                          md5=hashlib.md5(second).hexdigest()))
        self.assertEqual(self.answer().type, msgtypes.SRV_OK)
        versions = self.backups.wait_versions("/d/f", 2)
        self.assertEqual((versions[1].md5, versions[1].offset), (hashlib.md5(second).hexdigest(), offset))

    def test_a_whole_file_md5_that_does_not_match_is_refused(self):
        push = self.backups.request_file("/d/g", conn=self.conn, size=3, timestamp=1)
        self.client.read_frames(1)
        self.send(*upload(msgtypes.CL_FILE, push.msg_id, b"abc", 1, md5="0" * 32))
        reply = self.answer()
        self.assertEqual((reply.type, reply.payload), (msgtypes.SRV_ERROR, b"MD5_MISMATCH"))
        self.assertEqual(self.backups.versions.get("/d/g", []), [])


class PushRoad(BackupCase):
    def push(self, msg_id, path, content, wire, kind, file_id):
        body = push_request_body(path, hashlib.md5(content).hexdigest(), len(content), kind)
        # The end message names the new version's MD5, whatever travelled.
        frames = upload(msgtypes.CL_FILE_PUSH, msg_id, wire, file_id, body=body, flags=fr.FLAG_SIZE_PREFIXED,
                        md5=hashlib.md5(content).hexdigest())
        self.send(*frames)
        return self.answer()

    def test_native_then_delta_rebuild_the_new_version(self):
        base = bytes(range(256)) * 4096
        self.assertEqual(self.push(10, "/p/x", base, base, "native", 1).type, msgtypes.SRV_OK)
        new = base[:500000] + b"changed" + base[500007:]
        d = delta(new, [(0, 500000)])
        self.assertEqual(self.push(20, "/p/x", new, d, "lfs-diff", 2).type, msgtypes.SRV_OK)
        versions = self.backups.wait_versions("/p/x", 2)
        self.assertEqual(versions[1].md5, hashlib.md5(new).hexdigest())
        self.assertEqual((versions[1].kind, versions[1].wire_bytes), ("lfs-diff", len(d)))

    def test_bad_deltas_and_refusals_keep_no_version(self):
        base = b"0123456789" * 1000
        self.assertEqual(self.push(10, "/p/y", base, base, "native", 1).type, msgtypes.SRV_OK)
        new = b"x" + base[1:]
        cases = [("wrong crc", delta(new, [])[:-4] + b"\0\0\0\0"),
                 ("copy past the base", delta(new + b"!", [(9990, 20)]))]
        for n, (name, d) in enumerate(cases):
            with self.subTest(name):
                reply = self.push(100 + 10 * n, "/p/y", new, d, "lfs-diff", 10 + n)
                self.assertEqual(reply.type, msgtypes.SRV_ERROR)
                self.assertTrue(reply.payload.startswith(b"DELTA_FAILED"), reply.payload)
        self.backups.refuse_next("NOT_NOW")
        reply = self.push(300, "/p/y", new, new, "native", 30)
        self.assertEqual((reply.type, reply.payload), (msgtypes.SRV_ERROR, b"NOT_NOW"))
        self.assertEqual(len(self.backups.versions["/p/y"]), 1)
        self.assertEqual(self.push(400, "/p/new", new, delta(new, []), "lfs-diff", 40).payload,
                         b"NO_BASE_VERSION")

    def test_push_errors_are_recorded(self):
        xml = (b'<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_file_push_error"><parameters>'
               b"<file>/p/a%20;b</file><error>4:FILE_NOT_FOUND</error></parameters></request>\n")
        self.client.send(msgtypes.CL_FILE_PUSH_ERROR, 5, xml)
        self.emu.wait_for(lambda: self.backups.push_errors)
        self.assertEqual(self.backups.push_errors, [("/p/a b", "4:FILE_NOT_FOUND")])


class Bodies(unittest.TestCase):
    def test_push_list_body_leaves_out_absent_fields(self):
        body = push_list_body([{"path": "/a&b", "filesize": 3, "timestamp": 4, "offset": None}],
                              priority=2, giveup_minutes=30)
        self.assertIn(b'giveup_minutes="30"', body)
        self.assertIn(b"<path>/a&amp;b</path>", body)
        self.assertNotIn(b"<offset>", body)

    def test_push_body_unescapes_the_agents_text(self):
        fields = push_body(b'<request id="cl_file_push"><parameters><filename>/a%20;b&amp;c</filename>'
                           b"</parameters></request>")
        self.assertEqual(fields["filename"], "/a b&c")


if __name__ == "__main__":
    unittest.main()
