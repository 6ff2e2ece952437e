import hashlib
import os
import shutil
import socket
import struct
import tempfile
import threading
import unittest

from zmremu import Emulator, Uploads, msgtypes
from zmremu.uploads import BACKLOG, INLINE, INLINE_SIZE
from zmremu import frames as fr

from . import support
from .support import Client

STORE = 61  # any type opens an upload when it carries both chunked-upload bits


def request_frame(msg_id, size, file_id, body=b"<store/>", flags=0):
    return fr.encode_frame(STORE, msg_id, struct.pack(">QI", size, file_id) + body, flags | fr.FLAG_CHUNKED_OPEN)


def chunk_frame(msg_id, file_id, chunk_id, data, compress=False, flags=0, length=None):
    length = len(data) if length is None else length
    if compress:
        data = struct.pack(">I", len(data)) + fr.gzip_compress(data)
        flags |= fr.FLAG_COMPRESSED
    payload = struct.pack(">III", file_id, chunk_id, length) + data
    return fr.encode_frame(msgtypes.CL_POST_FILE_CHUNK, msg_id, payload, flags)


def end_frame(msg_id, file_id, md5=None, error=None, name="/data/f"):
    last = "<md5>%s</md5>\n" % md5 if error is None else "<error>%s</error>\n" % error
    xml = ('<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_post_file_chunk_end"><parameters>'
           "<file>%s</file>\n<fileid>%d</fileid>\n%s</parameters>\n</request>\n" % (name, file_id, last))
    return fr.encode_frame(msgtypes.CL_POST_FILE_CHUNK_END, msg_id, xml.encode())


def upload_frames(content, file_id=1, msg_id=10, chunk=65506, compress=False, md5=None, flags=0):
    out = [request_frame(msg_id, len(content), file_id, flags=flags)]
    for i, at in enumerate(range(0, len(content), chunk)):
        out.append(chunk_frame(msg_id + 1 + i, file_id, i, content[at:at + chunk], compress))
    out.append(end_frame(msg_id + 1000, file_id, md5 or hashlib.md5(content).hexdigest()))
    return out


class UploadCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(certificate=support.certificate(), echo=False)
        self.emu.start()
        self.addCleanup(self.emu.stop)
        self.uploads = Uploads(self.emu)
        self.addCleanup(self.uploads.stop)
        self.client = Client(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)

    def send(self, *frames):
        self.client.sock.sendall(b"".join(frames))


