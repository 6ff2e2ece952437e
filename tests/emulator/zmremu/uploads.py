"""The service's side of chunked uploads: the agent streams file content to it.

    uploads = Uploads(emu)                     # takes over the frames of uploads
    uploads.plan(drop_after_chunks=3)          # faults for the next upload (or upload_type=…)
    up = uploads.wait_ended(1)[0]              # what arrived, checked

An upload, on one connection:

  request   any type, flags 0x30 (both bits), payload: u64 size, u32 file id, then the
            request's own body; flag 0x80 holds the content until srv_continue (216)
            carrying the request's id
  chunk     cl_post_file_chunk (60): u32 file id, u32 chunk id (0, 1, …), u32 length of
            the content in this chunk, then the bytes; with flag 0x08 the bytes are a u32
            length followed by one gzip stream of them
  end       cl_post_file_chunk_end (129): request XML with <file>, <fileid> and <md5>,
            or <error> in place of <md5>

Each upload is checked as it arrives: chunk ids in order, each length as announced,
compressed chunks inflating to their length, the total equal to the announced size,
and the MD5 of the content equal to the one the end message gives. A large upload's content is
hashed (and inflated) off the receiving thread, which only cuts frames: each on one of a few
hashing threads (hashlib, zlib and the spool's writes let go of the interpreter, so uploads
hash side by side). A small one (up to `INLINE_SIZE`) is hashed where its frames are read:
handing each of its messages to another thread cost the interpreter more than the hashing.
The judges and the answer then run one upload at a time, in the order the end messages
arrived, so answers keep that order on a connection: on the judging thread, or, when a small
upload is next in line and nothing is being judged, on the thread that read its end.

An opener (`openers`) may refuse an upload as its request arrives: srv_error at once, and the
agent abandons the transfer.

When an upload ends well the request id gets srv_ok (5) with an empty body; a check that
failed gets srv_error (7) with the problem ("MD5_MISMATCH", "SIZE_MISMATCH",
"CHUNK_ORDER", "CHUNK_LENGTH", "BAD_COMPRESSION"). An error end gets no answer.

Plans (`plan(...)`, for the next upload, or for every upload of a request type):
  reply             False: no answer to the request at all
  error             srv_error text sent to the request id right when the request arrives
  continue_after    seconds after which a held upload gets srv_continue (None: never)
  commit_after_chunks  srv_ok to the request id after that many chunks (an early commit)
  drop_after_chunks the connection is dropped once that many chunks arrived
  stall_after_chunks  reading stops once that many chunks arrived (the agent's writes back up)
  keep_content      keep the bytes (default up to 16 MiB per upload) for the test to compare

A request type in `spool_types` (type -> a function giving a folder, or None) has its content
written to a file of that folder as it arrives instead of kept in memory, whatever its size:
`content_path` names it while the judges run (a judge may move it away to keep it), and what is
left of it is removed after. `partial_spool` copies what an upload that has not ended delivered
so far; `discard` drops one that will never end.
"""

import collections
import hashlib
import itertools
import os
import queue
import struct
import threading
import time
import xml.etree.ElementTree as ET
import zlib
from dataclasses import dataclass, field, replace

from . import frames as fr
from . import msgtypes as mt
from . import xmltext

PREFIX = struct.Struct(">QI")
CHUNK_HEADER = struct.Struct(">III")
U32 = struct.Struct(">I")
DEFAULT_KEEP = 16 * 1024 * 1024
HASHERS = 4
# The spool's writes are gathered to this size: one system call per chunk costs the interpreter
# more than the bytes (each call gives up the lock and waits for it again).
SPOOL_BUFFER = 1024 * 1024
# Uploads up to this size are hashed and judged on the thread that reads them (their spool, if
# any, is written when it closes, so no writer thread is involved either).
INLINE_SIZE = SPOOL_BUFFER
INLINE = -1  # the `hasher` of an upload hashed where it is read
# Chunks of one large upload handed to its hashing thread and not yet hashed and written: at
# BACKLOG its connection is no longer read until they are down to BACKLOG_RESUME. A reader that
# runs ahead only piles chunks up in fresh memory (the connection's spare buffers run out), and
# zeroing that memory holds the interpreter lock the hashing and spool threads need to catch up.
BACKLOG = 128
BACKLOG_RESUME = 64
# A spool thread writes this many chunks waiting for one spool in one call.
WRITE_BATCH = 64
_spool_names = itertools.count(1)


