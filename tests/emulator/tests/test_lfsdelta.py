import contextlib
import hashlib
import io
import os
import struct
import tempfile
import unittest
import zlib

from zmremu import lfsdelta
from zmremu.lfsdelta import DeltaError


def rec(rtype, payload):
    return bytes([rtype]) + struct.pack(">H", len(payload)) + payload


def header(kind=1, mode=2):
    return rec(0, bytes([kind, mode]))


def copy(offset, length):
    return rec(1, struct.pack(">QI", offset, length))


def end(data):
    return rec(3, struct.pack(">I", zlib.crc32(data)))


BASE = bytes(range(256)) * 40  # 10,240 bytes


class Apply(unittest.TestCase):
    def test_copies_and_literals_rebuild_the_new_version(self):
        new = BASE[2048:4096] + b"inserted" + BASE[:100] + BASE[9000:]
        delta = (header() + copy(2048, 2048) + rec(2, b"inserted") + copy(0, 100) + copy(9000, 1240)
                 + end(new))
        self.assertEqual(lfsdelta.apply(BASE, delta, hashlib.md5(new).hexdigest()), new)

    def test_golden_deltas(self):
        # An unchanged "0123456789" and an initial delta of "abc", as the agent writes them.
        same = bytes.fromhex("000002010001000c00000000000000000000000a030004a684c7c6")
        self.assertEqual(lfsdelta.apply(b"0123456789", same), b"0123456789")
        initial = bytes.fromhex("0000020200020003616263030004352441c2")
        self.assertEqual(lfsdelta.apply(b"", initial, "900150983cd24fb0d6963f7d28e17f72"), b"abc")

    def test_empty_new_version(self):
        self.assertEqual(lfsdelta.apply(BASE, header() + end(b"")), b"")

    def test_wrong_crc_or_md5_is_refused(self):
        new = BASE[:10] + b"x"
        good = header() + copy(0, 10) + rec(2, b"x")
        with self.assertRaisesRegex(DeltaError, "CRC-32"):
            lfsdelta.apply(BASE, good + end(b"other"))
        with self.assertRaisesRegex(DeltaError, "MD5"):
            lfsdelta.apply(BASE, good + end(new), hashlib.md5(b"other").hexdigest())
        self.assertEqual(lfsdelta.apply(BASE, good + end(new), hashlib.md5(new).hexdigest().upper()), new)

    def test_malformed_deltas_are_refused(self):
        e = end(b"")
        cases = {
            "empty": b"",
            "no header first": e,
            "header cut short": header()[:4],
            "header of 3 bytes": rec(0, b"\x01\x02\x03") + e,
            "unknown kind": header(kind=7) + e,
            "second header": header() + header() + e,
            "no end record": header() + rec(2, b"a"),
            "copy of 11 bytes": header() + rec(1, bytes(11)) + e,
            "copy of length 0": header() + copy(0, 0) + e,
            "copy beyond the base": header() + copy(len(BASE) - 10, 11) + e,
            "copy at a huge offset": header() + copy(1 << 63, 1) + e,
            "copy in an initial delta": header(kind=2) + copy(0, 1) + e,
            "empty literal": header() + rec(2, b"") + e,
            "literal past the end": header() + b"\x02\xff\xffabc",
            "end of 5 bytes": header() + rec(3, bytes(5)),
            "bytes after the end": header() + e + b"x",
            "unknown type": header() + rec(9, b"") + e,
        }
        for name, delta in cases.items():
            with self.subTest(name):
                with self.assertRaises(DeltaError):
                    lfsdelta.apply(BASE, delta)

    def test_files_and_command_line(self):
        new = BASE[5000:] + b"tail"
        delta = header() + copy(5000, len(BASE) - 5000) + rec(2, b"tail") + end(new)
        with tempfile.TemporaryDirectory() as d:
            paths = [os.path.join(d, n) for n in ("base", "delta", "out")]
            for path, data in zip(paths, (BASE, delta)):
                with open(path, "wb") as f:
                    f.write(data)
            self.assertEqual(lfsdelta.main(paths + [hashlib.md5(new).hexdigest()]), 0)
            with open(paths[2], "rb") as f:
                self.assertEqual(f.read(), new)
            with contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(lfsdelta.main(paths + ["0" * 32]), 1)
            self.assertIn("MD5", err.getvalue())


if __name__ == "__main__":
    unittest.main()
