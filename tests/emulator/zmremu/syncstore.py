"""The service's side of the smaller store requests: file MD5s, remote access to any file, and
two-way sync's pushes of cached files.

    store = SyncStore(emu, session, uploads)
    push = store.request_md5("/home/u/a.doc", filesize=…, timestamp=…)
    store.wait_md5(push.msg_id)            # ("cl_md5", "<hex>") or ("cl_error", "1:VERSION_CHANGED")
    push = store.request_any_file("/etc/hostname")
    store.wait_any_file(push.msg_id)       # ("file", AnyFile) or ("cl_error", "DISABLED")
    store.script_sync_push({"answer": "error", "text": "QUOTA"})

Messages:
  srv_req_md5 (135)        service -> agent: parameters file, filesize, timestamp (the message's
                           priority in its flags); answered cl_md5 (136), whose body is
                           request/parameters/md5, with the same id and flags, or cl_error with
                           a reason ("1:VERSION_CHANGED", "2:READ_ERROR", "FILE_NOT_SHARED",
                           "Invalid request")
  srv_req_any_file (144)   service -> agent: parameter fullpath; answered by a chunked upload
                           of type cl_resp_any_file (145) with the same id, whose size-prefixed
                           body names timestamp, size and md5 of the content that follows, or
                           cl_error ("DISABLED", "2:CAN_NOT_OPEN_FILE", "Invalid request", ...)
  cl_sync_push_file (158)  agent -> service: a chunked upload whose message two-way sync built;
                           answered srv_ok or srv_error as scripted (srv_ok with an empty body
                           when nothing is scripted), or not at all

Every upload of these types is checked like any other (chunk order, sizes, MD5 of the end
message); an any-file answer also against the MD5 and size its body names.
"""

import collections
import hashlib
import struct
import threading
import xml.etree.ElementTree as ET
from dataclasses import dataclass, replace

from . import msgtypes as mt
from . import xmltext
from .frames import FLAG_SIZE_PREFIXED, Frame

KEEP = 64 * 1024 * 1024
U32 = struct.Struct(">I")


@dataclass
class AnyFile:
    msg_id: int
    flags: int
    timestamp: int
    size: int
    md5: str          # what the body names
    content_md5: str  # of the bytes that arrived
    received: int
    problem: str
    content: bytes = b""


@dataclass
class SyncPush:
    request_id: int
    flags: int
    body: bytes        # the message's body after its size prefix
    md5: str           # of the content that arrived
    received: int
    answer: str        # "srv_ok <text>", "srv_error <text>" or "none"
    content: bytes = b""


def body_of(up):
    """The body of an upload's request message, without its size prefix."""
    body = up.body
    if up.request_flags & FLAG_SIZE_PREFIXED and len(body) >= 4:
        n = U32.unpack_from(body)[0]
        body = body[4:4 + n]
    return body


def parameters_of(body):
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None
    params = root.find("parameters")
    if params is None:
        return None
    return {child.tag: xmltext.unescape_string(child.text or "") for child in params}


