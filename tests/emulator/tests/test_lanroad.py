"""The LAN road between one user's computers: where the others listen (225), a 146 that names
the writer instead of carrying the content, the plain 146 after the road failed, the content
bytes the service sent, and the file-key checks (236)."""

import hashlib
import json
import os
import struct
import tempfile
import unittest

from zmremu import Account, AccountStore, Emulator, LanRoad, ProjectModel, Session
from zmremu import msgtypes as mt
from zmremu import xmltext
from zmremu.downloads import CHUNK_SIZE
from zmremu.fanout import FanOut

from .agent import Agent
from .support import certificate

KEY = "s3cret"
CHUNK = struct.Struct(">III")


class LanRoadCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid=r, key=KEY) for r in ("71", "72", "73")]))
        self.model = ProjectModel(os.path.join(tmp.name, "projects"))
        self.model.add_user("1001", "Ann", rcid="71")
        self.model.add_computer("1001", "72")
        self.model.add_user("1002", "Bob", rcid="73")
        self.pid = self.model.create_project("1001", "Plans")
        self.content = os.urandom(2 * CHUNK_SIZE + 7)
        self.file = self.model.put_file("1001", self.pid, self.pid, "a.bin", hashlib.md5(self.content).hexdigest(),
                                        len(self.content), timestamp=1600000100, content=self.content)["fileid"]
        self.fan = FanOut(self.emu, self.session, self.model, retry_delay=0.05)
        self.addCleanup(self.fan.stop)
        self.road = LanRoad(self.emu, self.session, self.model, self.fan)
        self.clients = {}

    def login(self, rcid, port=None):
        client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(client.close)
        agent = {"version": "8.4.2.3", "fsadefaultaddress": "127.0.0.1"}
        if port:
            agent["fsaport"] = str(port)
        before = len(self.session.logins)
        client.login(rcid, KEY, agent=agent)
        self.session.wait_logins(before + 1)
        self.clients[rcid] = client
        return client

    def next_of(self, client, types):
        while True:
            frame = client.read_frames(1)[0]
            if frame.type in types:
                return frame

    def content_of(self, client, transfer):
        data = bytearray()
        while True:
            chunk = self.next_of(client, (mt.SRV_POST_FILE_CHUNK,))
            file_id, _, length = CHUNK.unpack_from(chunk.payload)
            self.assertEqual(file_id, transfer)
            if not length:
                return bytes(data)
            data += chunk.payload[CHUNK.size:CHUNK.size + length]

    def test_each_computer_of_the_user_learns_where_the_others_listen(self):
        self.road.enable(True)
        a = self.login("71", 4848)
        first = json.loads(self.next_of(a, (mt.SRV_NOTIFY_FSA_LIST,)).payload)
        self.assertEqual(first, {"servers": []})
        b = self.login("72", 4849)
        self.login("73", 4850)  # another user's computer: in nobody's list
        for client, peer, port in ((a, 72, 4849), (b, 71, 4848)):
            body = json.loads(self.next_of(client, (mt.SRV_NOTIFY_FSA_LIST,)).payload)
            self.assertEqual(body, {"servers": [{"rcid": peer, "name": "My desk", "host": "127.0.0.1",
                                                 "port": port}]})

    def test_a_file_written_by_a_listening_computer_is_named_to_the_other_until_the_road_fails(self):
        self.road.enable(True)
        self.login("71", 4848)
        b = self.login("72", 4849)
        # As if computer 71 had pushed that version.
        with self.fan._lock:
            self.fan._writers[self.file] = "71"
        self.fan.subscribe("72", self.pid)
        project = self.next_of(b, (mt.SRV_SYNC_CREATE_PROJECT,))
        b.send(mt.CL_OK, project.id, b"")
        hinted = self.next_of(b, (mt.SRV_SYNC_PUSH_FILE,))
        params = xmltext.parse_request_parameters(hinted.payload)
        self.assertEqual(params["fsahint"], "71")
        self.assertEqual(params["filekey"], self.model.items[self.file]["filekey"])
        self.assertEqual(self.road.served(), {})
        # The writer still taking that version in: the peer stays named.
        b.send(mt.CL_ERROR, hinted.id, b"TRY_LATER_SHORT")
        hinted = self.next_of(b, (mt.SRV_SYNC_PUSH_FILE,))
        self.assertEqual(xmltext.parse_request_parameters(hinted.payload).get("fsahint"), "71")
        b.send(mt.CL_ERROR, hinted.id, b"FSA_DISCONNECTED")
        plain = self.next_of(b, (mt.SRV_SYNC_PUSH_FILE,))
        params = xmltext.parse_request_parameters(plain.payload)
        self.assertNotIn("fsahint", params)
        self.assertEqual(self.content_of(b, int(params["transfer_fileid"])), self.content)
        b.send(mt.CL_OK, plain.id, b"")
        self.assertTrue(self.fan.wait_idle("72"))
        self.assertEqual(self.road.served(), {self.file: len(self.content)})

    def test_a_holder_set_by_script_is_named_in_place_of_the_writer_while_it_listens(self):
        self.road.enable(True)
        self.login("71", 4848)
        self.login("72")
        self.login("73", 4850)
        cases = [  # name, holder, asking computer, writer, computer named
            ("the writer", None, "72", "71", "71"),
            ("a listening holder", "71", "72", "72", "71"),
            ("a holder that does not listen", "72", "71", "71", None),
            ("the asking computer itself", "71", "71", "72", None),
            ("another user's computer", "73", "72", "71", None),
        ]
        for name, holder, asking, writer, named in cases:
            with self.subTest(name):
                self.road.hold(self.file, holder)
                found = self.road.hint(asking, self.file, writer, "x")
                self.assertEqual(found[0] if found else None, named)
                if found:
                    self.assertEqual(found[1], self.model.items[self.file]["filekey"])
        self.road.hold(self.file, None)
        self.assertEqual(self.road.hint("72", self.file, "71", "x")[0], "71")

    def test_the_road_switched_off_or_a_writer_not_listening_names_no_peer(self):
        for name, enabled, port, force in (("off", False, 4848, False), ("writer not listening", True, None, False),
                                           ("forced", True, None, True)):
            with self.subTest(name):
                self.road.enable(enabled, force_hint=force)
                self.login("71", port)
                self.assertEqual(self.road.hint("72", self.file, "71", "x") is not None, force)

    def test_a_key_is_confirmed_only_for_the_file_and_md5_it_was_issued_for(self):
        client = self.login("72")
        item = self.model.items[self.file]
        key, md5 = item["filekey"], item["md5"]
        cases = [
            ("issued key", {"fileid": int(self.file), "md5": md5, "filekey": key}, mt.SRV_OK),
            ("md5 in capitals", {"fileid": int(self.file), "md5": md5.upper(), "filekey": key}, mt.SRV_OK),
            ("another key", {"fileid": int(self.file), "md5": md5, "filekey": "0" * 32}, mt.SRV_ERROR),
            ("another md5", {"fileid": int(self.file), "md5": "1" * 32, "filekey": key}, mt.SRV_ERROR),
            ("another file", {"fileid": 999999, "md5": md5, "filekey": key}, mt.SRV_ERROR),
            ("empty key", {"fileid": int(self.file), "md5": md5, "filekey": ""}, mt.SRV_ERROR),
            ("not JSON", None, mt.SRV_ERROR),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                msg_id = client.new_id()
                client.send(mt.CL_SYNC_VERIFY_FILE_KEY, msg_id, json.dumps(body).encode() if body else b"x")
                answer = self.next_of(client, (mt.SRV_OK, mt.SRV_ERROR))
                self.assertEqual((answer.id, answer.type), (msg_id, expected))
        # A new version's key replaces the old one.
        self.model.put_file("1001", self.pid, self.pid, "a.bin", md5, len(self.content), fileid=self.file,
                            lut=self.model.items[self.file]["lut"])
        msg_id = client.new_id()
        client.send(mt.CL_SYNC_VERIFY_FILE_KEY, msg_id,
                    json.dumps({"fileid": int(self.file), "md5": md5, "filekey": key}).encode())
        self.assertEqual(self.next_of(client, (mt.SRV_OK, mt.SRV_ERROR)).type, mt.SRV_ERROR)


if __name__ == "__main__":
    unittest.main()
