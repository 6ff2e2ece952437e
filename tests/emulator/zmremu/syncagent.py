"""The service's view of an agent that syncs projects both ways: what its login and its client
configuration must carry, the account properties the service pushes for sync, the values the
agent stores at the service, its partial-subscription lists, and the two notices the service
sends it.

    agent = SyncAgent(emu, session)
    agent.login_checks()                 # per login: what a syncing agent must send, and misses
    agent.configuration_checks()         # per client configuration: its "projects_folderpath"
    agent.push_properties({"account.sync_enabled": "y"})   # only keys of SYNC_PROPERTIES
    agent.values("R1")                   # the cl_set_value documents of that computer, in order
    agent.push_lists_changed()           # srv_notify_datalist_changed (218): expects cl_ok
    agent.push_cancel_sync_file("77")    # srv_cancel_syncfile (235) with transfer_fileid

Messages:
  cl_login5 (the session's)          the agent map must hold "sync-sequence" (a decimal number,
                                     -2 while the agent's sync engine does not run), "sync-status"
                                     "false" and, in "agentcapabilities" (blank-separated), each of
                                     CAPABILITIES. Checked, never refused: the verdicts are read
                                     with login_checks.
  cl_notify_configuration (session)  must carry the setting "projects_folderpath" (possibly
                                     empty): configuration_checks.
  cl_set_value (250)                 agent -> service, a JSON object (such as {"key":"accepteula",
                                     "val":"3"}): answered srv_ok (5, empty); a body that is no JSON
                                     object srv_error (7) "INVALID_PARAMETER". Kept per computer.
  cl_sync_set_subscribe_list (219)   agent -> service, the user program's list as it came: kept
                                     per computer and project ("projectid" of a JSON object body,
                                     else ""); answered srv_ok (5, empty); an empty body srv_error
                                     "INVALID_PARAMETER".
  cl_sync_get_subscribe_list (220)   agent -> service, a request document with "projectid":
                                     srv_ok with the kept list of that project, srv_error
                                     "NOT_FOUND" when there is none, "INVALID_PARAMETER" without
                                     a project id.
Events: "sync value" (connection, id, rcid, answer), "subscribe list" (connection, id, rcid,
command "set"/"get", projectid, answer).
"""

import json
import threading

from . import msgtypes as mt
from . import xmltext
from .frames import Frame

CAPABILITIES = ("lansyncclient", "renamemapping", "backupexclusions", "eula", "doghouse")

# The account properties a syncing agent acts on, in the order it handles them.
SYNC_PROPERTIES = (
    "eula.showeula", "eula.rmlbutton", "desktop.sync_filter", "desktop.pl_webview_url_template",
    "account.sync_enabled", "company.lorvaneFolderPaths", "account.sync_file_locking", "account.secure_wipe",
    "account.external_sync", "account.selective_sync", "account.project_loader", "account.secure_delete",
    "account.pref_rescan_time", "account.full_rescan_interval", "account.fsa_lorvane_folder",
    "account.fsa_backup_enabled", "account.fsa_external_sync", "account.fsa_upload", "account.fsa_download",
    "account.fsa_pingtime_thresh", "account.epf_restricted_to_userprofile", "desktop.dirtyhint",
    "company.policyPreventProjectCreation",
)


def check_login_agent(agent):
    """What a syncing agent's login map lacks: a list of texts, empty when it is complete."""
    problems = []
    sequence = agent.get("sync-sequence")
    if sequence is None:
        problems.append("no sync-sequence")
    else:
        try:
            if int(sequence, 10) < -2:
                problems.append("sync-sequence %s below -2" % sequence)
        except ValueError:
            problems.append("sync-sequence %r is no number" % sequence)
    if agent.get("sync-status") != "false":
        problems.append("sync-status %r" % agent.get("sync-status"))
    capabilities = agent.get("agentcapabilities", "").split()
    for name in CAPABILITIES:
        if name not in capabilities:
            problems.append("capability %s missing" % name)
    return problems


