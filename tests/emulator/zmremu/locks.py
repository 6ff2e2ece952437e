"""The service's side of file locks: the agents' lock and unlock requests and the announcements
that reach the other computers of the account.

    locks = Locks(emu, session)
    locks.script("EXISTS")                  # the next lock request is refused so
    locks.lock_of("f1")                     # {"lockid", "holder", "userid", "locktype", ...} or None
    locks.is_locked_for("f1", userid)       # held by another user: a push of it is "LOCKED"
    locks.is_locked_against("f1", conn_no)  # the same for the account logged in on a connection
    locks.take("f1", "bob@x", "2002")       # another computer's user locks it (187 to every agent)
    locks.release("f1")                     # and releases it (188 to every agent)

Messages:
  cl_sync_lock_file (185)    agent -> service: "projectid", "fileid", "lut", optional "expires"
                             (seconds since 1970), "locktype", "details". Answered srv_ok
                             "lockid:<n>", or srv_error "EXISTS;…" when another user holds the
                             file's lock, or a scripted refusal ("EXISTS", "REJECTED",
                             "NOT_FOUND"). A granted lock is recorded (holder, user id, type,
                             details, expiry) and announced to every other logged-in connection
                             as srv_sync_lock_file (187) with "projectid", "fileid", "lockid",
                             "user", "userid", "locktime" and, with an expiry, "keepfor".
  cl_sync_unlock_file (186)  agent -> service: "projectid", "fileid", "lockid". Answered srv_ok and
                             announced as srv_sync_unlock_file (188) ("projectid", "fileid"), or
                             srv_error "NOT_FOUND;…" when the file holds no such lock.

The holder is the account of the requesting connection (its email and account id). Events:
"lock" and "unlock" (connection, fileid, result).
"""

import collections
import itertools
import threading
import time

from . import msgtypes as mt
from . import xmltext
from .frames import Frame

REFUSALS = ("EXISTS", "REJECTED", "NOT_FOUND", "FAILURE")


