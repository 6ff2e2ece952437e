"""The service passes one computer's committed project changes on to every other computer that
holds the project, as the real service does between the computers of a team.

    fan = FanOut(emu, session, model, projectlist, uploads=uploads)
    fan.subscribe("R2", pid)       # 153, then every folder top-down (149), then every file (146)
    fan.script_fault("cut", rcid="R2", after_chunks=2)
    fan.release("R2", count=1)     # the rest of the oldest download held open ("hold")
    fan.held("R2")                 # {item id: the state that computer confirmed}
    fan.records("R2")              # every message sent, with its answer
    fan.stop()

A computer is served for a project once `subscribe` named it (the control op
"fanout_subscribe", or the computer's own cl_sync_subscribe that the project list accepted). From then on every change the model commits (a project, a folder or a
file created, a new version, a rename, a delete), whoever made it (a computer's request, a
push, a control op), is sent to every served computer of that project but the one that made it,
in the order the changes were committed:

  153 srv_sync_create_project   project, projectid, permissions (the user's level + 1024),
                                userid (the owner)
  149 srv_sync_create_folder    parentId, folder, fileid, permissions, timestamp
  146 srv_sync_push_file        projectid, parentid, filename, timestamp, size, fileid, lut (of
                                the content), md5, transfer_fileid, changedbyuserid, and for a
                                file the computer holds an older version of exp_timestamp,
                                exp_size, exp_md5 of that version; then the content as
                                srv_post_file_chunk (71) frames of that transfer id, framed as
                                zmremu/downloads.py frames them (an empty chunk ends it)
  150/151 rename file/folder    fileid, newname
  147 srv_sync_delete_file      fileid, lut, exp_timestamp, exp_size, exp_md5 of the version the
                                computer holds
  148 srv_sync_delete_folder    fileid (the topmost deleted folder only)
  154 srv_sync_delete_project   projectid (`unsubscribe`)

Each message is recorded by its id with the answer (cl_ok / cl_error and its text). What a
computer answered cl_ok to is what it holds (`held`); what was sent and not answered yet is
expected of it, and is not sent again. An error answer takes the item back to what the
computer held and sends it again after `retry_delay`: "RESOURCE_UNAVAILABLE", "TRY_LATER" and
an unknown message (sync not running yet) up to `busy_attempts` times, any other error up to
`error_attempts` times for the same version. A computer that logs in again is sent, from the
model as it is then, everything it has not confirmed (what was in flight on the old connection
is forgotten); a file whose content transfer was cut is first asked how much it holds (168,
srv_sync_get_partialinfo: fileid, lut, size; the answer "offset=N") and then sent again from
that offset (146 with "offset" N, the chunks from there on).

Scripted faults (`script_fault`, the control op "fanout_fault"), each for the next 146 to that
computer (any computer when rcid is None):
  "cut"        after_chunks chunks, then the connection is closed (the computer logs in again)
  "abort"      after_chunks chunks, then the abort chunk 0xFFFFFFFF
  "hold"       after_chunks chunks, then nothing more on that connection for that file (the
               computer waits in the middle of the download) until `release` sends the rest; a
               later login of the computer is asked how much it kept, as after "cut"
  "nocontent"  the 146 says "nocontent" = "y" and sends no chunks; when the computer answers
               CONTENT_NEEDED, the computer that last wrote the file is asked to send it again
               (156, srv_sync_req_file: fileid), and the 146 follows once more
  "late"       the 146 is held back until the next version of that file has been sent to the
               computer, and follows it (a stale announcement arriving late)

A project a computer suspended (223 with suspend "y", a full disk) is not served to it until
the computer resumes it (223 with suspend "n"); it is then sent what it has not confirmed, its
earlier error answers forgotten. A suspension lasts as long as the connection that asked for it:
the computer's next login is served the project again.

Control ops (zmremu/control.py):
  fanout_subscribe   rcid, projectid: serve that computer (and send it the project)
  fanout_unsubscribe rcid, projectid: 154 to it, and serve it no longer
  fanout_fault       kind, rcid, after_chunks, count: the faults above
  fanout_request_file rcid, fileid: 156 to that computer
  fanout_release     rcid, count: the rest of that computer's oldest downloads held open
  fanout_state       rcid, wait_idle (seconds): {"held": {...}, "records": [...], "idle": bool};
                     with wait_idle, once nothing is in flight or queued for that computer
Events: "fanout sent" (rcid, connection, id, type, item), "fanout answer" (rcid, id, type,
reply, text).
"""

import collections
import contextlib
import os
import threading
import time

from . import frames as fr
from . import msgtypes as mt
from . import xmltext
from .downloads import ABORT_CHUNK, CHUNK, CHUNK_SIZE, Transfer, chunk_frame
from .projectlist import PERMISSION_VALUES, SUBSCRIBED

