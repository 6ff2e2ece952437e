"""The service's list of a user's projects and this computer's subscriptions to them.

    plist = ProjectList(emu, session, model)
    plist.subscribe("R1", pid)                      # this computer holds the project already
    plist.script_error(mt.CL_SYNC_SUBSCRIBE, "PROJECT_SIZE_EXCEEDED;too big")
    plist.set_details(pid, outofquota="Y")          # extra attributes of a project in the list
    plist.accept_mode = 1
    plist.script_bad_sequence(9)                    # the next login: "BAD_SYNC_SEQUENCE 9"
    plist.subscriptions("R1")                       # {pid, ...}

Messages (agent -> service, each a request document; the computer is the rcid that logged in on
the connection, the user the team user of that computer):
  cl_sync_req_projects (171)    srv_ok with <request><parameters><syncacceptmode>N</syncacceptmode>
                                and one <project .../> per project the user is a member of, in id
                                order: id, name, owneruserid, owner, lastmodified (milliseconds),
                                totalsize, totalfiles, totalfolders, permissions, subscribing
                                ("Y" when this computer holds it, else "N"), then the set details.
                                Texts are escaped as the agent unescapes them.
  cl_sync_subscribe (173)       "projectid": srv_ok, then srv_sync_create_project (153) and one
                                srv_sync_create_folder (149) per folder of the project, parents
                                first; "NOT_FOUND" for a project the user cannot see, "EXISTS" when
                                this computer holds it already, or a scripted error. With
                                "hassource" "true" (a project connected to a folder on the
                                computer) nothing is pushed: the computer builds the project from
                                its listing (191), and each of source_listeners is called with
                                (rcid, projectid).
  cl_sync_delete_project (165)  "projectid": ends this computer's subscription; srv_ok (also when
                                it held none), or a scripted error.
A project a computer creates (cl_sync_create_project, 164, answered srv_ok by the handler installed
before this list) is held by that computer from then on.
With `deliver` set (a FanOut sets it to its `subscribe`), a subscription's srv_ok goes out first
and the project then comes through deliver(rcid, pid): the project, its folders and its files,
as the service sends a project to a computer that subscribed to it.
Every request is recorded with its parameters and answer (`requests_of`).
"""

import collections
import threading

from . import msgtypes as mt
from . import xmltext
from .frames import Frame
from .projects import ServiceError
from .session import Push

PERMISSION_VALUES = {"owner": 1023, "edit": 50, "view": 1}
SUBSCRIBED = 1024


def has_source(params):
    """A subscription of a project connected to a folder on the computer, which builds the project
    from its listing: the service pushes nothing of it."""
    return str(params.get("hassource", "")).lower() == "true"


def _attr(value):
    """An attribute value: the agent reads it as escaped text and then unescapes it."""
    return xmltext.escape_string(str(value))


def list_document(projects, accept_mode):
    """The 171 answer: projects is a list of attribute dicts (in order)."""
    parts = ["<request><parameters><syncacceptmode>%d</syncacceptmode>" % int(accept_mode)]
    for attributes in projects:
        parts.append("<project" + "".join(' %s="%s"' % (k, _attr(v)) for k, v in attributes.items()) + "/>")
    parts.append("</parameters></request>")
    return "".join(parts).encode("utf-8")


