"""The emulated service: TLS listeners on 127.0.0.1; every open connection served by one thread.

What the service does with a message is decided, in this order, by
  1. a reply scripted for the message's id (`reply_to`), used once;
  2. the handler registered for its type (`handle`);
  3. echo (on by default): the same type, id, flags and payload back.

How it treats a connection is a `Plan`: a port's default plan, or plans queued for
the next connections (`queue_plan`). Plans script the faults a client must survive.

Everything received is recorded: per connection its frames (large payloads only as
size and MD5), its byte counts, and the events of its life.

A connection's handshake runs on a short-lived thread of its own (a stalled one stays there);
once open, the connection is handed to the service's loop (`_Loop`), one thread that reads and
writes the sockets of all open connections and runs a frame's handlers where it is read. A
message crossing the service (a push read from one computer, committed and announced to
another) then stays on one thread: handing the interpreter between threads at every system
call cost more than the work. Handlers must therefore not block; scripted delays are timers
(`send(delay=...)`), and slow work (large uploads' hashing, large content sent a window at a
time) stays on threads of its own.

With a TLS front (`tls_front`, the path of zmremu-tlsfront, built from tlsfront/) each
accepted socket's TLS is run by a front process of its own, and the connection's thread
speaks plain bytes with it over loopback: Python's ssl module hands over one 16 KiB record
per call, which caps what a benchmark can push through the emulator well below what the
agent can send or take. Plans that script the handshake or the TLS close do not apply then.
"""

import collections
import contextlib
import fcntl
import logging
import os
import selectors
import socket
import ssl
import struct
import subprocess
import tempfile
import termios
import threading
import time
from dataclasses import dataclass, field

from . import frames as fr
from . import msgtypes
from .certs import make_certificate
from .ratelimit import RateLimits

log = logging.getLogger("zmremu")

HOST = "127.0.0.1"
POLL = 0.2
# Bytes handed to one SSL_write: many TLS records of the largest size per call, so a large
# send does not pay the selector and the interpreter for every 16 KiB.
WRITE_SIZE = 1024 * 1024
SENT_BACKSTOP = 0.5  # seconds: the longest a wait_sent sleeps without being told
# Bytes taken from a TLS front's plain socket per call.
PLAIN_READ_SIZE = 1024 * 1024
# Reads of one connection before the loop turns to the others (a large upload arriving as fast
# as it is read must not keep the others waiting).
READS_PER_TURN = 8


@dataclass
class Plan:
    """How one connection is treated.

    accept: "tls" (normal), "reset" (accept the TCP connection, then reset it),
            "stall" (accept the TCP connection and never answer the handshake).
    read: False stops reading after the handshake (the client's writes back up).
    reply: False records what arrives and never answers.
    reply_delay: seconds between a request and its replies.
    close_after_received: drop the connection once this many plaintext bytes arrived.
    close_after_sent: drop the connection once this many plaintext bytes went out
            (a frame in flight is cut).
    write_chunk: write at most this many bytes at a time, each its own TLS record.
    write_pause: seconds between those writes.
    on_connect: frames or raw bytes sent right after the handshake, e.g.
            fr.bad_magic_frame(); combine with close_after_sent to truncate.
    """

    accept: str = "tls"
    read: bool = True
    reply: bool = True
    reply_delay: float = 0.0
    close_after_received: int = None
    close_after_sent: int = None
    write_chunk: int = None
    write_pause: float = 0.0
    on_connect: tuple = ()

    def __post_init__(self):
        if self.accept not in ("tls", "reset", "stall"):
            raise ValueError("unknown accept mode %r" % self.accept)


def _wire(item):
    if isinstance(item, fr.Frame):
        return item.encode()
    if isinstance(item, (bytes, bytearray, memoryview)):
        return bytes(item)
    raise TypeError("a reply is a Frame or raw bytes, not %r" % type(item).__name__)


def _as_list(replies):
    if replies is None:
        return []
    if isinstance(replies, (fr.Frame, bytes, bytearray, memoryview)):
        return [replies]
    return list(replies)


