import hashlib
import socket
import ssl
import threading
import time
import unittest
from unittest import mock

from zmremu import Emulator, Frame, Plan, msgtypes
from zmremu import server
from zmremu.server import Connection
from zmremu import frames as fr

from . import support
from .support import Client


class EmulatorCase(unittest.TestCase):
    ports = (0,)
    options = {}

    def setUp(self):
        self.emu = Emulator(ports=self.ports, certificate=support.certificate(), **self.options)
        self.emu.start()
        self.addCleanup(self.emu.stop)

    def connect(self, index=0, **kw):
        client = Client(self.emu.ports[index], pin=self.emu.fingerprint, **kw)
        self.addCleanup(client.close)
        return client


class RepliesWithoutTheirPoll(EmulatorCase):
    """The loop queues the replies it makes without a wake-up byte: it takes them before it
    waits again. The poll is made longer than the client waits, so a reply that waited
    for it fails the test."""

    def setUp(self):
        patcher = mock.patch.object(server, "POLL", 60.0)
        patcher.start()
        self.addCleanup(patcher.stop)
        super().setUp()

    def test_replies_made_on_the_connection_thread_go_out_at_once(self):
        cases = [("answer", {}, False), ("delayed answer", {"reply_delay": 0.05}, False),
                 ("answer, then a clean close", {}, True)]
        for n, (name, plan, close) in enumerate(cases):
            with self.subTest(name):
                self.emu.queue_plan(Plan(**plan))

                def answer(conn, frame, close=close):
                    if close:
                        conn.close(clean=True)
                    return [Frame(msgtypes.SRV_OK, frame.id, b"one"), Frame(msgtypes.SRV_OK, frame.id + 1, b"two")]
                self.emu.handle(msgtypes.PING_REQUEST, answer)
                client = self.connect()
                conn = self.emu.wait_connection(number=n + 1)
                client.send(msgtypes.PING_REQUEST, 10)
                got = client.read_frames(2)
                self.assertEqual([(f.id, f.payload) for f in got], [(10, b"one"), (11, b"two")])
                if close:
                    self.assertEqual(client.read_all(), b"")
                    self.emu.wait_connection("closed", number=n + 1)
                else:
                    # Sends of other threads still wake it.
                    conn.send(Frame(msgtypes.SRV_OK, 12, b"three"))
                    self.assertEqual(client.read_frames(1)[0].payload, b"three")
                    # And a send that leaves the wake-up to a later call goes with it.
                    conn.send(Frame(msgtypes.SRV_OK, 13, b"four"), wake=False)
                    conn.send(Frame(msgtypes.SRV_OK, 14, b"five"))
                    self.assertEqual([f.payload for f in client.read_frames(2)], [b"four", b"five"])


