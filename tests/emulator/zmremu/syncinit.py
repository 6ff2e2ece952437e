"""The service's side of the agent's view of a project and of its configuration.

    init = SyncInit(emu, session, model, requests)
    init.request_init("1001", fullscan=True)   # srv_sync_req_init (155) to the agent
    init.wait_trees(1)                         # [{"projectid", "items", "differences", ...}]
    init.request_configuration()               # srv_sync_req_configuration (229)
    init.configuration(push.msg_id)            # {"json": {...}} or {"error": "..."}

Messages:
  srv_sync_req_init (155)   service -> agent: "projectid", optional "fullscan" and
                            "purge-input" ("true"); the agent answers cl_ok, then sends its
                            tree as cl_sync_resp_init
  cl_sync_resp_init (166)   agent -> service: the init tree (request/parameters/projectid and
                            the nested project, folder and file elements); answered srv_ok, or
                            srv_error "INVALID_PARAMETER" for a body that is no init tree. The
                            tree is compared with the project model and the differences kept:
                              missing  a live item of the model the tree does not list
                              unknown  an id the model does not hold (or holds deleted)
                              new      an item without id (never created on the service)
                              dirty    an item marked dirty="Y"
                              name, parent, type, content
                                       an item the model holds otherwise (content: a file's
                                       lut, md5 or size)
                            A scripted refusal (`script_error`, for one project or any)
                            answers srv_error with its text instead; the tree is recorded
                            all the same, with "answer" the text ("srv_ok" otherwise).
  cl_sync_req_reset (177)   agent -> service: recorded (its parameters), answered srv_ok
  229                       service -> agent: the configuration request; the agent answers
                            cl_ok with a JSON object; `configuration` records it, and records
                            an answer that is no JSON object as refused

Events: "init tree" (connection, id, projectid, differences), "sync reset" (connection, id).
"""

import json
import threading
import xml.etree.ElementTree as ET

from . import msgtypes as mt
from . import xmltext
from .frames import Frame

CONFIGURATION_TYPE = 229


def _text(element, name):
    value = element.get(name)
    return None if value is None else xmltext.unescape_string(value)


def read_tree(payload):
    """The init tree of a cl_sync_resp_init body as (projectid, project, items), where project is
    {"id", "name", "perm"} or None (the agent left the project out) and items lists
    {"kind", "id", "name", "path", "parent", ...}; None when the body is no init tree."""
    try:
        root = ET.fromstring(payload)
    except ET.ParseError:
        return None
    if root.tag != "request" or root.get("id") != "cl_sync_resp_init":
        return None
    params = root.find("parameters")
    if params is None:
        return None
    projectid_element = params.find("projectid")
    projectid = xmltext.percent_unescape(projectid_element.text or "") if projectid_element is not None else None
    project_element = params.find("project")
    if project_element is None:
        return (projectid, None, [])
    project = {"id": _text(project_element, "id"), "name": _text(project_element, "name"),
               "perm": _text(project_element, "perm")}
    items = []
    pending = [(project_element, project["id"], "")]
    while pending:
        element, parent, prefix = pending.pop()
        for child in element:
            if child.tag not in ("folder", "file"):
                continue
            name = _text(child, "name") or ""
            item = {"kind": child.tag, "id": _text(child, "id"), "name": name, "parent": parent,
                    "path": prefix + name, "dirty": child.get("dirty") == "Y"}
            for key in ("size", "date", "md5", "lut", "lid", "servername", "perm"):
                if child.get(key) is not None:
                    item[key] = _text(child, key)
            items.append(item)
            if child.tag == "folder":
                pending.append((child, item["id"], item["path"] + "/"))
    return (projectid, project, items)


def compare(model, projectid, project, items):
    """The differences between an init tree and the model's project, in a fixed order."""
    out = []
    with model._lock:
        live = {i: it for i, it in model.items.items()
                if it["project"] == str(projectid) and not it["deleted"] and i != str(projectid)}
        listed = set()
        for item in items:
            if item["dirty"]:
                out.append({"kind": "dirty", "path": item["path"]})
            if not item["id"]:
                out.append({"kind": "new", "path": item["path"]})
                continue
            known = live.get(item["id"])
            if known is None:
                out.append({"kind": "unknown", "path": item["path"], "id": item["id"]})
                continue
            listed.add(item["id"])
            if known["type"] != item["kind"]:
                out.append({"kind": "type", "path": item["path"], "model": known["type"]})
            if known["name"] != item["name"]:
                out.append({"kind": "name", "path": item["path"], "model": known["name"]})
            if str(known["parent"]) != str(item["parent"]):
                out.append({"kind": "parent", "path": item["path"], "model": known["parent"]})
            if item["kind"] == "file":
                for key, value in (("lut", known.get("lut")), ("md5", known.get("md5")),
                                   ("size", known.get("size"))):
                    if key in item and str(item[key]) != str(value):
                        out.append({"kind": "content", "path": item["path"], "field": key,
                                    "tree": item[key], "model": str(value)})
        for item_id, known in sorted(live.items()):
            if item_id not in listed:
                out.append({"kind": "missing", "path": model._path(known), "id": item_id})
        if project is not None and str(projectid) in model.projects and \
                model.projects[str(projectid)]["name"] != project["name"]:
            out.append({"kind": "name", "path": "", "model": model.projects[str(projectid)]["name"]})
    return out