class Connection:
    """One accepted connection. Public fields are read by tests; `send` and
    `close` may be called from any thread."""

    def __init__(self, emulator, number, sock, port_index, plan):
        self.emulator = emulator
        self.number = number
        self.port_index = port_index
        self.host, self.port = sock.getsockname()[:2]
        self.peer = sock.getpeername()
        self.plan = plan
        self.state = "accepted"  # accepted, handshaking, open, closed
        self.frames = []
        self.data = {}  # per-connection state of the handlers (e.g. the logged-in account)
        self.bytes_received = 0
        self.bytes_sent = 0
        self.bytes_queued = 0  # handed to send() and send_buffer() so far, in stream order
        self.frames_sent = 0   # messages handed to send() and send_buffer() so far
        self.tls_version = None
        self.error = None
        self.close_reason = None
        self._raw = sock
        self._tls = None
        self._front = None  # the TLS front's process, when the emulator has one
        self._ring = None  # where a plain read lands (TLS front only)
        self._reader = fr.FrameReader(max_frame=emulator.max_frame,
                                      max_uncompressed=emulator.max_uncompressed,
                                      keep_limit=emulator.keep_limit,
                                      unhashed_types=emulator.unhashed_types,
                                      kept_types=emulator.kept_types)
        self._lock = threading.Lock()
        self._incoming = collections.deque()  # (not before, bytes) from other threads
        self._close_requested = None
        self._loop = None  # the service's loop, once the connection is open and handed to it
        self._registered = 0  # events the socket is registered for with the loop's selector
        self._more = False  # read READS_PER_TURN times in a turn: read again without waiting
        # Holds on reading (`hold_reading`): while any is on, nothing more is read from the socket
        # and the loop serves the other connections. Changed under _lock.
        self._read_holds = 0
        self._outbuf = collections.deque()  # memoryviews waiting to be written, in order
        self._inflight = None  # bytes given to SSL_write that must be retried as they are
        self._next_write = 0.0
        # Threads waiting for the stream to be written up to some offset (wait_sent): the loop
        # wakes them only when there are any, so a write costs nothing more otherwise.
        self._sent_cond = threading.Condition(threading.Lock())
        self._sent_waiters = 0
        self.thread = threading.Thread(target=self._run, name="zmremu-conn-%d" % number, daemon=True)

    def __repr__(self):
        return "<Connection %d port %d %s>" % (self.number, self.port, self.state)

    # Called from any thread.

    def send(self, *items, delay=0.0, wake=True):
        """Queue frames or bytes; wake False leaves waking the connection's thread to the
        caller's next send or `_wake` (a message and what follows it cost one wake-up)."""
        due = time.monotonic() + delay
        with self._lock:
            for item in items:
                data = _wire(item)
                self._incoming.append((due, data))
                self.bytes_queued += len(data)
                self.frames_sent += isinstance(item, fr.Frame)
        if wake:
            self._wake()

    def send_buffer(self, buffer, frames=0):
        """Queue bytes the caller hands over for good (e.g. a batch of pre-framed chunks, frames
        of them): they are written from where they are, uncopied, so they must not change
        later. Returns the stream offset the buffer ends at: once bytes_sent reaches it, the
        buffer is free."""
        view = memoryview(buffer).cast("B")
        with self._lock:
            self._incoming.append((0.0, view))
            self.bytes_queued += len(view)
            self.frames_sent += frames
            end = self.bytes_queued
        self._wake()
        return end

    def wait_sent(self, offset, timeout=None):
        """Waits until the stream is written up to offset (bytes_sent) or the connection is no
        longer open; True when written. A sender holding a window waits here instead of polling,
        which would take the interpreter from the loop that does the writing."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._sent_cond:
            self._sent_waiters += 1
            try:
                while self.bytes_sent < offset and self.state == "open":
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        break
                    # The bound is only a backstop: every write and the close notify.
                    self._sent_cond.wait(SENT_BACKSTOP if left is None else min(left, SENT_BACKSTOP))
            finally:
                self._sent_waiters -= 1
        return self.bytes_sent >= offset

    def _notify_sent(self):
        if self._sent_waiters:
            with self._sent_cond:
                self._sent_cond.notify_all()

    def unacknowledged(self):
        """Bytes handed to the socket that its peer has not acknowledged yet (0 once it is
        closed): an abrupt close discards them, and with them what a test meant to deliver."""
        try:
            queued = fcntl.ioctl(self._raw.fileno(), termios.TIOCOUTQ, b"\0\0\0\0")
        except (OSError, ValueError):
            return 0
        return struct.unpack("i", queued)[0]

    def hold_reading(self):
        """Nothing more is read from this connection until `release_reading` (any thread): what
        its peer sends waits in the socket, and the loop goes on serving the others. What was
        read already is still handled."""
        with self._lock:
            self._read_holds += 1

    def release_reading(self):
        with self._lock:
            self._read_holds -= 1
            resumed = not self._read_holds
        if resumed:
            # TLS may hold bytes it decrypted already, which the socket no longer shows.
            self._more = True
            self._wake()

    def _reading(self):
        return self.plan.read and not self._read_holds

    def close(self, clean=False):
        """Drop the connection; clean sends the TLS close alert first."""
        with self._lock:
            self._close_requested = "clean" if clean else "abrupt"
        self._wake()

    def recycle(self, payload):
        """The payload of a received frame of an unhashed type is no longer read: its buffer
        may take a later frame."""
        self._reader.recycle(payload)

    def _wake(self):
        # Before it is open the connection's thread polls; once open, the loop is woken (not
        # from its own thread, which takes what is queued before it waits again).
        loop = self._loop
        if loop is not None:
            loop.wake()

    # The connection's own thread, until it is open.

    def _run(self):
        try:
            if self.plan.accept == "reset":
                self._raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self._finish("reset")
                return
            if self.plan.accept == "stall":
                self.state = "handshaking"
                self._event("stalled")
                while not self.emulator._stopping.is_set() and self._close_requested is None:
                    self.emulator._stopping.wait(POLL)
                self._finish("stopped")
                return
            if self._handshake():
                self.emulator._loop.adopt(self)
        except Exception as e:  # keep the emulator alive; the test sees the error
            log.exception("connection %d failed", self.number)
            self.error = "%s: %s" % (type(e).__name__, e)
            self._finish("internal error")

    def _stopping(self):
        return self.emulator._stopping.is_set() or self._close_requested is not None

    def _handshake(self):
        self.state = "handshaking"
        if self.emulator.tls_front:
            return self._front_handshake()
        self._raw.setblocking(False)
        self._tls = self.emulator._context.wrap_socket(self._raw, server_side=True,
                                                      do_handshake_on_connect=False)
        with selectors.DefaultSelector() as sel:
            sel.register(self._tls, selectors.EVENT_READ)
            while not self._stopping():
                try:
                    self._tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    sel.modify(self._tls, selectors.EVENT_READ)
                except ssl.SSLWantWriteError:
                    sel.modify(self._tls, selectors.EVENT_WRITE)
                except (ssl.SSLError, OSError) as e:
                    self.error = "handshake: %s" % e
                    self._finish("handshake failed")
                    return False
                sel.select(POLL)
            else:
                self._finish("stopped")
                return False
        self.tls_version = self._tls.version()
        self.state = "open"
        self._event("open", tls=self.tls_version)
        if self.plan.on_connect:
            self.send(*self.plan.on_connect)
        return True

    def _front_handshake(self):
        """Hands the accepted socket to a TLS front; its plain side connects to a listener of
        this connection alone, so no other connection can take it."""
        listener = socket.create_server((HOST, 0))
        try:
            listener.setblocking(False)
            cert = self.emulator.certificate
            try:
                self._front = subprocess.Popen(
                    [self.emulator.tls_front, "--cert", os.path.abspath(cert.cert_path),
                     "--key", os.path.abspath(cert.key_path),
                     "--connect", str(listener.getsockname()[1])],
                    stdin=self._raw.fileno(), stdout=subprocess.DEVNULL, close_fds=True)
            except OSError as e:
                self.error = "TLS front: %s" % e
                self._finish("handshake failed")
                return False
            with selectors.DefaultSelector() as sel:
                sel.register(listener, selectors.EVENT_READ)
                while True:
                    if self._stopping():
                        self._finish("stopped")
                        return False
                    if sel.select(POLL):
                        plain, _ = listener.accept()
                        break
                    if self._front.poll() is not None:  # the handshake failed, or the peer left
                        self.error = "handshake: TLS front exited %d" % self._front.returncode
                        self._finish("handshake failed")
                        return False
        finally:
            listener.close()
        self._raw.close()  # the front holds the accepted socket now
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        plain.setblocking(False)
        self._raw = self._tls = plain
        self._ring = memoryview(bytearray(PLAIN_READ_SIZE))
        self.tls_version = "front"
        self.state = "open"
        self._event("open", tls=self.tls_version)
        if self.plan.on_connect:
            self.send(*self.plan.on_connect)
        return True

    # The loop's thread, once open.

    def _prepare(self, sel, now):
        """Before the loop waits: what the socket is to be watched for; False once the
        connection is finished."""
        if self.emulator._stopping.is_set():
            self._finish("stopped")
            return False
        if self._close_requested == "abrupt":
            self._finish("closed by test")
            return False
        self._take_due(now)
        pending = bool(self._outbuf) or self._inflight is not None
        if self._close_requested == "clean" and not pending:
            self._finish("closed by test", clean=True)
            return False
        want_write = pending and now >= self._next_write
        events = (selectors.EVENT_READ if self._reading() else 0) | \
                 (selectors.EVENT_WRITE if want_write else 0)
        if events != self._registered:
            if not self._registered:
                sel.register(self._tls, events, self)
            elif not events:
                sel.unregister(self._tls)
            else:
                sel.modify(self._tls, events, self)
            self._registered = events
        return True

    def _flush(self, now):
        """Writes what is due; False once the connection is finished."""
        if self._close_requested == "abrupt" or self.state == "closed":
            return self.state != "closed"  # the next turn finishes it
        self._take_due(now)
        if (self._outbuf or self._inflight is not None) and now >= self._next_write:
            return self._write()
        return True

    def _timeout(self, now):
        limits = [POLL]
        with self._lock:
            if self._incoming:
                limits.append(self._incoming[0][0] - now)
        if (self._outbuf or self._inflight) and self._next_write > now:
            limits.append(self._next_write - now)
        return max(0.0, min(limits))

    def _take_due(self, now):
        with self._lock:
            while self._incoming and self._incoming[0][0] <= now:
                data = self._incoming.popleft()[1]
                if data:
                    self._outbuf.append(memoryview(data))

    def _read(self):
        """Drain what arrived; False once the connection is gone. Over TLS the bytes are read
        straight into the memory the frame reader keeps them in (the ssl module hands over one
        record per call whatever the room). From a TLS front, whose plain stream comes in
        record-sized writes, many frames' worth is taken per system call and cut here: one
        call per record would cost the interpreter more than the bytes."""
        limit = self.plan.close_after_received
        plain = self._front is not None
        for _ in range(READS_PER_TURN):
            if self._close_requested is not None:
                return True  # a drop asked for while reading: nothing more arrives
            if self._read_holds:
                self._more = True  # once released, read on without waiting for the socket
                return True
            target = self._ring if plain else self._reader.buffer()
            if limit is not None:
                target = target[: max(1, limit - self.bytes_received)]
            try:
                n = self._tls.recv_into(target)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return True
            except (ssl.SSLError, OSError) as e:
                self.error = "read: %s" % e
                self._finish("read error")
                return False
            if not n:
                self._finish("closed by peer")
                return False
            self.bytes_received += n
            try:
                got = self._reader.feed(target[:n]) if plain else self._reader.filled(n)
            except fr.FrameError:
                got = []
            for frame in got:
                self._received(frame)
            if self._reader.failed:
                self.error = "frame: %s" % self._reader.failed
                self._event("bad frame", error=self._reader.failed)
                self._finish("bad frame")
                return False
            if limit is not None and self.bytes_received >= limit:
                self._finish("closed after %d bytes received" % limit)
                return False
            if plain and n < len(target):
                return True  # drained
        # Other connections get their turn; what is left is read on the next one (the loop
        # asks again without waiting: TLS may hold decrypted bytes the socket no longer shows).
        self._more = True
        return True

    def _received(self, frame):
        if self.emulator._intercepted(self, frame):
            return
        self.emulator._record(self, frame)
        replies = self.emulator._replies_for(self, frame)
        if replies and self.plan.reply:
            self.send(*replies, delay=self.plan.reply_delay)

    def _write(self):
        if self._inflight is None:
            size = self.plan.write_chunk or WRITE_SIZE
            limit = self.plan.close_after_sent
            if limit is not None:
                size = min(size, limit - self.bytes_sent)
            self._inflight = self._take_output(size)
        try:
            written = self._tls.send(self._inflight) if self._inflight else 0
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            return True
        except (ssl.SSLError, OSError) as e:
            self.error = "write: %s" % e
            self._finish("write error")
            return False
        self.bytes_sent += written
        self._notify_sent()
        self._inflight = self._inflight[written:] if written < len(self._inflight) else None
        if self.plan.write_pause:
            self._next_write = time.monotonic() + self.plan.write_pause
        limit = self.plan.close_after_sent
        if limit is not None and self.bytes_sent >= limit:
            self._finish("closed after %d bytes sent" % limit)
            return False
        return True

    def _take_output(self, size):
        """Up to size bytes from the front of the output: a slice of one queued buffer as it
        is, or small ones joined."""
        out = self._outbuf
        head = out.popleft()
        if len(head) >= size:
            if len(head) > size:
                out.appendleft(head[size:])
            return head[:size]
        parts, total = [head], len(head)
        while out and total < size:
            part = out[0]
            if total + len(part) > size:
                if len(part) >= 65536:
                    break  # a large buffer goes out on its own, uncopied
                out[0] = part[size - total:]
                part = part[:size - total]
            else:
                out.popleft()
            parts.append(part)
            total += len(part)
        return head if len(parts) == 1 else b"".join(parts)

    def _finish(self, reason, clean=False):
        if self.state == "closed":
            return
        sock = self._tls or self._raw
        if self._registered and self._loop is not None:
            self._loop.forget(self)
        if clean and isinstance(self._tls, ssl.SSLSocket):
            try:
                self._tls.setblocking(True)
                self._tls.settimeout(0.3)  # send the alert; do not wait long for the peer's
                sock = self._tls.unwrap()
            except (ssl.SSLError, OSError):
                pass
        try:
            sock.close()
        except OSError:
            pass
        if self._front is not None:
            # Its plain side is closed: it closes the TLS side and leaves (one still in the
            # handshake has nobody to tell).
            if self._tls is None:
                self._front.kill()
            try:
                self._front.wait(5)
            except subprocess.TimeoutExpired:
                self._front.kill()
                self._front.wait()
        self.close_reason = reason
        self.state = "closed"
        self._notify_sent()
        self._event("closed", reason=reason, error=self.error,
                    bytes_received=self.bytes_received, bytes_sent=self.bytes_sent)

    def _event(self, event_name, **details):
        self.emulator._event(dict(event=event_name, connection=self.number, port=self.port,
                                  **details))


class _Loop:
    """The one thread serving every open connection: it waits for any of their sockets (and
    for sends of other threads, which wake it), reads and handles what arrived, and writes
    what is due."""

    def __init__(self, emulator):
        self.emulator = emulator
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._sel.register(self._wake_r, selectors.EVENT_READ, None)
        self._woken = False  # a wake-up byte is on its way and not read yet
        self._lock = threading.Lock()
        self._adopted = []   # handed over and not served yet; guarded by _lock
        self._ended = False  # guarded by _lock: later connections finish on their own thread
        self._served = []    # the loop's thread only
        self.thread_id = None
        self.thread = threading.Thread(target=self._run, name="zmremu-loop", daemon=True)

    def start(self):
        self.thread.start()

    def adopt(self, conn):
        """Called by an open connection's own thread, which then ends."""
        with self._lock:
            if not self._ended:
                conn._loop = self
                self._adopted.append(conn)
        if conn._loop is None:
            conn._finish("stopped")
            return
        self.wake()

    def wake(self):
        # One byte until the loop has read it: a burst of sends costs one system call. The
        # loop's own thread needs none: it takes what is queued before it waits again.
        if self._woken or threading.get_ident() == self.thread_id:
            return
        self._woken = True
        try:
            self._wake_w.send(b"\0")
        except OSError:
            pass

    def forget(self, conn):
        try:
            self._sel.unregister(conn._tls)
        except (KeyError, ValueError):
            pass
        conn._registered = 0

    def _take_wake_up(self):
        # Read before the flag goes down: a send between the two would otherwise see the flag
        # down, write a byte that this read swallows, and leave the flag up with no byte behind
        # it, so every later send would wait for the poll. What was queued before the flag went
        # down is taken at the loop's top.
        try:
            self._wake_r.recv(4096)
        except BlockingIOError:
            pass
        self._woken = False

    def _guarded(self, conn, step, *args):
        """One step of one connection; a fault in it (a handler's, say) ends that connection
        only. False once the connection is finished."""
        try:
            return step(*args) and conn.state != "closed"
        except Exception as e:  # keep the emulator alive; the test sees the error
            log.exception("connection %d failed", conn.number)
            conn.error = "%s: %s" % (type(e).__name__, e)
            conn._finish("internal error")
            return False

    def _run(self):
        self.thread_id = threading.get_ident()
        stopping = self.emulator._stopping
        try:
            while True:
                with self._lock:
                    adopted, self._adopted = self._adopted, []
                    if stopping.is_set():
                        self._ended = True
                self._served.extend(adopted)
                now = time.monotonic()
                self._served = [c for c in self._served if self._guarded(c, c._prepare, self._sel, now)]
                if not self._served and stopping.is_set():
                    return
                timeout = 0.0 if any(c._more and c._reading() for c in self._served) else \
                    min([POLL] + [c._timeout(now) for c in self._served])
                ready = self._sel.select(timeout)
                # What this reading records is written out before anything it answers is.
                with self.emulator.events_held():
                    for key, mask in ready:
                        if key.data is None:
                            self._take_wake_up()
                        elif mask & selectors.EVENT_READ and key.data.state != "closed":
                            key.data._more = False
                            self._guarded(key.data, key.data._read)
                    for conn in self._served:
                        if conn._more and conn.state != "closed" and conn._reading():
                            conn._more = False
                            self._guarded(conn, conn._read)
                now = time.monotonic()
                for conn in self._served:
                    if conn.state != "closed":
                        self._guarded(conn, conn._flush, now)
                self._served = [c for c in self._served if c.state != "closed"]
        except Exception:
            log.exception("the connections' loop failed")
            with self._lock:
                self._ended = True
                adopted, self._adopted = self._adopted, []
            for conn in self._served + adopted:
                try:
                    conn._finish("internal error")
                except Exception:
                    log.exception("connection %d not finished", conn.number)
        finally:
            self._sel.close()

    def close(self):
        """After the thread ended."""
        self._wake_r.close()
        self._wake_w.close()