class SyncStore:
    def __init__(self, emulator, session, uploads):
        self.emu = emulator
        self.session = session
        self.uploads = uploads
        self.md5_answers = {}     # msg id -> (flags, md5 text)
        self.any_files = {}       # msg id -> AnyFile
        self.sync_pushes = []     # SyncPush, in arrival order
        self._script = collections.deque()
        self._lock = threading.Lock()
        for upload_type in (mt.CL_RESP_ANY_FILE, mt.CL_SYNC_PUSH_FILE):
            uploads.keep_types[upload_type] = KEEP
        uploads.judges.append(self._judge)
        emulator.handle(mt.CL_MD5, self._on_md5)

    # Scripting, from any thread.

    def request_md5(self, path, filesize=None, timestamp=None, flags=0, conn=None):
        """srv_req_md5; a parameter left None is left out of the body."""
        params = {"file": path}
        if filesize is not None:
            params["filesize"] = filesize
        if timestamp is not None:
            params["timestamp"] = timestamp
        return self._send(mt.SRV_REQ_MD5, xmltext.request_body("srv_req_md5", params), flags, "md5 request", conn)

    def request_any_file(self, fullpath, flags=0, conn=None):
        params = {} if fullpath is None else {"fullpath": fullpath}
        return self._send(mt.SRV_REQ_ANY_FILE, xmltext.request_body("srv_req_any_file", params), flags,
                          "any file request", conn)

    def script_sync_push(self, *answers):
        """How the next sync pushes are answered, in order: {"answer": "ok" | "error" | "none",
        "text": …}."""
        with self._lock:
            self._script.extend(dict(a) for a in answers)

    def wait_md5(self, msg_id, timeout=10.0):
        """("cl_md5", md5, flags) or ("cl_error", text, 0) once the agent answered."""
        return self.emu.wait_for(lambda: self._md5_answer(msg_id), timeout)

    def wait_any_file(self, msg_id, timeout=10.0):
        """("file", AnyFile) or ("cl_error", text) once the agent answered."""
        return self.emu.wait_for(lambda: self._any_answer(msg_id), timeout)

    def wait_sync_pushes(self, count, timeout=10.0):
        return self.emu.wait_for(lambda: len(self.sync_pushes) >= count and list(self.sync_pushes), timeout)

    def summary(self):
        with self._lock:
            return {
                "md5": {str(k): {"flags": f, "md5": m} for k, (f, m) in self.md5_answers.items()},
                "any_files": {str(k): dict(timestamp=a.timestamp, size=a.size, md5=a.md5, flags=a.flags,
                                           content_md5=a.content_md5, received=a.received, problem=a.problem)
                              for k, a in self.any_files.items()},
                "sync_pushes": [dict(request_id=p.request_id, flags=p.flags, body=p.body.decode("utf-8", "replace"),
                                     md5=p.md5, received=p.received, answer=p.answer) for p in self.sync_pushes],
            }

    # Internals.

    def _send(self, msg_type, body, flags, kind, conn):
        from .session import Push
        conn = conn or self.session.logged_in_connection()
        if conn is None:
            raise LookupError("no logged-in connection")
        msg_id = next(self.session._ids)
        push = Push(msg_id, kind, conn.number, bytes(body))
        with self.emu._cond:
            self.session.pushes[msg_id] = push
        conn.send(Frame(msg_type, msg_id, body, int(flags)))
        self.emu._event(dict(event="pushed", connection=conn.number, id=msg_id, kind=kind, type=msg_type))
        return push

    def _error_of(self, msg_id):
        push = self.session.pushes.get(msg_id)
        if push is not None and push.ack == "cl_error":
            return push.ack_text
        return None

    def _md5_answer(self, msg_id):
        with self._lock:
            answer = self.md5_answers.get(msg_id)
        if answer is not None:
            return ("cl_md5", answer[1], answer[0])
        error = self._error_of(msg_id)
        return ("cl_error", error, 0) if error is not None else None

    def _any_answer(self, msg_id):
        with self._lock:
            answer = self.any_files.get(msg_id)
        if answer is not None:
            return ("file", answer)
        error = self._error_of(msg_id)
        return ("cl_error", error) if error is not None else None

    def _on_md5(self, conn, frame):
        params = parameters_of(frame.payload or b"") or {}
        with self.emu._cond:
            with self._lock:
                self.md5_answers[frame.id] = (frame.flags, params.get("md5", ""))
            self.emu._cond.notify_all()
        self.emu._event(dict(event="md5", connection=conn.number, id=frame.id, md5=params.get("md5", "")))
        return None

    def _judge(self, up):
        if up.request_type == mt.CL_RESP_ANY_FILE:
            return self._judge_any_file(up)
        if up.request_type == mt.CL_SYNC_PUSH_FILE:
            return self._judge_sync_push(up)
        return None

    def _judge_any_file(self, up):
        params = parameters_of(body_of(up)) or {}
        problem = ""
        if up.md5 != params.get("md5") or up.end_md5 != up.md5:
            problem = "MD5_MISMATCH"
        elif str(up.received) != params.get("size"):
            problem = "SIZE_MISMATCH"
        record = AnyFile(msg_id=up.request_id, flags=up.request_flags, timestamp=int(params.get("timestamp") or 0),
                         size=int(params.get("size") or 0), md5=params.get("md5", ""), content_md5=up.md5,
                         received=up.received, problem=problem, content=up.content or b"")
        with self.emu._cond:
            with self._lock:
                self.any_files[up.request_id] = record
            self.emu._cond.notify_all()
        return problem

    def _judge_sync_push(self, up):
        with self._lock:
            script = self._script.popleft() if self._script else {"answer": "ok"}
        kind, text = script.get("answer", "ok"), script.get("text", "")
        problem = "" if up.end_md5 == up.md5 and up.received == up.size else "MD5_MISMATCH"
        if problem:
            answer = "srv_error " + problem
        elif kind == "none":
            up.plan = replace(up.plan, reply=False)
            answer = "none"
        elif kind == "error":
            problem = text or "REFUSED"
            answer = "srv_error " + problem
        else:
            up.ok_body = text.encode("utf-8")
            answer = "srv_ok " + text
        record = SyncPush(request_id=up.request_id, flags=up.request_flags, body=body_of(up), md5=up.md5,
                          received=up.received, answer=answer, content=up.content or b"")
        with self.emu._cond:
            with self._lock:
                self.sync_pushes.append(record)
            self.emu._cond.notify_all()
        return problem
