import gzip
import hashlib
import struct
import unittest

from zmremu import frames as fr
from zmremu import msgtypes


class RoundTrip(unittest.TestCase):
    def test_every_flag_combination_round_trips(self):
        payload = b"payload \x00\xff" * 7
        reader = fr.FrameReader()
        for high in (0x0000, 0x0100, 0x8000, 0xFF00):
            for low in range(0x100):
                flags = high | low
                wire = fr.encode_frame(msgtypes.SRV_OK, 0x80000000 | flags, payload, flags)
                (got,) = reader.feed(wire)
                self.assertEqual((got.type, got.id, got.flags, got.payload),
                                 (msgtypes.SRV_OK, 0x80000000 | flags, flags, payload), hex(flags))
                self.assertEqual(got.priority, low & 7)
        self.assertFalse(reader.in_frame)

    def test_header_layout(self):
        wire = fr.encode_frame(0x1234, 0xA1B2C3D4, b"abc", 0x0085)
        self.assertEqual(wire, b"KX" + struct.pack(">IHHI", 17, 0x0085, 0x1234, 0xA1B2C3D4) + b"abc")

    def test_empty_payload_is_a_bare_header(self):
        self.assertEqual(len(fr.encode_frame(5, 1)), 14)
        self.assertEqual(struct.unpack_from(">I", fr.encode_frame(5, 1), 2)[0], 14)

    def test_empty_compressed_payload_is_four_zero_bytes(self):
        wire = fr.encode_frame(5, 1, b"", fr.FLAG_COMPRESSED)
        self.assertEqual(len(wire), 18)
        self.assertEqual(wire[14:], b"\0\0\0\0")
        (got,) = fr.decode_frames(wire)
        self.assertEqual(got.payload, b"")

    def test_compressed_payload_is_size_then_one_gzip_stream(self):
        content = b"share info " * 1000
        wire = fr.encode_frame(msgtypes.CL_SHARE_INFO, 9, content, fr.FLAG_COMPRESSED | 3)
        (length,) = struct.unpack_from(">I", wire, 2)
        self.assertEqual(length, len(wire))
        self.assertEqual(struct.unpack_from(">I", wire, 14)[0], len(content))
        self.assertEqual(wire[18:20], b"\x1f\x8b")
        self.assertEqual(gzip.decompress(wire[18:]), content)
        (got,) = fr.decode_frames(wire)
        self.assertEqual((got.payload, got.flags, got.wire_size), (content, 0x0B, len(wire) - 14))

    def test_compressed_frame_from_another_gzip_writer(self):
        content = bytes(range(256)) * 50
        body = struct.pack(">I", len(content)) + gzip.compress(content, compresslevel=9)
        wire = fr.encode_header(2, 4, len(body), fr.FLAG_COMPRESSED) + body
        self.assertEqual(fr.decode_frames(wire)[0].payload, content)

    def test_chunk_messages_keep_their_own_layout(self):
        raw = b"\x01" * 12 + b"not gzip"
        (got,) = fr.decode_frames(fr.encode_frame(msgtypes.CL_POST_FILE_CHUNK, 3, raw,
                                                  fr.FLAG_COMPRESSED))
        self.assertEqual(got.payload, raw)

    def test_one_byte_at_a_time(self):
        wire = fr.encode_frame(7, 2, b"x" * 100, fr.FLAG_COMPRESSED)
        reader = fr.FrameReader()
        out = []
        for i in range(len(wire)):
            got = reader.feed(wire[i:i + 1])
            if i < len(wire) - 1:
                self.assertEqual(got, [], i)
            out += got
        self.assertEqual([f.payload for f in out], [b"x" * 100])

    def test_two_frames_in_one_buffer(self):
        wire = fr.encode_frame(5, 1, b"a") + fr.encode_frame(7, 2, b"b", fr.FLAG_COMPRESSED)
        self.assertEqual([(f.type, f.id, f.payload) for f in fr.decode_frames(wire)],
                         [(5, 1, b"a"), (7, 2, b"b")])

    def test_size_prefixed_helpers(self):
        self.assertEqual(fr.strip_size_prefix(fr.size_prefixed(b"abc")), b"abc")
        with self.assertRaises(fr.FrameError):
            fr.strip_size_prefix(b"\0\0\0\x05abc")


