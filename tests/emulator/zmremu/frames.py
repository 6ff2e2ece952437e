"""The frame that every message travels in, both directions.

A frame is a 14-byte big-endian header followed by the payload:

    offset size field
    0      2    magic   b"KX"
    2      4    length  whole frame: payload length + 14
    6      2    flags   FLAG_* below; bits we do not interpret are carried as they are
    8      2    type    message type (msgtypes)
    10     4    id      message id; a reply carries the id of the request it answers

With FLAG_COMPRESSED the payload is a u32 uncompressed length followed by one gzip
stream (an empty payload is just the four zero bytes). Type 60 (a chunk of a chunked
upload) sets the same bit over a payload of its own layout, so the frame layer leaves
such payloads as they are.

The reader is strict: bad magic, a length below 14, a frame or an announced
uncompressed size above the configured bounds, a gzip stream that does not inflate
to exactly the announced size: each is a FrameError, after which the stream cannot be
resynchronised and the connection must be dropped.

Large payloads are not kept: the reader hashes them as they stream through and the
frame carries only their size and MD5.
"""

import collections
import hashlib
import struct
import zlib
from dataclasses import dataclass, field

MAGIC = b"KX"
HEADER = struct.Struct(">2sIHHI")
HEADER_SIZE = HEADER.size  # 14
U32 = struct.Struct(">I")

FLAG_PRIORITY_MASK = 0x0007
FLAG_COMPRESSED = 0x0008
FLAG_CHUNKED_OPEN = 0x0030  # both bits together open a chunked upload
FLAG_SIZE_PREFIXED = 0x0040
FLAG_HELD = 0x0080
FLAG_RESERVED_MASK = 0xFF00

CHUNK_TYPE = 60
# Types whose FLAG_COMPRESSED payload has its own layout (chunk header first).
OPAQUE_COMPRESSION_TYPES = frozenset({CHUNK_TYPE})


DEFAULT_MAX_FRAME = 512 * 1024 * 1024
DEFAULT_MAX_UNCOMPRESSED = 256 * 1024 * 1024
DEFAULT_KEEP_LIMIT = 4 * 1024 * 1024
SPARE_SIZE = 65536 + 64  # a chunk's payload at most: its header and a 64 KiB frame's content
SPARE_COUNT = 256


class FrameError(ValueError):
    """The byte stream does not hold a valid frame."""


def gzip_compress(data):
    """One gzip stream the way the agent makes it: default level, 15-bit window, memory level 8."""
    co = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 31, 8, zlib.Z_DEFAULT_STRATEGY)
    return co.compress(data) + co.flush()


def interprets_compression(msg_type, flags):
    return bool(flags & FLAG_COMPRESSED) and msg_type not in OPAQUE_COMPRESSION_TYPES


@dataclass
class Frame:
    """One message. `payload` is the content (inflated when it travelled compressed);
    it is None when the content was too large to keep, and then `size` and `md5`
    still describe it. A received frame of a type the reader does not hash may carry
    a memoryview of the buffer its payload was read into."""

    type: int
    id: int = 0
    payload: bytes = b""
    flags: int = 0
    size: int = field(default=-1)
    md5: str = field(default="")
    wire_size: int = field(default=-1)  # payload bytes on the wire (after compression)

    def __post_init__(self):
        if self.payload is not None:
            self.payload = bytes(self.payload)
            if self.size < 0:
                self.size = len(self.payload)
            if not self.md5:
                self.md5 = hashlib.md5(self.payload).hexdigest()

    @property
    def priority(self):
        return self.flags & FLAG_PRIORITY_MASK

    @property
    def compressed(self):
        return bool(self.flags & FLAG_COMPRESSED)

    def encode(self):
        return encode_frame(self.type, self.id, self.payload, self.flags)

    def summary(self):
        """A JSON-friendly description (no payload bytes beyond a short prefix)."""
        from . import msgtypes

        out = {
            "type": self.type,
            "name": msgtypes.name_of(self.type),
            "id": self.id,
            "flags": self.flags,
            "size": self.size,
            "md5": self.md5,
            "wire_size": self.wire_size,
        }
        if self.payload is not None and len(self.payload) <= 4096:
            out["payload_hex"] = self.payload.hex()
        return out


