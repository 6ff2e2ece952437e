"""The service's side of the agent's sync state.

    sync = SyncState(emu)
    sync.wait_states(1)              # the reports so far, once there is one
    sync.latest(connection)          # {"syncstate": "on"} or {"syncstate": "off", "reason": "19"}

Message:
  cl_sync_req_setsyncstate (196)   agent -> service: a request document with "syncstate"
                                   ("on" or "off") and, when off, "reason" (the last sync error
                                   as a decimal number); answered srv_ok (5) with its id, or
                                   srv_error (7) "INVALID_PARAMETER" for a body that is not a
                                   request document with a "syncstate" of "on" or "off"
Events: "sync state" (connection, id, syncstate, reason).
"""

from dataclasses import dataclass
from typing import Optional

from . import msgtypes as mt
from . import xmltext
from .frames import Frame


@dataclass
class SyncStateReport:
    connection: int
    msg_id: int
    syncstate: str
    reason: Optional[str]   # None when the report carried none

    def summary(self):
        out = {"connection": self.connection, "id": self.msg_id, "syncstate": self.syncstate}
        if self.reason is not None:
            out["reason"] = self.reason
        return out


def read_report(payload):
    """(syncstate, reason) of a cl_sync_req_setsyncstate body; None when it cannot be one."""
    params = xmltext.parse_request_parameters(payload)
    if params is None or params.get("syncstate") not in ("on", "off"):
        return None
    return params["syncstate"], params.get("reason")


class SyncState:
    def __init__(self, emu):
        self.emu = emu
        self.reports = []      # guarded by emu._cond
        self.refused = 0       # guarded by emu._cond
        emu.handle(mt.CL_SYNC_REQ_SETSYNCSTATE, self._on_report)

    def states(self):
        with self.emu._cond:
            return list(self.reports)

    def latest(self, connection=None):
        """The last report (of one connection), as {"syncstate", "reason"?}; None without one."""
        with self.emu._cond:
            found = [r for r in self.reports if connection is None or r.connection == connection]
        if not found:
            return None
        out = {"syncstate": found[-1].syncstate}
        if found[-1].reason is not None:
            out["reason"] = found[-1].reason
        return out

    def wait_states(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.reports) >= count and list(self.reports), timeout)

    def _on_report(self, conn, frame):
        report = read_report(frame.payload)
        if report is None:
            with self.emu._cond:
                self.refused += 1
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER")
        record = SyncStateReport(conn.number, frame.id, report[0], report[1])
        with self.emu._cond:
            self.reports.append(record)
            self.emu._cond.notify_all()
        self.emu._event(dict(event="sync state", connection=conn.number, id=frame.id,
                             syncstate=record.syncstate, reason=record.reason))
        return Frame(mt.SRV_OK, frame.id, b"")
