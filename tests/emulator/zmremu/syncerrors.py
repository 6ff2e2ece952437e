"""The agent's standing sync errors and the service's permission updates.

    errors = SyncErrors(emu, session, requests)     # requests: a syncrequests.SyncRequests
    errors.latest("R1")                # the agent's last cl_notify_errors, parsed, or None
    errors.wait_latest("R1", lambda report: report["violations"].get("count") == 2)
    push = errors.update_permissions("77", 20)       # srv_sync_update_permissions

Messages:
  cl_notify_errors (227)      agent -> service: a JSON object {"errors": [{"code", "desc",
                              "path"?, "param1"?..}], "violations": {"count", "fixable"} or {}};
                              answered srv_ok (5) with its id and kept as the agent's latest
                              (per rcid); a body that is no JSON object gets srv_error (7)
                              "INVALID_PARAMETER" and is not kept
  srv_sync_update_permissions (209)  service -> agent: a request document with "folderid",
                              "permissions" (decimal) and, when given, "onsubpath"; the agent
                              answers cl_ok or cl_error "<CODE>"
Events: "sync errors" (connection, rcid, id, errors, violations).
"""

import json

from . import msgtypes as mt
from .frames import Frame


def read_report(payload):
    """The parsed cl_notify_errors body (a dict with "errors" and "violations"); None when it is
    no JSON object."""
    try:
        report = json.loads((payload or b"").decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(report, dict):
        return None
    return report


class SyncErrors:
    def __init__(self, emu, session, requests):
        self.emu = emu
        self.session = session
        self.requests = requests
        self.reports = {}      # rcid -> {"report", "text", "id", "connection", "count"}; guarded by emu._cond
        self.refused = 0       # guarded by emu._cond
        emu.handle(mt.CL_NOTIFY_ERRORS, self._on_report)

    def latest(self, rcid):
        """{"report": parsed, "text": the body as sent, "id", "connection", "count": reports
        so far} of the agent's last report; None before its first."""
        with self.emu._cond:
            found = self.reports.get(rcid)
            return dict(found) if found else None

    def wait_latest(self, rcid, predicate=lambda report: True, count=1, timeout=5.0):
        """The latest record once the agent sent count reports and the last one satisfies
        predicate; None on timeout."""
        def ready():
            found = self.reports.get(rcid)
            return dict(found) if found and found["count"] >= count and predicate(found["report"]) else None
        return self.emu.wait_for(ready, timeout)

    def update_permissions(self, folder_id, permissions, on_subpath=None, conn=None):
        """Pushes srv_sync_update_permissions; the Push record (answer: requests.wait_answer)."""
        parameters = {"folderid": str(folder_id), "permissions": str(int(permissions))}
        if on_subpath is not None:
            parameters["onsubpath"] = "Y" if on_subpath in (True, "Y") else "N"
        return self.requests.send(mt.SRV_SYNC_UPDATE_PERMISSIONS, parameters, conn=conn)

    def _on_report(self, conn, frame):
        report = read_report(frame.payload)
        if report is None:
            with self.emu._cond:
                self.refused += 1
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER")
        account = conn.data.get("account")
        rcid = account.rcid if account is not None else ""
        with self.emu._cond:
            count = self.reports.get(rcid, {}).get("count", 0) + 1
            self.reports[rcid] = {"report": report, "text": frame.payload.decode("utf-8"), "id": frame.id,
                                  "connection": conn.number, "count": count}
            self.emu._cond.notify_all()
        self.emu._event(dict(event="sync errors", connection=conn.number, rcid=rcid, id=frame.id,
                             errors=report.get("errors"), violations=report.get("violations")))
        return Frame(mt.SRV_OK, frame.id, b"")
