"""The service's side of the store status and the storage quota.

    store = StoreStatus(emu, session)
    push = store.push_status(**{"total-files": 40, "stored-files": 12})
    session.wait_ack(push).ack                   # "cl_ok" (or "cl_error" for a bad body)
    store.script_quota(b"<quota .../>")          # the next quota answers, in order
    store.wait_quota_requests(1)                 # when and on which connection they came

Messages:
  srv_notify_store_status (97)   service -> agent: a request document whose parameters are
                                 the store's values ("total-bytes", "stored-files",
                                 "secs-to-next-upload", "warn-mesg", ...); the agent answers
                                 cl_ok (32) or cl_error (4) with the notice's id
  cl_req_quota (117)             agent -> service, empty
  srv_resp_quota (118)           service -> agent: the quota document, carrying the request's id
  cl_req_folder_storage (119)    agent -> service, empty
  srv_resp_folder_storage (120)  service -> agent: the storage used per backed-up folder

Answers are the scripted bodies in order, then the default body; `reply = False` stops
answering. Events: "quota request", "folder storage request" (with the answer's size).
"""

import collections
import threading
import time
from dataclasses import dataclass

from . import msgtypes as mt
from . import xmltext
from .frames import Frame

DEFAULT_QUOTA = (b'<?xml version="1.0" encoding="utf-8"?>\n'
                 b'<quota><total-bytes>107374182400</total-bytes><used-bytes>1048576</used-bytes></quota>\n')
DEFAULT_FOLDERS = (b'<?xml version="1.0" encoding="utf-8"?>\n'
                   b'<folders><folder path="/home" bytes="1048576" files="12"/></folders>\n')


@dataclass
class StoreRequest:
    kind: str          # "quota" or "folders"
    msg_id: int
    connection: int
    time: float        # time.monotonic() on arrival
    answered: bool


class StoreStatus:
    def __init__(self, emu, session):
        self.emu = emu
        self.session = session
        self._lock = threading.Lock()
        self._quota = collections.deque()
        self._folders = collections.deque()
        self.default_quota = DEFAULT_QUOTA
        self.default_folders = DEFAULT_FOLDERS
        self.reply = True
        self.requests = []
        emu.handle(mt.CL_REQ_QUOTA, self._on_quota)
        emu.handle(mt.CL_REQ_FOLDER_STORAGE, self._on_folders)

    # Script.

    def script_quota(self, *bodies):
        with self._lock:
            self._quota.extend(bytes(b) for b in bodies)

    def script_folders(self, *bodies):
        with self._lock:
            self._folders.extend(bytes(b) for b in bodies)

    def push_status(self, conn=None, raw=None, **values):
        """srv_notify_store_status with these values (or a raw body); its Push record."""
        body = raw if raw is not None else xmltext.request_body(
            "srv_notify_store_status", {k: str(v) for k, v in values.items()})
        return self.session.push(mt.SRV_NOTIFY_STORE_STATUS, body, "store status", conn)

    # Record.

    def quota_requests(self):
        with self.emu._cond:
            return [r for r in self.requests if r.kind == "quota"]

    def folder_requests(self):
        with self.emu._cond:
            return [r for r in self.requests if r.kind == "folders"]

    def wait_quota_requests(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.quota_requests()) >= count and self.quota_requests(), timeout)

    def wait_folder_requests(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.folder_requests()) >= count and self.folder_requests(), timeout)

    # Handlers (connection threads).

    def _on_quota(self, conn, frame):
        return self._answer("quota", conn, frame, self._quota, self.default_quota, mt.SRV_RESP_QUOTA)

    def _on_folders(self, conn, frame):
        return self._answer("folders", conn, frame, self._folders, self.default_folders,
                            mt.SRV_RESP_FOLDER_STORAGE)

    def _answer(self, kind, conn, frame, scripted, default, reply_type):
        with self._lock:
            reply = self.reply
            body = (scripted.popleft() if scripted else default) if reply else None
        record = StoreRequest(kind, frame.id, conn.number, time.monotonic(), reply)
        with self.emu._cond:
            self.requests.append(record)
            self.emu._cond.notify_all()
        self.emu._event(dict(event="quota request" if kind == "quota" else "folder storage request",
                             connection=conn.number, id=frame.id, answer_size=len(body) if body else None))
        return Frame(reply_type, frame.id, body) if body is not None else None