@dataclass
class UploadPlan:
    reply: bool = True
    error: str = None
    continue_after: float = None
    commit_after_chunks: int = None
    drop_after_chunks: int = None
    stall_after_chunks: int = None
    keep_content: int = DEFAULT_KEEP


@dataclass
class Upload:
    """One upload as it arrived. Fields set by the hashing thread are final once `done`."""

    connection: int
    request_type: int
    request_id: int
    request_flags: int
    size: int
    file_id: int
    body: bytes
    held: bool
    plan: UploadPlan
    started: float = field(default_factory=time.monotonic)
    chunks: int = 0
    compressed_chunks: int = 0
    chunk_lengths: list = field(default_factory=list)
    received: int = 0          # content bytes after inflating
    wire_bytes: int = 0        # chunk payload bytes as they travelled
    md5: str = ""              # of the content received
    content: bytes = None      # when kept
    content_path: str = None   # when spooled, while the judges run
    problem: str = ""          # the first check that failed
    ended: bool = False        # an end message arrived (done once hashing caught up)
    done: bool = False
    end_file: str = ""
    end_md5: str = ""
    end_error: str = ""
    end_xml: bytes = b""
    answer: str = ""           # "srv_ok", "srv_error <text>" or "" (none)
    ok_body: bytes = b""       # the srv_ok body (a judge may set it)
    finished: float = None
    # What the judges worked out of the request (parsed once, looked at again by later pushes).
    notes: dict = field(default_factory=dict, repr=False)
    hasher: int = field(default=0, repr=False)  # the hashing thread it went to, or INLINE
    backlog: int = field(default=0, repr=False)  # chunks handed to that thread, not given back yet
    reader_held: bool = field(default=False, repr=False)  # its connection is not read meanwhile
    # A small spooled upload's content, from when it is hashed until its finishers ran (what it
    # set off takes it from here rather than from the spool).
    memory: bytearray = field(default=None, repr=False)

    @property
    def priority(self):
        return self.request_flags & fr.FLAG_PRIORITY_MASK

    def summary(self):
        return {
            "connection": self.connection, "request_type": self.request_type,
            "request_id": self.request_id, "request_flags": self.request_flags,
            "size": self.size, "file_id": self.file_id, "held": self.held,
            "body_hex": self.body[:4096].hex(), "chunks": self.chunks,
            "compressed_chunks": self.compressed_chunks,
            "chunk_lengths": self.chunk_lengths[:64], "received": self.received,
            "wire_bytes": self.wire_bytes, "md5": self.md5, "problem": self.problem,
            "ended": self.ended, "done": self.done, "end_file": self.end_file,
            "end_md5": self.end_md5, "end_error": self.end_error, "answer": self.answer,
            "seconds": (self.finished or time.monotonic()) - self.started,
        }


class _Hashing:
    """The per-upload state only the hashing thread touches."""

    def __init__(self, upload, spool_folder=None, writer=None):
        self.upload = upload
        self.md5 = hashlib.md5()
        self.spool = self.spool_name = None
        self.spool_folder = spool_folder
        # A small upload's spooled content is gathered here, and its spool made and written in one
        # go when it closes (no file object; none at all for a push cut before its end); it stays
        # in memory for what the upload sets off.
        self.memory = None
        if spool_folder is not None:
            if upload.hasher == INLINE:
                self.memory = bytearray()
            else:
                self.spool_name, self.spool = _open_spool(spool_folder)
        self.kept = bytearray() if upload.plan.keep_content and spool_folder is None else None
        self.next_chunk = 0
        # A large upload's spool is written by a thread of its own while the next chunk is
        # hashed; a small one's fits the spool's buffer and is written when it closes.
        self.writer = writer if self.spool is not None and upload.size > SPOOL_BUFFER else None
        self.handed = False  # writes handed to the writer since the last settle()

    def settle(self):
        """Every write handed over is in the spool."""
        if self.handed:
            self.writer.wait()
            self.handed = False

    def drop_spool(self):
        if self.spool is not None:
            self.settle()
            self.spool.close()
            self.spool = None
        if self.spool_name is not None:
            with _suppress_missing():
                os.unlink(self.spool_name)
            self.spool_name = None


