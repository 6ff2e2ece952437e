"""The service's side of project suspension and of the project sizes.

    projects = Projects(emu)
    projects.set_sizes({"P1": 52428800})     # what cl_sync_req_updateinfo answers
    projects.malformed = True                # answer it with a document that is no size list
    projects.states(connection)              # {"P1": ("y", "OutOfDisk"), "P2": ("n", None)}
    projects.wait_requests(2)                # the suspend requests so far, once there are two

Messages:
  cl_sync_set_project_suspend (223)  agent -> service: an ISO-8859-1 XML document, byte for
                                     byte  <?xml version="1.0" encoding="ISO-8859-1"?>\\n
                                     <request id="cl_sync_set_project_suspend"><parameters>
                                     <project projectid=".." suspend="y|n" reason=".."></project>\\n
                                     </parameters>\\n</request>\\n  (one line but for the
                                     newlines shown; reason only when given; attributes in this
                                     order; no self-closed tags). Answered srv_ok (5); anything
                                     else srv_error (7) "INVALID_PARAMETER". Each project's
                                     latest state and reason is kept per connection: a
                                     suspension lasts as long as the connection.
  cl_sync_req_updateinfo (176)       agent -> service, empty body: answered srv_ok (5) with
                                     <request><parameters><project id=".." size=".."/>…
                                     </parameters></request>, or with a malformed document.
Events: "project suspend" (connection, id, projectid, suspend, reason), "project sizes"
(connection, id, malformed).
"""

import re
from dataclasses import dataclass
from typing import Optional
from xml.sax.saxutils import escape, quoteattr, unescape

from . import msgtypes as mt
from .frames import Frame

SUSPEND_PATTERN = re.compile(
    rb'<\?xml version="1\.0" encoding="ISO-8859-1"\?>\n'
    rb'<request id="cl_sync_set_project_suspend"><parameters>'
    rb'<project projectid="([^"<>]*)" suspend="([yn])"(?: reason="([^"<>]*)")?></project>\n'
    rb'</parameters>\n</request>\n\Z')

MALFORMED = b"<request><parameters><project id="


@dataclass
class SuspendRequest:
    connection: int
    msg_id: int
    projectid: str
    suspend: str
    reason: Optional[str]


def _attribute(raw):
    return unescape(raw.decode("iso-8859-1"), {"&quot;": '"', "&apos;": "'"})


def read_suspend(payload):
    """(projectid, suspend, reason) of a cl_sync_set_project_suspend body written as the agent
    writes it; None for anything else."""
    match = SUSPEND_PATTERN.match(payload)
    if match is None:
        return None
    reason = match.group(3)
    return (_attribute(match.group(1)), match.group(2).decode("ascii"),
            None if reason is None else _attribute(reason))


def size_document(sizes):
    items = "".join("<project id=%s size=%s/>" % (quoteattr(str(k)), quoteattr(str(int(v))))
                    for k, v in sorted(sizes.items()))
    return ("<request><parameters>%s</parameters></request>" % items).encode("utf-8")


class Projects:
    def __init__(self, emu):
        self.emu = emu
        self.requests = []     # SuspendRequest, guarded by emu._cond
        self.refused = 0       # guarded by emu._cond
        self.size_requests = 0  # guarded by emu._cond
        self.sizes = {}        # guarded by emu._cond
        self.malformed = False  # guarded by emu._cond
        emu.handle(mt.CL_SYNC_SET_PROJECT_SUSPEND, self._on_suspend)
        emu.handle(mt.CL_SYNC_REQ_UPDATEINFO, self._on_sizes)

    def set_sizes(self, sizes, malformed=False):
        with self.emu._cond:
            self.sizes = {str(k): int(v) for k, v in sizes.items()}
            self.malformed = bool(malformed)

    def all_requests(self):
        with self.emu._cond:
            return list(self.requests)

    def wait_requests(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.requests) >= count and list(self.requests), timeout)

    def states(self, connection):
        """Each project's latest (suspend, reason) on one connection."""
        out = {}
        for r in self.all_requests():
            if r.connection == connection:
                out[r.projectid] = (r.suspend, r.reason)
        return out

    def counts(self):
        with self.emu._cond:
            return {"suspend_requests": len(self.requests), "refused": self.refused,
                    "size_requests": self.size_requests}

    def _on_suspend(self, conn, frame):
        parsed = read_suspend(frame.payload)
        if parsed is None:
            with self.emu._cond:
                self.refused += 1
                self.emu._cond.notify_all()
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER")
        record = SuspendRequest(conn.number, frame.id, *parsed)
        with self.emu._cond:
            self.requests.append(record)
            self.emu._cond.notify_all()
        self.emu._event(dict(event="project suspend", connection=conn.number, id=frame.id,
                             projectid=record.projectid, suspend=record.suspend, reason=record.reason))
        return Frame(mt.SRV_OK, frame.id, b"")

    def _on_sizes(self, conn, frame):
        with self.emu._cond:
            self.size_requests += 1
            malformed = self.malformed
            body = MALFORMED if malformed else size_document(self.sizes)
            self.emu._cond.notify_all()
        self.emu._event(dict(event="project sizes", connection=conn.number, id=frame.id,
                             malformed=malformed))
        return Frame(mt.SRV_OK, frame.id, body)
