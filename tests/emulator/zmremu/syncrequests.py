"""The service's sync requests to the agent's engine, and scripted answers to the agent's own.

    requests = SyncRequests(emu, session)
    push = requests.send(mt.SRV_SYNC_DELETE_FILE, {"fileid": "7", "fspid": "42"})
    requests.wait_answer(push.msg_id)     # {"id", "type", "reply": "cl_error", "text": "…"}
    requests.script(mt.CL_SYNC_REQ_SETSYNCSTATE, "srv_error", "TRY_LATER;busy")

Service requests (any of the types 146 to 229 the engine serves) carry a request document
(`xmltext.request_body`, named after the message) or a raw body (srv_listdata, 211). The
agent answers one with cl_ok (32, empty) or cl_error (4, the code text alone) under the
request's id; the session records that answer on the push, and this module reads it from
there. Types 174, 175 with id 0 and 218 are answered by nothing: `send` with wait_answer
False and `no_answer` tell so.

Scripted answers: the next count requests of a type from the agent are answered
"srv_ok" (5, the text as body) or "srv_error" (7, "CODE;text"), or not at all ("none": the
request stays unanswered, as a slow service's would), or "lost" (the type's earlier handler
acts on the request as it would without a script, and its answer never reaches the agent, as
when the agent stopped before it took the answer in); after the script runs out the
type's earlier handler (if any) answers again. Every request of a scripted type is recorded
(type, id, parameters, the answer given).

Events: "sync request" (id, type, kind), "sync answer" (id, type, reply, text).
"""

import collections
import threading

from . import msgtypes as mt
from . import xmltext
from .frames import Frame

FIRST_TYPE = 146
LAST_TYPE = 229
REPLIES = {"srv_ok": mt.SRV_OK, "srv_error": mt.SRV_ERROR, "none": None, "lost": None}


def kind_of(msg_type):
    """The message's name, "request_<type>" for one without (229)."""
    name = mt.name_of(msg_type)
    return name if name != "<unknown>" else "request_%d" % msg_type


