"""The TLS front the transfer benchmarks put before the emulator: whatever crosses it
arrives whole and in order, each side's end reaches the other, and no front process
outlives its connection."""

import hashlib
import os
import socket
import unittest

from zmremu import Emulator, msgtypes
from zmremu import frames as fr

from . import support
from .support import Client

FRONT = os.environ.get("ZMREMU_TLS_FRONT", "")


@unittest.skipUnless(FRONT and os.access(FRONT, os.X_OK), "zmremu-tlsfront not built")
class TlsFront(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(certificate=support.certificate(), tls_front=FRONT)
        self.emu.start()
        self.addCleanup(self.emu.stop)

    def connect(self):
        client = Client(self.emu.ports[0], pin=self.emu.fingerprint, timeout=20)
        self.addCleanup(client.close)
        return client

    def open_connection(self):
        return self.emu.wait_for(lambda: [c for c in self.emu.connections if c.state == "open"][:1])[0]

    def exchanged(self):
        """A client and its connection, once a frame went there and back."""
        client = self.connect()
        client.send(msgtypes.PING_REQUEST, 1, b"x")
        client.read_frames(1)
        return client, self.open_connection()

    def assert_front_exits(self, conn):
        self.assertIsNotNone(conn._front)
        self.emu.wait_for(lambda: conn._front.poll() is not None, timeout=10)

    def test_frames_cross_whole_and_in_order_both_ways(self):
        client = self.connect()
        # Larger than the front's buffers and its read-ahead (and echoed: under the
        # emulator's keep limit), between small frames.
        big = os.urandom(3 * 1024 * 1024 + 3)
        payloads = [b"first", big, b"", b"last"]
        client.sock.sendall(b"".join(fr.encode_frame(msgtypes.PING_REQUEST, i + 1, p)
                                     for i, p in enumerate(payloads)))
        echoed = client.read_frames(len(payloads))
        self.assertEqual([f.id for f in echoed], [1, 2, 3, 4])
        self.assertEqual([f.size for f in echoed], [len(p) for p in payloads])
        digests = [hashlib.md5(p).hexdigest() for p in payloads]
        self.assertEqual([f.md5 for f in echoed], digests)
        conn = self.open_connection()
        self.assertEqual([f.md5 for f in conn.frames], digests)
        self.assertEqual(conn.tls_version, "front")

    def test_the_clients_end_closes_the_connection_and_its_front(self):
        client, conn = self.exchanged()
        client.close()
        self.emu.wait_for(lambda: conn.state == "closed")
        self.assertEqual(conn.close_reason, "closed by peer")
        self.assert_front_exits(conn)

    def test_the_emulators_end_reaches_the_client(self):
        client, conn = self.exchanged()
        conn.close()
        self.assertEqual(client.read_all(), b"")
        self.assert_front_exits(conn)

    def test_a_failed_handshake_is_reported_and_leaves_no_front(self):
        with socket.create_connection(("127.0.0.1", self.emu.ports[0]), timeout=5) as raw:
            raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
            raw.recv(100)
        conn = self.emu.wait_connection("closed")
        self.assertEqual(conn.close_reason, "handshake failed")
        self.assert_front_exits(conn)

    def test_stopping_the_emulator_ends_every_front(self):
        _, conn = self.exchanged()
        self.emu.stop()
        self.assert_front_exits(conn)


if __name__ == "__main__":
    unittest.main()
