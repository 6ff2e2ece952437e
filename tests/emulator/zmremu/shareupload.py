"""The service's side of the share-info upload: the agent's inventory documents arrive, are
applied to the account's model (zmremu/shareinfo.py) and answered with the next sequence.

    shares = ShareInfoService(emu, session, interval=15)
    shares.script("withhold")                    # the next upload gets no answer
    shares.request_full()                        # srv_req_shareinfo to the logged-in agent
    shares.wait_uploads(2)[-1].granted           # the sequence the last upload was given
    shares.inventory("R1").listing()             # the model: "share:path" -> values

Messages:
  cl_share_info (2)       agent -> service, flags 0x0A (priority 2, compressed): u32 length of the
                          document, then one gzip stream of it (the frame reader inflates it)
  srv_ok (5)              "<n>;<sequence>": accepted; the model holds that sequence from now on
  srv_error (7)           "WRONG_SEQUENCE" (an update whose sequence is not the model's, or an
                          update before any complete inventory), "INVALID_SHARE_INFO <why>" (a
                          document the model refuses, which then stays as it was), "NOT_LOGGED_IN"
  srv_req_shareinfo (31)  service -> agent, empty: send the complete inventory (cl_ok expected)

Sequences are granted per account, "1", "2", ... in arrival order; an "init" carries "0".

Scripted answers, one per upload in order (then "ok"): "ok", "error" (srv_error whatever the
document), "malformed" (srv_ok without a ";"), "withhold" (no answer; the model is unchanged),
"late" (applied, answered `late` seconds later; the script may set `late`), "drop" (the connection is dropped as the upload
arrives; nothing applied). With `interval`, every login is followed by srv_notify_comm_config
carrying "shareinfo-interval".

Events: "share info" (id, operation, sequence sent, answer, granted, error, size, files,
folders), "share info request" (the pushed srv_req_shareinfo's id).
"""

import collections
import itertools
import threading
import time
from dataclasses import dataclass, field

from . import msgtypes as mt
from . import xmltext
from .frames import Frame
from .shareinfo import ShareInfoError, ShareInfoStore, parse

ANSWERS = ("ok", "error", "malformed", "withhold", "late", "drop")


@dataclass
class ShareInfoUpload:
    msg_id: int
    connection: int
    rcid: str
    operation: str          # "init", "update", or "" when the document was not readable
    sequence: str           # the sequence the document carried
    flags: int
    size: int               # bytes of the document
    answer: str             # one of ANSWERS, or "refused" for a document the model refused
    granted: str = None     # the sequence given with srv_ok
    error: str = ""
    removed: list = field(default_factory=list)  # what the accepted document took away (Inventory.removed)
    time: float = field(default_factory=time.monotonic)

    def event(self):
        return dict(event="share info", connection=self.connection, id=self.msg_id, rcid=self.rcid,
                    operation=self.operation, sequence=self.sequence, flags=self.flags, size=self.size,
                    answer=self.answer, granted=self.granted, error=self.error, removed=self.removed)


def _counts(inventory):
    files = folders = 0
    for key in inventory.listing():
        if key.endswith(":"):
            continue
        if key.endswith("/"):
            folders += 1
        else:
            files += 1
    return files, folders


