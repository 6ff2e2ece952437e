"""The service passes a lock taken or released on one computer on to the other computers of the
project, as the real service does between the computers of a team.

    lf = LockFanOut(emu, session, locks, fanout, model)
    lf.hold("R2")         # announcements to that computer wait ...
    lf.release("R2")      # ... and go now, in the order they were made
    lf.records("R2")      # [{"type", "id", "fileid", "parameters", "answer", "text"}]
    lf.stop()

Every announcement of zmremu/locks.py (a lock granted to a computer's 185, released by its 186,
or taken and released by the control ops lock_take / lock_release) goes, instead of to every
logged-in connection, to each computer the fan-out (zmremu/fanout.py) serves for the file's
project, but the one whose request made it (a project the fan-out serves no computer of keeps
the announcement of zmremu/locks.py, to every other logged-in connection): srv_sync_lock_file (187) with "projectid", "fileid",
"lockid", "user", "userid", "locktime" (and "keepfor", "locktype", "details" when set),
srv_sync_unlock_file (188) with "projectid", "fileid". A computer is sent an announcement only
once it holds the file (it confirmed the fan-out's 146 of it), and the announcements of one
computer go in the order they were made: a lock never reaches a computer before the file, nor
its release before the lock. A computer that is logged out gets them after its next login, once
it holds the file again. The answers (cl_ok, or cl_error and its code) are recorded; an error is
not answered by a second try.

Control ops (zmremu/control.py):
  lock_fanout_hold     rcid: hold the announcements to that computer
  lock_fanout_release  rcid: send what was held, and hold no more
  lock_fanout_state    rcid, count, timeout: {"records": [...], "waiting": n}; with count, once
                       that many announcements to the computer were answered
Events: "lock fanout sent" (rcid, id, type, fileid).
"""

import collections
import threading
import time

from . import msgtypes as mt
from . import xmltext


class LockFanOut:
    def __init__(self, emu, session, locks, fanout, model, poll=0.05):
        self.emu = emu
        self.session = session
        self.locks = locks
        self.fanout = fanout
        self.model = model
        self.poll = float(poll)
        self._lock = threading.Condition()
        self._waiting = collections.defaultdict(collections.deque)  # rcid -> announcements in order
        self._held = set()                                           # rcids whose announcements wait
        self._records = []                                           # (rcid, record, Push)
        self._stop = threading.Event()
        locks.announcer = self._announce
        self._worker = threading.Thread(target=self._run, name="lockfanout", daemon=True)
        self._worker.start()

    # Scripting and reading, from any thread.

    def hold(self, rcid):
        with self._lock:
            self._held.add(str(rcid))

    def release(self, rcid):
        with self._lock:
            self._held.discard(str(rcid))
            self._lock.notify_all()

    def records(self, rcid=None):
        with self._lock:
            out = []
            for r, record, push in self._records:
                if rcid is not None and r != str(rcid):
                    continue
                out.append(dict(record, answer=push.ack, text=push.ack_text or ""))
            return out

    def waiting(self, rcid=None):
        with self._lock:
            return sum(len(q) for r, q in self._waiting.items() if rcid is None or r == str(rcid))

    def wait_answered(self, rcid, count, timeout=10.0):
        deadline = time.monotonic() + float(timeout)
        while time.monotonic() < deadline:
            if sum(r["answer"] is not None for r in self.records(rcid)) >= int(count):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self._stop.set()
        with self._lock:
            self._lock.notify_all()
        self._worker.join(10)

    # The announcer of zmremu/locks.py, on the thread that took or released the lock.

    def _announce(self, origin, msg_type, params):
        fileid = str(params.get("fileid", ""))
        pid = str(params.get("projectid") or "")
        if not pid:
            with self.model._lock:
                pid = str((self.model.items.get(fileid) or {}).get("project", ""))
        origin_rcid = self._rcid_of(origin) if origin is not None else None
        with self.fanout._lock:
            served = sorted(r for (r, p) in self.fanout._served if p == pid)
        if not served:
            return False  # not a project the fan-out serves: every logged-in connection, as before
        with self._lock:
            for rcid in served:
                if rcid != origin_rcid:
                    self._waiting[rcid].append((msg_type, dict(params)))
            self._lock.notify_all()
        return True

    def _rcid_of(self, conn):
        rcid = None
        with self.emu._cond:
            for login in self.session.logins:
                if login.connection == conn.number and not login.answer:
                    rcid = login.rcid
        return rcid

    # The worker: sends what may go.

    def _run(self):
        while not self._stop.is_set():
            with self._lock:
                self._lock.wait(self.poll)
                ready = [r for r, q in self._waiting.items() if q and r not in self._held]
            for rcid in ready:
                try:
                    self._send_ready(rcid)
                except Exception as e:  # keep serving; the event tells
                    self.emu._event(dict(event="lock fanout problem", error="%s: %s" % (type(e).__name__, e)))

    def _send_ready(self, rcid):
        conn = self.fanout._connection(rcid)
        if conn is None:
            return
        holds = self.fanout.held(rcid)
        while True:
            with self._lock:
                queue = self._waiting[rcid]
                if not queue or rcid in self._held:
                    return
                msg_type, params = queue[0]
                if params.get("fileid") not in holds:
                    return  # the file first; everything after it keeps its place
                queue.popleft()
            kind = mt.name_of(msg_type)
            push = self.session.push(msg_type, xmltext.request_body(kind, params), kind, conn)
            record = {"rcid": rcid, "type": msg_type, "id": push.msg_id, "fileid": params.get("fileid", ""),
                      "parameters": dict(params)}
            with self._lock:
                self._records.append((rcid, record, push))
            self.emu._event(dict(event="lock fanout sent", rcid=rcid, id=push.msg_id, type=msg_type,
                                 fileid=params.get("fileid", "")))


__all__ = ["LockFanOut"]
