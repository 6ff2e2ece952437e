import dataclasses
import os
import struct
import tempfile
import threading
import unittest

from zmremu import Account, AccountStore, Downloads, Emulator, Session, msgtypes as mt, xmltext
from zmremu.downloads import ABORT_CHUNK, BATCH, CHUNK_SIZE, WINDOW, chunk_frame
from zmremu.frames import decode_frames

from .agent import Agent
from .support import certificate

KEY = "s3cret"
CHUNK = struct.Struct(">III")


class DownloadsCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.downloads = Downloads(self.emu, self.session)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def chunks(self, frames):
        out = []
        for f in frames:
            self.assertEqual(f.type, mt.SRV_POST_FILE_CHUNK)
            file_id, chunk_id, length = CHUNK.unpack_from(f.payload)
            self.assertEqual(len(f.payload), CHUNK.size + length)
            out.append((file_id, chunk_id, f.payload[CHUNK.size:]))
        return out

    def test_a_pushed_file_is_announced_then_sent_in_64_KiB_chunks_and_both_answers_count(self):
        content = os.urandom(CHUNK_SIZE * 2 + 100)
        t = self.downloads.push_file("/home/u/Restores/a b.bin", content=content, file_id=77)
        request = self.client.read_frames(1)[0]
        self.assertEqual(request.type, mt.SRV_TRANSFER_FILE)
        params = xmltext.parse_request_parameters(request.payload)
        self.assertEqual(params["filename"], "/home/u/Restores/a b.bin")
        self.assertEqual(params["file-id"], "77")
        chunks = self.chunks(self.client.read_frames(4))
        self.assertEqual([c[1] for c in chunks], [0, 1, 2, 3])
        self.assertEqual([len(c[2]) for c in chunks], [CHUNK_SIZE, CHUNK_SIZE, 100, 0])
        self.assertEqual(b"".join(c[2] for c in chunks), content)
        self.client.send(mt.CL_OK, request.id, b"/home/u/Restores/a b.bin")
        self.client.send(mt.CL_OK, request.id)
        done = self.downloads.wait_transfer(t, timeout=5)
        self.assertEqual(done.answers, ["cl_ok /home/u/Restores/a b.bin", "cl_ok"])

    def test_a_file_of_many_batches_arrives_byte_for_byte_while_the_reader_lags(self):
        # Batches of chunks are reused once written: one refilled too early would show here.
        # The connection writes a batch every 20 ms, so the sender runs a whole window ahead.
        conn = self.emu.connections[-1]
        conn.plan = dataclasses.replace(conn.plan, write_pause=0.02)
        content = os.urandom(WINDOW + 4 * BATCH + 123)
        sent = {}
        sender = threading.Thread(target=lambda: sent.update(t=self.downloads.push_file("/x/big", content=content)))
        sender.start()
        self.addCleanup(sender.join, 30)
        count = (len(content) + CHUNK_SIZE - 1) // CHUNK_SIZE + 1
        frames = self.client.read_frames(1 + count)
        sender.join(30)
        chunks = self.chunks(frames[1:])
        self.assertEqual([c[1] for c in chunks], list(range(count)))
        self.assertEqual(chunks[-1][2], b"")
        self.assertEqual(b"".join(c[2] for c in chunks), content)
        self.assertEqual((sent["t"].sent_bytes, sent["t"].chunks), (len(content), count))

    def test_a_file_sent_while_the_last_one_is_still_queued_does_not_overwrite_its_chunks(self):
        # The agent refused the first file early: the sender moves on while that file's batches
        # are still waiting to be written. The second file's batches must not be refilled on the
        # strength of bytes that belonged to the first.
        conn = self.emu.connections[-1]
        conn.plan = dataclasses.replace(conn.plan, write_pause=0.02)
        first = os.urandom(WINDOW + 2 * BATCH + 7)
        second = os.urandom(WINDOW + 4 * BATCH + 123)
        sender = threading.Thread(target=lambda: (self.downloads.push_file("/x/refused", content=first),
                                                  self.downloads.push_file("/x/next", content=second)))
        sender.start()
        self.addCleanup(sender.join, 60)
        counts = [(len(c) + CHUNK_SIZE - 1) // CHUNK_SIZE + 1 for c in (first, second)]
        frames = self.client.read_frames(2 + sum(counts))
        sender.join(60)
        one = self.chunks(frames[1:1 + counts[0]])
        two = self.chunks(frames[2 + counts[0]:])
        self.assertEqual(frames[1 + counts[0]].type, mt.SRV_TRANSFER_FILE)
        self.assertEqual([c[1] for c in one], list(range(counts[0])))
        self.assertEqual([c[1] for c in two], list(range(counts[1])))
        self.assertEqual(b"".join(c[2] for c in one), first)
        self.assertEqual(b"".join(c[2] for c in two), second)

    def test_abort_and_skipped_chunks_and_an_error_answer(self):
        t = self.downloads.push_file("/x/f", content=b"a" * (CHUNK_SIZE * 3), abort_after=1)
        frames = self.client.read_frames(3)
        chunks = self.chunks(frames[1:])
        self.assertEqual(chunks[1][1], ABORT_CHUNK)
        self.assertEqual(chunks[1][2], b"")
        u = self.downloads.push_file("/x/g", content=b"b" * (CHUNK_SIZE * 2), skip_at=1)
        frames = self.client.read_frames(4)
        self.assertEqual([c[1] for c in self.chunks(frames[1:])], [0, 2, 2])
        self.client.send(mt.CL_ERROR, frames[0].id, b"8:Err_InvalidRequest")
        self.assertEqual(self.downloads.wait_transfer(u, timeout=5).answers, ["cl_error 8:Err_InvalidRequest"])
        self.assertEqual(t.answers, [])

    def test_pre_framed_chunks_read_back_as_frames(self):
        data = chunk_frame(5, 9, 3, b"xyz") + chunk_frame(6, 9, ABORT_CHUNK)
        frames = decode_frames(data)
        self.assertEqual([(f.type, f.id) for f in frames], [(71, 5), (71, 6)])
        self.assertEqual(CHUNK.unpack_from(frames[1].payload), (9, ABORT_CHUNK, 0))

    def test_a_folder_listing_request_and_its_parsed_answer(self):
        result = {}
        thread = threading.Thread(target=lambda: result.update(
            self.downloads.folder_list("/home/u", subfolders=True, files=True, timeout=5)))
        thread.start()
        request = self.client.read_frames(1)[0]
        self.assertEqual(request.type, mt.SRV_REQ_FOLDER_LIST)
        self.assertEqual(xmltext.parse_request_parameters(request.payload),
                         {"path": "/home/u", "include-subfolders": "1", "include-files": "1"})
        self.client.send(mt.CL_RESP_FOLDER_LIST, request.id,
                         b'<?xml version="1.0" encoding="utf-8"?>\n<response id="cl_resp_folder_list"><values>'
                         b'<path>/home/u</path>\n<folder name="a%20;b" timestamp="5" allow_backup="true">'
                         b'<file name="f" size="3" timestamp="6"/>\n</folder>\n</values>\n</response>\n')
        thread.join(5)
        self.assertEqual(result["id"], "cl_resp_folder_list")
        tree = result["tree"]
        self.assertEqual(tree[0], {"kind": "path", "text": "/home/u"})
        self.assertEqual(tree[1]["name"], "a b")
        self.assertEqual(tree[1]["children"][0]["size"], "3")

    def test_a_restore_sends_its_folders_and_files_from_the_source_tree(self):
        source = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(source))
        os.makedirs(os.path.join(source, "sub"))
        with open(os.path.join(source, "sub", "f"), "wb") as f:
            f.write(b"12345")
        result = {}
        thread = threading.Thread(target=lambda: result.update(
            self.downloads.restore("R9", "/dest/", source, timeout=5)))
        thread.start()
        seen = []
        while True:
            frame = self.client.read_frames(1)[0]
            seen.append(frame.type)
            if frame.type == mt.SRV_POST_FILE_CHUNK:
                _, chunk_id, length = CHUNK.unpack_from(frame.payload)
                if length == 0:
                    self.client.send(mt.CL_OK, file_request.id)
                continue
            params = xmltext.parse_request_parameters(frame.payload)
            if frame.type == mt.SRV_REQ_RESTORE_FILE:
                file_request = frame
                self.assertEqual(params["filename"], "/dest/sub/f")
                self.assertEqual(params["size"], "5")
                continue
            if frame.type == mt.SRV_NOTIFY_RESTORE_START:
                self.assertEqual((params["path"], params["file-count"], params["byte-count"]), ("/dest", "1", "5"))
            self.client.send(mt.CL_OK, frame.id)
            if frame.type == mt.SRV_NOTIFY_RESTORE_END:
                break
        thread.join(5)
        self.assertEqual(seen, [mt.SRV_NOTIFY_RESTORE_START, mt.SRV_REQ_RESTORE_FOLDER, mt.SRV_REQ_RESTORE_FOLDER,
                                mt.SRV_REQ_RESTORE_FILE, mt.SRV_POST_FILE_CHUNK, mt.SRV_POST_FILE_CHUNK,
                                mt.SRV_NOTIFY_RESTORE_END])
        self.assertEqual(result["files"][0]["answers"], ["cl_ok"])
        self.assertEqual(result["end"], "cl_ok")

    def test_a_restore_from_held_versions_sends_their_content_and_times_and_can_hold_a_file(self):
        from zmremu.backups import Version

        def version(content, timestamp):
            return Version(md5="", size=len(content), road="store", kind="native", wire_bytes=0, offset=0,
                           request_id=0, content=content, timestamp=timestamp)

        class Held:
            def held(self, prefix):
                return {"/b/t/sub/f": version(b"12345", 1500000000), "/b/t/g": version(b"", 1400000000)}
        self.downloads.backups = Held()
        result = {}
        thread = threading.Thread(target=lambda: result.update(
            self.downloads.restore("R8", "/dest", "/b/t", timeout=5, from_backups=True)))
        thread.start()
        files, folders = {}, []
        while True:
            frame = self.client.read_frames(1)[0]
            if frame.type == mt.SRV_POST_FILE_CHUNK:
                _, chunk_id, length = CHUNK.unpack_from(frame.payload)
                files[current] += frame.payload[CHUNK.size:]
                if length == 0:
                    self.client.send(mt.CL_OK, file_request.id)
                continue
            params = xmltext.parse_request_parameters(frame.payload)
            if frame.type == mt.SRV_REQ_RESTORE_FILE:
                file_request, current = frame, (params["filename"], params["size"], params["timestamp"])
                files[current] = b""
                continue
            if frame.type == mt.SRV_REQ_RESTORE_FOLDER:
                folders.append(params["name"])
            self.client.send(mt.CL_OK, frame.id)
            if frame.type == mt.SRV_NOTIFY_RESTORE_END:
                break
        thread.join(5)
        self.assertEqual(folders, ["/dest", "/dest/sub"])
        self.assertEqual(files, {("/dest/g", "0", "1400000000000"): b"",
                                 ("/dest/sub/f", "5", "1500000000000"): b"12345"})
        self.assertEqual(result["end"], "cl_ok")

        # One file, held after its first chunk: no start notice, no end, the transfer open.
        class Big:
            def held(self, prefix):
                return {"/b/t/big": version(b"x" * (CHUNK_SIZE * 3), 1)}
        self.downloads.backups = Big()
        result = self.downloads.restore("R8", "/dest", "/b/t/big", from_backups=True, start=False,
                                        hold_file_after=1, timeout=5)
        self.assertTrue(result["held"])
        frames = self.client.read_frames(2)
        self.assertEqual([f.type for f in frames], [mt.SRV_REQ_RESTORE_FILE, mt.SRV_POST_FILE_CHUNK])
        self.assertEqual(xmltext.parse_request_parameters(frames[0].payload)["filename"], "/dest/big")
        self.assertEqual(result["files"][0]["chunks"], 1)


if __name__ == "__main__":
    unittest.main()