class OneLoopForAllConnections(EmulatorCase):
    """Every open connection is served by one thread: frames of many connections are handled in
    the order they are read, recorded in that order before their handlers run, and nothing one
    connection is scripted to wait for holds up another."""

    def test_bursts_on_several_connections_are_handled_and_answered_in_order(self):
        for turn in (1, server.READS_PER_TURN):
            with self.subTest(reads_per_turn=turn), mock.patch.object(server, "READS_PER_TURN", turn):
                handled = []

                def answer(conn, frame):
                    handled.append((conn.number, frame.id, threading.get_ident()))
                    return Frame(msgtypes.SRV_OK, frame.id, frame.payload[::-1])
                self.emu.handle(msgtypes.PING_REQUEST, answer)
                first = len(self.emu.connections)
                clients = [self.connect() for _ in range(4)]
                conns = [self.emu.wait_connection(number=first + i + 1) for i in range(4)]
                sent = {}
                for c, client in enumerate(clients):
                    burst = []
                    for i in range(60):
                        payload = bytes([c, i]) * (1 + (i * 331) % 9000)  # up to 18 KB: several TLS records
                        sent[(conns[c].number, 1000 * c + i)] = payload
                        burst.append(fr.encode_frame(msgtypes.PING_REQUEST, 1000 * c + i, payload))
                    client.sock.sendall(b"".join(burst))
                for c, client in enumerate(clients):
                    got = client.read_frames(60)
                    self.assertEqual([f.id for f in got], [1000 * c + i for i in range(60)])
                    self.assertEqual([f.payload for f in got],
                                     [sent[(conns[c].number, f.id)][::-1] for f in got])
                for conn in conns:
                    self.assertEqual([i for n, i, _ in handled if n == conn.number],
                                     [i for n, i in sent if n == conn.number])
                self.assertEqual(len({t for _, _, t in handled}), 1, "handled on more than one thread")
                recorded = [(e["connection"], e["id"]) for e in list(self.emu.events)
                            if e["event"] == "frame" and e["type"] == msgtypes.PING_REQUEST
                            and e["connection"] in sent_numbers(sent)]
                self.assertEqual(recorded, [(n, i) for n, i, _ in handled])
                for client in clients:
                    client.close()

    def test_what_one_connection_waits_for_holds_up_no_other(self):
        cases = [("a delayed reply", Plan(reply_delay=30.0)),
                 ("writes a byte at a time, far apart", Plan(write_chunk=1, write_pause=30.0)),
                 ("not read", Plan(read=False)),
                 ("never answered", Plan(reply=False)),
                 ("a handshake never answered", Plan(accept="stall"))]
        for name, plan in cases:
            with self.subTest(name):
                self.emu.queue_plan(plan)
                if plan.accept == "stall":
                    slow = socket.create_connection(("127.0.0.1", self.emu.ports[0]), timeout=5)
                    self.addCleanup(slow.close)
                else:
                    slow = self.connect()
                    slow.send(msgtypes.PING_REQUEST, 1, b"slow")
                    if plan.write_chunk:
                        self.assertEqual(len(slow.sock.recv(1)), 1)  # its reply has begun
                    else:
                        self.assertTrue(slow.expect_nothing(0.1))
                other = self.connect()
                other.send(msgtypes.PING_REQUEST, 2, b"other")
                self.assertEqual([(f.id, f.payload) for f in other.read_frames(1)], [(2, b"other")])
                other.close()

    def test_stop_ends_every_thread_and_closes_every_connection(self):
        self.emu.queue_plan(Plan(reply_delay=30.0))
        waiting = self.connect()
        waiting.send(msgtypes.PING_REQUEST, 1)
        self.emu.queue_plan(Plan(accept="stall"))
        stalled = socket.create_connection(("127.0.0.1", self.emu.ports[0]), timeout=5)
        self.addCleanup(stalled.close)
        plain = self.connect()
        plain.send(msgtypes.PING_REQUEST, 2)
        plain.read_frames(1)
        self.emu.wait_for(lambda: len(self.emu.connections) == 3 and
                          self.emu.connections[1].state == "handshaking")
        self.emu.stop()
        self.assertEqual([t.name for t in threading.enumerate() if t.name.startswith("zmremu")], [])
        self.assertEqual([c.state for c in self.emu.connections], ["closed"] * 3)
        self.assertEqual({c.close_reason for c in self.emu.connections}, {"stopped"})
        for client in (waiting, plain):
            self.assertEqual(client.read_all(), b"")
        self.assertEqual(stalled.recv(1), b"")


class WaitSent(EmulatorCase):
    """A sender holding a window waits for the loop's writes without polling: the loop tells it
    when its bytes are written or the connection is gone. The backstop is made longer than the
    test waits, so a wait that was not told fails it."""

    SIZE = 32 << 20  # more than a loopback socket's buffers on both sides hold

    def setUp(self):
        patcher = mock.patch.object(server, "SENT_BACKSTOP", 60.0)
        patcher.start()
        self.addCleanup(patcher.stop)
        super().setUp()

    def test_a_waiter_is_told_when_its_bytes_are_written_or_the_connection_ends(self):
        for n, ending in enumerate(("read by the peer", "closed", "closed by the peer")):
            with self.subTest(ending):
                client = self.connect()
                conn = self.emu.wait_connection(number=n + 1)
                end = conn.send_buffer(bytes(self.SIZE))
                # The peer reads nothing yet: the bytes cannot all be written.
                self.assertFalse(conn.wait_sent(end, timeout=0.2))
                result = []
                waiter = threading.Thread(target=lambda: result.append(conn.wait_sent(end)))
                waiter.start()
                if ending == "read by the peer":
                    got = 0
                    while got < self.SIZE:
                        got += len(client.sock.recv(1 << 20))
                elif ending == "closed":
                    conn.close()
                else:
                    client.close()
                waiter.join(10)
                self.assertFalse(waiter.is_alive(), "the waiter was not told")
                self.assertEqual(result, [ending == "read by the peer"])
                self.assertEqual(conn._sent_waiters, 0)


