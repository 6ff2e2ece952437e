"""A scripted LAN client for tests in other languages: it connects to an agent's listener, sends
its approval, and then takes one command per line on standard input and prints what came back,
one line per answer, so a test drives it step by step. The server's messages are sorted by
transfer id, so several transfers can run at once. One thread does all of it (an SSL object must
not be read and written from two threads at once): between commands it reads whatever the server
sends.

    python3 -m zmremu.lanclient --port N --cert c.crt --key c.key [--peer-cert s.crt]
                                [--name NAME] [--rcid ID]

Printed first: "peer <signature>" and, once the server approved this client,
"approved <payload>". Commands and their answers:

    ping TEXT                        pong TEXT
    check SERVERID MD5 KEY [nocache] hasfile KEY yes|no
    get TID SERVERID MD5 KEY [SIZE]  (nothing: the request goes out)
    wait TID                         file TID <md5 of the bytes> <byte count> <chunk count>
                                     | error TID TEXT | lost TID (the connection went first)
    push TID MD5 SIZE SEED KEY [N]   pushed TID OFFSET | refused TID TEXT
                                     (content made from SEED; with N only the first N chunks
                                     go, and the push stays open)
    pause                            paused (nothing more is read from the server until resume)
    resume                           resumed
    open COUNT                       opened OK REFUSED (further connections of this peer, with
                                     the same certificate and id 0, kept open until quit)
    quit                             (closes everything)

Whenever the server closes the connection "closed" is printed once. Errors in the commands
print "bad <line>". Content of a push: byte i of seed s is the high byte of the linear
congruential sequence x = x * 1103515245 + 12345 (mod 2^32) started at s, as the tests make it.
"""

import argparse
import hashlib
import json
import os
import select
import socket
import ssl
import sys
import time

from zmremu import lanfiles, lanpeer


def content(size, seed):
    x, out = seed & 0xFFFFFFFF, bytearray(size)
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def _text(value):
    return json.dumps(value, separators=(",", ":")).encode()


def _json(payload):
    try:
        value = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


