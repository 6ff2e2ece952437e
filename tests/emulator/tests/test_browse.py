import hashlib
import json
import struct
import tempfile
import unittest

from zmremu import Account, AccountStore, Browse, Emulator, ProjectModel, Session, Uploads
from zmremu import frames as fr
from zmremu import msgtypes as mt

from .agent import Agent
from .support import certificate
from .test_backups import upload

KEY = "s3cret"


class BrowseCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="A", key=KEY)]))
        self.uploads = Uploads(self.emu)
        self.addCleanup(self.uploads.stop)
        self.browse = Browse(self.emu, self.uploads)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("A", KEY)

    def ask(self, msg_type, body, frames=1):
        msg_id = self.client.new_id()
        self.client.send(msg_type, msg_id, json.dumps(body).encode())
        got = self.client.read_frames(frames)
        self.assertEqual(got[0].id, msg_id)
        return got

    def test_a_folder_listing_or_not_found(self):
        self.browse.folders["12"] = [{"fileid": 55, "name": "a.txt"}]
        cases = [  # folder id, expected answer type, payload
            (12, mt.SRV_OK, b'{"folderid":12,"items":[{"fileid":55,"name":"a.txt"}]}'),
            (13, mt.SRV_ERROR, b"NOT_FOUND;no such folder"),
        ]
        for folder, answer_type, payload in cases:
            with self.subTest(folder=folder):
                (frame,) = self.ask(mt.CL_BROWSE_FOLDER, {"folderid": folder})
                self.assertEqual((frame.type, frame.payload), (answer_type, payload))

    def test_a_listing_by_id_comes_from_the_project_model(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        model = ProjectModel(tmp.name)
        model.add_user("1001", "Ann", rcid="A")
        pid = model.create_project("1001", "Plans")
        docs = model.create_folder("1001", pid, pid, "Docs")
        for parent, name, content in ((docs, "a.txt", b"12345"), (pid, "top.txt", b"123")):
            model.put_file("1001", pid, parent, name, hashlib.md5(content).hexdigest(), len(content), content=content)
        self.browse.model = model
        (frame,) = self.ask(mt.CL_BROWSE_FOLDER, {"id": pid, "onlyfolders": "Y", "sparse": "Y"})
        self.assertEqual(frame.type, mt.SRV_OK)
        self.assertEqual(json.loads(frame.payload), {pid: {
            "typ": "pr", "fn": "Plans", "fid": int(pid), "sz": 8, "per": 0,
            "items": [{"typ": "fo", "fn": "Docs", "fid": int(docs), "sz": 5, "per": 0}]}})
        (frame,) = self.ask(mt.CL_BROWSE_FOLDER, {"id": pid})
        self.assertEqual([i["fn"] for i in json.loads(frame.payload)[pid]["items"]], ["Docs", "top.txt"])
        self.assertEqual(json.loads(frame.payload)[pid]["items"][1]["typ"], "fi")
        (frame,) = self.ask(mt.CL_BROWSE_FOLDER, {"id": "999999"})
        self.assertEqual((frame.type, frame.payload), (mt.SRV_ERROR, b"NOT_FOUND;no such folder"))
        # The scripted listings by "folderid" stay as they were.
        self.browse.folders["12"] = []
        (frame,) = self.ask(mt.CL_BROWSE_FOLDER, {"folderid": 12})
        self.assertEqual(frame.payload, b'{"folderid":12,"items":[]}')

    def test_a_file_is_announced_then_sent_as_chunks(self):
        content = bytes(range(256)) * 300  # two chunks and the end
        self.browse.files["55"] = content
        answer, *chunks = self.ask(mt.CL_GET_PROJECT_FILE, {"fileid": 55, "projectid": "P"}, frames=4)
        details = json.loads(answer.payload)
        self.assertEqual(answer.type, mt.SRV_OK)
        self.assertEqual((details["offset"], details["size"], details["md5"]),
                         (0, len(content), hashlib.md5(content).hexdigest()))
        received = b""
        for number, chunk in enumerate(chunks):
            file_id, chunk_id, length = struct.unpack(">III", chunk.payload[:12])
            self.assertEqual((chunk.type, file_id, chunk_id), (mt.SRV_POST_FILE_CHUNK, details["transfer_fileid"], number))
            received += chunk.payload[12:12 + length]
        self.assertEqual(received, content)
        self.browse.file_details["55"] = {"projectid": "P7", "lockedby": "u9"}
        answer, *_ = self.ask(mt.CL_GET_PROJECT_FILE, {"fileid": 55}, frames=4)
        self.assertEqual({k: json.loads(answer.payload)[k] for k in ("projectid", "lockedby")},
                         {"projectid": "P7", "lockedby": "u9"})
        (missing,) = self.ask(mt.CL_GET_PROJECT_FILE, {"fileid": 56})
        self.assertEqual((missing.type, missing.payload), (mt.SRV_ERROR, b"NOT_FOUND;no such file"))


    def put(self, msg_id, body, content, announced=None, chunks=True):
        """Sends a put file (the whole upload, or only its request); its answer frame."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        prefixed = struct.pack(">I", len(data)) + data
        if chunks:
            frames = upload(mt.CL_BROWSE_PUTFILE, msg_id, content, msg_id, body=prefixed, flags=fr.FLAG_SIZE_PREFIXED)
        else:
            frames = [fr.encode_frame(mt.CL_BROWSE_PUTFILE, msg_id, struct.pack(">QI", announced, msg_id) + prefixed,
                                      fr.FLAG_SIZE_PREFIXED | fr.FLAG_CHUNKED_OPEN)]
        self.client.sock.sendall(b"".join(frames))
        (frame,) = self.client.read_frames(1)
        self.assertEqual(frame.id, msg_id)
        return frame

    def test_a_put_file_is_checked_against_its_body_and_answered_with_json(self):
        content = b"put me " * 20000
        md5 = hashlib.md5(content).hexdigest()
        good = {"parentid": 12, "filename": "a.txt", "size": len(content), "md5": md5}
        cases = [  # name, body, expected answer type, payload check
            ("whole and matching", good, mt.SRV_OK, None),
            ("size as decimal text", dict(good, size=str(len(content)), parentid="12"), mt.SRV_OK, None),
            ("body announces another size", dict(good, size=len(content) - 1), mt.SRV_ERROR,
             b"SIZE_MISMATCH;the body announces %d bytes, the transfer %d" % (len(content) - 1, len(content))),
            ("body names another md5", dict(good, md5="0" * 32), mt.SRV_ERROR, b"MD5_MISMATCH"),
            ("parent id is no number", dict(good, parentid="x"), mt.SRV_ERROR, b"INVALID_PARAMETER;parentid"),
            ("body is no JSON", b"<xml/>", mt.SRV_ERROR, b"INVALID_PARAMETER;the body is no JSON object"),
        ]
        for n, (name, body, answer_type, payload) in enumerate(cases):
            with self.subTest(name):
                frame = self.put(300 + 10 * n, body, content)
                self.assertEqual(frame.type, answer_type, frame.payload)
                if payload is not None:
                    self.assertEqual(frame.payload, payload)
                    continue
                answer = json.loads(frame.payload)
                self.assertEqual((answer["parentid"], answer["filename"], answer["size"], answer["md5"]),
                                 (12, "a.txt", len(content), md5))
                self.assertIsInstance(answer["fileid"], int)
        puts = self.browse.wait_puts(len(cases))
        self.assertEqual([p["answer"].split(" ")[0] for p in puts],
                         ["srv_ok", "srv_ok", "srv_error", "srv_error", "srv_error", "srv_error"])
        self.assertEqual((puts[0]["received"], puts[0]["md5"]), (len(content), md5))

    def test_a_put_file_above_the_limit_is_checked_then_refused_before_its_content(self):
        six_gib = 6 << 30
        body = {"parentid": 12, "filename": "big.bin", "size": six_gib, "md5": "0" * 32}
        frame = self.put(400, body, b"", announced=six_gib, chunks=False)
        self.assertEqual((frame.type, frame.payload), (mt.SRV_ERROR, b"FILE_TOO_LARGE;6442450944 bytes announced"))
        # A size cut to 32 bits fails the body check first.
        frame = self.put(410, dict(body, size=-2147483648), b"", announced=six_gib, chunks=False)
        self.assertEqual(frame.payload, b"SIZE_MISMATCH;the body announces -2147483648 bytes, the transfer 6442450944")
        puts = self.browse.wait_puts(2)
        self.assertEqual([(p["announced"], p["body"]["size"]) for p in puts],
                         [(six_gib, six_gib), (six_gib, -2147483648)])

    def test_scripted_refusals_answer_each_code_for_their_file_only(self):
        from zmremu.browse import PUT_REFUSAL_CODES
        content = b"edited"
        md5 = hashlib.md5(content).hexdigest()
        body = {"parentid": 12, "fileid": 55, "filename": "a.txt", "size": len(content), "md5": md5}
        for n, code in enumerate(PUT_REFUSAL_CODES):
            with self.subTest(code):
                self.browse.refuse_put(code, 55)
                # Another file's put is taken.
                other = self.put(500 + 20 * n, dict(body, fileid=56), content)
                self.assertEqual(other.type, mt.SRV_OK, other.payload)
                frame = self.put(510 + 20 * n, body, content)
                self.assertEqual((frame.type, frame.payload),
                                 (mt.SRV_ERROR, code.encode() + b";refused as scripted"))
        # Each refusal was used once: the next put of the file is taken again, as an update of it.
        frame = self.put(700, body, content)
        self.assertEqual(frame.type, mt.SRV_OK, frame.payload)
        self.assertEqual(json.loads(frame.payload)["fileid"], 55)
        # "*" refuses any file until cleared; a broken put keeps its own problem first.
        self.browse.refuse_put("OutOfQuota", "*", times=None)
        for msg_id in (710, 720):
            self.assertEqual(self.put(msg_id, dict(body, fileid=msg_id), content).payload,
                             b"OutOfQuota;refused as scripted")
        self.assertEqual(self.put(730, dict(body, md5="0" * 32), content).payload, b"MD5_MISMATCH")
        self.browse.refuse_put("", "*")
        self.assertEqual(self.put(740, body, content).type, mt.SRV_OK)
        with self.assertRaises(ValueError):
            self.browse.refuse_put("NoSuchCode", 55)


if __name__ == "__main__":
    unittest.main()
