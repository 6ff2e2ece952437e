import struct
import unittest
import xml.etree.ElementTree as ET

from zmremu import Account, AccountStore, Emulator, FileRequests, Session, msgtypes as mt, xmltext
from zmremu import control
from zmremu.filerequests import parse_file_info

from .agent import Agent
from .support import certificate

KEY = "s3cret"


class FileRequestsCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.files = FileRequests(self.emu, self.session)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def test_every_push_has_its_type_and_body(self):
        pushes = [
            (self.files.request_file("/h/a b.txt"), mt.SRV_REQ_FILE, b"/h/a b.txt"),
            (self.files.file_info("/h"), mt.SRV_REQ_FILE_INFO, b"/h"),
            (self.files.invalidate_thumbs("/h/?a*b"), mt.SRV_REQ_INVALIDATE_THUMBS, b"/h/?a*b"),
            (self.files.shareinfo_filter(), mt.SRV_NOTIFY_SHAREINFO_FILTER, b""),
        ]
        frames = self.client.read_frames(len(pushes))
        for (push, msg_type, body), frame in zip(pushes, frames):
            self.assertEqual((frame.type, frame.id, frame.payload), (msg_type, push.msg_id, body))
        requests = [
            (self.files.delete_item("/h/x"), mt.SRV_DELETE_ITEM, {"itemname": "/h/x"}),
            (self.files.create_folder("/h/n"), mt.SRV_CREATE_FOLDER, {"folder": "/h/n"}),
            (self.files.rename_item("/h/a", "/h/b"), mt.SRV_RENAME_ITEM, {"srcitem": "/h/a", "dstitem": "/h/b"}),
            (self.files.move_item("/h/a", "/h/b"), mt.SRV_MOVE_ITEM, {"srcitem": "/h/a", "dstitem": "/h/b"}),
            (self.files.copy_item("/h/a", "/h/%b"), mt.SRV_COPY_ITEM, {"srcitem": "/h/a", "dstitem": "/h/%b"}),
            (self.files.file_info2("/h/é"), mt.SRV_REQ_FILE_INFO2, {"filename": "/h/é"}),
            (self.files.backup_configuration("includeFolder", "/h"), mt.SRV_NOTIFY_BACKUP_CONFIGURATION,
             {"command": "includeFolder", "folder": "/h"}),
        ]
        frames = self.client.read_frames(len(requests))
        for (push, msg_type, params), frame in zip(requests, frames):
            self.assertEqual((frame.type, frame.id), (msg_type, push.msg_id))
            self.assertEqual(xmltext.parse_request_parameters(frame.payload), params)

    def test_nested_bodies(self):
        self.files.invalidate_thumbs2({"/h/f/": ["a&b", "c d"]})
        self.files.excluded_files(["/h/x", "/h/y z"])
        thumbs, excluded = self.client.read_frames(2)
        folder = ET.fromstring(thumbs.payload).find("parameters/folder")
        self.assertEqual(folder.get("path"), "/h/f/")
        self.assertEqual([xmltext.percent_unescape(t.text) for t in folder.findall("thumbs/thumb")], ["a&b", "c d"])
        root = ET.fromstring(excluded.payload)
        self.assertEqual(root.tag, "request")
        self.assertEqual([xmltext.percent_unescape(f.text) for f in root.findall("file")], ["/h/x", "/h/y z"])

    def test_answers_are_matched_to_their_pushes(self):
        content = self.files.request_file("/h/a")
        info = self.files.file_info("/h")
        refused = self.files.delete_item("/x")
        ok = self.files.create_folder("/h/n")
        self.client.read_frames(4)
        self.client.send(mt.CL_FILE, content.msg_id, b"hello", flags=2)
        self.client.send(mt.CL_FILE_INFO2, info.msg_id, struct.pack(">IIIQI", 1, 2, 3, (5 << 30) + 7, 1))
        self.client.send(mt.CL_ERROR, refused.msg_id, b"PERMISSION_NOT_ALLOWED")
        self.client.send(mt.CL_OK, ok.msg_id)
        r = self.files.wait_reply(content)
        self.assertEqual((r.reply, r.payload, r.flags, r.kind), ("cl_file", b"hello", 2, "request file"))
        r = self.files.wait_reply(info)
        self.assertEqual((r.info.mtime, r.info.size, r.info.is_folder), (3, (5 << 30) + 7, True))
        r = self.files.wait_reply(refused)
        self.assertEqual((r.reply, r.text, r.kind), ("cl_error", "PERMISSION_NOT_ALLOWED", "delete item"))
        self.assertEqual(self.files.wait_reply(ok).reply, "cl_ok")
        self.assertEqual(self.files.summary(content)["content_hex"], b"hello".hex())
        self.assertEqual(len([e for e in self.emu.events if e["event"] == "file reply"]), 2)

    def test_control_operations(self):
        controller = control.Controller(self.emu, self.session)
        controller.files = self.files
        answer = controller.execute({"op": "file_request", "request": "copy_item", "args": ["/h/a", "/h/b"]})
        self.assertTrue(answer["ok"], answer)
        frame = self.client.read_frames(1)[0]
        self.assertEqual((frame.type, frame.id), (mt.SRV_COPY_ITEM, answer["id"]))
        self.client.send(mt.CL_ERROR, answer["id"], b"FILE_NOT_FOUND")
        reply = controller.execute({"op": "file_reply", "id": answer["id"], "timeout": 5})
        self.assertEqual((reply["reply"]["reply"], reply["reply"]["text"]), ("cl_error", "FILE_NOT_FOUND"))
        self.assertFalse(controller.execute({"op": "file_request", "request": "__init__"})["ok"])
        pending = controller.execute({"op": "file_request", "request": "request_file", "args": ["/h/z"]})
        self.assertIsNone(controller.execute({"op": "file_reply", "id": pending["id"], "timeout": 0})["reply"])

    def test_file_info_must_be_24_bytes(self):
        with self.assertRaises(ValueError):
            parse_file_info(b"\0" * 16)
        push = self.files.file_info("/h")
        self.client.read_frames(1)
        self.client.send(mt.CL_FILE_INFO2, push.msg_id, b"short")
        r = self.files.wait_reply(push)
        self.assertIsNone(r.info)
        self.assertIn("24 bytes", r.text)


if __name__ == "__main__":
    unittest.main()
