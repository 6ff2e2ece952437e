"""The service's side of a project import: a computer subscribes a project it fills from files
already on its disk, fetches the listing, builds the project itself and then tells the service
what it holds; the service sends it only what it lacks.

    imports = ProjectImports(emu, session, model, projectlist, fanout, syncagent, syncinit)
    imports.records()                    # every 219 with its answer
    imports.pending("R1")                # projects subscribed from local files, init tree awaited
    imports.set_hold(True)               # the next 219s are recorded ("held") and never answered

Messages:
  cl_sync_set_subscribe_list (219)  agent -> service. A request document
                                     <request id="cl_sync_set_subscribe_list"><project id=".."
                                     hassource="true|false"><item id=".." include="1|0"/>...
                                     (the prepared subscription): "NOT_FOUND" for a project the
                                     computer's user cannot see; otherwise the list is kept (as
                                     syncagent keeps it, so 220 gives it back) and:
                                       hassource "true"   a project this computer holds already
                                                          is refused "EXISTS"; else the computer
                                                          holds it from now on (171 says
                                                          "subscribing" "Y") and srv_ok; nothing
                                                          is pushed: the computer builds the
                                                          project from its listing (191);
                                       hassource "false"  srv_ok; a project not held yet is
                                                          served as after 173: the project, its
                                                          folders and files are pushed (fan-out);
                                                          one held already only changes its list.
                                     Folders with include="0" (and what lies below them) are not
                                     sent to that computer while this list stands; a folder
                                     included again by a later list is sent then.
                                     Any other body goes on to the earlier handler (syncagent: a
                                     JSON list kept by its "projectid").
  cl_sync_subscribe (173)           with "hassource" "true" (a project connected to a folder of the
                                     computer, zmremu/projectlist.py) counts as a 219 with hassource
                                     "true" for what follows.
  cl_sync_resp_init (166)           agent -> service: answered as syncinit answers it. The first
                                     tree of a project subscribed with hassource "true" says what
                                     the computer holds: its folders and the files whose id, lut,
                                     MD5 and size equal the service's current version count as
                                     held (a file marked dirty="Y" lists its own size: its id,
                                     lut and MD5 suffice; its change comes as its own push), and
                                     from then on the computer is served (fan-out): the files it
                                     lacks come as 146 with their content.
Events: "import subscribe" (connection, id, rcid, projectid, hassource, answer), "import served"
(rcid, projectid, held).
"""

import threading
import xml.etree.ElementTree as ET

from . import msgtypes as mt
from .fanout import _state
from .frames import Frame
from .projects import ServiceError


def read_subscription(payload):
    """(projectid, hassource) of a 219 request document; None when the body is none."""
    try:
        root = ET.fromstring(payload)
    except ET.ParseError:
        return None
    if root.tag != "request" or root.get("id") != "cl_sync_set_subscribe_list":
        return None
    project = root.find("project")
    if project is None or not project.get("id"):
        return None
    return project.get("id"), project.get("hassource") == "true"


def read_excluded(payload):
    """The ids of the items a request document leaves out (include="0")."""
    try:
        root = ET.fromstring(payload)
    except ET.ParseError:
        return set()
    return set(item.get("id") for item in root.iter("item") if item.get("include") == "0" and item.get("id"))