class SyncRequests:
    def __init__(self, emu, session):
        self.emu = emu
        self.session = session
        self.sent = {}                                   # id -> (type, kind); guarded by emu._cond
        self.agent_requests = []                         # guarded by emu._cond
        self._scripts = collections.defaultdict(collections.deque)  # type -> [(reply, text)]
        self._previous = {}                              # type -> the handler before ours
        self._lock = threading.Lock()

    # Service -> agent.

    def send(self, msg_type, parameters=None, body=None, msg_id=None, conn=None):
        """Push one sync request; its Push record (msg_id, ack, ack_text).

        body (bytes or text) is sent as it is; otherwise a request document named after
        the message type carries the parameters. msg_id pins the id (0 included)."""
        msg_type = int(msg_type)
        if not FIRST_TYPE <= msg_type <= LAST_TYPE:
            raise ValueError("type %d is no sync request" % msg_type)
        kind = kind_of(msg_type)
        if body is None:
            payload = xmltext.request_body(kind, dict(parameters or {}))
        else:
            payload = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        if msg_id is None:
            push = self.session.push(msg_type, payload, kind, conn)
        else:
            push = self._push_with_id(msg_type, int(msg_id), payload, kind, conn)
        with self.emu._cond:
            self.sent[push.msg_id] = (msg_type, kind)
        self.emu._event(dict(event="sync request", id=push.msg_id, type=msg_type, kind=kind))
        return push

    def answer(self, msg_id):
        """The agent's answer to a sync request: {"id", "type", "reply", "text"}; reply None
        while there is none."""
        with self.emu._cond:
            push = self.session.pushes.get(int(msg_id))
            msg_type, _ = self.sent.get(int(msg_id), (None, None))
            if push is None:
                return None
            return {"id": push.msg_id, "type": msg_type, "reply": push.ack, "text": push.ack_text}

    def wait_answer(self, msg_id, timeout=5.0):
        found = self.emu.wait_for(lambda: (self.answer(msg_id) or {}).get("reply") and True, timeout)
        return self.answer(msg_id) if found else None

    def answers_for(self, msg_id):
        """Every cl_ok / cl_error the agent sent with this id (several for id 0 reuse)."""
        out = []
        with self.emu._cond:
            for conn in self.emu.connections:
                for frame in conn.frames:
                    if frame.id == int(msg_id) and frame.type in (mt.CL_OK, mt.CL_ERROR):
                        out.append({"reply": "cl_ok" if frame.type == mt.CL_OK else "cl_error",
                                    "text": (frame.payload or b"").decode("utf-8", "replace")})
        return out

    # Agent -> service.

    def script(self, msg_type, reply="srv_ok", text="", count=1):
        """The next count requests of msg_type are answered so ("srv_error": text "CODE;text")."""
        if reply not in REPLIES:
            raise ValueError("reply is srv_ok, srv_error, none or lost, not %r" % reply)
        msg_type = int(msg_type)
        with self._lock:
            for _ in range(int(count)):
                self._scripts[msg_type].append((reply, str(text)))
            install = msg_type not in self._previous
            if install:
                with self.emu._cond:
                    self._previous[msg_type] = self.emu._handlers.get(msg_type)
        if install:
            self.emu.handle(msg_type, self._on_agent_request)

    def unscript(self, msg_type):
        """Drops the answers still scripted for msg_type: its requests go to the handler again."""
        with self._lock:
            self._scripts.pop(int(msg_type), None)

    def requests_of(self, msg_type=None):
        with self.emu._cond:
            return [r for r in self.agent_requests if msg_type is None or r["type"] == int(msg_type)]

    def _on_agent_request(self, conn, frame):
        with self._lock:
            queue = self._scripts.get(frame.type)
            scripted = queue.popleft() if queue else None
            previous = self._previous.get(frame.type)
        params = xmltext.parse_request_parameters(frame.payload or b"")
        if scripted is None or scripted[0] == "lost":
            replies = previous(conn, frame) if previous is not None else Frame(mt.SRV_OK, frame.id, b"")
            reply, text = "handler", ""
            if scripted is not None:
                reply, replies = "lost", None
        else:
            reply, text = scripted
            replies = None if REPLIES[reply] is None else Frame(REPLIES[reply], frame.id, text.encode("utf-8"))
        with self.emu._cond:
            self.agent_requests.append({"type": frame.type, "id": frame.id, "parameters": params,
                                        "answer": reply, "text": text})
            self.emu._cond.notify_all()
        self.emu._event(dict(event="sync answer", connection=conn.number, id=frame.id,
                             type=frame.type, reply=reply, text=text))
        return replies

    def _push_with_id(self, msg_type, msg_id, payload, kind, conn):
        from .session import Push
        conn = conn or self.session.logged_in_connection() or self.emu.wait_for(self.emu._latest_open, 5)
        push = Push(msg_id, kind, conn.number, payload)
        with self.emu._cond:
            self.session.pushes[msg_id] = push
        conn.send(Frame(msg_type, msg_id, payload))
        self.emu._event(dict(event="pushed", connection=conn.number, id=msg_id, kind=kind,
                             type=msg_type, size=len(payload)))
        return push


# --- The service's answers to the agent's project requests ----------------------------------

from .projects import ServiceError  # noqa: E402  (kept beside its only use)

# The decimal permission value the service sends with a folder or project it created.
PERMISSION_VALUES = {"owner": 1023, "edit": 50, "view": 1}


def pairs(values):
    """A key:value reply list (the agent's ParseResponse)."""
    return ",".join("%s:%s" % (k, v) for k, v in values.items()).encode("utf-8")


