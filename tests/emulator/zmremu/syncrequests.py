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
"srv_ok" (5, the text as body) or "srv_error" (7, "CODE;text"); after the script runs out the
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
REPLIES = {"srv_ok": mt.SRV_OK, "srv_error": mt.SRV_ERROR}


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
            raise ValueError("reply is srv_ok or srv_error, not %r" % reply)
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

    def requests_of(self, msg_type=None):
        with self.emu._cond:
            return [r for r in self.agent_requests if msg_type is None or r["type"] == int(msg_type)]

    def _on_agent_request(self, conn, frame):
        with self._lock:
            queue = self._scripts.get(frame.type)
            scripted = queue.popleft() if queue else None
            previous = self._previous.get(frame.type)
        params = xmltext.parse_request_parameters(frame.payload or b"")
        if scripted is None:
            replies = previous(conn, frame) if previous is not None else Frame(mt.SRV_OK, frame.id, b"")
            reply, text = "handler", ""
        else:
            reply, text = scripted
            replies = Frame(REPLIES[reply], frame.id, text.encode("utf-8"))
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