class SyncInit:
    def __init__(self, emu, session, model, requests):
        self.emu = emu
        self.session = session
        self.model = model
        self.requests = requests  # zmremu.syncrequests.SyncRequests: the service's pushes
        self.trees = []           # guarded by emu._cond
        self.resets = []          # guarded by emu._cond
        self.configurations = []  # guarded by emu._cond
        self._lock = threading.Lock()
        self._errors = []         # [projectid or None, text, count left]; guarded by _lock
        emu.handle(mt.CL_SYNC_RESP_INIT, self._on_tree)
        emu.handle(mt.CL_SYNC_REQ_RESET, self._on_reset)

    # Service -> agent.

    def request_init(self, projectid, fullscan=False, purge_input=False, conn=None):
        parameters = {"projectid": str(projectid)}
        if fullscan:
            parameters["fullscan"] = "true"
        if purge_input:
            parameters["purge-input"] = "true"
        return self.requests.send(mt.SRV_SYNC_REQ_INIT, parameters, conn=conn)

    def request_configuration(self, parameters=None, conn=None):
        return self.requests.send(CONFIGURATION_TYPE, parameters or {}, conn=conn)

    def configuration(self, msg_id, timeout=5.0):
        """The agent's answer to a configuration request: {"id", "json"} for a JSON object,
        {"id", "error"} otherwise (a cl_error, or a body that is no JSON object); None when
        no answer came."""
        answer = self.requests.wait_answer(msg_id, timeout)
        if answer is None:
            return None
        record = {"id": int(msg_id)}
        if answer["reply"] != "cl_ok":
            record["error"] = answer["text"]
        else:
            try:
                value = json.loads(answer["text"])
            except ValueError as e:
                value, record["error"] = None, "malformed JSON: %s" % e
            if "error" not in record:
                if isinstance(value, dict):
                    record["json"] = value
                else:
                    record["error"] = "not a JSON object"
        with self.emu._cond:
            self.configurations.append(record)
        return record

    def script_error(self, text, projectid=None, count=1):
        """The next count trees of projectid (of any project when None) are refused with text
        ("NOT_FOUND;..." and the like)."""
        with self._lock:
            self._errors.append([None if projectid is None else str(projectid), str(text), int(count)])

    def _scripted(self, projectid):
        with self._lock:
            for entry in self._errors:
                if entry[0] is None or entry[0] == projectid:
                    entry[2] -= 1
                    if entry[2] <= 0:
                        self._errors.remove(entry)
                    return entry[1]
        return None

    # Agent -> service.

    def wait_trees(self, count, timeout=10.0):
        """The trees so far, once there are count of them (fewer after the timeout)."""
        try:
            self.emu.wait_for(lambda: len(self.trees) >= count, timeout)
        except TimeoutError:
            pass
        with self.emu._cond:
            return list(self.trees)

    def all_resets(self):
        with self.emu._cond:
            return list(self.resets)

    def _on_tree(self, conn, frame):
        read = read_tree(frame.payload or b"")
        if read is None:
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER;no init tree")
        projectid, project, items = read
        differences = compare(self.model, projectid, project, items) if self.model and projectid else []
        refusal = self._scripted(projectid)
        record = {"connection": conn.number, "id": frame.id, "projectid": projectid, "project": project,
                  "items": items, "differences": differences, "answer": refusal or "srv_ok"}
        with self.emu._cond:
            self.trees.append(record)
            self.emu._cond.notify_all()
        self.emu._event(dict(event="init tree", connection=conn.number, id=frame.id, projectid=projectid,
                             differences=len(differences)))
        if refusal is not None:
            return Frame(mt.SRV_ERROR, frame.id, refusal.encode("utf-8"))
        return Frame(mt.SRV_OK, frame.id, b"")

    def _on_reset(self, conn, frame):
        params = xmltext.parse_request_parameters(frame.payload or b"") or {}
        with self.emu._cond:
            self.resets.append({"connection": conn.number, "id": frame.id, "parameters": params})
            self.emu._cond.notify_all()
        self.emu._event(dict(event="sync reset", connection=conn.number, id=frame.id))
        return Frame(mt.SRV_OK, frame.id, b"")