BUSY = ("RESOURCE_UNAVAILABLE", "TRY_LATER", "Unknown message")
FIRST_TRANSFER_ID = 0x40000000
# How far a receiving computer may be behind (bytes queued on its connection and not yet written)
# while pushes are still announced from memory by the thread that judged them. Past it the worker
# takes over and reads the content back from the store: several times the CPU per file, so a
# computer that falls briefly behind during a burst of small pushes must not push the whole
# burst onto that path. What is held here is the pushed files' own bytes, bounded by what the
# pushing computer sends meanwhile.
ANNOUNCE_HERE_BACKLOG = 64 * 1024 * 1024


def _state(item):
    """What a computer holds of an item, as far as the fan-out compares it."""
    state = {"id": item["id"], "project": item["project"], "parent": item["parent"], "name": item["name"],
             "type": item["type"]}
    if item["type"] == "file":
        versions = item.get("versions") or []
        state.update(lut=versions[-1]["lut"] if versions else item["lut"], md5=item.get("md5", ""),
                     size=int(item.get("size") or 0), timestamp=int(item.get("timestamp") or 0),
                     by=item.get("by", ""))
    else:
        state["timestamp"] = int(item.get("timestamp") or 0)
    return state


def _content(state):
    return (state.get("lut"), state.get("md5"), state.get("size"), state.get("timestamp"))


