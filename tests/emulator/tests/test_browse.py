import hashlib
import json
import struct
import unittest

from zmremu import Account, AccountStore, Browse, Emulator, Session
from zmremu import msgtypes as mt

from .agent import Agent
from .support import certificate

KEY = "s3cret"


class BrowseCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="A", key=KEY)]))
        self.browse = Browse(self.emu)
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
        (missing,) = self.ask(mt.CL_GET_PROJECT_FILE, {"fileid": 56})
        self.assertEqual((missing.type, missing.payload), (mt.SRV_ERROR, b"NOT_FOUND;no such file"))


if __name__ == "__main__":
    unittest.main()