class Emulator:
    """The emulated service. Use as a context manager or call start() and stop()."""

    def __init__(self, ports=(0,), state_dir=None, certificate=None, echo=True,
                 closed_ports=(), extra_hosts=(), max_frame=fr.DEFAULT_MAX_FRAME,
                 max_uncompressed=fr.DEFAULT_MAX_UNCOMPRESSED, keep_limit=fr.DEFAULT_KEEP_LIMIT,
                 on_event=None, tls_front=None, events_held=None):
        self.requested_ports = list(ports)
        self.tls_front = tls_front
        # Further loopback addresses listening on the same port numbers: a login
        # redirect names a host, and the agent keeps its configured ports.
        self.extra_hosts = list(extra_hosts)
        self.ports = []
        self.state_dir = state_dir
        self.certificate = certificate
        self.echo = echo
        self.max_frame = max_frame
        self.max_uncompressed = max_uncompressed
        self.keep_limit = keep_limit
        self.on_event = on_event
        # A context in which on_event may hold what it records until the context ends (the
        # loop's reading and handling, which sends nothing before it ends): one write of the
        # record per turn instead of one per event.
        self.events_held = events_held or contextlib.nullcontext
        self.connections = []
        self.events = []
        self._closed_at_start = set(closed_ports)
        self._handlers = {}
        self._interceptors = []
        self.unhashed_types = set()  # frame types the readers of later connections do not hash
        self.kept_types = set()  # frame types they keep whole whatever their size
        self._id_replies = {}
        self._port_plans = {}
        self._queued_plans = collections.deque()  # (port index or None, Plan)
        self._listeners = {}  # (port index, host) -> listening socket, owned by the accept thread
        self._closing = []  # (port index, event) for the accept thread
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._acceptor = None
        self._loop = None
        self._wake_r = self._wake_w = None
        self._tmpdir = None
        self._context = None
        self.rates = RateLimits()  # scripted bytes per second, per direction

    # Life cycle.

    def start(self):
        if self.certificate is None:
            if self.state_dir is None:
                self._tmpdir = tempfile.TemporaryDirectory(prefix="zmremu-")
            self.certificate = make_certificate(self.state_dir or self._tmpdir.name)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.certificate.cert_path, self.certificate.key_path)
        self._context = ctx
        for index, port in enumerate(self.requested_ports):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((HOST, port))
            self.ports.append(sock.getsockname()[1])
            if index in self._closed_at_start:
                sock.close()  # the port number is reported, and refused
                continue
            sock.listen(64)
            sock.setblocking(False)
            self._listeners[(index, HOST)] = sock
        for host in self.extra_hosts:
            for index, port in enumerate(self.ports):
                if index in self._closed_at_start:
                    continue
                family = socket.AF_INET6 if ":" in host else socket.AF_INET  # "::1" too
                sock = socket.socket(family, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind((host, port))
                sock.listen(64)
                sock.setblocking(False)
                self._listeners[(index, host)] = sock
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._loop = _Loop(self)
        self._loop.start()
        self._acceptor = threading.Thread(target=self._accept_loop, name="zmremu-accept", daemon=True)
        self._acceptor.start()
        self._event(dict(event="started", ports=self.ports, fingerprint=self.fingerprint))
        return self

    def stop(self):
        if self._acceptor is None:
            return
        self._stopping.set()
        self.rates.stop()
        self._wake_acceptor()
        self._acceptor.join(5)
        for conn in list(self.connections):
            conn.thread.join(5)  # a handshake, or a stalled connection: each sees the stop
        self._loop.wake()
        self._loop.thread.join(5)  # every open connection finished
        self._loop.close()
        for sock in self._listeners.values():
            sock.close()
        self._listeners.clear()
        self._wake_r.close()
        self._wake_w.close()
        self._acceptor = None
        if self._tmpdir is not None:
            self._tmpdir.cleanup()
            self._tmpdir = None
        self._event(dict(event="stopped"))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def fingerprint(self):
        return self.certificate.fingerprint if self.certificate else None

    # Scripting.

    def handle(self, msg_type, handler):
        """handler(connection, frame) returns a Frame, raw bytes, a list of them, or None.
        handler None removes the entry."""
        with self._cond:
            if handler is None:
                self._handlers.pop(msg_type, None)
            else:
                self._handlers[msg_type] = handler

    def intercept(self, fn):
        """fn(connection, frame) -> True takes a frame over before it is recorded or answered
        (e.g. the uploads module: its frames are recorded without their payloads); a callable
        in place of True is called once the frame is recorded (what the frame set off then
        comes after it in the record)."""
        with self._cond:
            self._interceptors.append(fn)

    def reply_to(self, msg_id, *replies):
        """Answer the next message that carries msg_id with these frames or bytes."""
        with self._cond:
            self._id_replies[msg_id] = list(replies)

    def set_port_plan(self, port_index, plan):
        with self._cond:
            self._port_plans[port_index] = plan

    def queue_plan(self, plan, port_index=None, count=1):
        """The next count connections (on that port, or on any) follow plan."""
        with self._cond:
            for _ in range(count):
                self._queued_plans.append((port_index, plan))

    def close_port(self, port_index, timeout=5.0):
        """Stop listening: later connections to that port are refused."""
        done = threading.Event()
        with self._cond:
            self._closing.append((port_index, done))
        self._wake_acceptor()
        if not done.wait(timeout):
            raise TimeoutError("emulator: port %d not closed" % port_index)

    def send(self, *items, delay=0.0):
        """Push frames to the latest open connection."""
        conn = self.wait_for(lambda: self._latest_open(), timeout=5)
        conn.send(*items, delay=delay)
        return conn

    # Record.

    @property
    def received(self):
        with self._cond:
            return [f for c in self.connections for f in c.frames]

    @property
    def bytes_received(self):
        return sum(c.bytes_received for c in self.connections)

    def traffic(self):
        """Messages and bytes of every connection so far, both ways (bytes as the frames carry
        them, before TLS)."""
        with self._cond:
            connections = list(self.connections)
            received = sum(len(c.frames) for c in connections)
        return {"connections": len(connections), "frames_received": received,
                "frames_sent": sum(c.frames_sent for c in connections),
                "bytes_received": sum(c.bytes_received for c in connections),
                "bytes_sent": sum(c.bytes_sent for c in connections)}

    def wait_for(self, predicate, timeout=5.0):
        """Wait until predicate() is truthy and return its value; TimeoutError otherwise."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("emulator: condition not met within %.1f s" % timeout)
                self._cond.wait(min(left, POLL))

    def wait_frames(self, count, timeout=5.0):
        return self.wait_for(lambda: len(self.received) >= count and self.received, timeout)

    def wait_connection(self, state="open", timeout=5.0, number=None):
        def found():
            for c in self.connections:
                if c.state == state and (number is None or c.number == number):
                    return c
            return None
        return self.wait_for(found, timeout)

    def _latest_open(self):
        for c in reversed(self.connections):
            if c.state == "open":
                return c
        return None

    def record_event(self, event):
        """Add an event of another part of the service (e.g. the web API) to the record."""
        self._event(dict(event))

    # Internals.

    def _wake_acceptor(self):
        try:
            self._wake_w.send(b"\0")
        except OSError:
            pass

    def _accept_loop(self):
        sel = selectors.DefaultSelector()
        sel.register(self._wake_r, selectors.EVENT_READ, None)
        for (index, _), sock in self._listeners.items():
            sel.register(sock, selectors.EVENT_READ, index)
        try:
            while not self._stopping.is_set():
                with self._cond:
                    closing, self._closing = self._closing, []
                for index, done in closing:
                    for key in [k for k in self._listeners if k[0] == index]:
                        sock = self._listeners.pop(key)
                        sel.unregister(sock)
                        sock.close()
                    done.set()
                for key, _ in sel.select(POLL):
                    if key.data is None:
                        try:
                            self._wake_r.recv(4096)
                        except BlockingIOError:
                            pass
                        continue
                    try:
                        sock, _ = key.fileobj.accept()
                        self._start_connection(sock, key.data)
                    except OSError as e:  # e.g. the peer reset before we looked at it
                        log.info("accept on port index %s: %s", key.data, e)
        finally:
            sel.close()

    def _start_connection(self, sock, port_index):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._cond:
            plan = self._take_plan(port_index)
            conn = Connection(self, len(self.connections) + 1, sock, port_index, plan)
            self.connections.append(conn)
        conn._event("accepted", port_index=port_index, host=conn.host, peer="%s:%d" % conn.peer[:2])
        conn.thread.start()

    def _take_plan(self, port_index):
        for i, (index, plan) in enumerate(self._queued_plans):
            if index == port_index or index is None:
                del self._queued_plans[i]
                return plan
        return self._port_plans.get(port_index) or Plan()

    def _record(self, conn, frame):
        with self._cond:
            conn.frames.append(frame)
            self._cond.notify_all()
        log.debug("received on %d: %s(%d) id %d flags 0x%x size %d", conn.number,
                  msgtypes.name_of(frame.type), frame.type, frame.id, frame.flags, frame.size)
        conn._event("frame", **frame.summary())

    def _intercepted(self, conn, frame):
        with self._cond:
            interceptors = list(self._interceptors)
        for fn in interceptors:
            taken = fn(conn, frame)
            if taken:
                light = fr.Frame(frame.type, frame.id, None, frame.flags, size=frame.size,
                                 md5=frame.md5, wire_size=frame.wire_size)
                with self._cond:
                    conn.frames.append(light)
                    self._cond.notify_all()
                if frame.type != fr.CHUNK_TYPE:  # thousands per upload: the upload event says it
                    conn._event("frame", **light.summary())
                if callable(taken):
                    taken()
                return True
        return False

    def _replies_for(self, conn, frame):
        with self._cond:
            if frame.id in self._id_replies:
                return self._id_replies.pop(frame.id)
            handler = self._handlers.get(frame.type)
        if handler is not None:
            return _as_list(handler(conn, frame))
        if self.echo and frame.payload is not None:
            return [fr.Frame(frame.type, frame.id, frame.payload, frame.flags)]
        return []

    def _event(self, event):
        event.setdefault("time", time.time())
        with self._cond:
            self.events.append(event)
            self._cond.notify_all()
        if self.on_event is not None:
            try:
                self.on_event(event)
            except Exception:
                log.exception("event hook failed")