class Receiving(UploadCase):
    def test_sizes_plain_and_compressed_arrive_checked_and_answered(self):
        cases = [(b"", False), (b"x", False), (bytes(range(256)) * 256, False),
                 (b"text line\n" * 20000, True), (os.urandom(65506 * 80 + 7), False)]
        for n, (content, compress) in enumerate(cases):
            with self.subTest(size=len(content)):
                self.send(*upload_frames(content, file_id=n + 1, msg_id=100 * (n + 1), compress=compress))
                up = self.uploads.wait_ended(n + 1)[n]
                self.assertEqual(up.problem, "")
                self.assertEqual(up.size, len(content))
                self.assertEqual(up.content, content)
                self.assertEqual(up.md5, hashlib.md5(content).hexdigest())
                self.assertEqual(up.chunks, (len(content) + 65505) // 65506)
                self.assertEqual(up.compressed_chunks, up.chunks if compress else 0)
                self.assertEqual(up.body, b"<store/>")
                self.assertEqual(up.answer, "srv_ok")
                (reply,) = self.client.read_frames(1)
                self.assertEqual((reply.type, reply.id), (msgtypes.SRV_OK, 100 * (n + 1)))
        # The frames are recorded without their payloads.
        self.assertTrue(all(f.payload is None for f in self.emu.received))

    def test_broken_uploads_get_srv_error_naming_the_problem(self):
        content = b"abc" * 30000
        bad_md5 = upload_frames(content, file_id=1, msg_id=10, md5="0" * 32)
        out_of_order = upload_frames(content, file_id=2, msg_id=20, chunk=40000)
        out_of_order[1], out_of_order[2] = out_of_order[2], out_of_order[1]
        wrong_length = [request_frame(30, 5, 3), chunk_frame(31, 3, 0, b"abcde", length=6),
                        end_frame(32, 3, hashlib.md5(b"abcde").hexdigest())]
        short = [request_frame(40, 9, 4), chunk_frame(41, 4, 0, b"abc"), end_frame(42, 4, hashlib.md5(b"abc").hexdigest())]
        self.send(*bad_md5, *out_of_order, *wrong_length, *short)
        ups = self.uploads.wait_ended(4)
        self.assertEqual([u.problem for u in ups], ["MD5_MISMATCH", "CHUNK_ORDER", "CHUNK_LENGTH", "SIZE_MISMATCH"])
        replies = self.client.read_frames(4)
        self.assertEqual([(r.type, r.id, r.payload) for r in replies],
                         [(msgtypes.SRV_ERROR, 10, b"MD5_MISMATCH"), (msgtypes.SRV_ERROR, 20, b"CHUNK_ORDER"),
                          (msgtypes.SRV_ERROR, 30, b"CHUNK_LENGTH"), (msgtypes.SRV_ERROR, 40, b"SIZE_MISMATCH")])

    def test_error_end_is_recorded_and_not_answered(self):
        self.send(request_frame(10, 100, 7), chunk_frame(11, 7, 0, b"a" * 50), end_frame(12, 7, error="FILE_CHANGED"))
        (up,) = self.uploads.wait_ended(1)
        self.assertEqual((up.end_error, up.answer, up.chunks), ("FILE_CHANGED", "", 1))
        self.assertTrue(self.client.expect_nothing())

    def test_interleaved_uploads_keep_their_chunk_order(self):
        a, b = b"A" * 200000, b"B" * 100000
        fa, fb = upload_frames(a, file_id=1, msg_id=10), upload_frames(b, file_id=2, msg_id=50)
        self.send(fa[0], fb[0], fa[1], fb[1], fa[2], fb[2], fa[3], fa[4], fb[3], fa[5])
        ups = self.uploads.wait_ended(2)
        self.assertEqual([(u.file_id, u.problem) for u in ups], [(1, ""), (2, "")])
        self.assertEqual([f for _, f in self.uploads.chunk_order], [1, 2, 1, 2, 1, 1])

    def test_answers_follow_the_order_the_uploads_ended_in_whatever_hashes_first(self):
        # The first upload's hashing thread is held (a copy of its spool into a file that does
        # not take the bytes yet); the second upload, on another thread, is hashed meanwhile.
        spool = tempfile.mkdtemp(prefix="zmremu-spool-")
        self.addCleanup(shutil.rmtree, spool)
        self.addCleanup(self.uploads.stop)  # nothing writes into the folder while it goes
        self.uploads.spool_types[STORE] = lambda: spool
        first, second = os.urandom(20 * 65506), b"second"  # the first is written by the spool's writer
        frames_one = upload_frames(first, file_id=1, msg_id=10)
        self.send(*frames_one[:2])
        one = self.uploads.wait_for(lambda: self.uploads.unended(STORE))[0]
        self.uploads.wait_for(lambda: one.received)  # its first chunk is in the spool
        held, released = threading.Event(), threading.Event()
        copied = []

        class Held:
            def write(self, data):
                copied.append(bytes(data))
                held.set()
                released.wait(10)

        copying = threading.Thread(target=self.uploads.partial_spool, args=(one, Held()))
        copying.start()
        self.addCleanup(copying.join)
        self.addCleanup(released.set)
        self.assertTrue(held.wait(10))
        self.send(*frames_one[2:], *upload_frames(second, file_id=2, msg_id=50))
        two = self.uploads.wait_for(lambda: [u for u in self.uploads.uploads if u.end_xml][1:])[0]
        self.assertNotEqual(one.hasher, two.hasher)
        self.uploads.partial_content(two)  # its hashing thread has got past its end
        self.client.expect_nothing(0.2)
        self.assertFalse(two.done)
        released.set()
        replies = self.client.read_frames(2)
        self.assertEqual([(r.type, r.id) for r in replies], [(msgtypes.SRV_OK, 10), (msgtypes.SRV_OK, 50)])
        self.assertEqual([u.md5 for u in (one, two)], [hashlib.md5(c).hexdigest() for c in (first, second)])
        self.assertEqual(os.listdir(spool), [])
        # What was copied of the first while it went on is what had arrived of it by then.
        copied = b"".join(copied)
        self.assertGreaterEqual(len(copied), 65506)
        self.assertEqual(copied, first[:len(copied)])


class UnendedUploads(UploadCase):
    def test_what_an_unended_upload_delivered_is_seen_alike_where_it_is_hashed(self):
        # A small upload is hashed on the thread that reads it, a large one on a hashing thread:
        # its content so far, its spool copied, and its spool discarded, seen the same way.
        cases = [("small, hashed where read", 3000, 1000, True),
                 ("large, on a hashing thread", INLINE_SIZE + 1, 65506, False)]
        for n, (name, size, chunk, inline) in enumerate(cases):
            for spooled in (False, True):
                with self.subTest(name, spooled=spooled):
                    spool = tempfile.mkdtemp(prefix="zmremu-spool-")
                    self.addCleanup(shutil.rmtree, spool, True)
                    if spooled:
                        self.uploads.spool_types[STORE] = lambda: spool
                    else:
                        self.uploads.spool_types.pop(STORE, None)
                    content = os.urandom(size)
                    file_id = 10 * n + 1 + spooled
                    frames = upload_frames(content, file_id=file_id, msg_id=100 * file_id, chunk=chunk)
                    self.send(*frames[:3])  # the request and two chunks, no end
                    up = self.uploads.wait_for(lambda: [u for u in self.uploads.unended(STORE)
                                                        if u.file_id == file_id])[0]
                    self.assertEqual(up.hasher == INLINE, inline)
                    self.uploads.wait_for(lambda: up.received == 2 * chunk)  # both chunks hashed
                    if spooled:
                        with tempfile.TemporaryFile() as target:
                            self.assertEqual(self.uploads.partial_spool(up, target), 2 * chunk)
                            target.seek(0)
                            self.assertEqual(target.read(), content[:2 * chunk])
                        # A small one's content waits in memory until its end.
                        self.assertEqual(len(os.listdir(spool)), 0 if inline else 1)
                        self.uploads.discard(up)
                        self.uploads.wait_for(lambda: not os.listdir(spool))
                    else:
                        self.assertEqual(self.uploads.partial_content(up), content[:2 * chunk])
                        self.assertIsNone(self.uploads.partial_spool(up, None))

    def test_small_uploads_ended_behind_a_large_one_are_answered_after_it(self):
        # The large one is hashed on its own thread while the small ones behind it are hashed
        # where they are read: the answers still follow the order the ends came in.
        large = os.urandom(INLINE_SIZE + 70000)
        small = [os.urandom(500 + i) for i in range(5)]
        frames = upload_frames(large, file_id=1, msg_id=10)
        for i, content in enumerate(small):
            frames += upload_frames(content, file_id=2 + i, msg_id=100 * (i + 2))
        self.send(*frames)
        replies = self.client.read_frames(6)
        self.assertEqual([(r.type, r.id) for r in replies],
                         [(msgtypes.SRV_OK, 10)] + [(msgtypes.SRV_OK, 100 * (i + 2)) for i in range(5)])
        ups = self.uploads.wait_ended(6)
        self.assertEqual([u.md5 for u in ups], [hashlib.md5(c).hexdigest() for c in [large] + small])
        self.assertEqual([u.hasher == INLINE for u in ups], [False] + [True] * 5)

    def test_the_record_has_each_end_message_before_its_uploads_outcome(self):
        # Wherever an upload is hashed and judged, its end message is in the record first.
        for n, size in enumerate((10, INLINE_SIZE + 10)):
            with self.subTest(size=size):
                self.send(*upload_frames(os.urandom(size), file_id=n + 1, msg_id=10 * (n + 1)))
                self.uploads.wait_ended(n + 1)
                kinds = [e.get("name") or e["event"] for e in self.emu.wait_for(
                    lambda: [e for e in self.emu.events if e["event"] == "upload"][n:] and list(self.emu.events))
                    if e["event"] in ("frame", "upload")]
                self.assertEqual(kinds[-2:], ["cl_post_file_chunk_end", "upload"])


class Scripted(UploadCase):
    def test_error_at_request_and_continue_for_held_uploads(self):
        self.uploads.plan(error="QUOTA_EXCEEDED")
        self.uploads.plan(continue_after=0.05)
        self.send(request_frame(10, 10, 1))
        self.send(request_frame(20, 10, 2, flags=fr.FLAG_HELD))
        first, second = self.client.read_frames(2)
        self.assertEqual((first.type, first.id, first.payload), (msgtypes.SRV_ERROR, 10, b"QUOTA_EXCEEDED"))
        self.assertEqual((second.type, second.id), (msgtypes.SRV_CONTINUE, 20))
        self.assertTrue(self.uploads.uploads[1].held)

    def test_early_commit_answers_before_the_end(self):
        self.uploads.plan(commit_after_chunks=1)
        frames = upload_frames(b"z" * 100000, file_id=3, msg_id=30)
        self.send(*frames[:2])
        (reply,) = self.client.read_frames(1)
        self.assertEqual((reply.type, reply.id), (msgtypes.SRV_OK, 30))
        self.send(*frames[2:])
        (up,) = self.uploads.wait_ended(1)
        self.assertEqual((up.answer, up.problem), ("srv_ok (early)", ""))
        self.assertTrue(self.client.expect_nothing())

    def test_drop_after_chunks_closes_the_connection(self):
        self.uploads.plan(drop_after_chunks=2)
        try:
            self.send(*upload_frames(b"q" * 300000, file_id=4, msg_id=40))
            self.client.read_all()
        except OSError:
            pass  # the connection went while the rest was written
        conn = self.emu.wait_connection("closed")
        self.assertEqual(conn.close_reason, "closed by test")
        self.assertEqual(self.uploads.uploads[0].chunks, 2)
        self.assertFalse(self.uploads.uploads[0].ended)

    def test_a_plan_once_for_a_type_takes_only_its_next_upload_of_that_type(self):
        self.uploads.plan(upload_type=STORE, once=True, error="CUT")
        for n in range(3):
            self.send(*upload_frames(b"o" * 1000, file_id=6 + n, msg_id=60 + 10 * n))
        self.emu.wait_for(lambda: len(self.uploads.uploads) == 3)
        self.assertEqual([u.plan.error for u in self.uploads.uploads], ["CUT", None, None])

    def test_stall_stops_reading(self):
        self.uploads.plan(stall_after_chunks=1)
        self.send(*upload_frames(b"s" * 100000, file_id=5, msg_id=50)[:2])
        self.emu.wait_for(lambda: self.uploads.uploads and self.uploads.uploads[0].chunks == 1)
        conn = self.emu.connections[0]
        self.emu.wait_for(lambda: conn.plan.read is False)


class _HeldTarget:
    """A file to copy a spool into whose first write holds the hashing thread until let go."""

    def __init__(self):
        self.entered, self.go = threading.Event(), threading.Event()
        self.data = bytearray()

    def write(self, block):
        self.entered.set()
        self.go.wait(30)
        self.data += block


class _HeldAnswer:
    """Where a hashing thread puts what an unended upload kept: held there like _HeldTarget."""

    def __init__(self, target):
        self.target = target

    def put(self, kept):
        self.target.write(kept)


class LargeUploads(UploadCase):
    """A large upload's connection is no longer read once its hashing thread is BACKLOG chunks
    behind, and is read again when that thread catches up; the spool then holds the content,
    byte for byte. The other connections are served meanwhile."""

    def test_another_computer_is_answered_while_a_large_upload_waits_for_its_hashing(self):
        spool = tempfile.mkdtemp(prefix="zmremu-spool-")
        self.addCleanup(shutil.rmtree, spool, True)
        self.uploads.spool_types[STORE] = lambda: spool
        chunk = 65506
        large = os.urandom((2 * BACKLOG + 3) * chunk)
        frames = upload_frames(large, file_id=1, msg_id=100000)
        self.send(*frames[:3])
        up = self.uploads.wait_for(lambda: [u for u in self.uploads.uploads if u.file_id == 1])[0]
        self.uploads.wait_for(lambda: up.received == 2 * chunk)
        target = _HeldTarget()  # holds the large upload's hashing thread
        copier = threading.Thread(target=self.uploads.partial_spool, args=(up, target, 60))
        copier.start()
        sender = threading.Thread(target=_send_quietly, args=(self.client.sock, b"".join(frames[3:])))
        try:
            self.assertTrue(target.entered.wait(10))
            sender.start()
            self.uploads.wait_for(lambda: self.uploads.held_readers == 1)
            other = Client(self.emu.ports[0], pin=self.emu.fingerprint)
            self.addCleanup(other.close)
            for n in range(3):  # small ones, several turns of the loop
                small = os.urandom(1000 * (n + 1))
                other.sock.sendall(b"".join(upload_frames(small, file_id=7 + n, msg_id=70 + 10 * n)))
                (reply,) = other.read_frames(1)
                self.assertEqual((reply.type, reply.id), (msgtypes.SRV_OK, 70 + 10 * n))
            self.assertEqual((self.uploads.held_readers, up.chunks, up.done), (1, 2 + BACKLOG, False))
        finally:
            target.go.set()
            copier.join(30)
            if sender.ident is not None:
                sender.join(30)
        self.assertTrue(self.uploads.wait_for(lambda: up.done, timeout=30))
        (reply,) = self.client.read_frames(1)
        self.assertEqual((reply.type, reply.id, up.problem), (msgtypes.SRV_OK, 100000, ""))
        self.assertEqual((up.received, up.md5, self.uploads.held_readers),
                         (len(large), hashlib.md5(large).hexdigest(), 0))

    def test_a_reader_ahead_of_the_hashing_waits_and_the_content_arrives_whole(self):
        spool = tempfile.mkdtemp(prefix="zmremu-spool-")
        self.addCleanup(shutil.rmtree, spool, True)
        self.uploads.spool_types[STORE] = lambda: spool
        spooled = {}

        def judge(up):  # what the spool holds as the upload is judged
            if up.content_path is None:
                return None
            with open(up.content_path, "rb") as f:
                spooled[up.file_id] = hashlib.md5(f.read()).hexdigest()

        self.uploads.judges.append(judge)
        chunk = 65506
        plain = lambda i: (i, False, 0)  # noqa: E731
        held = BACKLOG + 10  # a chunk the hashing thread takes among the many waiting for it
        cases = [  # name, chunks, chunk -> (its id, compressed, length announced beyond its
            # own), end md5 wrong, connection dropped once held, spooled, the problem found
            ("plain", 3 * BACKLOG + 5, plain, False, False, True, ""),
            ("compressed", 2 * BACKLOG + 1, lambda i: (i, True, 0), False, False, True, ""),
            ("wrong md5 at the end", 2 * BACKLOG, plain, True, False, True, "MD5_MISMATCH"),
            ("connection dropped while the reader waits", 3 * BACKLOG, plain, False, True, True, ""),
            ("compressed and plain chunks waiting together", 2 * BACKLOG + 6,
             lambda i: (i, i % 3 == 1, 0), False, False, True, ""),
            ("two waiting chunks out of order", 2 * BACKLOG + 6,
             lambda i: (i ^ 1 if i in (held, held + 1) else i, False, 0), False, False, True, "CHUNK_ORDER"),
            ("a waiting chunk shorter than it says", 2 * BACKLOG + 6,
             lambda i: (i, False, 1 if i == held else 0), False, False, True, "CHUNK_LENGTH"),
            ("neither spooled nor kept", 2 * BACKLOG + 6, plain, False, False, False, ""),
        ]
        for n, (name, chunks, shape, wrong, drop, spooled_type, problem) in enumerate(cases):
            with self.subTest(name):
                client = Client(self.emu.ports[0], pin=self.emu.fingerprint)
                self.addCleanup(client.close)
                file_id, msg_id = n + 1, 100000 * (n + 1)
                content = os.urandom(chunks * chunk - 11)
                frames = [request_frame(msg_id, len(content), file_id)]
                for i, at in enumerate(range(0, len(content), chunk)):
                    wire_id, compress, longer = shape(i)
                    piece = content[at:at + chunk]
                    frames.append(chunk_frame(msg_id + 1 + i, file_id, wire_id, piece, compress,
                                              length=len(piece) + longer))
                frames.append(end_frame(msg_id + 99999, file_id, "0" * 32 if wrong else hashlib.md5(content).hexdigest()))
                if not spooled_type:
                    self.uploads.spool_types.pop(STORE)
                    self.uploads.plan(keep_content=0)
                client.sock.sendall(b"".join(frames[:3]))
                up = self.uploads.wait_for(lambda: [u for u in self.uploads.uploads if u.file_id == file_id])[0]
                self.assertNotEqual(up.hasher, INLINE)
                self.uploads.wait_for(lambda: up.received == 2 * chunk)
                # The hashing thread is held copying the spool (or handing over what it kept):
                # the reader must stop at BACKLOG.
                target = _HeldTarget()
                if spooled_type:
                    copier = threading.Thread(target=self.uploads.partial_spool, args=(up, target, 60))
                else:
                    copier = threading.Thread(target=self.uploads._hashing_op, args=("snapshot", up, _HeldAnswer(target)))
                copier.start()
                self.assertTrue(target.entered.wait(10))
                rest = b"".join(frames[3:] if not drop else frames[3:-1])
                sender = threading.Thread(target=_send_quietly, args=(client.sock, rest))
                sender.start()
                try:
                    self.uploads.wait_for(lambda: self.uploads.held_readers == 1)
                    self.assertEqual(up.backlog, BACKLOG)
                    self.assertEqual(up.chunks, 2 + BACKLOG)
                    if drop:
                        socket.socket.shutdown(client.sock, socket.SHUT_RDWR)
                finally:
                    target.go.set()
                    copier.join(30)
                    sender.join(30)
                self.assertEqual(bytes(target.data), content[:2 * chunk] if spooled_type else b"")
                if drop:
                    self.emu.wait_for(lambda: self.emu.connections[-1].state == "closed", timeout=20)
                    self.uploads.wait_for(lambda: up.backlog == 0)
                    self.assertFalse(up.ended)
                    self.assertLess(up.chunks, chunks)
                    self.uploads.discard(up)
                    self.uploads.wait_for(lambda: not os.listdir(spool))
                    continue
                ended = self.uploads.wait_for(lambda: up.done, timeout=30)
                self.assertTrue(ended)
                self.assertEqual((up.chunks, up.received, up.backlog), (chunks, len(content), 0))
                self.assertEqual(self.uploads.held_readers, 0)
                self.assertEqual(up.md5, hashlib.md5(content).hexdigest())
                self.assertEqual(up.chunk_lengths, [min(chunk, len(content) - at) + shape(i)[2]
                                                    for i, at in enumerate(range(0, len(content), chunk))])
                if spooled_type and problem in ("", "MD5_MISMATCH"):
                    self.assertEqual(spooled.pop(file_id), up.md5)  # judged whatever the end said
                self.assertNotIn(file_id, spooled)  # a broken upload is not judged
                self.assertEqual(up.problem, problem)
                (reply,) = client.read_frames(1)
                self.assertEqual((reply.type, reply.id, reply.payload or b""),
                                 (msgtypes.SRV_ERROR if problem else msgtypes.SRV_OK, msg_id, problem.encode()))
                self.assertEqual(os.listdir(spool), [])  # taken by nobody: removed once judged
                self.uploads.spool_types[STORE] = lambda: spool


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass  # dropped by the test


if __name__ == "__main__":
    unittest.main()
