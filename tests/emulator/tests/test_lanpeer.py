import os
import struct
import subprocess
import tempfile
import threading
import unittest

from zmremu import lanpeer


def make_cert(folder, name):
    cert, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=zmr-lan-" + name, "-days", "2"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class FrameCase(unittest.TestCase):
    def test_the_described_byte_examples(self):
        self.assertEqual(lanpeer.encode(lanpeer.PING, 1), bytes.fromhex("0000000c 0000 0004 00000001"))
        self.assertEqual(lanpeer.encode(lanpeer.PONG, 0x01020304, b"42"),
                         bytes.fromhex("0000000e 0000 0005 01020304") + b"42")
        self.assertEqual(lanpeer.chunk_payload(0x102, 9, b"d"), bytes.fromhex("00000102 00000009") + b"d")

    def test_stream_cases(self):
        two = lanpeer.encode(4, 1, b"12") + lanpeer.encode(5, 2, b"12")
        split = lanpeer.encode(6, 3, b'{"a":1}')
        cases = [
            ("two in one read", [two], [[(4, 1, b"12"), (5, 2, b"12")]]),
            ("split over three", [split[:5], split[5:14], split[14:]], [[], [], [(6, 3, b'{"a":1}')]]),
            ("empty after a payload", [lanpeer.encode(12, 4, b"p") + lanpeer.encode(4, 5)],
             [[(12, 4, b"p"), (4, 5, b"")]]),
        ]
        for name, reads, expected in cases:
            with self.subTest(name):
                reader = lanpeer.FrameReader()
                self.assertEqual([reader.feed(r) for r in reads], expected)

    def test_impossible_lengths(self):
        for total in (0, 11, lanpeer.MAX_FRAME + 1):
            with self.subTest(total=total):
                with self.assertRaises(lanpeer.LanFrameError):
                    lanpeer.FrameReader().feed(struct.pack(">IHHI", total, 0, 4, 1))
        self.assertEqual(lanpeer.name_of(13), "<UNKNOWN>")
        self.assertEqual(lanpeer.name_of(3), "fsa_connection_approved")


class PeerCase(unittest.TestCase):
    def test_two_peers_approve_and_ping_with_certificates_both_ways(self):
        with tempfile.TemporaryDirectory() as folder:
            a_cert, a_key = make_cert(folder, "a")
            b_cert, b_key = make_cert(folder, "b")
            server = lanpeer.LanPeer(b_cert, b_key, peer_cert_path=a_cert)
            port = server.listen()
            accepted = {}
            thread = threading.Thread(target=lambda: accepted.setdefault("conn", server.accept()))
            thread.start()
            client = lanpeer.LanPeer(a_cert, a_key).connect(port)
            thread.join(10)
            conn = accepted["conn"]
            try:
                self.assertEqual(len(conn.peer_signature), 40)
                self.assertEqual(len(client.peer_signature), 40)
                self.assertNotEqual(conn.peer_signature, client.peer_signature)
                self.assertEqual(client.approve_as_client("a", 7), 1)
                self.assertEqual(conn.read_message(), (lanpeer.APPROVED, 1, b'{"name":"a","rcid":7}'))
                conn.approve_as_server(cache_on=True)
                self.assertEqual(client.read_message(), (lanpeer.APPROVED, 1, b"CacheOn"))
                self.assertEqual(client.send_message(lanpeer.PING, b"7", msg_id=0), 0)
                conn.answer_pings(1)
                self.assertEqual(client.read_message(), (lanpeer.PONG, 2, b"7"))
            finally:
                client.close()
                conn.close()
                server.close()


class ClientProgramCase(unittest.TestCase):
    """The client side as a program, against this module's server side in a thread."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.a = make_cert(self.folder.name, "a")
        self.b = make_cert(self.folder.name, "b")
        self.server = lanpeer.LanPeer(*self.b, peer_cert_path=self.a[0])
        self.addCleanup(self.server.close)
        self.port = self.server.listen()
        self.seen = []

    def serve(self, script):
        def run():
            conn = self.server.accept(10)
            try:
                script(conn)
            except (EOFError, OSError):
                pass
            finally:
                conn.close()
        thread = threading.Thread(target=run)
        thread.start()
        self.addCleanup(thread.join, 10)

    def run_client(self, *extra):
        import io
        out = io.StringIO()
        code = lanpeer.client_main(["--port", str(self.port), "--cert", self.a[0], "--key", self.a[1],
                                    "--peer-cert", self.b[0], "--timeout", "10", *extra], out=out)
        return code, out.getvalue().splitlines()

    def test_approval_then_numbered_pings_answered_by_pongs(self):
        def script(conn):
            self.seen.append(conn.read_message(10))
            conn.approve_as_server(cache_on=True)
            for _ in range(2):
                msg = conn.read_message(10)
                self.seen.append(msg)
                conn.send_message(lanpeer.PONG, msg[2])
            self.seen.append(conn.peer_signature)
        self.serve(script)
        code, lines = self.run_client("--name", "x", "--rcid", "42", "--pings", "2")
        self.assertEqual(code, 0, lines)
        self.assertEqual(len(lines), 5, lines)
        self.assertTrue(lines[0].startswith("peer ") and len(lines[0]) == 45, lines)
        self.assertEqual(lines[1:], ["approved 1 CacheOn", "pong 2 42", "pong 3 42", "closed"])
        self.assertEqual(self.seen[:3], [(lanpeer.APPROVED, 1, b'{"name":"x","rcid":42}'),
                                         (lanpeer.PING, 2, b"42"), (lanpeer.PING, 3, b"42")])

    def test_server_that_ends_or_answers_wrongly_is_an_error(self):
        cases = [
            ("closes instead of approving", lambda conn: conn.read_message(10), "error EOFError"),
            ("answers the ping with a ping", lambda conn: (conn.read_message(10), conn.approve_as_server(),
                                                           conn.read_message(10),
                                                           conn.send_message(lanpeer.PING, b"1")),
             "error LanFrameError: expected a pong, got fsa_ping"),
        ]
        for name, script, error in cases:
            with self.subTest(name):
                self.serve(script)
                code, lines = self.run_client()
                self.assertEqual(code, 1, lines)
                self.assertTrue(lines[-1].startswith(error), lines)


if __name__ == "__main__":
    unittest.main()
