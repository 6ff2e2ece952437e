"""The service's side of downloads and restores: it puts files on the agent's computer.

    downloads = Downloads(emu, session)
    t = downloads.push_file("/home/u/Restores/a.txt", content=b"...")    # 72, then 71 chunks
    downloads.wait_transfer(t)        # t.answers: ["cl_ok <path>", "cl_ok"] or [..., "cl_error 8:…"]
    listing = downloads.folder_list("/home/u", subfolders=True, files=True)   # 88 -> 90
    r = downloads.restore("R1", "/home/u/dest", source="/some/folder")       # 85, 121, 91 + 71, 94

Messages (bodies are request documents, xmltext.request_body):
  srv_transfer_file (72)        filename, file-id, file-date (ms); the agent answers cl_ok
                                carrying the path, and a second, empty cl_ok once the last
                                chunk is written (cl_error with the reason instead)
  srv_post_file_chunk (71)      u32 file id, u32 chunk id (0, 1, …; 0xFFFFFFFF aborts the
                                file), u32 length N, then N bytes; N = 0 ends the file.
                                Chunks are framed ahead of time, 64 KiB each, and handed to the
                                connection a window at a time, so the sender is never the
                                bottleneck and memory stays bounded for large files.
  srv_req_folder_list (88)      path, include-subfolders, include-files -> cl_resp_folder_list (90)
  srv_notify_restore_start (85) restore-id, path, file-count, byte-count -> cl_ok
  srv_req_restore_folder (121)  restore-id, name, timestamp, meta-info -> cl_ok
  srv_req_restore_file (91)     restore-id, filename, file-id, size, timestamp, start-offset,
                                meta-info; then its chunks; answered like a pushed file's end
  srv_req_restore_status (86)   path -> cl_resp_restore_status (89): exists, bytes-transferred
  srv_notify_restore_resume (92) as 85 plus transfers-completed, bytes-completed -> cl_ok
  srv_req_query_restore (93)    path -> cl_resp_query_restore (95)
  srv_notify_restore_end (94)   restore-id, end-reason -> cl_ok
  87, 122, 123, 217             user, upgrade and command notices -> cl_ok / cl_error

Restores take their files from a folder the caller names (the source): its tree is
recreated below the destination, each file with its size and modification time. With
`from_backups` the source is a backed-up path instead and the files are the latest versions
the service holds below it (with the modification times their uploads named).
A file whose transfer is cut (a dropped connection) can be resumed: `restore` with
`resume=True` asks 86 for each file's ".restore" size and sends 92, then only the
missing bytes.
"""

import collections
import os
import struct
import threading
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

from . import frames as fr
from . import msgtypes as mt
from . import xmltext

CHUNK = struct.Struct(">III")
CHUNK_SIZE = 65536
ABORT_CHUNK = 0xFFFFFFFF
WINDOW = 8 * 1024 * 1024    # bytes handed to a connection ahead of what it has sent
BATCH = 1024 * 1024         # pre-framed chunks handed to the connection at once
FRAME_OVERHEAD = fr.HEADER_SIZE + CHUNK.size


@dataclass
class Transfer:
    """One file sent to the agent (a pushed file or a restored file)."""

    msg_id: int
    file_id: int
    path: str
    size: int
    answers: list = field(default_factory=list)   # "cl_ok <text>" / "cl_error <text>" in order
    sent_bytes: int = 0
    chunks: int = 0
    done_sending: bool = False
    dropped: bool = False
    seconds: float = 0.0

    def summary(self):
        return {"id": self.msg_id, "file_id": self.file_id, "path": self.path, "size": self.size,
                "answers": list(self.answers), "sent_bytes": self.sent_bytes, "chunks": self.chunks,
                "dropped": self.dropped,
                "seconds": self.seconds}


def chunk_frame(msg_id, file_id, chunk_id, data=b""):
    """One pre-framed srv_post_file_chunk."""
    payload_length = CHUNK.size + len(data)
    return fr.encode_header(mt.SRV_POST_FILE_CHUNK, msg_id, payload_length) + \
        CHUNK.pack(file_id, chunk_id, len(data)) + data