def encode_header(msg_type, msg_id, payload_length, flags=0):
    if not 0 <= payload_length <= 0xFFFFFFFF - HEADER_SIZE:
        raise FrameError("payload too long for a frame: %d" % payload_length)
    return HEADER.pack(MAGIC, payload_length + HEADER_SIZE, flags & 0xFFFF, msg_type & 0xFFFF,
                       msg_id & 0xFFFFFFFF)


def encode_payload(msg_type, payload, flags):
    """The payload as it goes on the wire."""
    payload = bytes(payload)
    if not interprets_compression(msg_type, flags):
        return payload
    if not payload:
        return U32.pack(0)
    return U32.pack(len(payload)) + gzip_compress(payload)


def encode_frame(msg_type, msg_id, payload=b"", flags=0):
    body = encode_payload(msg_type, payload, flags)
    return encode_header(msg_type, msg_id, len(body), flags) + body


def size_prefixed(content):
    """The FLAG_SIZE_PREFIXED form: u32 size of the content, then the content."""
    return U32.pack(len(content)) + bytes(content)


def strip_size_prefix(payload):
    if len(payload) < 4:
        raise FrameError("size-prefixed payload shorter than its prefix")
    (n,) = U32.unpack_from(payload)
    if n != len(payload) - 4:
        raise FrameError("size prefix %d does not match content of %d bytes" % (n, len(payload) - 4))
    return payload[4:]


# Deliberately broken frames, for faults.

def bad_magic_frame(msg_type=5, msg_id=1, payload=b"bad magic"):
    return b"XK" + encode_frame(msg_type, msg_id, payload)[2:]


def short_length_frame(length=13):
    """A header announcing a whole-frame length below the header's own 14 bytes."""
    return HEADER.pack(MAGIC, length, 0, 5, 1)


def oversized_frame(length=0xFFFFFFFF, msg_type=5, msg_id=1):
    """A header announcing a huge frame, followed by a few bytes of it."""
    return HEADER.pack(MAGIC, length, 0, msg_type, msg_id) + b"\0" * 16


