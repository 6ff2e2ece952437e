"""A LAN peer written from the protocol's description, for tests of the agent's LAN side:
the frame codec, TLS with its own certificate, the client and server sides of the approval
exchange, ping and pong, and scripted messages.

Frame (big-endian): total length u32 (payload + 12), two reserved zero bytes, the type's low 16
bits, the id u32, then the payload. A total length below 12 or above 4 MiB cannot be framed.

    peer = LanPeer(cert_path, key_path)                 # its own certificate
    port = peer.listen()                                # server side on 127.0.0.1
    conn = peer.accept(timeout=5)                       # TLS done; conn.peer_signature
    msg = conn.read_message()                           # (type, id, payload)
    conn.send_message(PING, b"42")                      # numbered from 1; id 0 is kept
    conn = LanPeer(...).connect(port)                   # client side
    conn.approve_as_client("name", 7)                   # "fsa_connection_approved" JSON

The peer's certificate is requested and accepted whatever it is (trusting it directly), since
peers approve each other by the certificate's SHA-1 through the service.
"""

import hashlib
import json
import socket
import ssl
import struct
import threading

HEADER = 12
MAX_FRAME = 4 * 1024 * 1024
MAX_CHUNK_DATA = 262144

APPROVED, PING, PONG = 3, 4, 5
REQ_RECEIVE_FILE, REQ_SEND_FILE, START_SEND_FILE = 6, 7, 8
RECEIVE_ERROR, SEND_ERROR, REQ_ABORT_RECEIVE, PUSH_CHUNK = 9, 10, 11, 12
UPDATE_CACHE_FILEKEY, REQ_HAS_FILE_CHECK, RESPONSE_FILE_CHECK = 13, 14, 15

NAMES = {-1: "fsa_undefined", 3: "fsa_connection_approved", 4: "fsa_ping", 5: "fsa_pong",
         6: "fsa_req_receive_file", 7: "fsa_req_send_file", 8: "fsa_start_send_file",
         9: "fsa_receive_error", 10: "fsa_send_error", 11: "fsa_req_abort_receive",
         12: "fsa_push_chunk", 14: "fsa_req_has_file_check", 15: "fsa_response_file_check"}


def name_of(msg_type):
    return NAMES.get(msg_type, "<UNKNOWN>")


class LanFrameError(Exception):
    pass


def encode(msg_type, msg_id, payload=b""):
    payload = bytes(payload)
    if len(payload) + HEADER > MAX_FRAME:
        raise LanFrameError("frame above 4 MiB")
    return struct.pack(">IHHI", len(payload) + HEADER, 0, msg_type & 0xFFFF, msg_id) + payload


def chunk_payload(transfer_id, chunk_id, data=b""):
    return struct.pack(">II", transfer_id, chunk_id) + bytes(data)


class FrameReader:
    """Cuts a byte stream into (type, id, payload); a broken header raises LanFrameError."""

    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        messages = []
        while len(self.buffer) >= HEADER:
            total, _reserved, msg_type, msg_id = struct.unpack(">IHHI", self.buffer[:HEADER])
            if total < HEADER or total > MAX_FRAME:
                raise LanFrameError("total length %d" % total)
            if len(self.buffer) < total:
                break
            messages.append((msg_type, msg_id, bytes(self.buffer[HEADER:total])))
            del self.buffer[:total]
        return messages


class LanConnection:
    def __init__(self, tls):
        self.tls = tls
        self.reader = FrameReader()
        self.pending = []
        self.counter = 0
        self._lock = threading.Lock()
        der = tls.getpeercert(binary_form=True)
        self.peer_signature = hashlib.sha1(der).hexdigest() if der else ""

    def send_message(self, msg_type, payload=b"", msg_id=None):
        """Numbers the message (1, 2, ...) unless msg_id is 0; returns the id."""
        with self._lock:
            if msg_id != 0:
                self.counter += 1
                msg_id = self.counter
            self.tls.sendall(encode(msg_type, msg_id, payload))
        return msg_id

    def send_raw(self, data):
        self.tls.sendall(bytes(data))

    def read_message(self, timeout=5.0):
        self.tls.settimeout(timeout)
        while not self.pending:
            data = self.tls.recv(65536)
            if not data:
                raise EOFError("peer closed")
            self.pending.extend(self.reader.feed(data))
        return self.pending.pop(0)

    def approve_as_client(self, name, rcid):
        return self.send_message(APPROVED, json.dumps({"name": name, "rcid": rcid}, separators=(",", ":")).encode())

    def approve_as_server(self, cache_on=False):
        return self.send_message(APPROVED, b"CacheOn" if cache_on else b"")

    def answer_pings(self, count, timeout=5.0):
        """Server side: answers the next count pings with pongs carrying their payload."""
        for _ in range(count):
            msg_type, _msg_id, payload = self.read_message(timeout)
            if msg_type == PING:
                self.send_message(PONG, payload)

    def close(self):
        try:
            self.tls.close()
        except OSError:
            pass


