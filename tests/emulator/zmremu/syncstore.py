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
                           answered srv_ok or srv_error as scripted, or not at all; with nothing
                           scripted and a project model attached (`attach_model`) it is a file
                           of a project: its request document names projectid, parentid,
                           filename, size, timestamp, md5, fileid and lut (a new version names
                           the current one, else "EXISTS;…"), entropy and offset; srv_ok carries
                           the JSON object {"fileid", "lut", "filekey"}. A push cut off (a
                           dropped connection, e.g. uploads.plan(drop_after_chunks=N)) is kept:
                           `partial_offset` (asked by cl_sync_get_partialinfo) gives the bytes
                           it holds, and a push with that "offset" continues it (its end
                           message names the whole file's MD5, not the sent part's). A push of a
                           file another user holds locked (`locks`) is refused "LOCKED;…".
                           With a model kept in a folder, a push's content (and what a cut
                           one left) is spooled to a file of the model's folder as it
                           arrives, never held in memory whole, whatever its size.
                           Without a model: srv_ok with an empty body.

Every upload of these types is checked like any other (chunk order, sizes, MD5 of the end
message); an any-file answer also against the MD5 and size its body names.
"""

import collections
import hashlib
import json
import os
import struct
import tempfile
import threading
import xml.etree.ElementTree as ET
from dataclasses import dataclass, replace

from . import msgtypes as mt
from . import xmltext
from .frames import FLAG_SIZE_PREFIXED, Frame
from .projects import ServiceError

KEEP = 64 * 1024 * 1024
KEEP_PUSH = 256 * 1024 * 1024  # a project's files whole, up to the largest the tests push (200 MiB)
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


def push_parameters(up):
    """The parameters of a push's request document, parsed once per upload (later pushes of the
    same file look at those of the cut ones again)."""
    params = up.notes.get("parameters")
    if params is None:
        params = up.notes["parameters"] = parameters_of(body_of(up)) or {}
    return params


def parameters_of(body):
    plain = xmltext.plain_request_children(body)
    if plain is not None:
        # What the tree gives for the same document (the entropy analysis as
        # _plain_empty_elements writes it).
        return {name: xmltext.unescape_string(text) if row is None else row for name, text, row in plain}
    return _parameters_by_tree(body)


def _parameters_by_tree(body):
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None
    params = root.find("parameters")
    if params is None:
        return None
    return {child.tag: _value_of(child) for child in params}


def _value_of(element):
    """A parameter's text; a parameter holding elements (the agent writes its entropy analysis
    into the document as it is) keeps them as XML text."""
    if len(element) == 0:
        return xmltext.unescape_string(element.text or "")
    return (element.text or "").strip() + _children_xml(element).strip()


def _children_xml(element):
    """The element's children as XML text, each with its tail, as ElementTree writes each on
    its own; in one call (one per child cost more than the rest of a push's parsing)."""
    plain = _plain_empty_elements(element)
    if plain is not None:
        return plain
    if any(not isinstance(e.tag, str) or "{" in e.tag or any("{" in k for k in e.attrib) for e in element.iter()):
        # Namespaces are declared where ElementTree writes them: once per child as before.
        return "".join(ET.tostring(sub, encoding="unicode") for sub in element)
    shell = ET.Element("x")
    shell.extend(element)  # ElementTree's elements know no parent: the document is untouched
    return ET.tostring(shell, encoding="unicode")[len("<x>"):-len("</x>")]


_ATTRIBUTE_ESCAPED = frozenset('&<>"\r\n\t')


def _plain_empty_elements(element):
    """The children as ElementTree writes them when each is an empty element with plain
    attributes and nothing around it (the agent's entropy analysis: a row of <Param .../>);
    None for anything else. ElementTree's writer walks the tree in Python, several times the
    cost of the rest of a push's parameters."""
    out = []
    for sub in element:
        tag = sub.tag
        if not isinstance(tag, str) or "{" in tag or sub.text or sub.tail or len(sub):
            return None
        attributes = []
        for key, value in sub.attrib.items():
            if not isinstance(key, str) or not isinstance(value, str) or "{" in key or \
                    not _ATTRIBUTE_ESCAPED.isdisjoint(value):
                return None
            attributes.append(' %s="%s"' % (key, value))
        out.append("<%s%s />" % (tag, "".join(attributes)))
    return "".join(out)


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
        self.model = None         # zmremu.projects.ProjectModel
        self.user_of = None       # connection number -> the team user of its computer
        self.locks = None         # zmremu.locks.Locks: a push of a file another user locked is "LOCKED"
        # push key -> what a cut push left: its bytes, or the path of the spooled file holding
        # them; guarded by _lock
        self._partials = {}
        self._continued = set()   # ids of cut pushes a later push completed; guarded by _lock
        self._spool_of = None     # (model, its spool folder)
        uploads.keep_types[mt.CL_RESP_ANY_FILE] = KEEP
        uploads.keep_types[mt.CL_SYNC_PUSH_FILE] = KEEP_PUSH
        uploads.spool_types[mt.CL_SYNC_PUSH_FILE] = self._spool_folder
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

    def attach_model(self, model, user_of):
        """Pushes nothing scripted are files of model's projects, written as user_of(connection)."""
        with self._lock:
            self.model, self.user_of = model, user_of

    def partial_offset(self, params):
        """The bytes kept of the latest push of that file (fileid, or parentid and filename) that
        was cut off; 0 when there is none."""
        key = _push_key(params)
        cut = None
        candidates = self.uploads.unended(mt.CL_SYNC_PUSH_FILE)
        with self._lock:
            for up in candidates:
                if id(up) not in self._continued and _push_key(push_parameters(up)) == key:
                    cut = up
        if cut is None:
            with self._lock:
                return _partial_size(self._partials.get(key, b""))
        params_of_cut = push_parameters(cut)
        start = int(params_of_cut.get("offset") or 0)
        folder = self._spool_folder()
        if folder is not None:
            with self._lock:
                earlier = self._partials.get(key)
            with tempfile.NamedTemporaryFile(dir=folder, prefix="partial-", delete=False) as f:
                if start and isinstance(earlier, str):
                    with open(earlier, "rb") as source:
                        _copy(source, f, start)
                copied = self.uploads.partial_spool(cut, f)
                size = f.tell()
            if copied is not None:
                with self._lock:
                    _drop_partial(self._partials.get(key))
                    self._partials[key] = f.name
                return size
            os.unlink(f.name)  # the cut push was kept in memory
        kept = self.uploads.partial_content(cut)
        with self._lock:
            earlier = self._partials.get(key, b"")
            earlier = earlier[:start] if start and isinstance(earlier, bytes) else b""
            self._partials[key] = earlier + kept
            return len(self._partials[key])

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

    def _locked_against(self, up):
        fileid = push_parameters(up).get("fileid")
        return bool(fileid) and self.locks is not None and self.locks.is_locked_against(fileid, up.connection)

    def _into_model(self, up):
        return _push_into_model(self, up)

    def _spool_folder(self):
        model = self.model
        if model is None:
            return None
        # Asked for every push: the folder is made (and looked for) once per model.
        if self._spool_of is None or self._spool_of[0] is not model:
            self._spool_of = (model, model.spool_folder())
        return self._spool_of[1]

    def _judge_sync_push(self, up):
        with self._lock:
            scripted = self._script.popleft() if self._script else None
        script = scripted or {"answer": "ok"}
        kind, text = script.get("answer", "ok"), script.get("text", "")
        # A push that continues a cut one names the whole file's MD5 in its end message (the
        # agent's resumable MD5), not that of the bytes it sent: the model checks it then.
        resumed = int(push_parameters(up).get("offset") or 0) > 0
        problem = "" if (resumed or up.end_md5 == up.md5) and up.received == up.size else "MD5_MISMATCH"
        if problem:
            answer = "srv_error " + problem
        elif kind == "none":
            up.plan = replace(up.plan, reply=False)
            answer = "none"
        elif kind == "error":
            problem = text or "REFUSED"
            answer = "srv_error " + problem
        elif scripted is None and self._locked_against(up):
            problem = "LOCKED;the file is locked by another user"
            answer = "srv_error " + problem
        elif scripted is None and self.model is not None:
            problem = self._into_model(up)
            answer = "srv_error " + problem if problem else "srv_ok " + up.ok_body.decode("utf-8")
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


def _push_key(params):
    if params.get("fileid"):
        return ("file", params["fileid"])
    return ("name", params.get("parentid", ""), params.get("filename", ""))


def _partial_size(partial):
    return os.path.getsize(partial) if isinstance(partial, str) else len(partial)


def _drop_partial(partial):
    if isinstance(partial, str):
        try:
            os.unlink(partial)
        except FileNotFoundError:
            pass


def _copy(source, target, limit=None):
    """Copies up to limit bytes (all without one); the MD5 of what it copied."""
    digest = hashlib.md5()
    while limit is None or limit > 0:
        block = source.read(1 << 20 if limit is None else min(limit, 1 << 20))
        if not block:
            break
        target.write(block)
        digest.update(block)
        if limit is not None:
            limit -= len(block)
    return digest


def _spooled_content(store, up, params, offset):
    """The pushed file's spool and its MD5: the upload's own, or, for a push that continues a
    cut one, a new spool of what the cut one left up to offset and then the upload's bytes."""
    if not offset:
        return up.content_path, up.md5, None
    with store._lock:
        partial = store._partials.get(_push_key(params), b"")
    if _partial_size(partial) < offset:
        return None, None, "INVALID_PARAMETER;no partial upload reaches offset %d" % offset
    with tempfile.NamedTemporaryFile(dir=os.path.dirname(up.content_path), prefix="push-", delete=False) as f:
        if isinstance(partial, str):
            with open(partial, "rb") as source:
                digest = _copy(source, f, offset)
        else:
            f.write(partial[:offset])
            digest = hashlib.md5(partial[:offset])
        with open(up.content_path, "rb") as source:
            while True:
                block = source.read(1 << 20)
                if not block:
                    break
                f.write(block)
                digest.update(block)
    return f.name, digest.hexdigest(), None


def _push_into_model(store, up):
    params = push_parameters(up)
    offset = int(params.get("offset") or 0)
    if up.content_path is not None:
        spool = up.content_path
        path, md5, problem = _spooled_content(store, up, params, offset)
        try:
            problem = problem or _commit_push(store, up, params, md5, None, path,
                                              up.received if path == spool else None)
        finally:
            if path is not None and path != spool and os.path.exists(path):
                os.unlink(path)  # refused: the model did not take it
        if not problem and path == spool:
            up.content_path = None  # the model keeps it now: nothing left to remove
        return problem
    content = up.content
    if content is None:
        return "INVALID_PARAMETER;content too large to keep"
    if offset:
        with store._lock:
            partial = store._partials.get(_push_key(params), b"")
        if len(partial) < offset:
            return "INVALID_PARAMETER;no partial upload reaches offset %d" % offset
        content = partial[:offset] + content
    return _commit_push(store, up, params, hashlib.md5(content).hexdigest(), content, None)


def _commit_push(store, up, params, md5, content, content_path, size=None):
    if size is None:
        size = len(content) if content is not None else os.path.getsize(content_path)
    if params.get("md5") and params["md5"].lower() != md5:
        return "MD5_MISMATCH"
    if up.end_md5.lower() != md5:
        return "MD5_MISMATCH"
    user = store.user_of(up.connection) if store.user_of else None
    try:
        result = store.model.put_file(user, params.get("projectid", ""), params.get("parentid", ""),
                                      params.get("filename", ""), md5, size, params.get("timestamp") or 0,
                                      params.get("fileid", ""), params.get("lut", ""), content,
                                      params.get("entropy", ""), content_path=content_path)
    except ServiceError as e:
        return e.reply()
    cut = store.uploads.unended(mt.CL_SYNC_PUSH_FILE)
    completed = [u for u in cut if _push_key(push_parameters(u)) == _push_key(params)]
    with store._lock:
        _drop_partial(store._partials.pop(_push_key(params), None))
        # The pushes this one completed are done with, though their connection never ended them.
        store._continued.update(id(u) for u in completed)
    with store.emu._cond:
        open_connections = {c.number for c in store.emu.connections if c.state != "closed"}
    for u in completed:
        if u.connection not in open_connections:
            store.uploads.discard(u)
    up.ok_body = json.dumps(result).encode("utf-8")
    return ""