class SyncAgent:
    def __init__(self, emu, session):
        self.emu = emu
        self.session = session
        self._values = {}  # rcid -> [document]; guarded by emu._cond
        self._lists = {}   # (rcid, projectid) -> body text; guarded by emu._cond
        self._lock = threading.Lock()
        emu.handle(mt.CL_SET_VALUE, self._on_set_value)
        emu.handle(mt.CL_SYNC_SET_SUBSCRIBE_LIST, self._on_set_list)
        emu.handle(mt.CL_SYNC_GET_SUBSCRIBE_LIST, self._on_get_list)

    # --- Checks of what the session recorded ---

    def login_checks(self):
        with self.emu._cond:
            logins = list(self.session.logins)
        return [{"connection": l.connection, "rcid": l.rcid, "sync_sequence": l.agent.get("sync-sequence"),
                 "sync_status": l.agent.get("sync-status"),
                 "capabilities": l.agent.get("agentcapabilities", "").split(),
                 "problems": check_login_agent(l.agent)} for l in logins]

    def configuration_checks(self):
        with self.emu._cond:
            configs = list(self.session.client_configs)
        out = []
        for c in configs:
            settings = c["settings"] or {}
            present = "projects_folderpath" in settings
            out.append({"connection": c["connection"], "projects_folderpath": settings.get("projects_folderpath"),
                        "problems": [] if present else ["no projects_folderpath"]})
        return out

    # --- Service -> agent ---

    def push_properties(self, values, conn=None):
        unknown = [k for k in values if k not in SYNC_PROPERTIES]
        if unknown:
            raise ValueError("not a sync property: %s" % ", ".join(unknown))
        ordered = {k: values[k] for k in SYNC_PROPERTIES if k in values}
        return self.session.push_account_settings(ordered, conn=conn)

    def push_lists_changed(self, conn=None):
        return self.session.push(mt.SRV_NOTIFY_DATALIST_CHANGED, b"", "lists changed", conn)

    def push_cancel_sync_file(self, transfer_fileid=None, body=None, conn=None):
        if body is None:
            params = {} if transfer_fileid is None else {"transfer_fileid": str(transfer_fileid)}
            body = xmltext.request_body("srv_cancel_syncfile", params)
        elif isinstance(body, str):
            body = body.encode("utf-8")
        return self.session.push(mt.SRV_CANCEL_SYNCFILE, body, "cancel sync file", conn)

    # --- What the agent stored ---

    def values(self, rcid):
        with self.emu._cond:
            return list(self._values.get(rcid, []))

    def subscribe_list(self, rcid, projectid=""):
        with self.emu._cond:
            return self._lists.get((rcid, projectid))

    # --- Agent -> service ---

    def _rcid(self, conn):
        account = conn.data.get("account")
        return account.rcid if account is not None else ""

    def _on_set_value(self, conn, frame):
        rcid = self._rcid(conn)
        try:
            document = json.loads((frame.payload or b"").decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            document = None
        if not isinstance(document, dict):
            self.emu._event({"event": "sync value", "connection": conn.number, "id": frame.id, "rcid": rcid,
                             "answer": "srv_error"})
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER")
        with self.emu._cond:
            self._values.setdefault(rcid, []).append(document)
            self.emu._cond.notify_all()
        self.emu._event({"event": "sync value", "connection": conn.number, "id": frame.id, "rcid": rcid,
                         "answer": "srv_ok"})
        return Frame(mt.SRV_OK, frame.id, b"")

    def _list_event(self, conn, frame, rcid, command, projectid, answer):
        self.emu._event({"event": "subscribe list", "connection": conn.number, "id": frame.id, "rcid": rcid,
                         "command": command, "projectid": projectid, "answer": answer})

    def _on_set_list(self, conn, frame):
        rcid = self._rcid(conn)
        text = (frame.payload or b"").decode("utf-8", "replace")
        projectid = ""
        try:
            document = json.loads(text)
            if isinstance(document, dict):
                projectid = str(document.get("projectid", document.get("project-id", "")))
        except ValueError:
            pass
        if not text:
            self._list_event(conn, frame, rcid, "set", projectid, "srv_error")
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER")
        with self.emu._cond:
            self._lists[(rcid, projectid)] = text
            self.emu._cond.notify_all()
        self._list_event(conn, frame, rcid, "set", projectid, "srv_ok")
        return Frame(mt.SRV_OK, frame.id, b"")

    def _on_get_list(self, conn, frame):
        rcid = self._rcid(conn)
        projectid = (xmltext.parse_request_parameters(frame.payload or b"") or {}).get("projectid")
        if not projectid:
            self._list_event(conn, frame, rcid, "get", None, "srv_error")
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER")
        with self.emu._cond:
            text = self._lists.get((rcid, projectid))
        if text is None:
            self._list_event(conn, frame, rcid, "get", projectid, "srv_error")
            return Frame(mt.SRV_ERROR, frame.id, b"NOT_FOUND")
        self._list_event(conn, frame, rcid, "get", projectid, "srv_ok")
        return Frame(mt.SRV_OK, frame.id, text.encode("utf-8"))