class LanPeer:
    def __init__(self, cert_path, key_path, peer_cert_path=None):
        self.cert_path = cert_path
        self.key_path = key_path
        self.peer_cert_path = peer_cert_path
        self.listener = None

    def _context(self, server):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server else ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(self.cert_path, self.key_path)
        context.check_hostname = False
        if self.peer_cert_path:
            # Python's ssl has no callback that accepts any certificate: the peer's own
            # (self-signed) certificate is trusted directly instead.
            context.load_verify_locations(self.peer_cert_path)
            context.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
            context.verify_mode = ssl.CERT_REQUIRED
        else:
            context.verify_mode = ssl.CERT_NONE
        return context

    def listen(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        return self.listener.getsockname()[1]

    def accept(self, timeout=5.0):
        self.listener.settimeout(timeout)
        raw, _ = self.listener.accept()
        raw.settimeout(timeout)
        return LanConnection(self._context(True).wrap_socket(raw, server_side=True))

    def connect(self, port, timeout=5.0):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        return LanConnection(self._context(False).wrap_socket(raw, server_hostname=None))

    def close(self):
        if self.listener:
            self.listener.close()
            self.listener = None


def main(argv=None):
    """The server side for tests in other languages: prints "port N", accepts one connection,
    prints "peer <signature of the client's certificate>" and "approved <payload>" when the
    client's approval arrives, answers it (with "CacheOn" when --cache-on), answers --pings pings,
    then reads until the client closes and prints "closed"."""
    import argparse
    import sys
    parser = argparse.ArgumentParser(prog="python3 -m zmremu.lanpeer")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--peer-cert")
    parser.add_argument("--cache-on", action="store_true")
    parser.add_argument("--pings", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args(argv)
    peer = LanPeer(args.cert, args.key, peer_cert_path=args.peer_cert)
    print("port %d" % peer.listen(), flush=True)
    conn = peer.accept(args.timeout)
    print("peer %s" % conn.peer_signature, flush=True)
    try:
        msg_type, msg_id, payload = conn.read_message(args.timeout)
        if msg_type != APPROVED:
            print("unexpected %s" % name_of(msg_type), flush=True)
            return 1
        print("approved %d %s" % (msg_id, payload.decode("utf-8", "replace")), flush=True)
        conn.approve_as_server(cache_on=args.cache_on)
        conn.answer_pings(args.pings, args.timeout)
        while True:
            conn.read_message(args.timeout)
    except (EOFError, ssl.SSLError, OSError):
        print("closed", flush=True)
    finally:
        conn.close()
        peer.close()
    sys.stdout.flush()
    return 0


# The client side as a program (this peer connects to an agent's listener).

def run_client(conn, name, rcid, pings, timeout, out):
    """The client's half of the exchange on a connected peer: sends its approval, waits for the
    server's, sends `pings` pings (payload: its rcid as decimal text) and reads a pong for each.
    Writes "approved <id> <payload>" and "pong <id> <payload>" lines to out; returns the pongs'
    (id, payload) pairs. The server may hold its messages until it has checked this peer."""
    conn.approve_as_client(name, rcid)
    msg_type, msg_id, payload = conn.read_message(timeout)
    if msg_type != APPROVED:
        raise LanFrameError("expected the approval, got %s" % name_of(msg_type))
    print("approved %d %s" % (msg_id, payload.decode("utf-8", "replace")), file=out, flush=True)
    pongs = []
    for _ in range(pings):
        conn.send_message(PING, b"%d" % rcid)
        msg_type, msg_id, payload = conn.read_message(timeout)
        if msg_type != PONG:
            raise LanFrameError("expected a pong, got %s" % name_of(msg_type))
        print("pong %d %s" % (msg_id, payload.decode("utf-8", "replace")), file=out, flush=True)
        pongs.append((msg_id, payload))
    return pongs


def client_main(argv=None, out=None):
    """`python3 -m zmremu.lanpeer client --port N --cert … --key …`: connects to 127.0.0.1:N,
    prints "peer <signature of the server's certificate>", runs the client's exchange
    (run_client), closes and prints "closed"; on a failure prints "error <text>" and returns 1."""
    import argparse
    import sys
    out = out or sys.stdout
    parser = argparse.ArgumentParser(prog="python3 -m zmremu.lanpeer client")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--peer-cert")
    parser.add_argument("--name", default="lanpeer")
    parser.add_argument("--rcid", type=int, default=7)
    parser.add_argument("--pings", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args(argv)
    conn = None
    try:
        conn = LanPeer(args.cert, args.key, peer_cert_path=args.peer_cert).connect(args.port, args.timeout)
        print("peer %s" % conn.peer_signature, file=out, flush=True)
        run_client(conn, args.name, args.rcid, args.pings, args.timeout, out)
    except (EOFError, ssl.SSLError, OSError, LanFrameError) as e:
        print("error %s: %s" % (type(e).__name__, e), file=out, flush=True)
        return 1
    finally:
        if conn:
            conn.close()
    print("closed", file=out, flush=True)
    return 0


if __name__ == "__main__":
    import sys as _sys
    if _sys.argv[1:2] == ["client"]:
        raise SystemExit(client_main(_sys.argv[2:]))
    raise SystemExit(main())