def _open_spool(folder, buffering=SPOOL_BUFFER):
    """A new file of folder for an upload's content: its name and a buffered writer. Names come
    from a counter (the folder is emptied when the model starts; one left by a test in the same
    process is stepped over)."""
    while True:
        name = os.path.join(folder, "upload-%d-%d" % (os.getpid(), next(_spool_names)))
        try:
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue
        return name, open(fd, "wb", buffering=buffering)


def _write_all(spool, data):
    view = memoryview(data)
    while view:
        view = view[spool.write(view):]


_PID = os.getpid()  # a name taken by a forked child is stepped over like any other


def _spool_file(folder, data):
    """A new file of folder holding data, closed; its name."""
    while True:
        name = os.path.join(folder, "upload-%d-%d" % (_PID, next(_spool_names)))
        try:
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        except BaseException:
            os.close(fd)
            os.unlink(name)
            raise
        os.close(fd)
        return name


class _SpoolWriter:
    """Writes spools on a thread of its own, in the order the writes were handed over, what
    waits for one spool in one gathered call (no copy through a buffer); the payload a write
    came from is given back (release) once written."""

    def __init__(self, name, release):
        self._release = release
        self._work = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def write(self, up, spool, data, conn, payload):
        self._work.put((up, spool, data, conn, payload))

    def wait(self):
        done = threading.Event()
        self._work.put(done)
        done.wait()

    def stop(self):
        self._work.put(None)
        self._thread.join(5)

    def _run(self):
        nothing = object()  # no item taken yet (None is the stop)
        item = self._work.get()
        while True:
            if item is None:
                return
            if isinstance(item, threading.Event):
                item.set()
                item = self._work.get()
                continue
            batch, item = [item], nothing
            while len(batch) < WRITE_BATCH:
                try:
                    item = self._work.get_nowait()
                except queue.Empty:
                    item = nothing
                    break
                if not isinstance(item, tuple) or item[1] is not batch[0][1]:
                    break  # another spool, a wait or the stop: after this batch
                batch.append(item)
                item = nothing
            self._write(batch)
            if item is nothing:
                item = self._work.get()

    def _write(self, batch):
        up, spool = batch[0][:2]
        try:
            spool.flush()  # nothing, unless written through the buffer before
            views = [memoryview(data).cast("B") for _, _, data, _, _ in batch]
            fd = spool.fileno()
            while views:
                written = os.writev(fd, views)
                while views and written >= len(views[0]):
                    written -= len(views.pop(0))
                if written:
                    views[0] = views[0][written:]
        except Exception as e:  # e.g. the disk is full: the upload fails, the others go on
            up.problem = up.problem or "internal: %s" % e
        finally:
            for up, _, _, conn, payload in batch:
                self._release(up, conn, payload)


class _suppress_missing:
    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        return kind is not None and issubclass(kind, FileNotFoundError)


def _end_fields(payload):
    plain = xmltext.plain_request_children(payload)
    if plain is not None and all(row is None for _, _, row in plain):
        return {name: text for name, text, _ in plain}
    return _end_fields_by_tree(payload)


def _end_fields_by_tree(payload):
    try:
        root = ET.fromstring(payload)
    except ET.ParseError:
        return None
    params = root.find("parameters")
    if params is None:
        return None
    return {child.tag: (child.text or "") for child in params}