class ProjectImports:
    def __init__(self, emu, session, model, projectlist, fanout, syncagent=None, syncinit=None):
        self.emu = emu
        self.session = session
        self.model = model
        self.projectlist = projectlist
        self.fanout = fanout
        self.syncagent = syncagent
        self._lock = threading.Lock()
        self._records = []      # guarded by _lock
        self._pending = set()   # (rcid, pid) subscribed from local files; guarded by _lock
        self.hold = False       # 219 recorded and never answered; guarded by _lock
        with emu._cond:
            self._earlier_list = emu._handlers.get(mt.CL_SYNC_SET_SUBSCRIBE_LIST)
            self._earlier_tree = emu._handlers.get(mt.CL_SYNC_RESP_INIT)
        emu.handle(mt.CL_SYNC_SET_SUBSCRIBE_LIST, self._on_subscribe)
        if projectlist is not None:
            projectlist.source_listeners.append(self._source_subscribed)
        if syncinit is not None or self._earlier_tree is not None:
            self._syncinit = syncinit
            emu.handle(mt.CL_SYNC_RESP_INIT, self._on_tree)

    def _source_subscribed(self, rcid, pid):
        with self._lock:
            self._pending.add((rcid, pid))

    def set_hold(self, on):
        with self._lock:
            self.hold = bool(on)

    def records(self):
        with self._lock:
            return [dict(r) for r in self._records]

    def pending(self, rcid):
        with self._lock:
            return sorted(pid for (r, pid) in self._pending if r == str(rcid))

    def _computer_of(self, number):
        return self.session.computer_of(number)

    def _record(self, conn, frame, rcid, pid, hassource, answer):
        record = {"connection": conn.number, "id": frame.id, "rcid": rcid, "projectid": pid,
                  "hassource": hassource, "answer": answer}
        with self._lock:
            self._records.append(record)
        with self.emu._cond:
            self.emu._cond.notify_all()
        self.emu._event(dict(event="import subscribe", **record))

    def _on_subscribe(self, conn, frame):
        read = read_subscription(frame.payload or b"")
        if read is None:
            if self._earlier_list is not None:
                return self._earlier_list(conn, frame)
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER;no subscription request")
        pid, hassource = read
        rcid = self._computer_of(conn.number) or ""
        with self._lock:
            hold = self.hold
        if hold:
            # Never answered: the computer waits (a test stops it meanwhile).
            self._record(conn, frame, rcid, pid, hassource, "held")
            return None
        user = self.model.user_of(rcid) if rcid else None
        try:
            if user is None or self.model.permission(user, pid) is None:
                raise ServiceError("NOT_FOUND", "no project %s" % pid)
        except KeyError:
            error = ServiceError("NOT_FOUND", "no project %s" % pid)
            self._record(conn, frame, rcid, pid, hassource, error.reply())
            return Frame(mt.SRV_ERROR, frame.id, error.reply().encode("utf-8"))
        except ServiceError as error:
            self._record(conn, frame, rcid, pid, hassource, error.reply())
            return Frame(mt.SRV_ERROR, frame.id, error.reply().encode("utf-8"))
        held = pid in self.projectlist.subscriptions(rcid)
        if hassource and held:
            answer = "EXISTS;already subscribed"
            self._record(conn, frame, rcid, pid, hassource, answer)
            return Frame(mt.SRV_ERROR, frame.id, answer.encode("utf-8"))
        if self.syncagent is not None:
            with self.emu._cond:
                self.syncagent._lists[(rcid, pid)] = (frame.payload or b"").decode("utf-8", "replace")
        # The folders the list leaves out are not served to this computer, now or later.
        self.fanout.exclude(rcid, pid, read_excluded(frame.payload or b""))
        if hassource:
            self.projectlist.subscribe(rcid, pid)
            with self._lock:
                self._pending.add((rcid, pid))
        elif not held:
            # Served as after 173: the fan-out pushes the project from its own thread.
            self.fanout.subscribe(rcid, pid)
        self._record(conn, frame, rcid, pid, hassource, "srv_ok")
        return Frame(mt.SRV_OK, frame.id, b"")

    def _on_tree(self, conn, frame):
        inner = self._syncinit._on_tree if self._syncinit is not None else self._earlier_tree
        reply = inner(conn, frame)
        if not isinstance(reply, Frame) or reply.type != mt.SRV_OK:
            return reply
        rcid = self._computer_of(conn.number) or ""
        with self.emu._cond:
            tree = next((t for t in reversed(self._syncinit.trees) if t["id"] == frame.id), None) \
                if self._syncinit is not None else None
        if tree is None:
            return reply
        pid = str(tree["projectid"] or "")
        with self._lock:
            if (rcid, pid) not in self._pending:
                return reply
            self._pending.discard((rcid, pid))
        held = self._held_of(pid, tree)
        self.fanout.adopt(rcid, pid, held)
        self.emu._event(dict(event="import served", rcid=rcid, projectid=pid, held=len(held)))
        return reply

    def _held_of(self, pid, tree):
        """The service's states of what the tree shows the computer holds as the service has it."""
        out = {}
        with self.model._lock:
            project = self.model.items.get(pid)
            if project is not None and not project["deleted"]:
                out[pid] = _state(project)
            for item in tree["items"]:
                known = self.model.items.get(item["id"] or "")
                if known is None or known["deleted"] or known["project"] != pid:
                    continue
                if known["type"] != item["kind"] or str(known["parent"]) != str(item["parent"]):
                    continue
                state = _state(known)
                # A file changed on the computer (dirty) lists its own size with the version it
                # was changed from: that version is what it holds, and its change comes as its
                # own push. Sending it the version again would cross that push as news.
                if known["type"] == "file" and (str(item.get("lut")) != str(state["lut"]) or
                                                str(item.get("md5")) != str(state["md5"]) or
                                                (not item["dirty"] and str(item.get("size")) != str(state["size"]))):
                    continue
                out[known["id"]] = state
        return out