class Locks:
    def __init__(self, emulator, session, clock=time.time):
        self.emu = emulator
        self.session = session
        self.clock = clock
        self.locks = {}                      # fileid -> lock record; guarded by _lock
        self.requests = []                   # (type, parameters, answer); guarded by _lock
        self._script = collections.deque()   # refusal codes for the next lock requests
        self._ids = itertools.count(1001)
        self._lock = threading.Lock()
        emulator.handle(mt.CL_SYNC_LOCK_FILE, self._on_lock)
        emulator.handle(mt.CL_SYNC_UNLOCK_FILE, self._on_unlock)

    # Scripting and reading, from any thread.

    def script(self, *codes):
        for code in codes:
            if code not in REFUSALS:
                raise ValueError("refusal is one of %s, not %r" % (", ".join(REFUSALS), code))
        with self._lock:
            self._script.extend(codes)

    def lock_of(self, fileid):
        with self._lock:
            lock = self.locks.get(str(fileid))
            if lock and lock["expires"] and lock["expires"] <= self.clock():
                del self.locks[str(fileid)]
                lock = None
            return dict(lock) if lock else None

    def is_locked_for(self, fileid, userid):
        """Whether the file is locked by a user other than userid (a push of it is refused)."""
        lock = self.lock_of(fileid)
        return lock is not None and str(lock["userid"]) != str(userid)

    def is_locked_against(self, fileid, connection_number):
        """Whether the file is locked by someone other than the account logged in on that
        connection (a connection without an account holds no lock)."""
        with self.emu._cond:
            conn = next((c for c in self.emu.connections if c.number == connection_number), None)
        _, userid = self._holder(conn) if conn is not None else (None, None)
        lock = self.lock_of(fileid)
        return lock is not None and (userid is None or str(lock["userid"]) != userid)

    def take(self, fileid, user, userid, projectid="", keepfor=0, locktype="", details="", announce=True):
        """A lock taken by a user on another computer: recorded and (unless announce is false, an
        announcement that has not reached anyone yet) announced (187) to every logged-in
        connection. Its lock id."""
        now = int(self.clock())
        with self._lock:
            lock = {"lockid": str(next(self._ids)), "holder": user, "userid": str(userid), "projectid": projectid,
                    "locktype": locktype, "details": details, "locktime": now,
                    "expires": now + int(keepfor) if keepfor else 0}
            self.locks[str(fileid)] = lock
        announced = {"projectid": projectid, "fileid": str(fileid), "lockid": lock["lockid"], "user": user,
                     "userid": str(userid), "locktime": str(now)}
        if keepfor:
            announced["keepfor"] = str(int(keepfor))
        for name in ("locktype", "details"):
            if lock[name]:
                announced[name] = lock[name]
        if announce:
            self._announce(None, mt.SRV_SYNC_LOCK_FILE, announced)
        return lock["lockid"]

    def release(self, fileid, projectid=""):
        """The lock released on another computer: forgotten and announced (188) to every
        logged-in connection."""
        with self._lock:
            held = self.locks.pop(str(fileid), None)
        self._announce(None, mt.SRV_SYNC_UNLOCK_FILE,
                       {"projectid": projectid or (held or {}).get("projectid", ""), "fileid": str(fileid)})
        return held is not None

    def answers(self, msg_type=None):
        with self._lock:
            return [r for r in self.requests if msg_type is None or r[0] == msg_type]

    # Handlers, on the connection's thread.

    def _holder(self, conn):
        account = conn.data.get("account")
        if account is None:
            return None, None
        return account.email, str(account.account_id)

    def _on_lock(self, conn, frame):
        params = xmltext.parse_request_parameters(frame.payload or b"")
        user, userid = self._holder(conn)
        fileid = params.get("fileid", "")
        now = int(self.clock())
        with self._lock:
            refusal = self._script.popleft() if self._script else None
            held = self.locks.get(fileid)
            if held and held["expires"] and held["expires"] <= now:
                held = None
            if refusal is None and (not fileid or user is None):
                refusal = "REJECTED"
            if refusal is None and held and held["userid"] != userid:
                refusal = "EXISTS"
            if refusal is None:
                expires = int(params["expires"]) if params.get("expires", "").isdigit() else 0
                lock = {"lockid": str(next(self._ids)), "holder": user, "userid": userid,
                        "projectid": params.get("projectid", ""), "locktype": params.get("locktype", ""),
                        "details": params.get("details", ""), "locktime": now, "expires": expires}
                self.locks[fileid] = lock
                answer = Frame(mt.SRV_OK, frame.id, ("lockid:%s" % lock["lockid"]).encode())
            else:
                lock = None
                answer = Frame(mt.SRV_ERROR, frame.id, ("%s;lock refused" % refusal).encode())
            self.requests.append((mt.CL_SYNC_LOCK_FILE, params, refusal or "ok"))
        self.emu._event(dict(event="lock", connection=conn.number, fileid=fileid, result=refusal or "ok"))
        if lock is not None:
            announced = {"projectid": lock["projectid"], "fileid": fileid, "lockid": lock["lockid"],
                         "user": user, "userid": userid, "locktime": str(now)}
            if lock["locktype"]:
                announced["locktype"] = lock["locktype"]
            if lock["details"]:
                announced["details"] = lock["details"]
            if lock["expires"]:
                announced["keepfor"] = str(max(lock["expires"] - now, 0))
            self._announce(conn, mt.SRV_SYNC_LOCK_FILE, announced)
        return answer

    def _on_unlock(self, conn, frame):
        params = xmltext.parse_request_parameters(frame.payload or b"")
        fileid = params.get("fileid", "")
        with self._lock:
            held = self.locks.get(fileid)
            found = held is not None and held["lockid"] == params.get("lockid")
            if found:
                del self.locks[fileid]
            self.requests.append((mt.CL_SYNC_UNLOCK_FILE, params, "ok" if found else "NOT_FOUND"))
        self.emu._event(dict(event="unlock", connection=conn.number, fileid=fileid,
                             result="ok" if found else "NOT_FOUND"))
        if not found:
            return Frame(mt.SRV_ERROR, frame.id, b"NOT_FOUND;no such lock")
        self._announce(conn, mt.SRV_SYNC_UNLOCK_FILE,
                       {"projectid": params.get("projectid", held["projectid"]), "fileid": fileid})
        return Frame(mt.SRV_OK, frame.id, b"")

    def _announce(self, origin, msg_type, params):
        kind = mt.name_of(msg_type)
        body = xmltext.request_body(kind, params)
        with self.emu._cond:
            others = [c for c in self.emu.connections
                      if c is not origin and c.state == "open" and c.data.get("account") is not None]
        for conn in others:
            self.session.push(msg_type, body, kind, conn)