class LargePayloads(unittest.TestCase):
    def test_large_payload_is_hashed_not_kept(self):
        content = bytes(range(256)) * 8192  # 2 MiB
        reader = fr.FrameReader(keep_limit=1024 * 1024)
        wire = fr.encode_frame(60, 5, content)
        out = []
        for i in range(0, len(wire), 7000):
            out += reader.feed(wire[i:i + 7000])
        (got,) = out
        self.assertIsNone(got.payload)
        self.assertEqual((got.size, got.md5), (len(content), hashlib.md5(content).hexdigest()))

    def test_large_compressed_payload_is_hashed_after_inflating(self):
        content = b"0123456789abcdef" * 131072  # 2 MiB
        reader = fr.FrameReader(keep_limit=1024)
        (got,) = reader.feed(fr.encode_frame(2, 5, content, fr.FLAG_COMPRESSED))
        self.assertIsNone(got.payload)
        self.assertEqual((got.size, got.md5), (len(content), hashlib.md5(content).hexdigest()))

    def test_kept_types_are_kept_whole_above_the_limit(self):
        content = b"<folder name='x'/>" * 131072  # 2.3 MiB
        reader = fr.FrameReader(keep_limit=1024, kept_types=(2,))
        plain, packed, other = reader.feed(fr.encode_frame(2, 5, content) +
                                           fr.encode_frame(2, 6, content, fr.FLAG_COMPRESSED) +
                                           fr.encode_frame(60, 7, content))
        self.assertEqual(plain.payload, content)
        self.assertEqual(packed.payload, content)
        self.assertIsNone(other.payload)


class StrictRejection(unittest.TestCase):
    def test_malformed_input_is_rejected(self):
        gz = fr.gzip_compress(b"hello")
        cases = {
            "bad magic": fr.bad_magic_frame(),
            "bad magic seen from two bytes": b"kx",
            "length zero": b"KX" + struct.pack(">IHHI", 0, 0, 5, 1),
            "length 13": fr.short_length_frame(13),
            "length above the limit": fr.oversized_frame(1024 * 1024 + 1),
            "length 0xFFFFFFFF": fr.oversized_frame(),
            "compressed payload without its size": fr.encode_header(5, 1, 3, fr.FLAG_COMPRESSED) + b"abc",
            "announced uncompressed size above the limit": fr.huge_uncompressed_frame(announced=1024 * 1024 + 1),
            "stream inflates beyond the announced size":
                fr.encode_header(5, 1, 4 + len(gz), fr.FLAG_COMPRESSED) + struct.pack(">I", 4) + gz,
            "stream inflates short of the announced size":
                fr.encode_header(5, 1, 4 + len(gz), fr.FLAG_COMPRESSED) + struct.pack(">I", 6) + gz,
            "not gzip": fr.encode_header(5, 1, 9, fr.FLAG_COMPRESSED) + struct.pack(">I", 5) + b"hello",
            "bytes after the gzip stream":
                fr.encode_header(5, 1, 6 + len(gz), fr.FLAG_COMPRESSED) + struct.pack(">I", 5) + gz + b"!!",
            "input ends inside a frame": fr.truncated_frame(),
        }
        for name, wire in cases.items():
            with self.subTest(name):
                reader = fr.FrameReader(max_frame=1024 * 1024, max_uncompressed=1024 * 1024)
                with self.assertRaises(fr.FrameError):
                    reader.feed(wire)
                    if reader.in_frame:
                        raise fr.FrameError("incomplete")
                if reader.failed:
                    with self.assertRaises(fr.FrameError):
                        reader.feed(fr.encode_frame(5, 1))

    def test_inflating_stops_at_the_announced_size(self):
        bomb = fr.gzip_compress(b"\0" * (64 * 1024 * 1024))
        wire = fr.encode_header(2, 1, 4 + len(bomb), fr.FLAG_COMPRESSED) + struct.pack(">I", 1000) + bomb
        reader = fr.FrameReader()
        with self.assertRaises(fr.FrameError):
            reader.feed(wire)

    def test_limits_are_inclusive(self):
        wire = fr.encode_frame(5, 1, b"x" * 100)
        self.assertEqual(len(fr.FrameReader(max_frame=114).feed(wire)), 1)
        wire = fr.encode_frame(5, 1, b"y" * 100, fr.FLAG_COMPRESSED)
        self.assertEqual(len(fr.FrameReader(max_uncompressed=100).feed(wire)), 1)


class Names(unittest.TestCase):
    def test_names(self):
        self.assertEqual(len(msgtypes.NAMES), 218)
        self.assertEqual(msgtypes.name_of(0), "<msg_invalid>")
        self.assertEqual(msgtypes.name_of(229), "<unknown>")
        self.assertEqual(msgtypes.name_of(252), "<unknown>")
        self.assertEqual((msgtypes.CL_REQ_LOGIN_TOKEN, msgtypes.SRV_LOGIN_TOKEN, msgtypes.CL_LOGIN5),
                         (142, 138, 139))


if __name__ == "__main__":
    unittest.main()