class Client:
    def __init__(self, conn, out):
        self.conn = conn
        self.out = out
        self.transfers = {}      # tid -> {"md5", "bytes", "chunks", "end"}
        self.pushes = {}         # tid -> ("start", offset) or ("error", text)
        self.checks = []         # payloads of fsa_response_file_check
        self.pongs = []
        self.approved = None
        self.closed = False
        self.extra = []
        self.peer = None
        self.port = 0
        self.paused = False

    def say(self, line):
        print(line, file=self.out, flush=True)

    def pump(self, timeout):
        """Reads one message, waiting at most `timeout` seconds for it."""
        if self.closed:
            return
        try:
            msg_type, _msg_id, payload = self.conn.read_message(timeout)
        except socket.timeout:
            return
        except (EOFError, ssl.SSLError, OSError, lanpeer.LanFrameError):
            # The server went: so does this side, as a peer would.
            self.closed = True
            self.conn.close()
            self.say("closed")
            return
        self._take(msg_type, payload)

    def buffered(self):
        return not self.closed and (bool(self.conn.pending) or self.conn.tls.pending() > 0)

    def _transfer(self, tid):
        return self.transfers.setdefault(tid, {"md5": hashlib.md5(), "bytes": 0, "chunks": 0, "end": None})

    def _take(self, msg_type, payload):
        if msg_type == lanpeer.APPROVED:
            self.approved = payload
        elif msg_type == lanpeer.PONG:
            self.pongs.append(payload)
        elif msg_type == lanpeer.RESPONSE_FILE_CHECK:
            self.checks.append(_json(payload))
        elif msg_type == lanpeer.PUSH_CHUNK and len(payload) >= 8:
            t = self._transfer(int.from_bytes(payload[:4], "big"))
            t["chunks"] += 1
            if len(payload) == 8:
                t["end"] = ("file",)
            else:
                t["md5"].update(payload[8:])
                t["bytes"] += len(payload) - 8
        elif msg_type == lanpeer.SEND_ERROR:
            body = _json(payload)
            self._transfer(body.get("transferid", 0))["end"] = ("error", str(body.get("error", "")))
        elif msg_type == lanpeer.START_SEND_FILE:
            body = _json(payload)
            self.pushes[body.get("transferid", 0)] = ("start", int(body.get("offset", 0)))
        elif msg_type == lanpeer.RECEIVE_ERROR:
            body = _json(payload)
            self.pushes[body.get("transferid", 0)] = ("error", str(body.get("error", "")))

    def _wait(self, ready, timeout):
        deadline = time.monotonic() + timeout
        while not ready() and not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.pump(min(left, 0.5))
        return ready()

    def command(self, words, timeout):
        op = words[0]
        if op == "ping" and len(words) == 2:
            count = len(self.pongs)
            self.conn.send_message(lanpeer.PING, words[1].encode())
            if self._wait(lambda: len(self.pongs) > count, timeout):
                self.say("pong %s" % self.pongs[count].decode("utf-8", "replace"))
        elif op == "check" and len(words) in (4, 5):
            count = len(self.checks)
            request = {"serverid": words[1], "md5": words[2], "key": words[3]}
            if len(words) == 5:
                request["noCache"] = "yes"
            self.conn.send_message(lanpeer.REQ_HAS_FILE_CHECK, _text(request))
            if self._wait(lambda: len(self.checks) > count, timeout):
                answer = self.checks[count]
                self.say("hasfile %s %s" % (answer.get("key", ""), answer.get("hasfile", "")))
        elif op == "get" and len(words) in (5, 6):
            tid = int(words[1])
            self.transfers.pop(tid, None)
            self.conn.send_message(lanpeer.REQ_RECEIVE_FILE, _text({
                "transferid": tid, "projectid": "p", "serverid": words[2], "md5": words[3], "key": words[4],
                "timestamp": 0, "size": int(words[5]) if len(words) == 6 else 0, "chunkOffset": -1,
                "range": -1, "offset": 0}))
        elif op == "wait" and len(words) == 2:
            tid = int(words[1])
            self._wait(lambda: tid in self.transfers and self.transfers[tid]["end"] is not None, timeout)
            t = self.transfers.get(tid)
            if t is None or t["end"] is None:
                self.say("lost %d" % tid)
            elif t["end"][0] == "error":
                self.say("error %d %s" % (tid, t["end"][1]))
            else:
                self.say("file %d %s %d %d" % (tid, t["md5"].hexdigest(), t["bytes"], t["chunks"]))
        elif op == "push" and len(words) in (6, 7):
            tid, md5, size, seed, key = int(words[1]), words[2], int(words[3]), int(words[4]), words[5]
            first = int(words[6]) if len(words) == 7 else -1
            self.conn.send_message(lanpeer.REQ_SEND_FILE, _text({
                "transferid": tid, "projectid": "p", "parentid": "q", "serverid": "s%d" % tid, "md5": md5,
                "size": size, "timestamp": 1, "projectpath": "/p/f%d" % tid, "changedbyid": 1, "key": key}))
            if not self._wait(lambda: tid in self.pushes, timeout):
                self.say("refused %d no-answer" % tid)
                return
            kind, value = self.pushes[tid]
            if kind == "error":
                self.say("refused %d %s" % (tid, value))
                return
            if first >= 0:
                # Only what goes out is made: the rest of a large push is never sent.
                body = content(min(size, value + first * lanpeer.MAX_CHUNK_DATA), seed)
                chunks = [body[i:i + lanpeer.MAX_CHUNK_DATA] for i in range(value, len(body), lanpeer.MAX_CHUNK_DATA)]
                chunks = chunks[:first]
            else:
                chunks = lanfiles.cut(content(size, seed), value)
            for chunk_id, data in enumerate(chunks, start=1):
                self.conn.send_message(lanpeer.PUSH_CHUNK, lanpeer.chunk_payload(tid, chunk_id, data))
            self.say("pushed %d %d" % (tid, value))
        elif op in ("pause", "resume") and len(words) == 1:
            self.paused = op == "pause"
            self.say("paused" if self.paused else "resumed")
        elif op == "open" and len(words) == 2:
            ok = refused = 0
            for _ in range(int(words[1])):
                try:
                    conn = self.peer.connect(self.port, timeout)
                    conn.approve_as_client("extra", 0)
                    msg_type, _msg_id, _payload = conn.read_message(timeout)
                    if msg_type != lanpeer.APPROVED:
                        raise lanpeer.LanFrameError("no approval")
                    self.extra.append(conn)
                    ok += 1
                except (EOFError, ssl.SSLError, OSError, lanpeer.LanFrameError, socket.timeout):
                    refused += 1
            self.say("opened %d %d" % (ok, refused))
        else:
            self.say("bad %s" % " ".join(words))

    def close(self):
        for conn in self.extra:
            conn.close()
        if not self.closed:
            try:
                self.conn.tls.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()


def main(argv=None, stdin_fd=0, out=None):
    out = out or sys.stdout
    parser = argparse.ArgumentParser(prog="python3 -m zmremu.lanclient")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--peer-cert")
    parser.add_argument("--name", default="lanclient")
    parser.add_argument("--rcid", type=int, default=7)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args(argv)
    peer = lanpeer.LanPeer(args.cert, args.key, peer_cert_path=args.peer_cert)
    try:
        conn = peer.connect(args.port, args.timeout)
    except (ssl.SSLError, OSError) as e:
        print("error %s: %s" % (type(e).__name__, e), file=out, flush=True)
        return 1
    client = Client(conn, out)
    client.peer, client.port = peer, args.port
    client.say("peer %s" % conn.peer_signature)
    try:
        conn.approve_as_client(args.name, args.rcid)
        if client._wait(lambda: client.approved is not None, args.timeout):
            client.say("approved %s" % client.approved.decode("utf-8", "replace"))
        pending = b""
        while True:
            while b"\n" in pending:
                line, _, pending = pending.partition(b"\n")
                words = line.decode("utf-8", "replace").split()
                if words == ["quit"]:
                    return 0
                if words:
                    try:
                        client.command(words, args.timeout)
                    except (ValueError, IndexError):
                        client.say("bad %s" % " ".join(words))
            if client.buffered() and not client.paused:
                client.pump(0.5)
                continue
            watched = [stdin_fd] if client.closed or client.paused else [stdin_fd, conn.tls.fileno()]
            readable, _, _ = select.select(watched, [], [], 1.0)
            if stdin_fd in readable:
                data = os.read(stdin_fd, 4096)
                if not data:
                    return 0
                pending += data
            elif readable:
                client.pump(0.5)
    except (EOFError, ssl.SSLError, OSError):
        return 0
    finally:
        client.close()


if __name__ == "__main__":
    raise SystemExit(main())