class FanOut:
    def __init__(self, emu, session, model, projectlist=None, uploads=None, retry_delay=0.5,
                 busy_attempts=240, error_attempts=3):
        self.emu = emu
        self.session = session
        self.model = model
        self.projectlist = projectlist
        if projectlist is not None:
            # A computer that subscribes is served the project from then on.
            projectlist.deliver = self.subscribe
        self.retry_delay = float(retry_delay)
        self.busy_attempts = int(busy_attempts)
        self.error_attempts = int(error_attempts)
        self._lock = threading.Condition()
        self._served = set()                                   # (rcid, pid)
        self._held = collections.defaultdict(dict)             # rcid -> id -> state (confirmed)
        self._expected = collections.defaultdict(dict)         # rcid -> id -> state (sent)
        self._records = []                                     # every message sent
        self._by_id = {}                                       # msg id -> record
        # rcid -> ids of its records neither answered nor lost: what is idle is told without
        # walking every record ever sent
        self._unanswered = collections.defaultdict(set)
        self._queue = collections.deque()                      # work for the worker
        self._faults = collections.deque()
        self._late = {}                                        # (rcid, item id) -> held-back record
        self._cut = {}                                         # (rcid, item id) -> state cut off
        self._holding = collections.defaultdict(collections.deque)  # rcid -> downloads held open
        self._attempts = collections.Counter()                 # (rcid, id, content) -> errors
        self._writers = {}                                     # file id -> rcid that wrote it last
        self._connections = {}                                 # rcid -> connection number served
        # (rcid, pid) -> the connection on which the computer suspended the project: a
        # suspension lasts as long as that connection (a computer killed while suspended says
        # no "n"; its next login is served again)
        self._suspended = {}
        self._wanted = collections.defaultdict(set)            # rcid -> ids it asked for again
        # (rcid, pid) -> folder ids its selective subscription leaves out: neither they nor
        # anything below them is sent to that computer
        self._excluded = {}
        self._logins_seen = 0
        self._busy = 0
        self._due = []                                         # (monotonic time, rcid, pid) retries
        self._transfer_ids = iter(range(FIRST_TRANSFER_ID, 0xFFFFFFF0))
        self._origin = threading.local()
        # Held by whoever sends the changes: the worker, or a thread that judged a small push and
        # announces it where it is (one at a time, so the queue's order is the order sent).
        self._sending = threading.Lock()
        # ids of queued changes that the thread judging their push announces once it is
        # answered: the worker leaves them (and what is queued after them) to it until then,
        # else a worker that woke in between would read back from the store what is in memory.
        self._kept_here = set()
        self._stop = threading.Event()
        self.lan = None                                        # zmremu/lanroad.py, when it runs
        self._wrap_requests()
        if uploads is not None:
            uploads.judges.insert(0, self._note_push_origin)
            uploads.finishers.append(self._after_push)
        emu.intercept(self._observe_answer)
        model.listeners.append(self._on_change)
        self._worker = threading.Thread(target=self._run, name="fanout", daemon=True)
        self._worker.start()

    # Scripting, from any thread.

    def subscribe(self, rcid, pid):
        rcid, pid = str(rcid), str(pid)
        if self.projectlist is not None:
            self.projectlist.subscribe(rcid, pid)
        with self._lock:
            self._served.add((rcid, pid))
            self._queue.append(("reconcile", rcid, pid))
            self._lock.notify_all()

    def exclude(self, rcid, pid, folder_ids):
        """The folders a computer's selective subscription leaves out of the project (replacing
        any earlier choice); a folder included again is sent with what it holds."""
        rcid, pid = str(rcid), str(pid)
        with self._lock:
            self._excluded[(rcid, pid)] = set(str(i) for i in folder_ids)
            if (rcid, pid) in self._served:
                self._queue.append(("reconcile", rcid, pid))
                self._lock.notify_all()

    def excluded(self, rcid, pid):
        with self._lock:
            return set(self._excluded.get((str(rcid), str(pid)), ()))

    def adopt(self, rcid, pid, held):
        """Serves a computer that holds these states of the project already ({item id: state},
        as an import's init tree showed them): only what it lacks is sent."""
        rcid, pid = str(rcid), str(pid)
        with self._lock:
            for item_id, state in held.items():
                if item_id in self._wanted[rcid]:
                    continue  # asked for again (resend) before the tree came: it lacks it
                self._held[rcid][item_id] = dict(state)
                self._expected[rcid][item_id] = dict(state)
        self.subscribe(rcid, pid)

    def resend(self, rcid, item_id):
        """The computer asked for an item again (cl_sync_req_file / cl_sync_req_folder): it
        lacks it whatever it confirmed before, and is sent it (once it is served that project)."""
        rcid, item_id = str(rcid), str(item_id)
        with self.model._lock:
            item = self.model.items.get(item_id)
            pid = item["project"] if item and not item["deleted"] else None
        if pid is None:
            return
        with self._lock:
            self._held[rcid].pop(item_id, None)
            self._expected[rcid].pop(item_id, None)
            self._wanted[rcid].add(item_id)
            if (rcid, pid) in self._served:
                self._queue.append(("reconcile", rcid, pid))
                self._lock.notify_all()

    def unsubscribe(self, rcid, pid):
        rcid, pid = str(rcid), str(pid)
        with self._lock:
            self._served.discard((rcid, pid))
            self._queue.append(("unsubscribe", rcid, pid))
            self._lock.notify_all()

    def script_fault(self, kind, rcid=None, after_chunks=0, count=1):
        if kind not in ("cut", "abort", "hold", "nocontent", "late"):
            raise ValueError("fault is one of cut, abort, hold, nocontent, late")
        with self._lock:
            for _ in range(int(count)):
                self._faults.append({"kind": kind, "rcid": None if rcid is None else str(rcid),
                                     "after_chunks": int(after_chunks)})

    def release(self, rcid, count=1):
        """The rest of the computer's oldest `count` downloads that a "hold" left open on its
        current connection: each ends as if it had never stopped."""
        with self._lock:
            self._queue.append(("release", str(rcid), int(count)))
            self._lock.notify_all()

    def request_file(self, rcid, fileid):
        """156 to that computer: send the file's content again."""
        with self._lock:
            self._queue.append(("request_file", str(rcid), str(fileid)))
            self._lock.notify_all()

    @contextlib.contextmanager
    def made_by(self, rcid):
        """Changes the model commits on this thread meanwhile count as that computer's."""
        self._origin.rcid = str(rcid)
        try:
            yield
        finally:
            self._origin.rcid = None

    def held(self, rcid):
        with self._lock:
            return {k: dict(v) for k, v in self._held[str(rcid)].items()}

    def records(self, rcid=None):
        with self._lock:
            return [dict(r) for r in self._records if rcid is None or r["rcid"] == str(rcid)]

    def idle(self, rcid=None):
        with self._lock:
            return self._idle(rcid)

    def wait_idle(self, rcid=None, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while not self._idle(rcid):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(min(left, 0.1))
            return True

    def stop(self):
        self._stop.set()
        with self._lock:
            self._lock.notify_all()
        self._worker.join(10)

    # Where a change came from: the computer whose request or push the model commits.

    def _computer_of(self, number):
        return self.session.computer_of(number)

    def _wrap_requests(self):
        for msg_type in (mt.CL_SYNC_CREATE_PROJECT, mt.CL_SYNC_CREATE_FOLDER, mt.CL_SYNC_DELETE_FILE,
                         mt.CL_SYNC_DELETE_FOLDER, mt.CL_SYNC_RENAME_FILE, mt.CL_SYNC_RENAME_FOLDER):
            with self.emu._cond:
                inner = self.emu._handlers.get(msg_type)
            if inner is not None:
                self.emu.handle(msg_type, self._from_computer(inner))
        with self.emu._cond:
            inner = self.emu._handlers.get(mt.CL_SYNC_SET_PROJECT_SUSPEND)
        if inner is not None:
            self.emu.handle(mt.CL_SYNC_SET_PROJECT_SUSPEND, self._on_suspend(inner))

    def _on_suspend(self, inner):
        from .projects import read_suspend

        def handler(conn, frame):
            answer = inner(conn, frame)
            parsed = read_suspend(frame.payload)
            rcid = self._computer_of(conn.number)
            if parsed is not None and rcid is not None:
                with self._lock:
                    if parsed[1] == "y":
                        self._suspended[(rcid, parsed[0])] = conn.number
                    elif self._suspended.pop((rcid, parsed[0]), None) is not None:
                        self._queue.append(("resume", rcid, parsed[0]))
                        self._lock.notify_all()
            return answer
        return handler

    def _do_resume(self, rcid, pid):
        with self._lock:
            for key in [k for k in self._attempts if k[0] == rcid]:
                del self._attempts[key]
        self._do_reconcile(rcid, pid)

    def _from_computer(self, inner):
        def handler(conn, frame):
            self._origin.rcid = self._computer_of(conn.number)
            try:
                return inner(conn, frame)
            finally:
                self._origin.rcid = None
        return handler

    def _note_push_origin(self, up):
        # Runs before the store's own judge, which puts the push into the model on this thread.
        if up.request_type == mt.CL_SYNC_PUSH_FILE:
            self._origin.rcid = self._computer_of(up.connection)
            # A small push is announced by this thread once it is answered (`_after_push`),
            # its content taken from memory: no hand-over to the worker, no reading back.
            self._origin.inline = up.memory is not None
        return None

    def _after_push(self, up):
        if up.request_type != mt.CL_SYNC_PUSH_FILE:
            return
        inline = getattr(self._origin, "inline", False)
        kept, self._origin.kept = getattr(self._origin, "kept", []), []
        self._origin.rcid, self._origin.inline = None, False
        if inline:
            self._announce_here({up.md5: up.memory} if up.memory is not None and not up.problem else {}, kept)
        elif kept:
            with self._lock:
                self._kept_here.difference_update(kept)
                self._lock.notify_all()

    def _announce_here(self, memory, kept=()):
        """Sends, on this thread, the changes at the queue's head whose files' content is in
        memory ({md5: bytes}) while every computer they go to has room; whatever else is queued
        is left to the worker, in order, kept (ids of changes it left to this thread) too."""
        if not self._sending.acquire(blocking=False):
            with self._lock:
                self._kept_here.difference_update(kept)
                self._lock.notify_all()  # the worker is sending: it takes these next
            return
        try:
            with self._lock:  # the worker waits for the sending meanwhile
                self._kept_here.difference_update(kept)
            while True:
                with self._lock:
                    work = self._queue[0] if self._queue else None
                    quiet = not (self._faults or self._late or self._cut)
                if work is None:
                    return
                if not (quiet and self._fits_here(work, memory)):
                    with self._lock:
                        self._lock.notify_all()
                    return
                with self._lock:
                    self._queue.popleft()  # only a sender takes work, and this thread is it
                    self._busy += 1
                try:
                    self._do_change(*work[1:], memory=memory)
                except Exception as e:  # keep serving; the event tells
                    self.emu._event(dict(event="fanout problem", error="%s: %s" % (type(e).__name__, e)))
                finally:
                    with self._lock:
                        self._busy -= 1
        finally:
            self._sending.release()

    def _fits_here(self, work, memory):
        if work[0] != "change":
            return False
        origin, pid, changes = work[1:]
        for _, state in changes:
            if state is None or state["type"] != "file" or state["md5"] not in memory:
                return False
        with self._lock:
            targets = [r for (r, p) in self._served if p == pid and r != origin]
        for rcid in targets:
            conn = self._connection(rcid)
            if conn is not None and conn.bytes_queued - conn.bytes_sent >= ANNOUNCE_HERE_BACKLOG:
                return False  # the worker waits for it to take what it has first
        return True

    def _on_change(self, pid, ids):
        # Under the model's lock: take the states now, in commit order, and leave the rest to
        # the worker.
        origin = getattr(self._origin, "rcid", None)
        inline = getattr(self._origin, "inline", False)
        changes = []
        for item_id in ids:
            item = self.model.items.get(item_id)
            if item is None:
                continue
            changes.append((item_id, None if item["deleted"] else _state(item)))
        with self._lock:
            for item_id, state in changes:
                if state is not None and state["type"] == "file" and origin is not None:
                    self._writers[item_id] = origin
            work = ("change", origin, pid, changes)
            self._queue.append(work)
            if inline:  # this thread sends it once the push is answered
                self._kept_here.add(id(work))
                self._origin.kept = getattr(self._origin, "kept", []) + [id(work)]
            else:
                self._lock.notify_all()

    # Answers.

    def _observe_answer(self, conn, frame):
        if frame.type not in (mt.CL_OK, mt.CL_ERROR):
            return False
        with self._lock:
            record = self._by_id.get(frame.id)
            if record is None or record["answer"] is not None or record["connection"] != conn.number:
                return False
            text = (frame.payload or b"").decode("utf-8", "replace")
            record["answer"] = "cl_ok" if frame.type == mt.CL_OK else "cl_error"
            record["text"] = text
            self._unanswered[record["rcid"]].discard(record["id"])
            if record["answer"] == "cl_ok" and record["type"] not in (mt.SRV_SYNC_CREATE_PROJECT,
                                                                     mt.SRV_SYNC_CREATE_FOLDER):
                # Taken note of here, as the worker would: nothing waits for it to be sent (a
                # hop to the worker per file cost more than the note).
                self._confirmed(record)
                # Only what waits for an answer is woken (the worker would wake for nothing,
                # once per file): one asking how much a computer kept, one waiting for it to
                # be idle.
                if record["type"] == mt.SRV_SYNC_GET_PARTIALINFO or not self._unanswered[record["rcid"]]:
                    self._lock.notify_all()
            else:
                self._queue.append(("answer", record))
                self._lock.notify_all()
        self.emu._event(dict(event="fanout answer", rcid=record["rcid"], id=frame.id, type=record["type"],
                             reply=record["answer"], text=text))
        return False  # the session records it too

    # The worker.

    def _run(self):
        while not self._stop.is_set():
            with self._lock:
                if not self._takeable():
                    self._lock.wait(0.1)
                now = time.monotonic()
                for due in [d for d in self._due if d[0] <= now]:
                    self._due.remove(due)
                    if ("reconcile",) + due[1:] not in self._queue:
                        self._queue.append(("reconcile",) + due[1:])
                takeable = self._takeable()
            # Idle, it leaves the sending alone: a judging thread that finds it taken leaves
            # its push to this worker, to be read back from the store.
            if not takeable and not self._logins_waiting():
                continue
            with self._sending:
                with self._lock:
                    work = self._queue.popleft() if self._takeable() else None
                    if work is not None:
                        self._busy += 1
                try:
                    self._check_logins()
                    if work is not None:
                        getattr(self, "_do_" + work[0])(*work[1:])
                except Exception as e:  # keep serving; the event tells
                    self.emu._event(dict(event="fanout problem", error="%s: %s" % (type(e).__name__, e)))
                finally:
                    if work is not None:
                        with self._lock:
                            self._busy -= 1
                            self._lock.notify_all()

    def _takeable(self):
        """Under the lock: the queue's head is the worker's to take."""
        return bool(self._queue) and id(self._queue[0]) not in self._kept_here

    def _logins_waiting(self):
        with self.emu._cond:
            return len(self.session.logins) > self._logins_seen

    def _idle(self, rcid):
        if self._queue or self._busy or any(rcid is None or d[1] == str(rcid) for d in self._due):
            return False
        if rcid is None:
            return not any(self._unanswered.values())
        return not self._unanswered.get(str(rcid))

    def _check_logins(self):
        with self.emu._cond:
            logins = list(self.session.logins[self._logins_seen:])
            self._logins_seen += len(logins)
        for login in logins:
            if login.answer:
                continue
            with self._lock:
                self._connections[login.rcid] = login.connection
                pids = [pid for (r, pid) in self._served if r == login.rcid]
                # What the old connection carried and was never answered is gone with it.
                for msg_id in self._unanswered.pop(login.rcid, ()):
                    self._by_id[msg_id]["lost"] = True
                self._expected[login.rcid] = {k: dict(v) for k, v in self._held[login.rcid].items()}
                # Suspensions of its earlier connections went with them.
                for key in [k for k, number in self._suspended.items()
                            if k[0] == login.rcid and number != login.connection]:
                    del self._suspended[key]
            if self.lan is not None:
                self.lan.on_login(login)
            for pid in pids:
                self._do_reconcile(login.rcid, pid)

    def _connection(self, rcid):
        with self._lock:
            number = self._connections.get(rcid)
        if number is None:
            with self.emu._cond:
                for login in self.session.logins:
                    if login.rcid == rcid and not login.answer:
                        number = login.connection
        for conn in list(self.emu.connections):
            if conn.number == number and conn.state == "open":
                return conn
        return None

    def _do_change(self, origin, pid, changes, memory=None):
        with self._lock:
            targets = [r for (r, p) in self._served if p == pid]
            if origin is not None and (origin, pid) in self._served:
                # The computer that made the change holds it already.
                for item_id, state in changes:
                    for table in (self._held[origin], self._expected[origin]):
                        if state is None:
                            self._forget(table, item_id)
                        else:
                            table[item_id] = state
        for rcid in sorted(targets):
            if rcid == origin:
                continue
            conn = self._connection(rcid)
            if conn is None:
                continue  # sent when it logs in again
            for item_id, state in changes:
                self._step(rcid, conn, pid, item_id, state, memory)

    def _do_reconcile(self, rcid, pid, under=None):
        """Brings the computer's copy of the project up to the model's; with under, only the
        items right below that folder (what waited for the computer to confirm it)."""
        with self._lock:
            if (rcid, pid) not in self._served:
                return
        conn = self._connection(rcid)
        if conn is None:
            return
        with self.model._lock:
            if under is None:
                items = [_state(i) for i in self.model.items.values() if i["project"] == pid and not i["deleted"]]
                gone = set(i for i, it in self.model.items.items() if it["project"] == pid and it["deleted"])
            else:
                items = [_state(i) for i in self.model.children_of(under) if i["project"] == pid]
                gone = set()
        by_id = {s["id"]: s for s in items}
        depth = {}

        def depth_of(state):
            # Up to the first ancestor whose depth is known, then down again (no recursion:
            # a project may nest deeper than Python recurses).
            chain, seen = [], set()
            while state is not None and state["id"] not in depth and state["id"] not in seen:
                seen.add(state["id"])
                chain.append(state)
                state = by_id.get(state["parent"])
            known = depth[state["id"]] if state is not None and state["id"] in depth else -1
            for s in reversed(chain):
                known += 1
                depth[s["id"]] = known
            return known if not chain else depth[chain[0]["id"]]
        # The project, its folders top-down, then the files; deletes last.
        order = sorted(items, key=lambda s: (s["type"] == "file", depth_of(s), s["name"]))
        for listed in order:
            # Each item as the model holds it now: a version committed since the list was read
            # (the computer's own push, say) is what the computer must be brought to, not the
            # older one the list saw, which would reach it after its own newer commit.
            with self.model._lock:
                item = self.model.items.get(listed["id"])
                state = _state(item) if item is not None and item["project"] == pid and not item["deleted"] else None
            if state is not None:
                self._step(rcid, conn, pid, state["id"], state)
        with self._lock:
            known = [i for i, s in self._expected[rcid].items() if s["project"] == pid and i in gone]
        for item_id in known:
            self._step(rcid, conn, pid, item_id, None)

    def _do_answer(self, record):
        rcid, item_id = record["rcid"], record["item"]
        retry = False
        with self._lock:
            if record["answer"] == "cl_ok":
                self._confirmed(record)
                reconcile = record["type"] in (mt.SRV_SYNC_CREATE_PROJECT, mt.SRV_SYNC_CREATE_FOLDER)
            else:
                reconcile = None
        if reconcile is not None:
            # Whatever waited for this parent to be confirmed goes now.
            if reconcile:
                self._do_reconcile(rcid, record["project"], under=item_id)
            return
        with self._lock:
            if record["type"] == mt.SRV_SYNC_GET_PARTIALINFO:
                return
            key = (rcid, item_id, _content(record["state"] or {}))
            self._attempts[key] += 1
            busy = any(record["text"].startswith(b) for b in BUSY)
            limit = self.busy_attempts if busy else self.error_attempts
            held = self._held[rcid].get(item_id)
            # Sent again only while nothing newer went out for the item meanwhile.
            if self._expected[rcid].get(item_id) == record["state"] or record["state"] is None:
                if held is None:
                    self._expected[rcid].pop(item_id, None)
                else:
                    self._expected[rcid][item_id] = dict(held)
                retry = self._attempts[key] < limit
            writer = self._writers.get(item_id)
        if record.get("fault") == "lan" and self.lan is not None:
            # The LAN road failed: the next 146 of this version carries the content.
            self.lan.failed(rcid, item_id, (record["state"] or {}).get("lut"), record["text"])
        elif record["text"] == "CONTENT_NEEDED" and writer is not None and writer != rcid:
            self._do_request_file(writer, item_id)
        if retry:
            with self._lock:
                self._due.append((time.monotonic() + self.retry_delay, rcid, record["project"]))

    def _confirmed(self, record):
        """What a cl_ok tells: the computer holds the record's state now (under the lock)."""
        rcid, item_id = record["rcid"], record["item"]
        if record["type"] in (mt.SRV_SYNC_DELETE_FILE, mt.SRV_SYNC_DELETE_FOLDER, mt.SRV_SYNC_DELETE_PROJECT):
            self._forget(self._held[rcid], item_id)
        elif record["state"] is not None:
            held = self._held[rcid].get(item_id)
            # A stale version confirmed after a newer one leaves the newer one held.
            if held is None or record["state"]["type"] != "file" or _lut(record["state"]) >= _lut(held):
                self._held[rcid][item_id] = record["state"]
        if record["type"] == mt.SRV_SYNC_PUSH_FILE:
            self._cut.pop((rcid, item_id), None)

    def _do_unsubscribe(self, rcid, pid):
        conn = self._connection(rcid)
        if conn is not None:
            self._send(rcid, conn, pid, pid, mt.SRV_SYNC_DELETE_PROJECT, {"projectid": pid}, None)
        with self._lock:
            for table in (self._held[rcid], self._expected[rcid]):
                for item_id in [i for i, s in table.items() if s["project"] == pid]:
                    table.pop(item_id, None)

    def _do_release(self, rcid, count):
        conn = self._connection(rcid)
        while count > 0:
            with self._lock:
                if not self._holding[rcid]:
                    return
                held = self._holding[rcid].popleft()
            if conn is None or held["conn"] is not conn:
                continue  # gone with its connection: a new login is asked how much it kept
            count -= 1
            state = held["state"]
            transfer = Transfer(0, held["transfer_id"], state["name"], state["size"])
            try:
                _send_chunks(self.session, conn, transfer, held["source"], held["offset"],
                             first_chunk=held["chunks"])
            finally:
                conn._wake()

    def _do_request_file(self, rcid, fileid):
        conn = self._connection(rcid)
        if conn is None:
            return
        with self.model._lock:
            item = self.model.items.get(fileid)
            pid = item["project"] if item else ""
        self._send(rcid, conn, pid, fileid, mt.SRV_SYNC_REQ_FILE, {"fileid": fileid}, None, keep=False)

    # One item brought to one computer.

    def _step(self, rcid, conn, pid, item_id, state, memory=None):
        with self._lock:
            if self._suspended.get((rcid, pid)) == conn.number:
                return  # sent once the computer resumes the project, or logs in again
            before = self._expected[rcid].get(item_id)
            parent_held = state is not None and state["parent"] in self._held[rcid]
            # What lies below a left-out folder waits for its parent, which is never sent.
            left_out = state is not None and item_id != pid and item_id in self._excluded.get((rcid, pid), ())
        if left_out:
            return
        if state is None:
            if before is None:
                return
            if before["type"] == "file":
                params = {"fileid": item_id, "lut": before["lut"], "exp_timestamp": before["timestamp"],
                          "exp_size": before["size"], "exp_md5": before["md5"]}
                self._send(rcid, conn, pid, item_id, mt.SRV_SYNC_DELETE_FILE, params, None)
            elif item_id == pid:
                self._send(rcid, conn, pid, item_id, mt.SRV_SYNC_DELETE_PROJECT, {"projectid": pid}, None)
            else:
                self._send(rcid, conn, pid, item_id, mt.SRV_SYNC_DELETE_FOLDER, {"fileid": item_id}, None)
            with self._lock:
                self._forget(self._expected[rcid], item_id)
            return
        if item_id != pid and not parent_held:
            return  # its parent goes first; the parent's confirmation sends the rest
        if before is not None and before == state:
            return
        level = PERMISSION_VALUES.get(self.model.permission(self.model.user_of(rcid), pid) or "", 0)
        if item_id == pid:
            if before is None:
                with self.model._lock:
                    owner = self.model.projects[pid]["owner"]
                self._send(rcid, conn, pid, item_id, mt.SRV_SYNC_CREATE_PROJECT, {
                    "project": state["name"], "projectid": pid, "permissions": level + SUBSCRIBED,
                    "userid": owner}, state)
            return
        if before is None and state["type"] == "folder":
            self._send(rcid, conn, pid, item_id, mt.SRV_SYNC_CREATE_FOLDER, {
                "parentId": state["parent"], "folder": state["name"], "fileid": item_id,
                "permissions": level, "timestamp": state["timestamp"]}, state)
            return
        if before is not None and before["name"] != state["name"]:
            renamed = dict(before, name=state["name"])
            rename = mt.SRV_SYNC_RENAME_FILE if state["type"] == "file" else mt.SRV_SYNC_RENAME_FOLDER
            self._send(rcid, conn, pid, item_id, rename, {"fileid": item_id, "newname": state["name"]}, renamed)
            before = renamed
        if state["type"] == "file" and (before is None or _content(before) != _content(state)):
            self._push_file(rcid, conn, pid, state, before, memory=memory)

    def _push_file(self, rcid, conn, pid, state, before, offset=0, fault=None, memory=None):
        """memory ({md5: bytes}): sent from there without waiting for room, and no scripted
        fault is taken (one scripted meanwhile applies to the next file)."""
        item_id = state["id"]
        with self._lock:
            if fault is None and memory is None:
                fault = self._take_fault(rcid)
            cut = self._cut.get((rcid, item_id))
        if cut is not None and _content(cut) == _content(state) and not offset:
            # Asked first how much of this version the computer kept.
            offset = self._partial_offset(rcid, conn, pid, state)
            if offset is None:
                return
        params = {"projectid": pid, "parentid": state["parent"], "filename": state["name"],
                  "timestamp": state["timestamp"], "size": state["size"], "fileid": item_id,
                  "lut": state["lut"], "md5": state["md5"], "transfer_fileid": next(self._transfer_ids)}
        with self.model._lock:
            writer = self.model.user_of(self._writers.get(item_id, "")) if item_id in self._writers else None
        if writer:
            params["changedbyuserid"] = writer
        if before is not None:
            params.update(exp_timestamp=before["timestamp"], exp_size=before["size"], exp_md5=before["md5"])
        if offset:
            params["offset"] = offset
        if fault and fault["kind"] == "nocontent":
            params["nocontent"] = "y"
        with self._lock:
            writer_rcid = self._writers.get(item_id)
        lan = self.lan.hint(rcid, item_id, writer_rcid, state["lut"]) if self.lan is not None and not offset else None
        if lan is not None:
            # The writer serves the content over the LAN; the service sends none.
            params["fsahint"], params["filekey"] = lan
        if fault and fault["kind"] == "late":
            with self._lock:
                self._late[(rcid, item_id)] = (pid, state, before)
                self._expected[rcid][item_id] = state
            return
        content = lan is None and not (fault and fault["kind"] == "nocontent")
        # With content the connection is woken once, for the message and its chunks together.
        record = self._send(rcid, conn, pid, item_id, mt.SRV_SYNC_PUSH_FILE, params, state, wake=not content)
        record["offset"] = offset
        record["fault"] = "lan" if lan is not None else (fault["kind"] if fault else "")
        if content:
            try:
                self._send_content(rcid, conn, state, params["transfer_fileid"], offset, fault, memory)
            finally:
                conn._wake()
        with self._lock:
            late = self._late.pop((rcid, item_id), None)
        if late is not None:
            late_pid, late_state, late_before = late
            self._push_file(rcid, conn, late_pid, late_state, late_before, fault={"kind": "none"})
            with self._lock:
                self._expected[rcid][item_id] = state  # what the computer is to end up with

    def _partial_offset(self, rcid, conn, pid, state):
        record = self._send(rcid, conn, pid, state["id"], mt.SRV_SYNC_GET_PARTIALINFO,
                            {"fileid": state["id"], "lut": state["lut"], "size": state["size"]}, None, keep=False)
        deadline = time.monotonic() + 30.0
        with self._lock:
            while record["answer"] is None and not record["lost"] and not self._stop.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(min(left, 0.1))
            answer, text = record["answer"], record["text"]
            self._cut.pop((rcid, state["id"]), None)
        if answer != "cl_ok":
            return 0
        if not text.startswith("offset="):
            return 0
        try:
            offset = int(text[len("offset="):])
        except ValueError:
            return 0
        return offset if 0 <= offset <= state["size"] else 0

    def _send_content(self, rcid, conn, state, transfer_id, offset, fault, memory=None):
        data = (memory or {}).get(state["md5"])
        if data is not None and not offset and not fault and len(data) == int(state["size"] or 0):
            if self.lan is not None:
                self.lan.count_served(state["id"], len(data))
            frames, count = content_frames(self.session, transfer_id, data)
            conn.send_buffer(frames, frames=count)
            return
        path = os.path.join(self.model.folder or "", "content", state["md5"])
        source = path if self.model.folder and os.path.exists(path) else b""
        transfer = Transfer(0, transfer_id, state["name"], state["size"])
        kind = fault["kind"] if fault else ""
        after = fault.get("after_chunks") if fault else None
        if kind in ("cut", "hold"):
            with self._lock:
                self._cut[(rcid, state["id"])] = state
        if self.lan is not None:
            self.lan.count_served(state["id"], int(state["size"] or 0) - int(offset or 0))
        _send_chunks(self.session, conn, transfer, source, offset, abort_after=after if kind == "abort" else None,
                     drop_after=after if kind == "cut" else None, hold_after=after if kind == "hold" else None)
        # Held when the chunks before the hold did not end the file: its chunks of data, then the
        # empty one.
        left = int(state["size"] or 0) - int(offset or 0)
        if kind == "hold" and after <= -(-left // CHUNK_SIZE):
            with self._lock:
                self._holding[rcid].append({"conn": conn, "state": state, "transfer_id": transfer_id,
                                            "source": source,
                                            "offset": int(offset or 0) + min(left, after * CHUNK_SIZE),
                                            "chunks": after})

    def _take_fault(self, rcid):
        for fault in list(self._faults):
            if fault["rcid"] in (None, rcid):
                self._faults.remove(fault)
                return fault
        return None

    def _send(self, rcid, conn, pid, item_id, msg_type, params, state, keep=True, wake=True):
        from .session import Push
        kind = mt.name_of(msg_type)
        payload = xmltext.request_body(kind, params)
        msg_id = next(self.session._ids)
        record = {"rcid": rcid, "connection": conn.number, "id": msg_id, "type": msg_type, "item": item_id,
                  "project": pid, "parameters": {k: str(v) for k, v in params.items()}, "state": state,
                  "answer": None, "text": "", "lost": False, "offset": 0, "fault": ""}
        with self.emu._cond:
            self.session.pushes[msg_id] = Push(msg_id, kind, conn.number, payload)
        with self._lock:
            self._records.append(record)
            self._by_id[msg_id] = record
            self._unanswered[rcid].add(msg_id)
            if keep and state is not None:
                self._expected[rcid][item_id] = state
        conn.send(fr.Frame(msg_type, msg_id, payload), wake=wake)
        self.emu._event(dict(event="fanout sent", rcid=rcid, connection=conn.number, id=msg_id, type=msg_type,
                             item=item_id))
        return record

    def _forget(self, table, item_id):
        """The item and everything below it."""
        state = table.get(item_id)
        if state is not None and state["type"] == "file":
            del table[item_id]  # nothing is below a file
            return
        below = collections.defaultdict(list)
        for i, s in table.items():
            below[s["parent"]].append(i)
        stack = [item_id]
        while stack:
            i = stack.pop()
            table.pop(i, None)
            stack.extend(below.pop(i, ()))


def _send_chunks(session, conn, transfer, source, offset, abort_after=None, drop_after=None, hold_after=None,
                 first_chunk=0):
    """The content as downloads.py frames it, from offset on (chunk first_chunk)."""
    from types import SimpleNamespace
    from .downloads import Downloads
    Downloads._send_content(SimpleNamespace(session=session), conn, transfer, source, offset=offset,
                            abort_after=abort_after, drop_after=drop_after, hold_after=hold_after,
                            first_chunk=first_chunk)


def content_frames(session, transfer_id, data):
    """A small file's content framed as `_send_chunks` frames it, in one buffer: (bytes, frames).
    The pieces are joined once: the content is copied into the buffer and nowhere else."""
    parts = []
    view = memoryview(data)
    starts = range(0, len(view), CHUNK_SIZE)
    for chunk_id, start in enumerate(starts):
        piece = view[start:start + CHUNK_SIZE]
        parts += (fr.encode_header(mt.SRV_POST_FILE_CHUNK, next(session._ids), CHUNK.size + len(piece)),
                  CHUNK.pack(transfer_id, chunk_id, len(piece)), piece)
    parts.append(chunk_frame(next(session._ids), transfer_id, len(starts)))  # the empty chunk ends it
    return b"".join(parts), len(starts) + 1


def _lut(state):
    try:
        return int((state or {}).get("lut") or 0)
    except ValueError:
        return 0


__all__ = ["FanOut", "ABORT_CHUNK"]
