import os
import socket
import tempfile
import threading
import unittest

from zmremu import lanfiles, lanpeer
from tests.test_lanpeer import make_cert


def content(n, seed=1):
    x, out = seed, bytearray(n)
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


class CutCase(unittest.TestCase):
    def test_chunks_of_a_request(self):
        data = content(600000)
        cases = [
            ("empty file", b"", 0, -1, -1, [0]),
            ("one byte", b"x", 0, -1, -1, [1, 0]),
            ("one full chunk", content(262144), 0, -1, -1, [262144, 0]),
            ("600,000 bytes", data, 0, -1, -1, [262144, 262144, 75712, 0]),
            ("from an offset", data, 500000, -1, -1, [100000, 0]),
            ("a range", data, 0, 1000, 300, [300, 0]),
            ("inside a range", data, 100, 1000, 300, [200, 0]),
            ("past the end", data, 700000, -1, -1, [0]),
        ]
        for name, body, offset, chunk_offset, length, sizes in cases:
            with self.subTest(name):
                chunks = lanfiles.cut(body, offset, chunk_offset, length)
                self.assertEqual([len(c) for c in chunks], sizes)
        self.assertEqual(b"".join(lanfiles.cut(data, 100, 1000, 300)), data[1100:1300])


class ServerCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        d = self.folder.name
        a_cert, a_key = make_cert(d, "a")
        b_cert, b_key = make_cert(d, "b")
        self.files = os.path.join(d, "files")
        os.mkdir(self.files)
        peer = lanpeer.LanPeer(b_cert, b_key, peer_cert_path=a_cert)
        self.addCleanup(peer.close)
        port = peer.listen()
        accepted = {}
        thread = threading.Thread(target=lambda: accepted.setdefault("conn", peer.accept()))
        thread.start()
        self.client = lanpeer.LanPeer(a_cert, a_key).connect(port)
        self.addCleanup(self.client.close)
        thread.join(10)
        self.server = lanfiles.FileServer(accepted["conn"], self.files)
        self.addCleanup(self.server.conn.close)
        self.thread = threading.Thread(target=self.server.run, kwargs={"timeout": 10})
        self.thread.start()
        self.addCleanup(self.thread.join, 10)
        self.addCleanup(self.client.close)

    def write(self, name, body):
        with open(os.path.join(self.files, name), "wb") as f:
            f.write(body)
        return body

    def test_files_of_every_size_come_whole_with_ids_from_one_and_an_end_chunk(self):
        for transfer_id, size in enumerate((0, 1, 262144, 600000), start=1):
            with self.subTest(size=size):
                body = self.write("f%d" % size, content(size, size))
                got, ids = lanfiles.request_file(self.client, transfer_id, "f%d" % size)
                self.assertEqual(got, body)
                self.assertEqual(ids, list(range(1, len(lanfiles.cut(body)) + 1)))
        got, _ = lanfiles.request_file(self.client, 9, "f600000", offset=200, chunk_offset=1000, length=300)
        self.assertEqual(got, content(600000, 600000)[1200:1300])

    def test_missing_names_and_names_outside_the_folder_are_not_found(self):
        os.symlink("/etc/hostname", os.path.join(self.files, "link"))
        for name in ("missing", "../files", "link", ""):
            with self.subTest(name=name):
                got, ids = lanfiles.request_file(self.client, 1, name)
                self.assertEqual(got, "FILE_NOT_FOUND")
                self.assertEqual(ids, [])

    def test_scripted_errors_and_modifications(self):
        self.write("big", content(600000))
        self.server.script = {"big": ("modified", 1), "gone": ("error", "READ_FAILED")}
        got, ids = lanfiles.request_file(self.client, 1, "big")
        self.assertEqual((got, ids), ("FILE_MODIFIED", [1]))
        self.assertEqual(lanfiles.request_file(self.client, 2, "gone"), ("READ_FAILED", []))

    def test_a_stall_sends_nothing_more_and_a_drop_closes_mid_file(self):
        self.write("big", content(600000))
        self.server.script = {"big": ("stall", 1)}
        with self.assertRaises(socket.timeout):
            lanfiles.request_file(self.client, 1, "big", timeout=0.5)
        self.server.script = {"big": ("drop", 2)}
        with self.assertRaises((EOFError, OSError)):
            lanfiles.request_file(self.client, 2, "big", timeout=5)

    def test_has_file_checks_and_cache_pushes(self):
        self.write("here", b"x")
        self.client.send_message(lanpeer.REQ_HAS_FILE_CHECK, b'{"serverid":"here","md5":"m","key":"k1","noCache":"no"}')
        self.assertEqual(self.client.read_message()[2], b'{"key":"k1","hasfile":"yes"}')
        self.client.send_message(lanpeer.REQ_HAS_FILE_CHECK, b'{"serverid":"nope","md5":"m","key":"k2","noCache":"no"}')
        self.assertEqual(self.client.read_message()[2], b'{"key":"k2","hasfile":"no"}')
        self.server.refuse_pushes = {"old"}
        self.assertEqual(lanfiles.push_file(self.client, 1, "old", b"abc"), "NOT_NEEDED")
        self.server.push_offset = 2
        body = content(300000)
        self.assertEqual(lanfiles.push_file(self.client, 2, "new", body), 2)
        self.client.send_message(lanpeer.PING, b"7")  # a round trip: the pushed chunks were read
        self.assertEqual(self.client.read_message()[2], b"7")
        self.assertEqual(self.server.pushed[2], body[2:])


if __name__ == "__main__":
    unittest.main()