class ShareInfoService:
    def __init__(self, emu, session, store=None, interval=None, late=0.5):
        self.emu = emu
        self.session = session
        self.store = store if store is not None else ShareInfoStore()
        self.interval = interval
        self.late = late
        self.uploads = []
        self.requests = []  # Push records of srv_req_shareinfo
        self._lock = threading.Lock()
        self._answers = collections.deque()
        self._granted = collections.defaultdict(lambda: itertools.count(1))
        emu.handle(mt.CL_SHARE_INFO, self._on_share_info)
        # A complete inventory of 100,000 files is several MiB of XML.
        emu.kept_types.add(mt.CL_SHARE_INFO)
        self._login = session._on_login
        emu.handle(mt.CL_LOGIN5, self._on_login)

    # Script.

    def script(self, *answers, late=None):
        for answer in answers:
            if answer not in ANSWERS:
                raise ValueError("unknown share info answer %r" % answer)
        with self._lock:
            self._answers.extend(answers)
            if late is not None:
                self.late = float(late)

    def request_full(self, conn=None):
        push = self.session.push(mt.SRV_REQ_SHAREINFO, b"", "share info request", conn)
        with self.emu._cond:
            self.requests.append(push)
        return push

    # Record.

    def inventory(self, rcid):
        return self.store.inventory(rcid)

    def wait_uploads(self, count, timeout=10.0, where=lambda u: True):
        def found():
            matching = [u for u in self.uploads if where(u)]
            return len(matching) >= count and matching
        return self.emu.wait_for(found, timeout)

    # Handlers (connection threads).

    def _on_login(self, conn, frame):
        result = self._login(conn, frame)
        if self.interval is not None and conn.data.get("account") is not None:
            body = xmltext.request_body("comm_config", {"shareinfo-interval": str(self.interval)})
            # After the login's answer, which the session queued with the plan's delay.
            conn.send(Frame(mt.SRV_NOTIFY_COMM_CONFIG, next(self.session._ids), body),
                      delay=conn.plan.reply_delay + 0.05)
        return result

    def _on_share_info(self, conn, frame):
        account = conn.data.get("account")
        payload = frame.payload
        with self._lock:
            answer = self._answers.popleft() if self._answers else "ok"
        record = ShareInfoUpload(frame.id, conn.number, account.rcid if account else "", "", "",
                                 frame.flags, len(payload) if payload is not None else frame.size, answer)
        reply = None
        if account is None:
            record.answer, record.error = "refused", "NOT_LOGGED_IN"
            reply = Frame(mt.SRV_ERROR, frame.id, b"NOT_LOGGED_IN")
        elif answer == "drop":
            conn.close(clean=False)
        elif answer == "withhold":
            self._peek(record, payload)
        elif answer == "error":
            self._peek(record, payload)
            reply = Frame(mt.SRV_ERROR, frame.id, b"SCRIPTED_ERROR")
        else:
            reply = self._apply(record, account.rcid, payload)
            if answer == "malformed" and record.granted is not None:
                reply = Frame(mt.SRV_OK, frame.id, b"malformed")
        with self.emu._cond:
            self.uploads.append(record)
            self.emu._cond.notify_all()
        event = record.event()
        if account is not None:
            event["files"], event["folders"] = _counts(self.store.inventory(account.rcid))
        self.emu._event(event)
        if reply is not None:
            conn.send(reply, delay=self.late if answer == "late" else 0.0)
        return None

    @staticmethod
    def _peek(record, payload):
        try:
            root = parse(payload or b"")
            record.operation, record.sequence = root.get("operation"), root.get("sequence")
        except ShareInfoError as e:
            record.error = str(e)

    def _apply(self, record, rcid, payload):
        inventory = self.store.inventory(rcid)
        try:
            if payload is None:
                raise ShareInfoError("document above the emulator's keep limit")
            root = parse(payload)
            record.operation, record.sequence = root.get("operation"), root.get("sequence")
            if record.operation == "update" and (not inventory.initialised or
                                                 record.sequence != inventory.sequence):
                record.answer, record.error = "refused", "WRONG_SEQUENCE"
                return Frame(mt.SRV_ERROR, record.msg_id, b"WRONG_SEQUENCE")
            self.store.receive(rcid, payload)
            record.removed = list(inventory.removed)
        except ShareInfoError as e:
            record.answer, record.error = "refused", str(e)
            return Frame(mt.SRV_ERROR, record.msg_id, ("INVALID_SHARE_INFO " + str(e))[:1000].encode())
        granted = str(next(self._granted[rcid]))
        inventory.sequence = granted
        record.granted = granted
        return Frame(mt.SRV_OK, record.msg_id, ("%d;%s" % (record.msg_id, granted)).encode())
