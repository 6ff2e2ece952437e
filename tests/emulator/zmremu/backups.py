"""The service's side of backing up file content.

    backups = Backups(emu, session, uploads)
    push = backups.request_file("/home/u/a.doc", size=…, timestamp=…, server_md5="…")
    session.wait_ack(push)            # "cl_error PUSH_REQUIRED" when the agent takes the push road
    backups.wait_versions("/home/u/a.doc", 1)[-1].md5

Messages:
  srv_req_file2 (65)          service -> agent: the content of one file; parameters filename,
                              size, timestamp, start-offset, server_md5, store, push, delay,
                              priority, fileid (the message's own priority in its flags). The
                              agent sends cl_file (3) with this id as a chunked upload (store road),
                              or answers cl_error "PUSH_REQUIRED" and pushes later, or refuses
                              ("FILE_NOT_SHARED", "FILE_NOT_FOUND", ...)
  cl_file_push (127)          agent -> service: a chunked upload whose size-prefixed body names
                              filename, timestamp, size, offset, md5, type ("native" or
                              "lfs-diff") and fileid; answered srv_ok (commit) or srv_error
  cl_file_push_error (128)    agent -> service: a push that failed for good (file, error)
  srv_cancel_file_req (112)   service -> agent: stop the upload of a file
  srv_notify_push_list (131)  service -> agent: files to push (request/files/file…)
  srv_notify_delta_conf (132) service -> agent: the delta backup configuration
  srv_notify_backup_exclusions (244), srv_notify_backup_delaying_rules (251): notices
  srv_continue (216)          service -> agent: release a held push (by its id)

The service keeps every committed version of a path (content and MD5). An "lfs-diff" push
is applied to the latest version with lfsdelta (CRC-32 and MD5 checked); a store or push
with a start offset continues the content an interrupted upload of the same path left
(`resume`). A check that fails refuses the upload with srv_error and keeps no version.
"""

import collections
import hashlib
import struct
import threading
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

from . import lfsdelta
from . import msgtypes as mt
from . import xmltext
from .frames import FLAG_PRIORITY_MASK, FLAG_SIZE_PREFIXED, Frame

KEEP = 128 * 1024 * 1024  # content kept per upload; larger whole uploads are checked by MD5 only
U32 = struct.Struct(">I")


@dataclass
class Version:
    md5: str
    size: int
    road: str            # "store" or "push"
    kind: str            # "native" or "lfs-diff"
    wire_bytes: int      # content bytes that travelled (the delta's size for "lfs-diff")
    offset: int
    request_id: int
    content: bytes = field(repr=False, default=b"")
    timestamp: int = 0   # the file's modification time as the upload named it (seconds)


@dataclass
class FileRequest:
    msg_id: int
    path: str
    parameters: dict
    flags: int


def push_body(parameters):
    """The fields of a cl_file_push request body (after its size prefix)."""
    try:
        root = ET.fromstring(parameters)
    except ET.ParseError:
        return None
    params = root.find("parameters")
    if root.tag != "request" or params is None:
        return None
    return {child.tag: xmltext.unescape_string(child.text or "") for child in params}


def push_list_body(files, priority=None, giveup_minutes=None):
    """A push list; files are dicts of path, filesize, timestamp and optional offset,
    server_md5, fileid (a key set to None is left out)."""
    root = ET.Element("request", id="srv_notify_push_list")
    attrs = {}
    if priority is not None:
        attrs["priority"] = str(priority)
    if giveup_minutes is not None:
        attrs["giveup_minutes"] = str(giveup_minutes)
    files_el = ET.SubElement(root, "files", attrs)
    for f in files:
        el = ET.SubElement(files_el, "file")
        for key in ("path", "filesize", "offset", "timestamp", "server_md5", "fileid"):
            if f.get(key) is not None:
                ET.SubElement(el, key).text = str(f[key])
    return xmltext.to_bytes(root)