def sent_numbers(sent):
    return {n for n, _ in sent}


class WakeUps(unittest.TestCase):
    def test_a_send_during_the_wake_up_read_still_wakes_the_loop_for_the_next(self):
        # A loop that is not started, serving a connection that is not started: the test plays
        # the loop's thread.
        emu = Emulator(certificate=support.certificate())
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        client = socket.create_connection(listener.getsockname())
        self.addCleanup(client.close)
        accepted, _ = listener.accept()
        self.addCleanup(accepted.close)
        loop = server._Loop(emu)
        self.addCleanup(loop._sel.close)
        self.addCleanup(loop.close)
        conn = Connection(emu, 1, accepted, 0, Plan())
        conn._loop = loop
        real = loop._wake_r

        def pending():
            try:
                return len(real.recv(4096, socket.MSG_PEEK)) > 0
            except BlockingIOError:
                return False

        class SendDuringRead:
            def recv(self, size):
                conn.send(b"b")  # another thread's send lands while the wake-up is read
                return real.recv(size)

        conn.send(b"a")
        loop._wake_r = SendDuringRead()
        loop._take_wake_up()
        loop._wake_r = real
        # Whatever the flag says, a raised flag must have a byte behind it.
        self.assertTrue(pending() or not loop._woken)
        conn.send(b"c")
        self.assertTrue(pending(), "a send after the race left no wake-up byte")
        self.assertEqual(b"".join(data for _, data in conn._incoming), b"abc")


class Connecting(EmulatorCase):
    ports = (0, 0)

    def test_every_port_serves_tls_with_the_pinned_certificate(self):
        self.assertEqual(len(set(self.emu.ports)), 2)
        for index in (0, 1):
            client = self.connect(index)
            self.assertEqual(client.digest, self.emu.fingerprint)
            self.assertIn(client.sock.version(), ("TLSv1.2", "TLSv1.3"))
        conns = self.emu.wait_for(lambda: len(self.emu.connections) == 2 and self.emu.connections)
        self.assertEqual(sorted(c.port_index for c in conns), [0, 1])

    def test_tls_1_2_is_accepted(self):
        client = self.connect(maximum_version=ssl.TLSVersion.TLSv1_2)
        self.assertEqual(client.sock.version(), "TLSv1.2")

    def test_older_tls_is_refused(self):
        ctx = support.client_context(maximum_version=ssl.TLSVersion.TLSv1_1)
        ctx.set_ciphers("ALL:@SECLEVEL=0")
        with socket.create_connection(("127.0.0.1", self.emu.ports[0]), timeout=5) as raw:
            with self.assertRaises(ssl.SSLError):
                ctx.wrap_socket(raw)
        conn = self.emu.wait_connection("closed")
        self.assertEqual(conn.close_reason, "handshake failed")