def parse_values(payload):
    """The <values> children of a response document: (tag, attributes, text, element) in order."""
    root = ET.fromstring(payload)
    values = root.find("values")
    return root, values


class Downloads:
    def __init__(self, emu, session):
        self.emu = emu
        self.session = session
        self._lock = threading.Condition()
        self._transfers = {}   # message id -> Transfer (both cl_ok answers count)
        self._answers = {}     # message id -> payload of 89/90/95
        self._acks = {}        # message id -> "cl_ok" / "cl_error <text>" for notices
        self._file_ids = iter(range(0x100000, 0xFFFFFFF0))
        self.backups = None    # a Backups whose versions `restore(from_backups=True)` sends
        emu.intercept(self._reply)
        for t in (mt.CL_RESP_RESTORE_STATUS, mt.CL_RESP_FOLDER_LIST, mt.CL_RESP_QUERY_RESTORE):
            emu.handle(t, self._response)

    # The receiving threads.

    def _reply(self, conn, frame):
        if frame.type not in (mt.CL_OK, mt.CL_ERROR):
            return False
        text = (frame.payload or b"").decode("utf-8", "replace")
        answer = ("cl_ok" if frame.type == mt.CL_OK else "cl_error") + (" " + text if text else "")
        with self._lock:
            if frame.id in self._transfers:
                self._transfers[frame.id].answers.append(answer)
            elif frame.id in self._acks:
                self._acks[frame.id] = answer
            else:
                return False
            self._lock.notify_all()
        self.emu._event(dict(event="download answer", connection=conn.number, id=frame.id, answer=answer))
        return True

    def _response(self, conn, frame):
        with self._lock:
            self._answers[frame.id] = bytes(frame.payload or b"")
            self._lock.notify_all()
        return None

    # Waiting.

    def _wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("downloads: no answer within %.1f s" % timeout)
                self._lock.wait(min(left, 0.2))

    def wait_transfer(self, transfer, timeout=30.0):
        """Until the transfer has its last answer: an error, or the second cl_ok."""
        def done():
            a = transfer.answers
            return (any(x.startswith("cl_error") for x in a) or len(a) >= 2) and transfer
        return self._wait(done, timeout)

    def _request(self, msg_type, parameters, timeout=10.0, conn=None):
        """A request whose answer is a document (89, 90, 95)."""
        conn = conn or self._connection()
        msg_id = next(self.session._ids)
        conn.send(fr.encode_frame(msg_type, msg_id, xmltext.request_body(mt.name_of(msg_type), parameters)))
        return self._wait(lambda: self._answers.pop(msg_id, None), timeout)

    def notice(self, msg_type, parameters, timeout=10.0, conn=None):
        """A notice answered by cl_ok or cl_error; the answer."""
        conn = conn or self._connection()
        msg_id = next(self.session._ids)
        with self._lock:
            self._acks[msg_id] = None
        conn.send(fr.encode_frame(int(msg_type), msg_id,
                                  xmltext.request_body(mt.name_of(int(msg_type)), parameters)))
        return self._wait(lambda: self._acks.get(msg_id), timeout)

    def _connection(self):
        return self.session.logged_in_connection() or self.emu.wait_for(self.emu._latest_open, 5)

    # Sending files.

    def _send_content(self, conn, transfer, source, offset=0, abort_after=None, skip_at=None,
                      chunk_size=CHUNK_SIZE, drop_after=None, hold_after=None, first_chunk=0):
        """Streams the content as chunks, a window ahead of the connection. The chunks are
        framed where the file is read into, a batch at a time, and the batch is handed to
        the connection as it is. first_chunk: the number of the chunk at offset (the rest of a
        file held after that many chunks)."""
        started = time.monotonic()
        # The scripted download rate (a sender borrowed by another part may have no emulator).
        rates = getattr(getattr(self, "emu", None), "rates", None)
        # Where this file's bytes start in the connection's stream: what an earlier file (one
        # the agent refused early, say) still has queued is written first.
        base = conn.bytes_queued
        handed = 0
        chunk_id = first_chunk
        msg_ids = self.session._ids
        frame_size = FRAME_OVERHEAD + chunk_size
        # No batch bigger than the file needs (its chunks and the empty one that ends it): a
        # fresh megabyte for each small file cost more than sending the file.
        expected = max(0, int(transfer.size or 0) - offset) // chunk_size + 2
        per_batch = max(1, min(BATCH // frame_size, expected))
        batch, used, batch_chunks, batch_bytes = None, 0, 0, 0
        # Batches are reused once the connection has written them (fresh memory costs a page
        # fault per page): (buffer, the connection's stream offset its bytes end at), oldest
        # first.
        written = collections.deque()

        def sent():
            return conn.bytes_sent - base

        def next_batch():
            if len(written) <= WINDOW // BATCH:
                return bytearray(per_batch * frame_size)
            buffer, end = written.popleft()
            conn.wait_sent(end)
            return buffer

        def flush():
            nonlocal batch, used, batch_chunks, batch_bytes, handed
            if not used:
                return conn.state == "open"
            if handed - sent() > WINDOW:
                conn.wait_sent(base + handed - WINDOW)
            if conn.state != "open":
                return False
            if rates is not None:
                rates.down.wait(batch_bytes)
            end = conn.send_buffer(memoryview(batch)[:used], frames=batch_chunks)
            handed += used
            written.append((batch, end))
            transfer.sent_bytes += batch_bytes
            transfer.chunks += batch_chunks
            batch, used, batch_chunks, batch_bytes = None, 0, 0, 0
            return True

        with (open(source, "rb") if isinstance(source, str) else _Bytes(source)) as f:
            f.seek(offset)
            while True:
                if abort_after is not None and chunk_id >= abort_after:
                    if flush():
                        conn.send(chunk_frame(next(msg_ids), transfer.file_id, ABORT_CHUNK))
                    break
                if hold_after is not None and chunk_id >= hold_after:
                    flush()
                    break  # the rest never comes: the file stays open on the agent's side
                if drop_after is not None and chunk_id >= drop_after:
                    # Everything handed over reaches the agent, then the connection goes:
                    # written out, and taken by the peer's side of the socket (a busy peer
                    # that has not read yet would have it discarded by the close).
                    flush()
                    conn.wait_sent(base + handed)
                    deadline = time.monotonic() + 30
                    while conn.unacknowledged() and conn.state == "open" and time.monotonic() < deadline:
                        time.sleep(0.005)
                    conn.close()
                    transfer.dropped = True
                    break
                if batch is None:
                    batch = next_batch()
                view = memoryview(batch)
                n = f.readinto(view[used + FRAME_OVERHEAD:used + frame_size])
                wire_id = chunk_id + 1 if skip_at is not None and chunk_id == skip_at else chunk_id
                fr.HEADER.pack_into(batch, used, fr.MAGIC, FRAME_OVERHEAD + n, 0, mt.SRV_POST_FILE_CHUNK,
                                    next(msg_ids) & 0xFFFFFFFF)
                CHUNK.pack_into(batch, used + fr.HEADER_SIZE, transfer.file_id, wire_id, n)
                used += FRAME_OVERHEAD + n
                batch_chunks += 1
                batch_bytes += n
                chunk_id += 1
                if not n or batch_chunks == per_batch:
                    if not flush():
                        break
                if not n:
                    break
        transfer.done_sending = True
        transfer.seconds = time.monotonic() - started

    def push_file(self, path, content=None, source=None, file_id=None, date_ms=1600000000000,
                  abort_after=None, skip_at=None, chunk_size=CHUNK_SIZE, send=True, conn=None):
        """srv_transfer_file for path, then its chunks (unless send is False)."""
        conn = conn or self._connection()
        file_id = next(self._file_ids) if file_id is None else int(file_id)
        msg_id = next(self.session._ids)
        size = os.path.getsize(source) if source else len(content or b"")
        transfer = Transfer(msg_id, file_id, path, size)
        with self._lock:
            self._transfers[msg_id] = transfer
        conn.send(fr.encode_frame(mt.SRV_TRANSFER_FILE, msg_id, xmltext.request_body(
            "srv_transfer_file", {"filename": path, "file-id": file_id, "file-date": date_ms})))
        if send:
            self._send_content(conn, transfer, source or (content or b""), abort_after=abort_after,
                               skip_at=skip_at, chunk_size=chunk_size)
        return transfer

    def folder_list(self, path, subfolders=False, files=False, timeout=10.0):
        payload = self._request(mt.SRV_REQ_FOLDER_LIST, {"path": path,
                                                         "include-subfolders": int(bool(subfolders)),
                                                         "include-files": int(bool(files))}, timeout)
        root, values = parse_values(payload)
        return {"id": root.get("id"), "xml": payload.decode("utf-8", "replace"),
                "tree": _tree(values) if values is not None else []}

    def restore_status(self, path, timeout=10.0):
        _, values = parse_values(self._request(mt.SRV_REQ_RESTORE_STATUS, {"path": path}, timeout))
        found = {child.tag: child.text or "" for child in values}
        return {"path": xmltext.unescape_string(found.get("path", "")), "exists": found.get("exists") == "1",
                "bytes": int(found["bytes-transferred"]) if "bytes-transferred" in found else None}

    def query_restore(self, path, timeout=10.0):
        _, values = parse_values(self._request(mt.SRV_REQ_QUERY_RESTORE, {"path": path}, timeout))
        found = {child.tag: child.text or "" for child in values}
        return {"destination": xmltext.unescape_string(found.get("destination-folder", "")),
                "exists": found.get("destination-exists") == "true"}

    def restore(self, restore_id, destination, source, resume=False, end=True, timeout=60.0,
                abort_file_after=None, drop_file_after=None, meta_info="", from_backups=False,
                hold_file_after=None, start=True):
        """Restores the source tree (a folder, or one file) into destination; a summary.
        from_backups takes the tree from the latest versions the service holds below the path
        source (self.backups) instead of from the local folder; hold_file_after stops sending
        the first file after that many chunks and returns, the transfer left open; start=False
        sends the files only (a restore the agent already knows)."""
        destination = destination.rstrip("/") or "/"
        folders, files = self._held(source) if from_backups else _walk(source)
        total = sum(size for _, _, size, _ in files)
        result = {"start": None, "folders": [], "files": [], "end": None}
        if not start:
            plans = [(rel, path, size, mtime, 0) for rel, path, size, mtime in files]
        elif resume:
            done_files, done_bytes, plans = 0, 0, []
            for rel, path, size, mtime in files:
                target = destination + "/" + rel
                status = self.restore_status(target)
                if not status["exists"] and os.path.exists(target):
                    done_files += 1
                    done_bytes += size
                    continue
                offset = status["bytes"] if status["exists"] and status["bytes"] <= size else 0
                plans.append((rel, path, size, mtime, offset))
                done_bytes += offset
            result["start"] = self.notice(mt.SRV_NOTIFY_RESTORE_RESUME, {
                "restore-id": restore_id, "path": destination, "file-count": len(files),
                "transfers-completed": done_files, "byte-count": total, "bytes-completed": done_bytes})
        else:
            plans = [(rel, path, size, mtime, 0) for rel, path, size, mtime in files]
            result["start"] = self.notice(mt.SRV_NOTIFY_RESTORE_START, {
                "restore-id": restore_id, "path": destination, "file-count": len(files), "byte-count": total})
            for rel, mtime in folders:
                answer = self.notice(mt.SRV_REQ_RESTORE_FOLDER, {
                    "restore-id": restore_id, "name": destination + ("/" + rel if rel else ""),
                    "timestamp": int(mtime * 1000), "meta-info": ""})
                result["folders"].append({"name": rel, "answer": answer})
        conn = self._connection()
        for index, (rel, path, size, mtime, offset) in enumerate(plans):
            msg_id = next(self.session._ids)
            transfer = Transfer(msg_id, next(self._file_ids), destination + "/" + rel, size)
            with self._lock:
                self._transfers[msg_id] = transfer
            conn.send(fr.encode_frame(mt.SRV_REQ_RESTORE_FILE, msg_id, xmltext.request_body(
                "srv_req_restore_file", {"restore-id": restore_id, "filename": transfer.path,
                                         "file-id": transfer.file_id, "size": size,
                                         "timestamp": int(mtime * 1000), "start-offset": offset,
                                         "meta-info": meta_info})))
            hold = hold_file_after if index == 0 else None
            self._send_content(conn, transfer, path, offset=offset,
                               abort_after=abort_file_after if index == 0 else None,
                               drop_after=drop_file_after if index == 0 else None, hold_after=hold)
            if hold is not None:
                result["files"].append(dict(transfer.summary(), name=rel, offset=offset))
                result["held"] = True
                return result
            if transfer.dropped:
                result["files"].append(dict(transfer.summary(), name=rel, offset=offset))
                result["dropped"] = True
                return result
            # A restored file has one answer: cl_ok when complete, cl_error otherwise.
            try:
                self._wait(lambda: transfer.answers, timeout)
            except TimeoutError:
                pass
            result["files"].append(dict(transfer.summary(), name=rel, offset=offset))
        if end:
            result["end"] = self.notice(mt.SRV_NOTIFY_RESTORE_END, {"restore-id": restore_id, "end-reason": "0"})
        return result

    def _held(self, source):
        """(folders, files) like _walk, of the latest versions held below source: a folder's
        versions keep their relative paths, a single file's its name; contents as bytes."""
        if self.backups is None:
            raise LookupError("no backups to restore from")
        source = source.rstrip("/") or "/"
        held = self.backups.held(source)
        if not held:
            raise LookupError("no versions held below %s" % source)
        files, folders = [], {}
        single = list(held) == [source]
        for path in sorted(held):
            version = held[path]
            rel = os.path.basename(path) if single else path[len(source) + 1:]
            files.append((rel, version.content, version.size, version.timestamp))
            parent = os.path.dirname(rel)
            while parent:
                folders[parent] = max(folders.get(parent, 0), version.timestamp)
                parent = os.path.dirname(parent)
        listed = [] if single else [("", max(v.timestamp for v in held.values()))]
        return listed + sorted(folders.items()), files

    def transfers(self):
        with self._lock:
            return [t.summary() for t in self._transfers.values()]


class _Bytes:
    """Bytes read like a file."""

    def __init__(self, data):
        self.data = bytes(data)
        self.at = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def seek(self, at):
        self.at = at

    def read(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += len(chunk)
        return chunk

    def readinto(self, buffer):
        chunk = self.data[self.at:self.at + len(buffer)]
        buffer[:len(chunk)] = chunk
        self.at += len(chunk)
        return len(chunk)


def _walk(source):
    """(folders [(relative, mtime)], files [(relative, path, size, mtime)]) of a tree or one file."""
    if os.path.isfile(source):
        st = os.stat(source)
        return [], [(os.path.basename(source), source, st.st_size, st.st_mtime)]
    folders, files = [("", os.stat(source).st_mtime)], []
    for dirpath, dirnames, filenames in os.walk(source):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, source)
        rel_dir = "" if rel_dir == "." else rel_dir
        for d in dirnames:
            rel = os.path.join(rel_dir, d) if rel_dir else d
            folders.append((rel, os.stat(os.path.join(dirpath, d)).st_mtime))
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            st = os.stat(path)
            files.append((os.path.join(rel_dir, name) if rel_dir else name, path, st.st_size, st.st_mtime))
    return folders, files


def _tree(element):
    """A listing's entries as dicts, children nested."""
    out = []
    for child in element:
        entry = {"kind": child.tag, **{k: xmltext.unescape_string(v) for k, v in child.attrib.items()}}
        if child.tag == "path" or child.tag == "shortcut":
            entry["text"] = xmltext.unescape_string(child.text or "")
        if len(child):
            entry["children"] = _tree(child)
        out.append(entry)
    return out