def truncated_frame(msg_type=5, msg_id=1, payload=b"0123456789" * 10, keep=None):
    """A frame cut before its end (keep: bytes kept, default half of it)."""
    whole = encode_frame(msg_type, msg_id, payload)
    return whole[: len(whole) // 2 if keep is None else keep]


def huge_uncompressed_frame(msg_type=2, msg_id=1, announced=0xFFFFFFFF):
    """A compressed frame whose announced uncompressed size is absurd."""
    body = U32.pack(announced) + gzip_compress(b"x")
    return encode_header(msg_type, msg_id, len(body), FLAG_COMPRESSED) + body


class FrameReader:
    """Cuts a byte stream into frames.

    Two ways in: feed() takes any split of the stream; a connection instead asks buffer()
    for the memory its next bytes belong in, reads into it and reports them with filled(),
    so a frame's payload is written once, where the frame keeps it."""

    SCRATCH = 256 * 1024  # what goes through a frame that is not kept, per read

    def __init__(self, max_frame=DEFAULT_MAX_FRAME, max_uncompressed=DEFAULT_MAX_UNCOMPRESSED,
                 keep_limit=DEFAULT_KEEP_LIMIT, unhashed_types=(), kept_types=()):
        self.max_frame = max_frame
        self.max_uncompressed = max_uncompressed
        self.keep_limit = keep_limit
        # Frames of these types are kept whole up to max_uncompressed: documents the emulator
        # must read (a large share info), where other large frames only need their md5.
        self.kept_types = frozenset(kept_types)
        # Frames of these types are not hashed (their md5 is "-"): the uploads module hashes
        # upload chunks as one content, off the receiving thread. Their kept payload is the
        # bytearray it was read into, handed over uncopied.
        self.unhashed_types = frozenset(unhashed_types)
        self.bytes_in = 0
        self.failed = None
        self._header = bytearray(HEADER_SIZE)
        self._header_view = memoryview(self._header)
        self._have = 0               # header bytes read
        self._pending = bytearray()  # the 4-byte uncompressed size of a compressed payload
        self._scratch = None
        self._cur = None             # the frame being read: dict of its state
        # Payload buffers of unhashed frames their consumer gave back (recycle): fresh memory
        # for every 64 KiB chunk costs more than reading it (zeroing, page faults).
        self._spare = collections.deque()

    @property
    def in_frame(self):
        return self._cur is not None or self._have > 0 or bool(self._pending)

    def feed(self, data):
        """Consume bytes; return the frames they complete. A fault raises FrameError
        (at the next call when frames completed before it); `failed` then holds its
        text and the reader refuses more input."""
        if self.failed:
            raise FrameError("stream already failed: " + self.failed)
        out = []
        view = memoryview(data).cast("B")
        while view:
            target = self.buffer()
            n = min(len(target), len(view))
            target[:n] = view[:n]
            view = view[n:]
            try:
                out += self.filled(n)
            except FrameError:
                if not out:
                    raise
                break  # hand out the frames completed before the fault; the next call raises
        return out

    def recycle(self, payload):
        """Give back the payload of an unhashed frame once nothing reads it any more; any
        thread may call this."""
        buffer = payload.obj if isinstance(payload, memoryview) else payload
        if isinstance(buffer, bytearray) and len(buffer) == SPARE_SIZE and len(self._spare) < SPARE_COUNT:
            self._spare.append(buffer)

    def _payload_buffer(self, msg_type, size):
        if msg_type in self.unhashed_types and size <= SPARE_SIZE:
            try:
                buffer = self._spare.pop()
            except IndexError:
                buffer = bytearray(SPARE_SIZE)
            return memoryview(buffer)[:size]
        return memoryview(bytearray(size))

    def buffer(self):
        """Writable memory for the next bytes of the stream (at least one byte, never past
        the current frame)."""
        if self.failed:
            raise FrameError("stream already failed: " + self.failed)
        cur = self._cur
        if cur is None:
            return self._header_view[self._have:]
        if cur["direct"] is not None:
            done = cur["wire_size"] - cur["left"]
            return cur["direct"][done:]
        if self._scratch is None:
            self._scratch = memoryview(bytearray(self.SCRATCH))
        return self._scratch[:min(cur["left"], self.SCRATCH)]

    def filled(self, n):
        """n bytes were written at the start of the last buffer(); the frames they
        complete (none or one). A fault raises FrameError and fails the reader."""
        try:
            return self._filled(n)
        except FrameError as e:
            self.failed = str(e)
            raise

    def _filled(self, n):
        self.bytes_in += n
        cur = self._cur
        if cur is None:
            self._have += n
            if self._have >= 2 and bytes(self._header[:2]) != MAGIC:
                raise FrameError("bad magic %r" % bytes(self._header[:2]))
            if self._have < HEADER_SIZE:
                return []
            self._have = 0
            self._start_frame()
            cur = self._cur
        elif cur["direct"] is not None:
            done = cur["wire_size"] - cur["left"]
            cur["left"] -= n
            if cur["md5"] is not None:
                cur["md5"].update(cur["direct"][done:done + n])
            cur["size"] += n
        else:
            self._read_payload(self._scratch[:n])
        if cur["left"] == 0:
            return [self._finish()]
        return []

    def _keeps(self, msg_type, size):
        return size <= self.keep_limit or msg_type in self.kept_types

    def _start_frame(self):
        _, length, flags, msg_type, msg_id = HEADER.unpack(self._header)
        if length < HEADER_SIZE:
            raise FrameError("frame length %d below the header size" % length)
        if length > self.max_frame:
            raise FrameError("frame length %d above the limit %d" % (length, self.max_frame))
        payload_len = length - HEADER_SIZE
        inflate = interprets_compression(msg_type, flags)
        if inflate and payload_len < 4:
            raise FrameError("compressed payload of %d bytes has no size" % payload_len)
        kept = not inflate and self._keeps(msg_type, payload_len)
        # A kept payload up to the keep limit is read in place; a larger kept document grows
        # as it arrives, so a header alone never reserves more than the limit.
        direct = kept and payload_len <= self.keep_limit
        self._cur = {
            "type": msg_type, "id": msg_id, "flags": flags,
            "wire_size": payload_len, "left": payload_len,
            "inflate": inflate, "announced": None, "z": None,
            "md5": None if msg_type in self.unhashed_types else hashlib.md5(), "size": 0,
            "direct": self._payload_buffer(msg_type, payload_len) if direct else None,
            "kept": bytearray() if kept and not direct else None,
        }

    def _read_payload(self, view):
        cur = self._cur
        take = view[: cur["left"]]
        view = view[len(take):]
        cur["left"] -= len(take)
        if not cur["inflate"]:
            self._content(take)
            return view
        if cur["announced"] is None:
            need = 4 - len(self._pending)
            self._pending += take[:need]
            take = take[need:]
            if len(self._pending) < 4:
                return view
            (announced,) = U32.unpack(bytes(self._pending))
            self._pending.clear()
            if announced > self.max_uncompressed:
                raise FrameError("announced uncompressed size %d above the limit %d"
                                 % (announced, self.max_uncompressed))
            cur["announced"] = announced
            if self._keeps(cur["type"], announced):
                cur["kept"] = bytearray()
        if take:
            if cur["z"] is None:
                cur["z"] = zlib.decompressobj(31)
            z = cur["z"]
            if z.eof:
                raise FrameError("bytes after the end of the gzip stream")
            # Never inflate past the announced size: a small stream must not
            # blow up into gigabytes.
            room = cur["announced"] - cur["size"]
            try:
                chunk = z.decompress(bytes(take), room + 1)
            except zlib.error as e:
                raise FrameError("gzip stream does not inflate: %s" % e) from None
            if len(chunk) > room or z.unconsumed_tail:
                raise FrameError("gzip stream inflates beyond the announced %d bytes"
                                 % cur["announced"])
            if z.unused_data:
                raise FrameError("bytes after the end of the gzip stream")
            self._content(chunk)
        return view

    def _content(self, chunk):
        cur = self._cur
        if cur["md5"] is not None:
            cur["md5"].update(chunk)
        cur["size"] += len(chunk)
        if cur["kept"] is not None:
            cur["kept"] += chunk

    def _finish(self):
        cur, self._cur = self._cur, None
        if cur["inflate"]:
            z = cur["z"]
            if cur["announced"] and (z is None or not z.eof):
                raise FrameError("gzip stream ends early")
            if cur["size"] != cur["announced"]:
                raise FrameError("inflated %d bytes, announced %d" % (cur["size"], cur["announced"]))
        md5 = cur["md5"].hexdigest() if cur["md5"] is not None else "-"
        frame = Frame(type=cur["type"], id=cur["id"], flags=cur["flags"], payload=None,
                      size=cur["size"], md5=md5, wire_size=cur["wire_size"])
        if cur["direct"] is not None:
            kept = cur["direct"]
            # Only the hashing thread reads an unhashed frame's bytes: no copy for them.
            frame.payload = kept if md5 == "-" and kept else bytes(kept)
        elif cur["kept"] is not None:
            frame.payload = bytes(cur["kept"])
        return frame


def decode_frames(data, **limits):
    """All frames of a complete byte string; trailing partial input is an error."""
    reader = FrameReader(**limits)
    frames = reader.feed(data)
    if reader.in_frame:
        raise FrameError("input ends inside a frame")
    return frames