class Replies(EmulatorCase):
    def test_echo_keeps_type_id_flags_and_payload(self):
        client = self.connect()
        client.send(msgtypes.PING_REQUEST, 7, b"hello", 0x0085)
        client.send(msgtypes.CL_SHARE_INFO, 8, b"<share/>" * 100, fr.FLAG_COMPRESSED | 2)
        a, b = client.read_frames(2)
        self.assertEqual((a.type, a.id, a.flags, a.payload), (8, 7, 0x85, b"hello"))
        self.assertEqual((b.type, b.id, b.flags, b.payload), (2, 8, 0x0A, b"<share/>" * 100))
        self.assertLess(b.wire_size, 100)  # it came back compressed
        got = self.emu.wait_frames(2)
        self.assertEqual([(f.type, f.id, f.flags) for f in got], [(8, 7, 0x85), (2, 8, 0x0A)])
        self.assertEqual(got[1].payload, b"<share/>" * 100)

    def test_handler_by_type_and_reply_by_id(self):
        self.emu.handle(msgtypes.CL_REQ_LOGIN_TOKEN,
                        lambda conn, f: Frame(msgtypes.SRV_LOGIN_TOKEN, f.id, b"logintoken=abc"))
        self.emu.handle(msgtypes.PING_REQUEST, lambda conn, f: None)
        self.emu.reply_to(42, Frame(msgtypes.SRV_ERROR, 42, b"WAIT_RETRY 5"), Frame(msgtypes.SRV_OK, 43))
        client = self.connect()
        client.send(msgtypes.PING_REQUEST, 1)       # handled: no answer
        client.send(msgtypes.CL_REQ_LOGIN_TOKEN, 2)
        client.send(msgtypes.CL_LOGIN5, 42, b"<login/>")  # scripted by id, once
        client.send(msgtypes.CL_LOGIN5, 42, b"again")      # then echo
        got = client.read_frames(4)
        self.assertEqual([(f.type, f.id, f.payload) for f in got],
                         [(138, 2, b"logintoken=abc"), (7, 42, b"WAIT_RETRY 5"), (5, 43, b""),
                          (139, 42, b"again")])

    def test_without_echo_unhandled_messages_get_no_answer(self):
        self.emu.echo = False
        client = self.connect(timeout=0.3)
        client.send(msgtypes.PING_REQUEST, 1)
        self.emu.wait_frames(1)
        with self.assertRaises(socket.timeout):
            client.read_frames(1)

    def test_service_pushes_a_message(self):
        client = self.connect()
        self.emu.send(Frame(msgtypes.SRV_CLOSE_CONNECTION, 900, b"bye", fr.FLAG_COMPRESSED))
        (got,) = client.read_frames(1)
        self.assertEqual((got.type, got.id, got.payload), (199, 900, b"bye"))

    def test_reply_delay(self):
        self.emu.set_port_plan(0, Plan(reply_delay=0.3))
        client = self.connect()
        start = time.monotonic()
        client.send(msgtypes.PING_REQUEST, 1)
        client.read_frames(1)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)


