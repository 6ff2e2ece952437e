"""File transfers of the LAN peer (zmremu.lanpeer): as a server it serves the files of a folder
by server id, answers has-file checks and accepts or refuses cache pushes; as a client it asks
for a file and pushes content. Scripted faults: stall after some chunks, drop the connection
mid-file, answer with an error, or serve changed content.

    server = FileServer(conn, folder)                  # conn: an approved LanConnection
    server.script = {"big": ("drop", 1)}               # by server id: (fault, chunks first)
    server.run(timeout=10)                             # until the client closes

Chunks carry at most 256 KiB, ids from 1, and an empty chunk ends the content (also an empty
file's only chunk). A request's "offset" counts from its "chunkOffset" when one is given, and
"range" limits the bytes (-1 for all).
"""

import json
import os
import socket
import ssl

from zmremu import lanpeer


def _json(payload):
    try:
        value = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def _text(value):
    return json.dumps(value, separators=(",", ":")).encode()


def cut(content, offset=0, chunk_offset=-1, length=-1):
    """The data chunks a request gets, the empty end chunk included."""
    start = (chunk_offset if chunk_offset >= 0 else 0) + offset
    end = len(content) if length < 0 else min(len(content), (chunk_offset if chunk_offset >= 0 else 0) + length)
    data = content[start:end] if start < end else b""
    chunks = [data[i:i + lanpeer.MAX_CHUNK_DATA] for i in range(0, len(data), lanpeer.MAX_CHUNK_DATA)]
    return chunks + [b""]


class FileServer:
    """Serves one approved connection. `script` maps a server id to (fault, count):
    ("stall", n) sends n chunks and then nothing; ("drop", n) closes the connection after n
    chunks; ("error", text) answers fsa_send_error with the text; ("modified", n) sends n chunks
    and then "FILE_MODIFIED". Push announcements ("fsa_req_send_file") are accepted from offset
    `push_offset` unless their server id is in `refuse_pushes` ("NOT_NEEDED")."""

    def __init__(self, conn, folder):
        self.conn = conn
        self.folder = folder
        self.script = {}
        self.refuse_pushes = set()
        self.push_offset = 0
        self.pushed = {}  # transfer id -> bytes received
        self.log = []     # (type name, payload) of every message received

    def _path(self, server_id):
        # Only plain names of the folder: a request must not reach outside it.
        if not server_id or "/" in server_id or server_id in (".", ".."):
            return None
        path = os.path.join(self.folder, server_id)
        return path if os.path.isfile(path) and not os.path.islink(path) else None

    def _error(self, transfer_id, text):
        self.conn.send_message(lanpeer.SEND_ERROR, _text({"transferid": transfer_id, "error": text}))

    def serve_request(self, request):
        """Answers one "fsa_req_receive_file"; False when the script dropped the connection."""
        transfer_id = request.get("transferid", 0)
        server_id = request.get("serverid", "")
        fault, count = self.script.get(server_id, (None, 0))
        if fault == "error":
            self._error(transfer_id, count)
            return True
        path = self._path(server_id)
        if path is None:
            self._error(transfer_id, "FILE_NOT_FOUND")
            return True
        with open(path, "rb") as f:
            content = f.read()
        chunks = cut(content, int(request.get("offset", 0)), int(request.get("chunkOffset", -1)),
                     int(request.get("range", -1)))
        for chunk_id, data in enumerate(chunks, start=1):
            if fault in ("stall", "drop", "modified") and chunk_id > count:
                if fault == "drop":
                    self.conn.close()
                    return False
                if fault == "modified":
                    self._error(transfer_id, "FILE_MODIFIED")
                return True
            self.conn.send_message(lanpeer.PUSH_CHUNK, lanpeer.chunk_payload(transfer_id, chunk_id, data))
        return True

    def handle(self, msg_type, payload):
        """One received message; False when the connection is gone."""
        self.log.append((lanpeer.name_of(msg_type), payload))
        if msg_type == lanpeer.PING:
            self.conn.send_message(lanpeer.PONG, payload)
        elif msg_type == lanpeer.REQ_RECEIVE_FILE:
            return self.serve_request(_json(payload))
        elif msg_type == lanpeer.REQ_HAS_FILE_CHECK:
            request = _json(payload)
            has = self._path(request.get("serverid", "")) is not None
            self.conn.send_message(lanpeer.RESPONSE_FILE_CHECK,
                                   _text({"key": request.get("key", ""), "hasfile": "yes" if has else "no"}))
        elif msg_type == lanpeer.REQ_SEND_FILE:
            request = _json(payload)
            transfer_id = request.get("transferid", 0)
            if request.get("serverid", "") in self.refuse_pushes:
                self.conn.send_message(lanpeer.RECEIVE_ERROR, _text({"transferid": transfer_id, "error": "NOT_NEEDED"}))
            else:
                self.pushed[transfer_id] = b""
                self.conn.send_message(lanpeer.START_SEND_FILE,
                                       _text({"transferid": transfer_id, "offset": self.push_offset}))
        elif msg_type == lanpeer.PUSH_CHUNK and len(payload) >= 8:
            transfer_id = int.from_bytes(payload[:4], "big")
            self.pushed[transfer_id] = self.pushed.get(transfer_id, b"") + payload[8:]
        return True

    def run(self, timeout=10.0):
        """Serves until the client closes, the script drops the line, or nothing comes in time."""
        try:
            while True:
                msg_type, _msg_id, payload = self.conn.read_message(timeout)
                if not self.handle(msg_type, payload):
                    return
        except (EOFError, ssl.SSLError, OSError, socket.timeout):
            return


