"""Applying an "lfs-diff" delta to the version the service holds.

A delta is a sequence of records: one type byte, the payload length as an unsigned
16-bit big-endian number, then the payload (numbers in it big-endian):

    type 0  header   2 bytes: kind (1 = against the previous version's signature,
                              2 = initial delta, literals only), calculator mode
    type 1  copy    12 bytes: offset (u64), length (u32) in the previous version
    type 2  literal 1..65535 bytes: new bytes
    type 3  end      4 bytes: CRC-32 (zlib's) of the whole new version

Exactly one header first, copies and literals in the order of the new file, exactly
one end record last. The service rebuilds the new version, checks the CRC-32 and the
MD5 the upload announced, and only then keeps it.

    new = apply(base_bytes, delta_bytes, md5="…")       # DeltaError when anything is off
    apply_file(base_path, delta_path, out_path, md5)    # the same, streamed through files

Command line (the C++ engine's tests call it):  python3 -m zmremu.lfsdelta BASE DELTA OUT [MD5]
"""

import hashlib
import struct
import sys
import zlib

HEADER, COPY, LITERAL, END = 0, 1, 2, 3
KIND_DELTA, KIND_INITIAL = 1, 2


class DeltaError(ValueError):
    """The delta is malformed, does not fit the base, or rebuilds the wrong content."""


def records(delta):
    """Yields (type, payload) of each record, checking lengths and record order."""
    data = memoryview(delta)
    pos = 0
    seen_header = False
    kind = None
    while True:
        if pos == len(data):
            raise DeltaError("delta ends without an end record")
        if len(data) - pos < 3:
            raise DeltaError("record head cut short at %d" % pos)
        rtype = data[pos]
        (length,) = struct.unpack_from(">H", data, pos + 1)
        pos += 3
        if length > len(data) - pos:
            raise DeltaError("record of %d bytes at %d runs past the end" % (length, pos - 3))
        payload = data[pos:pos + length]
        pos += length
        if not seen_header:
            if rtype != HEADER:
                raise DeltaError("first record is of type %d, not a header" % rtype)
            if length != 2:
                raise DeltaError("header of %d bytes" % length)
            kind = payload[0]
            if kind not in (KIND_DELTA, KIND_INITIAL):
                raise DeltaError("unknown delta kind %d" % kind)
            seen_header = True
        elif rtype == HEADER:
            raise DeltaError("second header")
        elif rtype == COPY:
            if length != 12:
                raise DeltaError("copy record of %d bytes" % length)
            if kind == KIND_INITIAL:
                raise DeltaError("copy record in an initial delta")
        elif rtype == LITERAL:
            if length == 0:
                raise DeltaError("empty literal record")
        elif rtype == END:
            if length != 4:
                raise DeltaError("end record of %d bytes" % length)
            if pos != len(data):
                raise DeltaError("%d bytes after the end record" % (len(data) - pos))
            yield rtype, payload
            return
        else:
            raise DeltaError("unknown record type %d" % rtype)
        yield rtype, payload


def _apply(read_base, base_size, delta, write):
    crc = 0
    md5 = hashlib.md5()
    size = 0
    for rtype, payload in records(delta):
        if rtype == COPY:
            offset, length = struct.unpack(">QI", payload)
            if length == 0 or offset + length > base_size:
                raise DeltaError("copy of %d bytes at %d outside a base of %d" % (length, offset, base_size))
            while length:
                piece = read_base(offset, min(length, 1 << 20))
                crc = zlib.crc32(piece, crc)
                md5.update(piece)
                write(piece)
                offset += len(piece)
                length -= len(piece)
                size += len(piece)
        elif rtype == LITERAL:
            crc = zlib.crc32(payload, crc)
            md5.update(payload)
            write(payload)
            size += len(payload)
        elif rtype == END:
            (expected,) = struct.unpack(">I", payload)
            if crc != expected:
                raise DeltaError("CRC-32 %08x of the rebuilt version, %08x announced" % (crc, expected))
    return size, md5.hexdigest()


def _check_md5(got, md5):
    if md5 is not None and got != md5.lower():
        raise DeltaError("MD5 %s of the rebuilt version, %s announced" % (got, md5))


def apply(base, delta, md5=None):
    """The new version (bytes) from the base version's bytes and a delta."""
    base = memoryview(base)
    out = []
    _, got = _apply(lambda offset, n: bytes(base[offset:offset + n]), len(base), delta, out.append)
    _check_md5(got, md5)
    return b"".join(bytes(p) for p in out)


def apply_file(base_path, delta_path, out_path, md5=None):
    """Rebuilds into out_path; returns its size. On an error out_path is left incomplete."""
    with open(delta_path, "rb") as f:
        delta = f.read()
    with open(base_path, "rb") as base, open(out_path, "wb") as out:
        base.seek(0, 2)
        base_size = base.tell()

        def read_base(offset, n):
            base.seek(offset)
            piece = base.read(n)
            if len(piece) != n:
                raise DeltaError("base ended early")
            return piece

        size, got = _apply(read_base, base_size, delta, out.write)
    _check_md5(got, md5)
    return size


def main(argv):
    if len(argv) not in (3, 4):
        print("usage: python3 -m zmremu.lfsdelta BASE DELTA OUT [MD5]", file=sys.stderr)
        return 2
    try:
        apply_file(argv[0], argv[1], argv[2], argv[3] if len(argv) == 4 else None)
    except (DeltaError, OSError) as e:
        print("lfsdelta: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
