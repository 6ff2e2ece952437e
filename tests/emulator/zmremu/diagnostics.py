"""The service's diagnostic requests: it fetches files from the agent and changes its remote
debug settings.

    diag = Diagnostics(emu, session, uploads)  # uploads: where chunked answers arrive (optional)
    push = diag.request_file("$log")
    got = diag.wait_file(push)                 # SystemFile: content, how it came, error texts
    push = diag.configure("trace_level", "4")
    diag.errors(push)                          # the cl_error texts answered to it, in order

Messages (service -> agent; the agent answers with the push's id):
  srv_request_systemfile (115)     request parameter "filename" -> cl_notify_systemfile (116)
                                   with the file as the whole body, or, above 64 KiB, as a
                                   chunked upload whose request is the 116 (see uploads.py);
                                   a file that cannot be sent gets one or two cl_error (4)
  srv_notify_configuration (114)   request parameters "name" and "value" -> nothing on success,
                                   one cl_error on failure
Events: "system file" (id, how, size, md5) for every 116 that arrived whole.
"""

import hashlib
import threading
from dataclasses import dataclass, field

from . import msgtypes as mt
from . import xmltext

# The names the agent treats specially.
SPECIAL_NAMES = ("$log", "$files", "$service", "$allfiles", "$syncdb")
# Names that must never reach a file outside the agent's configuration folder, or another
# agent's files; every one must be answered with errors only.
HOSTILE_NAMES = ("../x", "../../.ssh/id_rsa", "/etc/passwd", "account_2/x", ".", "..", "",
                 "a/../../x", "$log/../../x", "..\\x", "x\x7f/..")


@dataclass
class SystemFile:
    msg_id: int
    how: str = ""              # "whole", "chunked" or "" (nothing arrived yet)
    content: bytes = None      # None while nothing arrived or when it was too large to keep
    size: int = 0
    md5: str = ""
    errors: list = field(default_factory=list)


class Diagnostics:
    """Install on an emulator with a session (and its Uploads, for large answers)."""

    def __init__(self, emu, session, uploads=None, keep=64 * 1024 * 1024):
        self.emu = emu
        self.session = session
        self.uploads = uploads
        self._whole = {}               # push id -> SystemFile
        self._lock = threading.Lock()
        emu.handle(mt.CL_NOTIFY_SYSTEMFILE, self._on_file)
        if uploads is not None:
            uploads.keep_types[mt.CL_NOTIFY_SYSTEMFILE] = keep

    # Pushes.

    def request_file(self, name, conn=None, raw=None):
        body = raw if raw is not None else xmltext.request_body("srv_request_systemfile", {"filename": name})
        return self.session.push(mt.SRV_REQUEST_SYSTEMFILE, body, "system file", conn)

    def configure(self, name, value, conn=None, raw=None):
        body = raw if raw is not None else xmltext.request_body("srv_notify_configuration",
                                                                {"name": name, "value": value})
        return self.session.push(mt.SRV_NOTIFY_CONFIGURATION, body, "configuration", conn)

    # Record.

    def errors(self, push_or_id):
        msg_id = getattr(push_or_id, "msg_id", push_or_id)
        with self.emu._cond:
            return [text for (i, text) in self.session.errors if i == msg_id]

    def file(self, push_or_id):
        """What arrived for a request so far (SystemFile, how "" while nothing did)."""
        msg_id = getattr(push_or_id, "msg_id", push_or_id)
        with self._lock:
            whole = self._whole.get(msg_id)
        got = SystemFile(msg_id) if whole is None else SystemFile(msg_id, whole.how, whole.content,
                                                                   whole.size, whole.md5)
        if whole is None and self.uploads is not None:
            # A copy of the list, without the uploads' lock: callers may hold the emulator's.
            done = [u for u in list(self.uploads.uploads)
                    if u.request_type == mt.CL_NOTIFY_SYSTEMFILE and u.request_id == msg_id and u.done]
            if done:
                up = done[0]
                got.how, got.content, got.size, got.md5 = "chunked", up.content, up.received, up.md5
                if up.problem or up.end_error:
                    got.errors.append("upload: " + (up.problem or up.end_error))
        got.errors.extend(self.errors(msg_id))
        return got

    def wait_file(self, push, timeout=10.0):
        """The file (whole or chunked) answered to a request."""
        return self.emu.wait_for(lambda: (lambda f: f if f.how else None)(self.file(push)), timeout)

    def wait_errors(self, push, count, timeout=10.0):
        """The first `count` error texts answered to a push."""
        return self.emu.wait_for(lambda: (lambda e: e[:count] if len(e) >= count else None)(self.errors(push)),
                                 timeout)

    # Handlers (connection threads).

    def _on_file(self, conn, frame):
        got = SystemFile(frame.id, "whole", frame.payload, frame.size,
                         frame.md5 or hashlib.md5(frame.payload or b"").hexdigest())
        with self.emu._cond:
            with self._lock:
                self._whole[frame.id] = got
            push = self.session.pushes.get(frame.id)
            if push is not None and push.ack is None:
                push.ack = "cl_notify_systemfile"
            self.emu._cond.notify_all()
        self.emu._event(dict(event="system file", connection=conn.number, id=frame.id, how="whole",
                             size=frame.size, md5=got.md5))
        return None