class Backups:
    def __init__(self, emulator, session, uploads):
        self.emu = emulator
        self.session = session
        self.uploads = uploads
        self.versions = collections.defaultdict(list)   # path -> [Version]
        self.requests = {}                               # msg id -> FileRequest
        self.push_errors = []                            # (path, reason)
        self.refusals = []                               # (path, problem)
        self._prefixes = {}                              # path -> bytes an upload resumes
        self._refuse = collections.deque()
        self._lock = threading.Lock()
        for upload_type in (mt.CL_FILE, mt.CL_FILE_PUSH):
            uploads.keep_types[upload_type] = KEEP
        uploads.judges.append(self._judge)
        emulator.handle(mt.CL_FILE_PUSH_ERROR, self._on_push_error)

    # Scripting, from any thread.

    def request_file(self, path, conn=None, flags=0, **parameters):
        """srv_req_file2 for path; parameters as the service names them (start_offset for
        "start-offset"). Its Push record (the agent's cl_error lands in it)."""
        params = {"filename": path}
        for key, value in parameters.items():
            if value is not None:
                params[key.replace("start_offset", "start-offset")] = value
        body = xmltext.request_body("srv_req_file2", params)
        conn = conn or self.session.logged_in_connection()
        if conn is None:
            raise LookupError("no logged-in connection")
        msg_id = next(self.session._ids)
        with self._lock:
            self.requests[msg_id] = FileRequest(msg_id, path, params, flags)
        return self._send(conn, mt.SRV_REQ_FILE2, msg_id, body, flags, "file request")

    def resume(self, path, **parameters):
        """Asks again for a file whose last upload broke off, from where it broke off."""
        partial = self._last_partial(path)
        if partial is None:
            raise LookupError("no interrupted upload of %s" % path)
        with self._lock:
            self._prefixes[path] = partial
        return self.request_file(path, start_offset=len(partial), **parameters), len(partial)

    def push_list(self, files=(), priority=None, giveup_minutes=None, raw=None):
        body = raw if raw is not None else push_list_body(files, priority, giveup_minutes)
        return self.session.push(mt.SRV_NOTIFY_PUSH_LIST, body, "push list")

    def delta_configuration(self, xml):
        return self.session.push(mt.SRV_NOTIFY_DELTA_CONF, xml, "delta configuration")

    def cancel(self, path):
        body = xmltext.request_body("srv_cancel_file_req", {"filename": path})
        return self.session.push(mt.SRV_CANCEL_FILE_REQ, body, "cancel file request")

    def notice(self, msg_type, text):
        return self.session.push(int(msg_type), text, mt.name_of(int(msg_type)))

    def send_continue(self, msg_id):
        conn = self.session.logged_in_connection()
        conn.send(Frame(mt.SRV_CONTINUE, int(msg_id), b""))

    def refuse_next(self, problem="REFUSED"):
        """The next upload that would be committed is refused with this srv_error text."""
        with self._lock:
            self._refuse.append(problem)

    def wait_versions(self, path, count, timeout=10.0):
        return self.emu.wait_for(lambda: len(self.versions.get(path, ())) >= count and
                                 list(self.versions[path]), timeout)

    def summary(self):
        with self._lock:
            return {
                "versions": {p: [dict(md5=v.md5, size=v.size, road=v.road, kind=v.kind,
                                      wire_bytes=v.wire_bytes, offset=v.offset, request_id=v.request_id,
                                      timestamp=v.timestamp)
                                 for v in vs] for p, vs in self.versions.items()},
                "push_errors": [list(e) for e in self.push_errors],
                "refusals": [list(r) for r in self.refusals],
            }

    # Internals.

    def _send(self, conn, msg_type, msg_id, body, flags, kind):
        from .session import Push
        push = Push(msg_id, kind, conn.number, bytes(body))
        with self.emu._cond:
            self.session.pushes[msg_id] = push
        conn.send(Frame(msg_type, msg_id, body, flags))
        self.emu._event(dict(event="pushed", connection=conn.number, id=msg_id, kind=kind, type=msg_type))
        return push

    def _path_of(self, up):
        if up.request_type == mt.CL_FILE:
            with self._lock:
                request = self.requests.get(up.request_id)
            return request.path if request else None, {}
        body = up.body
        if up.request_flags & FLAG_SIZE_PREFIXED and len(body) >= 4:
            n = U32.unpack_from(body)[0]
            body = body[4:4 + n]
        fields = push_body(body) or {}
        return fields.get("filename"), fields

    def _last_partial(self, path):
        with self.uploads._cond:
            candidates = [u for u in self.uploads.uploads if not u.done]
        for up in reversed(candidates):
            if self._path_of(up)[0] == path:
                return self.uploads.partial_content(up)
        return None

    def _judge(self, up):
        """Called by the uploads' hashing thread when an upload ended: None leaves it to the
        plain checks, otherwise the problem text ("" commits)."""
        if up.request_type not in (mt.CL_FILE, mt.CL_FILE_PUSH):
            return None
        path, fields = self._path_of(up)
        if path is None:
            return "UNKNOWN_FILE"
        if up.content is None:
            problem, version = self._unkept(up, path, fields)
        else:
            problem, version = self._rebuild(up, path, fields)
        if not problem:
            with self._lock:
                if self._refuse:
                    problem = self._refuse.popleft()
        with self._lock:
            if problem:
                self.refusals.append((path, problem))
            else:
                self.versions[path].append(version)
        with self.emu._cond:
            self.emu._cond.notify_all()
        self.emu.record_event(dict(event="backup", path=path, problem=problem,
                                   md5=version.md5 if version else "", kind=version.kind if version else ""))
        return problem

    def _unkept(self, up, path, fields):
        """A whole upload too large to keep: its streamed MD5 decides; no delta can use it."""
        offset = int((fields.get("offset") if fields else None) or 0)
        kind = fields.get("type", "native") if fields else "native"
        if up.request_type == mt.CL_FILE:
            with self._lock:
                request = self.requests.get(up.request_id)
            offset = int((request.parameters if request else {}).get("start-offset", 0) or 0)
        if offset or kind != "native":
            return "TOO_LARGE", None
        if up.md5 != up.end_md5 or (fields and fields.get("md5") != up.md5):
            return "MD5_MISMATCH", None
        return "", Version(md5=up.md5, size=up.received, road="store" if up.request_type == mt.CL_FILE else "push",
                           kind="native", wire_bytes=up.received, offset=0, request_id=up.request_id,
                           timestamp=self._timestamp_of(up, fields))

    def _rebuild(self, up, path, fields):
        if up.request_type == mt.CL_FILE:
            with self._lock:
                request = self.requests.get(up.request_id)
            params = request.parameters if request else {}
            offset = int(params.get("start-offset", 0) or 0)
            size = int(params.get("size", 0) or 0)
            md5, kind, road = up.end_md5, "native", "store"
        else:
            offset = int(fields.get("offset", 0) or 0)
            size = int(fields.get("size", 0) or 0)
            md5, kind, road = fields.get("md5", ""), fields.get("type", ""), "push"
            if up.end_md5 != md5:
                return "MD5_MISMATCH", None
        prefix = b""
        if offset:
            with self._lock:
                prefix = self._prefixes.pop(path, b"")
            if len(prefix) < offset:
                return "NO_RESUME_BASE", None
            prefix = prefix[:offset]
        if kind == "lfs-diff":
            with self._lock:
                base = self.versions[path][-1].content if self.versions.get(path) else None
            if base is None:
                return "NO_BASE_VERSION", None
            try:
                content = lfsdelta.apply(base, prefix + up.content, md5)
            except lfsdelta.DeltaError as e:
                return "DELTA_FAILED %s" % e, None
        elif kind == "native":
            content = prefix + up.content
            if up.request_type == mt.CL_FILE:
                # The end message's MD5 covers the whole file, the chunks only what was sent.
                if hashlib.md5(content).hexdigest() != md5:
                    return "MD5_MISMATCH", None
            elif hashlib.md5(content).hexdigest() != md5:
                return "MD5_MISMATCH", None
        else:
            return "UNKNOWN_TYPE", None
        if size and len(content) != size:
            return "SIZE_MISMATCH", None
        return "", Version(md5=hashlib.md5(content).hexdigest(), size=len(content), road=road, kind=kind,
                           wire_bytes=up.received, offset=offset, request_id=up.request_id, content=content,
                           timestamp=self._timestamp_of(up, fields))

    def _timestamp_of(self, up, fields):
        if up.request_type == mt.CL_FILE:
            with self._lock:
                request = self.requests.get(up.request_id)
            fields = request.parameters if request else {}
        try:
            return int(float((fields or {}).get("timestamp", 0) or 0))
        except (TypeError, ValueError):
            return 0

    def held(self, prefix):
        """The latest kept version of every path at or below prefix: {path: Version}."""
        prefix = prefix.rstrip("/")
        with self._lock:
            return {path: versions[-1] for path, versions in self.versions.items()
                    if versions and versions[-1].content is not None and versions[-1].size == len(versions[-1].content)
                    and (path == prefix or path.startswith(prefix + "/"))}

    def _on_push_error(self, conn, frame):
        fields = push_body(frame.payload or b"") or {}
        with self.emu._cond:
            self.push_errors.append((fields.get("file", ""), fields.get("error", "")))
            self.emu._cond.notify_all()
        self.emu._event(dict(event="push error", connection=conn.number, file=fields.get("file", ""),
                             error=fields.get("error", "")))
        return None