class Record(EmulatorCase):
    options = {"echo": False, "keep_limit": 1024 * 1024}

    def test_streamed_payload_is_recorded_as_size_and_md5(self):
        client = self.connect()
        size = 48 * 1024 * 1024
        block = hashlib.sha256(b"seed").digest() * 2048  # 64 KiB
        md5 = hashlib.md5()
        sock = client.sock
        sock.sendall(fr.encode_header(msgtypes.CL_POST_FILE_CHUNK, 77, size, 0x30))
        for _ in range(size // len(block)):
            sock.sendall(block)
            md5.update(block)
        client.send(msgtypes.CL_POST_FILE_CHUNK_END, 78, b"done")
        big, end = self.emu.wait_frames(2, timeout=15)
        self.assertIsNone(big.payload)
        self.assertEqual((big.type, big.id, big.flags, big.size, big.md5),
                         (60, 77, 0x30, size, md5.hexdigest()))
        self.assertEqual(end.payload, b"done")
        self.assertEqual(self.emu.bytes_received, size + 14 + 18)


class Faults(EmulatorCase):
    ports = (0, 0)

    def test_close_after_bytes_received(self):
        self.emu.queue_plan(Plan(close_after_received=20))
        client = self.connect()
        client.send(msgtypes.PING_REQUEST, 1, b"x" * 100)
        self.assertEqual(client.read_all(), b"")
        conn = self.emu.wait_connection("closed")
        self.assertEqual((conn.bytes_received, conn.frames), (20, []))

    def test_close_after_bytes_sent_cuts_a_frame(self):
        self.emu.queue_plan(Plan(close_after_sent=30))
        client = self.connect()
        client.send(msgtypes.PING_REQUEST, 1, b"y" * 100)
        data = client.read_all()
        self.assertEqual(data, fr.encode_frame(msgtypes.PING_REQUEST, 1, b"y" * 100)[:30])

    def test_stall_accepts_tcp_but_never_handshakes(self):
        self.emu.queue_plan(Plan(accept="stall"))
        with socket.create_connection(("127.0.0.1", self.emu.ports[0]), timeout=0.5) as raw:
            with self.assertRaises(socket.timeout):
                support.client_context().wrap_socket(raw)
        self.assertEqual(self.emu.wait_connection("handshaking").plan.accept, "stall")

    def test_no_reply(self):
        self.emu.queue_plan(Plan(reply=False))
        client = self.connect(timeout=0.3)
        client.send(msgtypes.PING_REQUEST, 1)
        self.emu.wait_frames(1)
        with self.assertRaises(socket.timeout):
            client.read_frames(1)

    def test_no_read_backs_up_the_client(self):
        self.emu.queue_plan(Plan(read=False))
        client = self.connect(timeout=0.5)
        with self.assertRaises(socket.timeout):
            for _ in range(4096):
                client.send(60, 1, b"z" * 65536)
        self.assertEqual(self.emu.received, [])

    def test_split_writes(self):
        self.emu.queue_plan(Plan(write_chunk=1))
        client = self.connect()
        client.send(msgtypes.PING_REQUEST, 5, b"abc", fr.FLAG_COMPRESSED)
        (got,) = client.read_frames(1)
        self.assertEqual(got.payload, b"abc")
        self.assertEqual(set(client.reads), {1})
        self.assertEqual(len(client.reads), len(got.encode()))

    def test_closed_port_refuses(self):
        self.emu.close_port(1)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.emu.ports[1]), timeout=2)
        self.connect(0)  # the other port still serves

    def test_port_closed_from_the_start(self):
        with Emulator(ports=(0, 0), closed_ports=(0,), certificate=support.certificate()) as emu:
            self.assertEqual(len(emu.ports), 2)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", emu.ports[0]), timeout=2)
            Client(emu.ports[1], pin=emu.fingerprint).close()

    def test_reset_port(self):
        self.emu.set_port_plan(1, Plan(accept="reset"))
        with self.assertRaises((ConnectionResetError, ssl.SSLError)):
            self.connect(1)
        self.assertEqual(self.emu.wait_connection("closed").close_reason, "reset")

    def test_malformed_frames_on_connect(self):
        cases = {
            "bad magic": fr.bad_magic_frame(),
            "short length": fr.short_length_frame(),
            "oversized": fr.oversized_frame(),
            "huge uncompressed size": fr.huge_uncompressed_frame(),
        }
        for name, wire in cases.items():
            with self.subTest(name):
                self.emu.queue_plan(Plan(on_connect=(fr.encode_frame(5, 1, b"ok"), wire)))
                client = self.connect()
                client.reader = fr.FrameReader(max_frame=1 << 20, max_uncompressed=1 << 20)
                (first,) = client.read_frames(1)
                self.assertEqual(first.payload, b"ok")
                with self.assertRaises(fr.FrameError):
                    client.read_frames(1)

    def test_truncated_frame_then_close(self):
        wire = fr.encode_frame(5, 1, b"0123456789" * 10)
        self.emu.queue_plan(Plan(on_connect=(wire,), close_after_sent=50))
        client = self.connect()
        data = client.read_all()
        self.assertEqual(data, wire[:50])
        reader = fr.FrameReader()
        self.assertEqual(reader.feed(data), [])
        self.assertTrue(reader.in_frame)

    def test_bad_frame_from_the_client_drops_the_connection(self):
        client = self.connect()
        client.sock.sendall(fr.encode_frame(5, 1, b"fine") + fr.bad_magic_frame())
        client.read_all()  # the echo may or may not go out before the drop
        conn = self.emu.wait_connection("closed")
        self.assertEqual(conn.close_reason, "bad frame")
        self.assertIn("bad magic", conn.error)
        self.assertEqual(len(conn.frames), 1)

    def test_close_by_test(self):
        for clean in (False, True):
            with self.subTest(clean=clean):
                client = self.connect()
                conn = self.emu.wait_connection("open")
                conn.close(clean=clean)
                self.assertEqual(client.read_all(), b"")
                self.emu.wait_for(lambda: conn.state == "closed")

    def test_queued_plan_applies_to_the_next_connection_only(self):
        self.emu.queue_plan(Plan(accept="reset"), port_index=0)
        with self.assertRaises((ConnectionResetError, ssl.SSLError)):
            self.connect(0)
        self.connect(0)


if __name__ == "__main__":
    unittest.main()