class ProjectRequests:
    """The service side of projects: the agent's requests answered from a ProjectModel.

        answers = ProjectRequests(emu, session, model, store=syncstore)
        answers.script_error(mt.CL_SYNC_DELETE_FILE, "FAILURE;busy")   # the next one of that type
        answers.recorded                                                # every request, answered

    Each request is read as a request document; its parameters (the entropy text included) are
    recorded with the answer. Commit replies (srv_ok) are key:value lists, errors (srv_error)
    "CODE;text":
      164 cl_sync_create_project  "project"                  projectid, permissions, owneruserid
                                  (for another owner: "username" with "password", or "userid";
                                  the requesting user becomes an "edit" member; a wrong name or
                                  password PERMISSION_NOT_ALLOWED, an unknown id NOT_FOUND)
      161 cl_sync_create_folder   "projectid", "parentid", "folder"          folderid, permissions
      198 cl_sync_push_file_check projectid, parentid, filename, md5, size   fileid, lut, filekey when
                                                                             it holds that content
      167 cl_sync_get_partialinfo fileid or parentid + filename    "offset=<n>" of a push it kept
      159/160 delete file/folder  projectid, fileid (lut: a file's current one, "0" any)   empty
      162/163 rename file/folder  projectid, fileid, newname                  empty
      189 cl_sync_req_file_info   parentid (the project), filename   a request document: fileid,
                                                                     lut, timestamp, filesize
      183/215 req file/folder     fileid / folderid                  recorded, key:value of the item;
                                                                     then each of missing_listeners
                                                                     is called with (rcid, id): the
                                                                     computer lacks it (fan-out
                                                                     sends it again)
      230 cl_sync_map_local_name  projectid, fileid, localname       recorded, empty
    A connection's user is the team user of the computer (rcid) that logged in on it. A
    "password" parameter is recorded as "***".
    Scripted answers of SyncRequests.script, installed after this, come first.
    """

    def __init__(self, emu, session, model, store=None):
        self.emu = emu
        self.session = session
        self.model = model
        self.store = store
        self.recorded = []  # guarded by emu._cond
        self.missing_listeners = []  # fn(rcid, item id) after a 183 or 215 answered srv_ok
        self._errors = collections.defaultdict(collections.deque)
        self._lock = threading.Lock()
        handlers = {
            mt.CL_SYNC_CREATE_PROJECT: self._create_project,
            mt.CL_SYNC_CREATE_FOLDER: self._create_folder,
            mt.CL_SYNC_PUSH_FILE_CHECK: self._push_check,
            mt.CL_SYNC_GET_PARTIALINFO: self._partial_info,
            mt.CL_SYNC_DELETE_FILE: self._delete,
            mt.CL_SYNC_DELETE_FOLDER: self._delete,
            mt.CL_SYNC_RENAME_FILE: self._rename,
            mt.CL_SYNC_RENAME_FOLDER: self._rename,
            mt.CL_SYNC_REQ_FILE_INFO: self._file_info,
            mt.CL_SYNC_REQ_FILE: self._item_info,
            mt.CL_SYNC_REQ_FOLDER: self._item_info,
            mt.CL_SYNC_MAP_LOCAL_NAME: lambda user, p: b"",
        }
        for msg_type, handler in handlers.items():
            emu.handle(msg_type, self._answer(msg_type, handler))

    def script_error(self, msg_type, text, count=1):
        """The next count requests of msg_type are refused with text ("CODE;text")."""
        with self._lock:
            for _ in range(int(count)):
                self._errors[int(msg_type)].append(str(text))

    def requests_of(self, msg_type=None):
        with self.emu._cond:
            return [r for r in self.recorded if msg_type is None or r["type"] == int(msg_type)]

    def user_of_connection(self, number):
        rcid = None
        with self.emu._cond:
            for login in self.session.logins:
                if login.connection == number and not login.answer:
                    rcid = login.rcid
        return self.model.user_of(rcid) if rcid is not None else None

    def _answer(self, msg_type, handler):
        def on_request(conn, frame):
            params = xmltext.parse_request_parameters(frame.payload or b"")
            with self._lock:
                scripted = self._errors[msg_type].popleft() if self._errors[msg_type] else None
            if scripted is not None:
                reply, body = mt.SRV_ERROR, scripted.encode("utf-8")
            elif params is None:
                reply, body = mt.SRV_ERROR, b"INVALID_PARAMETER;no request document"
            else:
                try:
                    reply, body = mt.SRV_OK, handler(self.user_of_connection(conn.number), params)
                except ServiceError as e:
                    reply, body = mt.SRV_ERROR, e.reply().encode("utf-8")
                except (KeyError, ValueError) as e:
                    reply, body = mt.SRV_ERROR, ("INVALID_PARAMETER;%s" % e).encode("utf-8")
            if params is not None and "password" in params:
                params = dict(params, password="***")
            record = {"type": msg_type, "id": frame.id, "connection": conn.number, "parameters": params,
                      "answer": "srv_ok" if reply == mt.SRV_OK else "srv_error",
                      "text": body.decode("utf-8", "replace")}
            with self.emu._cond:
                self.recorded.append(record)
                self.emu._cond.notify_all()
            self.emu._event(dict(event="project request", **{k: v for k, v in record.items()
                                                             if k != "parameters"}))
            if reply == mt.SRV_OK and msg_type in (mt.CL_SYNC_REQ_FILE, mt.CL_SYNC_REQ_FOLDER):
                rcid = self._rcid_of_connection(conn.number)
                for listener in list(self.missing_listeners):
                    listener(rcid, params.get("fileid") or params.get("folderid"))
            return Frame(reply, frame.id, body)
        return on_request

    def _rcid_of_connection(self, number):
        return self.session.computer_of(number)

    def _create_project(self, user, p):
        if p.get("username") or p.get("userid"):
            owner = self.model.owner_of(username=p.get("username"), password=p.get("password"),
                                        userid=p.get("userid"))
        else:
            owner = user
        pid = self.model.create_project(owner, p["project"])
        level = "owner"
        if str(owner) != str(user) and user is not None:
            self.model.add_member(pid, user, "edit")
            level = "edit"
        return pairs({"projectid": pid, "permissions": PERMISSION_VALUES[level], "owneruserid": owner})

    def _create_folder(self, user, p):
        fid = self.model.create_folder(user, p["projectid"], p["parentid"], p["folder"], p.get("timestamp", 0))
        level = self.model.permission(user, p["projectid"])
        return pairs({"folderid": fid, "permissions": PERMISSION_VALUES.get(level, 0)})

    def _push_check(self, user, p):
        item = self.model.check_file(user, p["projectid"], p["parentid"], p["filename"], p.get("md5", ""),
                                     int(p.get("size") or 0))
        if item is None:
            raise ServiceError("NOT_FOUND", "content not held")
        return pairs({"fileid": item["id"], "lut": item["lut"], "filekey": item["filekey"]})

    def _partial_info(self, user, p):
        offset = self.store.partial_offset(p) if self.store is not None else 0
        return ("offset=%d" % offset).encode("ascii")

    def _delete(self, user, p):
        self.model.delete(user, p["projectid"], p["fileid"], p.get("lut"))
        return b""

    def _rename(self, user, p):
        self.model.rename(user, p["projectid"], p["fileid"], p["newname"])
        return b""

    def _file_info(self, user, p):
        for item in self.model.listing().get(str(p["parentid"]), {}).get("items", {}).values():
            info = self.model.info(user, item["id"])
            if info["type"] == "file" and info["name"] == p["filename"]:
                return xmltext.request_body("srv_file_info", {"fileid": info["id"], "lut": info["lut"],
                                                              "timestamp": info["timestamp"],
                                                              "filesize": info["size"]})
        raise ServiceError("NOT_FOUND", "no such file")

    def _item_info(self, user, p):
        info = self.model.info(user, p.get("fileid") or p["folderid"])
        return pairs({k: info[k] for k in ("id", "parent", "name", "lut") if k in info})