class ProjectList:
    def __init__(self, emu, session, model):
        self.emu = emu
        self.session = session
        self.model = model
        self.accept_mode = 1
        self.recorded = []                               # guarded by emu._cond
        self.pushes = []                                 # Push of 153/149, guarded by emu._cond
        self._subscriptions = collections.defaultdict(set)  # rcid -> {pid}; guarded by _lock
        self._details = collections.defaultdict(dict)        # pid -> {attribute: value}
        self._errors = collections.defaultdict(collections.deque)
        self._lock = threading.Lock()
        self.deliver = None                              # deliver(rcid, pid) after a subscription
        self.source_listeners = []  # fn(rcid, pid) after a subscription "hassource"
        emu.handle(mt.CL_SYNC_REQ_PROJECTS, self._answer(mt.CL_SYNC_REQ_PROJECTS, self._list))
        emu.handle(mt.CL_SYNC_SUBSCRIBE, self._answer(mt.CL_SYNC_SUBSCRIBE, self._subscribe))
        emu.handle(mt.CL_SYNC_DELETE_PROJECT, self._answer(mt.CL_SYNC_DELETE_PROJECT, self._unsubscribe))
        with emu._cond:
            create = emu._handlers.get(mt.CL_SYNC_CREATE_PROJECT)
        if create is not None:
            emu.handle(mt.CL_SYNC_CREATE_PROJECT, self._on_create(create))

    # Scripting.

    def subscribe(self, rcid, pid):
        with self._lock:
            self._subscriptions[str(rcid)].add(str(pid))

    def subscriptions(self, rcid):
        with self._lock:
            return set(self._subscriptions.get(str(rcid), set()))

    def set_details(self, pid, **attributes):
        with self._lock:
            self._details[str(pid)].update({k: str(v) for k, v in attributes.items()})

    def script_error(self, msg_type, text, count=1):
        """The next count requests of msg_type (171, 173, 165) are refused with text."""
        with self._lock:
            for _ in range(int(count)):
                self._errors[int(msg_type)].append(str(text))

    def script_bad_sequence(self, number, count=1):
        """The next count logins are answered "BAD_SYNC_SEQUENCE <number>"."""
        self.session.next_login("BAD_SYNC_SEQUENCE", str(int(number)), count=int(count))

    def requests_of(self, msg_type=None):
        with self.emu._cond:
            return [r for r in self.recorded if msg_type is None or r["type"] == int(msg_type)]

    # The answers.

    def _on_create(self, inner):
        def handler(conn, frame):
            answer = inner(conn, frame)
            first = answer[0] if isinstance(answer, list) and answer else answer
            if isinstance(first, Frame) and first.type == mt.SRV_OK and first.id == frame.id:
                fields = dict(p.split(":", 1) for p in (first.payload or b"").decode("utf-8", "replace").split(",")
                              if ":" in p)
                rcid = self._computer_of(conn.number)
                if rcid and fields.get("projectid"):
                    self.subscribe(rcid, fields["projectid"])
            return answer
        return handler

    def _computer_of(self, number):
        return self.session.computer_of(number)

    def _answer(self, msg_type, handler):
        def on_request(conn, frame):
            params = xmltext.parse_request_parameters(frame.payload or b"")
            if params is None:
                params = {} if msg_type == mt.CL_SYNC_REQ_PROJECTS else None
            with self._lock:
                scripted = self._errors[msg_type].popleft() if self._errors[msg_type] else None
            pushes = []
            if scripted is not None:
                reply, body = mt.SRV_ERROR, scripted.encode("utf-8")
            elif params is None:
                reply, body = mt.SRV_ERROR, b"INVALID_PARAMETER;no request document"
            else:
                rcid = self._computer_of(conn.number)
                try:
                    body, pushes = handler(conn, rcid, self.model.user_of(rcid) if rcid else None, params)
                    reply = mt.SRV_OK
                except ServiceError as e:
                    reply, body = mt.SRV_ERROR, e.reply().encode("utf-8")
                except (KeyError, ValueError) as e:
                    reply, body = mt.SRV_ERROR, ("INVALID_PARAMETER;%s" % e).encode("utf-8")
            record = {"type": msg_type, "id": frame.id, "connection": conn.number, "parameters": params,
                      "answer": "srv_ok" if reply == mt.SRV_OK else "srv_error",
                      "text": body.decode("utf-8", "replace") if msg_type != mt.CL_SYNC_REQ_PROJECTS else ""}
            with self.emu._cond:
                self.recorded.append(record)
                self.emu._cond.notify_all()
            self.emu._event(dict(event="project list request", **{k: v for k, v in record.items()
                                                                  if k != "parameters"}))
            answer = [Frame(reply, frame.id, body)] + pushes
            if msg_type == mt.CL_SYNC_SUBSCRIBE and reply == mt.SRV_OK and self.deliver is not None \
                    and not has_source(params):
                # The answer is queued before anything deliver sends on the connection.
                conn.send(*answer)
                self.deliver(rcid, str(params["projectid"]))
                return None
            return answer
        return on_request

    def _visible(self, user):
        listing = self.model.listing()
        return {pid: p for pid, p in listing.items() if user is not None and str(user) in p["members"]}

    def _list(self, conn, rcid, user, params):
        held = self.subscriptions(rcid) if rcid else set()
        projects = []
        with self._lock:
            details = {pid: dict(d) for pid, d in self._details.items()}
        for pid, project in sorted(self._visible(user).items(), key=lambda kv: int(kv[0])):
            files = [i for i in project["items"].values() if i["type"] == "file"]
            attributes = {
                "id": pid, "name": project["name"], "owneruserid": project["owner"],
                "owner": self.model.users.get(project["owner"], {}).get("name", ""),
                "lastmodified": max([int(i.get("timestamp") or 0) for i in files] + [0]) * 1000,
                "totalsize": sum(int(i.get("size") or 0) for i in files), "totalfiles": len(files),
                "totalfolders": sum(1 for i in project["items"].values() if i["type"] == "folder"),
                "permissions": PERMISSION_VALUES[project["members"][str(user)]],
                "subscribing": "Y" if pid in held else "N"}
            attributes.update(details.get(pid, {}))
            projects.append(attributes)
        return list_document(projects, self.accept_mode), []

    def _subscribe(self, conn, rcid, user, params):
        pid = str(params["projectid"])
        project = self._visible(user).get(pid)
        if project is None:
            raise ServiceError("NOT_FOUND", "no project %s" % pid)
        with self._lock:
            if pid in self._subscriptions[str(rcid)]:
                raise ServiceError("EXISTS", "already subscribed")
            self._subscriptions[str(rcid)].add(pid)
        if has_source(params):
            for listener in list(self.source_listeners):
                listener(str(rcid), pid)
            return b"", []
        if self.deliver is not None:
            return b"", []
        level = PERMISSION_VALUES[project["members"][str(user)]]
        pushes = [self._push(conn, mt.SRV_SYNC_CREATE_PROJECT, {
            "project": project["name"], "projectid": pid, "permissions": level + SUBSCRIBED,
            "userid": project["owner"]})]
        folders = sorted(((path, item) for path, item in project["items"].items() if item["type"] == "folder"),
                         key=lambda pi: pi[0].count("/"))
        for path, item in folders:
            parent = pid if "/" not in path else project["items"][path.rsplit("/", 1)[0]]["id"]
            pushes.append(self._push(conn, mt.SRV_SYNC_CREATE_FOLDER, {
                "parentId": parent, "folder": path.rsplit("/", 1)[-1], "fileid": item["id"],
                "permissions": level, "timestamp": int(item.get("timestamp") or 0)}))
        return b"", pushes

    def _unsubscribe(self, conn, rcid, user, params):
        with self._lock:
            self._subscriptions[str(rcid)].discard(str(params["projectid"]))
        return b"", []

    def _push(self, conn, msg_type, parameters):
        kind = mt.name_of(msg_type)
        payload = xmltext.request_body(kind, parameters)
        push = Push(next(self.session._ids), kind, conn.number, payload)
        with self.emu._cond:
            self.session.pushes[push.msg_id] = push
            self.pushes.append(push)
        return Frame(msg_type, push.msg_id, payload)