class Uploads:
    """Takes over the upload frames of an Emulator; everything else goes on as before."""

    def __init__(self, emulator):
        self.emu = emulator
        self.uploads = []                  # in arrival order
        self.chunk_order = []              # (connection, file id) of every chunk
        self.unknown_chunks = 0
        self._live = {}                    # (connection, file id) -> Upload
        self._next_plans = collections.deque()
        self._type_plans = {}
        self._type_once = collections.defaultdict(collections.deque)
        self._cond = threading.Condition()
        self._work = [queue.SimpleQueue() for _ in range(HASHERS)]  # one per hashing thread
        self._next_hasher = itertools.count()
        self._states = [{} for _ in range(HASHERS)]  # id(upload) -> _Hashing, that thread's only
        # Uploads whose end arrived, in that order: (upload, connection); the hashed ones' state
        # waits in _sealed for the judging thread. Guarded by _ending_cond.
        self._ending_cond = threading.Condition()
        self._ending = collections.deque()
        self._sealed = {}
        self._judge_busy = False  # a thread is judging (one at a time, in turn)
        self._stopped = False
        # The hashing state of inline uploads: touched by the thread reading the upload, and by
        # the calls that look at an upload that has not ended (partial_content, ...).
        self._inline_lock = threading.Lock()
        self._inline = {}  # id(upload) -> _Hashing
        # Called on the hashing thread as an upload ends (its content kept): None leaves it
        # to the checks here, a text decides it ("" commits, else the srv_error text).
        self.judges = []
        # Called on the receiving thread as an upload's request arrives: None lets it go on, a
        # text refuses it at once (the srv_error text; the agent then abandons the transfer).
        self.openers = []
        # Called on the judging thread once an upload is judged, answered and recorded, whatever
        # the outcome (`memory` still set for a small spooled one).
        self.finishers = []
        self.keep_types = {}               # request type -> bytes kept at least, whatever the plan
        self.spool_types = {}              # request type -> fn() giving the folder to spool to, or None
        self._backlog_cond = threading.Condition()  # guards every Upload.backlog
        self.held_readers = 0  # readers waiting for a hashing thread to catch up
        self._writers = [_SpoolWriter("zmremu-spool-%d" % i, self._release) for i in range(HASHERS)]
        self._hashers = [threading.Thread(target=self._hash_loop, args=(i,), name="zmremu-uploads-%d" % i,
                                          daemon=True) for i in range(HASHERS)]
        self._judging = threading.Thread(target=self._judge_loop, name="zmremu-uploads", daemon=True)
        for thread in self._hashers + [self._judging]:
            thread.start()
        emulator.unhashed_types.add(mt.CL_POST_FILE_CHUNK)
        emulator.intercept(self._frame)

    # Scripting, from any thread.

    def plan(self, upload_type=None, once=False, **fields):
        """Faults and answers for the next upload, or for every upload of upload_type (once: for
        the next upload of that type only)."""
        p = UploadPlan(**fields)
        with self._cond:
            if upload_type is None:
                self._next_plans.append(p)
            elif once:
                self._type_once[int(upload_type)].append(p)
            else:
                self._type_plans[int(upload_type)] = p
        return p

    def clear(self):
        with self._cond:
            self.uploads.clear()
            self.chunk_order.clear()
            self._next_plans.clear()
            self._type_plans.clear()
            self._type_once.clear()

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("uploads: condition not met within %.1f s" % timeout)
                self._cond.wait(min(left, 0.2))

    def wait_ended(self, count, timeout=10.0):
        return self.wait_for(lambda: [u for u in self.uploads if u.done][:count]
                             if sum(u.done for u in self.uploads) >= count else None, timeout)

    def partial_content(self, upload, timeout=10.0):
        """The content an upload that has not ended delivered so far (kept bytes only)."""
        answer = queue.SimpleQueue()
        self._hashing_op("snapshot", upload, answer)
        return answer.get(timeout=timeout)

    def unended(self, request_type):
        """The uploads of that type whose end message has not arrived (cut ones stay here)."""
        with self._cond:
            return [up for up in self._live.values() if up.request_type == request_type]

    def partial_spool(self, upload, target, timeout=10.0):
        """Appends what a spooled upload that has not ended delivered so far to the open file
        target; the bytes appended (None when the upload is not spooled)."""
        answer = queue.SimpleQueue()
        self._hashing_op("copy", upload, (target, answer))
        return answer.get(timeout=timeout)

    def discard(self, upload):
        """An upload that will never end (its connection went, a later one completed it): its
        spooled bytes go."""
        self._hashing_op("discard", upload, None)

    def _hashing_op(self, kind, upload, data):
        if upload.hasher == INLINE:
            with self._inline_lock:
                self._hashing_step(self._inline, kind, upload, data, None)
        else:
            self._work[upload.hasher].put((kind, upload, data))

    def stop(self):
        # What has arrived is hashed, then judged, before the threads end.
        for work in self._work:
            work.put(None)
        for thread in self._hashers:
            thread.join(5)
        with self._ending_cond:
            self._stopped = True
            self._ending_cond.notify_all()
        self._judging.join(5)
        with self._inline_lock:
            left = list(self._inline.values())
            self._inline.clear()
        for states in self._states:
            left += states.values()
        for state in left:
            state.drop_spool()
        with self._ending_cond:
            for state in self._sealed.values():
                if state is not None:
                    state.drop_spool()
            self._sealed.clear()
        for writer in self._writers:
            writer.stop()

    # The receiving threads.

    def _frame(self, conn, frame):
        """True when the frame belongs to an upload (and is handled here)."""
        if conn._close_requested is not None:
            return False  # dropped: what was read with the frame that ended it never arrived
        if frame.type == mt.CL_POST_FILE_CHUNK:
            self._chunk(conn, frame)
            return True
        if frame.type == mt.CL_POST_FILE_CHUNK_END:
            return self._end(conn, frame) or True
        if (frame.flags & fr.FLAG_CHUNKED_OPEN) == fr.FLAG_CHUNKED_OPEN and frame.payload is not None \
                and len(frame.payload) >= PREFIX.size:
            self._request(conn, frame)
            return True
        return False

    def _request(self, conn, frame):
        size, file_id = PREFIX.unpack_from(frame.payload)
        with self._cond:
            once = self._type_once.get(frame.type)
            plan = (once.popleft() if once else None) or self._type_plans.get(frame.type) or \
                (self._next_plans.popleft() if self._next_plans else UploadPlan())
            keep = self.keep_types.get(frame.type)
            if keep and (plan.keep_content or 0) < keep:
                plan = replace(plan, keep_content=keep)
            up = Upload(connection=conn.number, request_type=frame.type, request_id=frame.id,
                        request_flags=frame.flags, size=size, file_id=file_id,
                        body=frame.payload[PREFIX.size:], held=bool(frame.flags & fr.FLAG_HELD),
                        plan=plan, hasher=INLINE if size <= INLINE_SIZE else next(self._next_hasher) % HASHERS)
            self.uploads.append(up)
            self._live[(conn.number, file_id)] = up
            self._cond.notify_all()
        spool = self.spool_types.get(frame.type)
        self._hashing_op("start", up, spool() if spool is not None else None)
        refusal = plan.error
        if refusal is None:
            for opener in list(self.openers):
                refusal = opener(up)
                if refusal is not None:
                    up.problem = refusal
                    break
        if refusal is not None:
            up.answer = "srv_error " + refusal
            conn.send(fr.Frame(mt.SRV_ERROR, frame.id, refusal.encode("utf-8")))
        elif up.held and plan.continue_after is not None:
            conn.send(fr.Frame(mt.SRV_CONTINUE, frame.id, b""), delay=plan.continue_after)

    def _chunk(self, conn, frame):
        payload = frame.payload
        if payload is None or len(payload) < CHUNK_HEADER.size:
            self.unknown_chunks += 1
            return
        file_id, _, _ = CHUNK_HEADER.unpack_from(payload)
        with self._cond:
            up = self._live.get((conn.number, file_id))
            if up is None:
                self.unknown_chunks += 1
                return
            up.chunks += 1
            up.wire_bytes += len(payload) - CHUNK_HEADER.size
            if frame.flags & fr.FLAG_COMPRESSED:
                up.compressed_chunks += 1
            self.chunk_order.append((conn.number, file_id))
            count = up.chunks
            self._cond.notify_all()
        rates = getattr(self.emu, "rates", None)
        if rates is not None:
            rates.hold_reader(conn, len(payload) - CHUNK_HEADER.size)
        if up.hasher == INLINE:
            self._hashing_op("chunk", up, (frame.flags, payload, conn))
        else:
            self._hand_chunk(conn, up, (frame.flags, payload, conn))
        plan = up.plan
        if plan.commit_after_chunks is not None and count == plan.commit_after_chunks and plan.reply:
            up.answer = "srv_ok (early)"
            conn.send(fr.Frame(mt.SRV_OK, up.request_id, b""))
        if plan.drop_after_chunks is not None and count >= plan.drop_after_chunks:
            conn.close(clean=False)
        if plan.stall_after_chunks is not None and count >= plan.stall_after_chunks:
            conn.plan = replace(conn.plan, read=False)

    def _hand_chunk(self, conn, up, data):
        """A large upload's chunk to its hashing thread. Once too many are still there, its
        connection is no longer read until that thread catches up: the loop that reads every
        connection goes on serving the others meanwhile."""
        with self._backlog_cond:
            up.backlog += 1
            if up.backlog >= BACKLOG and not up.reader_held:
                up.reader_held = True
                self.held_readers += 1
                conn.hold_reading()
        self._work[up.hasher].put(("chunk", up, data))

    def _release(self, up, conn, payload):
        """A chunk's payload is hashed and written: its buffer may take a later chunk."""
        conn.recycle(payload)
        if up.hasher != INLINE:
            with self._backlog_cond:
                up.backlog -= 1
                if up.reader_held and up.backlog <= BACKLOG_RESUME:
                    up.reader_held = False
                    self.held_readers -= 1
                    conn.release_reading()
                    self._backlog_cond.notify_all()

    def _end(self, conn, frame):
        fields = _end_fields(frame.payload or b"")
        try:
            file_id = int((fields or {}).get("fileid", ""))
        except ValueError:
            file_id = None
        with self._cond:
            up = self._live.pop((conn.number, file_id), None)
        if up is None:
            self.unknown_chunks += 1
            return
        up.end_xml = frame.payload
        up.end_file = fields.get("file", "")
        up.end_md5 = fields.get("md5", "")
        up.end_error = fields.get("error", "")
        with self._ending_cond:
            self._ending.append((up, conn))
        self._hashing_op("end", up, conn)
        if up.hasher == INLINE:
            # Judged once the end message is recorded: the upload's record follows it.
            return self._judge_inline
        return None

    def _judge_inline(self):
        self._judge_ready(inline=True)

    # The hashing threads.

    def _hash_loop(self, index):
        work, states = self._work[index], self._states[index]
        while True:
            item = work.get()
            if item is None:
                return
            kind, up, data = item
            self._hashing_step(states, kind, up, data, index)

    def _hashing_step(self, states, kind, up, data, index):
        """One step of an upload's hashing, on its hashing thread (index), or for an inline
        upload under the inline lock (index None)."""
        try:
            if kind == "start":
                states[id(up)] = _Hashing(up, data, self._writers[index] if index is not None else None)
            elif kind == "chunk":
                flags, payload, conn = data
                handed = False
                try:
                    handed = self._hash_chunk(states[id(up)], flags, payload, conn)
                finally:
                    if not handed:
                        self._release(up, conn, payload)
            elif kind == "snapshot":
                state = states.get(id(up))
                data.put(bytes(state.kept) if state is not None and state.kept is not None else b"")
            elif kind == "copy":
                target, answer = data
                state = states.get(id(up))
                if state is None or state.spool_folder is None:
                    answer.put(None)
                    return
                if state.memory is not None:
                    target.write(state.memory)
                    answer.put(len(state.memory))
                    return
                state.settle()
                state.spool.flush()
                with open(state.spool_name, "rb") as source:
                    answer.put(_copy(source, target))
            elif kind == "discard":
                state = states.pop(id(up), None)
                if state is not None:
                    state.drop_spool()
            else:
                state = states.pop(id(up), None)
                try:
                    self._seal(state)
                finally:
                    with self._ending_cond:  # judged in turn, even when it could not be hashed
                        self._sealed[id(up)] = state
                        if index is not None:
                            self._ending_cond.notify_all()
        except Exception as e:  # a broken upload must not stop the others
            up.problem = up.problem or "internal: %s" % e

    def _hash_chunk(self, state, flags, payload, conn):
        """True when the payload went to the spool's writer (which gives it back)."""
        up = state.upload
        _, chunk_id, length = CHUNK_HEADER.unpack_from(payload)
        data = memoryview(payload)[CHUNK_HEADER.size:]
        if chunk_id != state.next_chunk and not up.problem:
            up.problem = "CHUNK_ORDER"
        state.next_chunk = chunk_id + 1
        if flags & fr.FLAG_COMPRESSED:
            if len(data) < 4 or U32.unpack_from(data)[0] != length:
                up.problem = up.problem or "BAD_COMPRESSION"
                return
            try:
                z = zlib.decompressobj(31)
                data = z.decompress(data[4:], length + 1)
                if not z.eof or z.unused_data or z.unconsumed_tail:
                    raise zlib.error("not one complete gzip stream")
            except zlib.error:
                up.problem = up.problem or "BAD_COMPRESSION"
                return
        if len(data) != length and not up.problem:
            up.problem = "CHUNK_LENGTH"
        up.chunk_lengths.append(length)
        state.md5.update(data)
        up.received += len(data)
        if state.memory is not None:
            state.memory += data
            return
        if state.spool is not None:
            if state.writer is not None:
                state.writer.write(up, state.spool, data, conn, payload)
                state.handed = True
                return True
            state.spool.write(data)
        elif state.kept is not None and len(state.kept) + len(data) <= up.plan.keep_content:
            state.kept += data

    def _seal(self, state):
        """The upload's content is all there: its MD5, and its spool closed for the judges."""
        up = state.upload
        up.md5 = state.md5.hexdigest()
        if state.kept is not None and len(state.kept) == up.received:
            up.content = bytes(state.kept)
        if state.memory is not None:
            state.spool_name = _spool_file(state.spool_folder, state.memory)
            up.memory = state.memory
            up.content_path = state.spool_name
        elif state.spool is not None:
            state.settle()
            state.spool.close()
            up.content_path = state.spool_name

    # The judging thread.

    def _judge_loop(self):
        while True:
            with self._ending_cond:
                while self._judge_busy or not (self._stopped or self._head_ready()):
                    self._ending_cond.wait()
                if not self._head_ready():
                    return  # stopped, and nothing hashed is left to judge
            self._judge_ready()

    def _head_ready(self):
        return bool(self._ending) and id(self._ending[0][0]) in self._sealed

    def _take_ready(self, inline):
        """The uploads next in line whose hashing is done (inline: only while they are small
        ones); under _ending_cond."""
        ready = []
        while self._head_ready() and (not inline or self._ending[0][0].hasher == INLINE):
            up, conn = self._ending.popleft()
            ready.append((self._sealed.pop(id(up)), up, conn))
        return ready

    def _judge_ready(self, inline=False):
        """Judges what is ready, in turn, unless another thread is at it (it takes these too).
        A reading thread (inline) judges only small uploads: a large one next in line waits for
        the judging thread, so no reader is held up by a large upload's judges."""
        with self._ending_cond:
            if self._judge_busy:
                return
            ready = self._take_ready(inline)
            if not ready:
                if inline and self._head_ready():
                    self._ending_cond.notify_all()
                return
            self._judge_busy = True
        try:
            while ready:
                for state, up, conn in ready:
                    if state is None:
                        continue  # hashing failed: its problem says why; no answer, as for any internal fault
                    try:
                        self._finish(state, conn)
                    except Exception as e:  # a broken upload must not stop the others
                        up.problem = up.problem or "internal: %s" % e
                    finally:
                        state.drop_spool()  # when a judge failed before it was done with it
                with self._ending_cond:
                    ready = self._take_ready(inline)
                    if not ready:
                        self._judge_busy = False
                        if self._stopped or self._head_ready():
                            self._ending_cond.notify_all()
        finally:
            if ready:  # left by an exception: let the others go on
                with self._ending_cond:
                    self._judge_busy = False
                    self._ending_cond.notify_all()

    def _finish(self, state, conn):
        try:
            self._judge(state, conn)
        finally:
            try:
                for finisher in list(self.finishers):
                    finisher(state.upload)
            finally:
                state.upload.memory = None

    def _judge(self, state, conn):
        up = state.upload
        judged = False
        if not up.problem and not up.end_error:
            for judge in list(self.judges):
                verdict = judge(up)
                if verdict is not None:
                    up.problem, judged = verdict, True
                    break
        if not judged and not up.problem and up.received != up.size:
            up.problem = "SIZE_MISMATCH"
        if not judged and not up.end_error and not up.problem and up.end_md5 != up.md5:
            up.problem = "MD5_MISMATCH"
        answer = None
        if up.plan.reply and up.plan.error is None and not up.end_error and not up.answer:
            if up.problem:
                answer = fr.Frame(mt.SRV_ERROR, up.request_id, up.problem.encode("utf-8"))
                up.answer = "srv_error " + up.problem
            else:
                answer = fr.Frame(mt.SRV_OK, up.request_id, up.ok_body)
                up.answer = "srv_ok"
        if state.spool_folder is not None:
            # Whatever a judge did not take (one that takes the file clears content_path).
            if up.content_path is not None:
                with _suppress_missing():
                    os.unlink(up.content_path)
            state.spool = state.spool_name = None
            up.content_path = None
        up.finished = time.monotonic()
        with self._cond:
            up.ended = True
            up.done = True
            self._cond.notify_all()
        if answer is not None:
            conn.send(answer)
        self.emu.record_event(dict(event="upload", **{k: v for k, v in up.summary().items()
                                                     if k not in ("body_hex", "chunk_lengths")}))


def _copy(source, target):
    copied = 0
    while True:
        block = source.read(1 << 20)
        if not block:
            return copied
        target.write(block)
        copied += len(block)