def request_file(conn, transfer_id, server_id, offset=0, chunk_offset=-1, length=-1, timeout=10.0):
    """Client side: asks for a file and collects it; (content, chunk ids) or (error text, ids)."""
    conn.send_message(lanpeer.REQ_RECEIVE_FILE, _text({
        "transferid": transfer_id, "projectid": "p", "serverid": server_id, "md5": "", "key": "k",
        "timestamp": 0, "size": 0, "chunkOffset": chunk_offset, "range": length, "offset": offset}))
    content, ids = b"", []
    while True:
        msg_type, _msg_id, payload = conn.read_message(timeout)
        if msg_type == lanpeer.SEND_ERROR:
            return _json(payload).get("error", ""), ids
        if msg_type != lanpeer.PUSH_CHUNK:
            continue
        ids.append(int.from_bytes(payload[4:8], "big"))
        if len(payload) == 8:
            return content, ids
        content += payload[8:]


def push_file(conn, transfer_id, server_id, content, timeout=10.0):
    """Client side: announces content for the peer's cache and sends it from the offset the peer
    names; the offset, or the peer's error text."""
    conn.send_message(lanpeer.REQ_SEND_FILE, _text({
        "transferid": transfer_id, "projectid": "p", "parentid": "q", "serverid": server_id, "md5": "",
        "size": len(content), "timestamp": 0, "projectpath": "/x", "changedbyid": 1}))
    msg_type, _msg_id, payload = conn.read_message(timeout)
    answer = _json(payload)
    if msg_type != lanpeer.START_SEND_FILE:
        return answer.get("error", "")
    offset = int(answer.get("offset", 0))
    for chunk_id, data in enumerate(cut(content, offset), start=1):
        conn.send_message(lanpeer.PUSH_CHUNK, lanpeer.chunk_payload(transfer_id, chunk_id, data))
    return offset


def main(argv=None):
    """The serving peer for tests in other languages: prints "port N", then for each of
    --connections connections prints "peer <signature>", answers the client's approval, and serves
    the --folder until the client closes or a scripted drop ("NAME=drop:N", "NAME=stall:N",
    "NAME=error:TEXT", "NAME=modified:N"; a drop happens once), then prints "closed"."""
    import argparse
    parser = argparse.ArgumentParser(prog="python3 -m zmremu.lanfiles")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--peer-cert")
    parser.add_argument("--folder", required=True)
    parser.add_argument("--script", action="append", default=[])
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args(argv)
    script = {}
    for entry in args.script:
        name, _, rest = entry.partition("=")
        fault, _, count = rest.partition(":")
        script[name] = (fault, count if fault == "error" else int(count or 0))
    peer = lanpeer.LanPeer(args.cert, args.key, peer_cert_path=args.peer_cert)
    print("port %d" % peer.listen(), flush=True)
    try:
        for _ in range(args.connections):
            conn = peer.accept(args.timeout)
            print("peer %s" % conn.peer_signature, flush=True)
            try:
                msg_type, _msg_id, _payload = conn.read_message(args.timeout)
                if msg_type == lanpeer.APPROVED:
                    conn.approve_as_server(cache_on=True)
                    server = FileServer(conn, args.folder)
                    server.script = script
                    server.run(args.timeout)
                    for name, (fault, _count) in list(script.items()):
                        if fault == "drop":
                            del script[name]
            except (EOFError, ssl.SSLError, OSError):
                pass
            finally:
                conn.close()
            print("closed", flush=True)
    except (ssl.SSLError, OSError):
        print("gone", flush=True)
    finally:
        peer.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
