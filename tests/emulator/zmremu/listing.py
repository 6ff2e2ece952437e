"""The project listing: the service's answer to the agent's database status request (191,
cl_sync_req_database_status) and its own request to check the database (192,
srv_sync_initiate_database_status).

    listings = ProjectListings(emu, session, model, requests)
    listings.set_lock(file_id, lockid=5, lockuserid=9, lockusername="ann", lockkeepfor=3600)
    listings.set_local_name(item_id, "Local.txt")   # "localname" of a folder or file
    listings.set_subpath(folder_id)                  # "onsubpath"="Y": its "perm" kept as it is
    listings.serve("malformed")                      # the next answer: see FAULTS
    listings.initiate("1001", repair="full")         # 192 to the agent; its Push

A 191 request carries "projectid" (and "reason"); the answer is srv_ok with the listing of that
project as the body: one "project" element, "folder" elements nested as the model holds them,
"file" elements as leaves. Names and other texts are percent-escaped ("%" as "%25;") under the
XML entities, as the agent reads them. A project the model does not have is answered
srv_error "NOT_FOUND;no such project". The user's level gives "perm" (owner 100, edit 50,
view 20); a member level is that of the connection's user when the model knows it, else the
owner's.

FAULTS, each for the next answer only: "malformed" (a truncated document), "foreign" (the
listing of another project id), "nested" (a project start inside the tree), "deep:<n>" (n
folders nested in each other), "error:<CODE>" (srv_error with that code), "hold" (never
answered: the agent waits until its connection goes), "nul" (the project's true listing with one
more file, id "nul-file", whose name holds a raw NUL byte).

Events: "database status" (id, projectid, answer).
"""

import collections
import threading
from xml.sax.saxutils import quoteattr

from . import msgtypes as mt
from .frames import Frame
from . import xmltext

LEVEL_PERM = {"owner": 100, "edit": 50, "view": 20}
FAULTS = ("malformed", "foreign", "nested", "hold", "nul")


def escape(text):
    """An attribute value as the agent reads it: "%" percent-escaped, then the XML entities."""
    return quoteattr(str(text).replace("%", "%25;"))


def attributes(values):
    return "".join(" %s=%s" % (k, escape(v)) for k, v in values.items() if v is not None and v != "")


class ProjectListings:
    def __init__(self, emu, session, model, requests=None, user_of=None):
        self.emu = emu
        self.session = session
        self.model = model
        self.requests = requests        # zmremu.syncrequests.SyncRequests, for initiate
        self.user_of = user_of          # connection -> user id number (ProjectRequests.user_of_connection)
        self.recorded = []              # guarded by emu._cond
        self.locks = {}                 # file id -> lock attributes; guarded by _lock
        self.local_names = {}           # item id -> local name; guarded by _lock
        self.subpaths = set()           # folder ids on a sub-path; guarded by _lock
        self._faults = collections.deque()  # guarded by _lock
        self._lock = threading.Lock()
        emu.handle(mt.CL_SYNC_REQ_DATABASE_STATUS, self._on_status)

    # Script.

    def set_lock(self, file_id, lockid, lockuserid=0, lockusername="", locktype="", details="",
                 locktime=None, lockkeepfor=None):
        with self._lock:
            self.locks[str(file_id)] = {"lockid": lockid, "lockuserid": lockuserid, "lockusername": lockusername,
                                        "locktype": locktype, "details": details, "locktime": locktime,
                                        "lockkeepfor": lockkeepfor}

    def set_local_name(self, item_id, name):
        with self._lock:
            self.local_names[str(item_id)] = name

    def set_subpath(self, folder_id, on=True):
        with self._lock:
            (self.subpaths.add if on else self.subpaths.discard)(str(folder_id))

    def serve(self, fault):
        fault = str(fault)
        if not (fault in FAULTS or fault.startswith("deep:") or fault.startswith("error:")):
            raise ValueError("fault is one of %s, deep:<n> or error:<CODE>" % (FAULTS,))
        with self._lock:
            self._faults.append(fault)

    def initiate(self, project_id=None, repair=None, conn=None):
        """Sends 192 (its parameters only when given); the Push, whose ack is the agent's answer."""
        params = {}
        if project_id is not None:
            params["projectid"] = str(project_id)
        if repair is not None:
            params["repair"] = str(repair)
        return self.requests.send(mt.SRV_SYNC_INITIATE_DATABASE_STATUS, params, conn=conn)

    def requests_seen(self):
        with self.emu._cond:
            return list(self.recorded)

    # The listing.

    def listing_xml(self, project_id, user=None):
        """The project's listing document (bytes); KeyError when the model has no such project."""
        with self.model._lock:
            project = self.model.projects[str(project_id)]
            level = project["members"].get(str(user)) if user is not None else None
            perm = LEVEL_PERM.get(level or "owner", 20)
            children = collections.defaultdict(list)
            for item in self.model.items.values():
                if item["project"] == str(project_id) and not item["deleted"] and item["id"] != str(project_id):
                    children[item["parent"]].append(dict(item))
        with self._lock:
            locks = dict(self.locks)
            local_names = dict(self.local_names)
            subpaths = set(self.subpaths)
        by_id = {c["id"]: c for kids in children.values() for c in kids}
        return self._render(project_id, project, perm, children, by_id, locks, local_names, subpaths)

    def _render(self, project_id, project, perm, children, by_id, locks, local_names, subpaths):
        # Depth first with an explicit stack: the model may nest deeper than Python recurses.
        out = ["<project%s>" % attributes({"id": project_id, "name": project["name"], "owner": project["owner"],
                                           "perm": perm, "onsubpath": "Y" if str(project_id) in subpaths else ""})]
        stack = [("children", str(project_id))]
        while stack:
            step, item_id = stack.pop()
            if step == "end":
                out.append("</folder>")
                continue
            if step == "folder":
                child = by_id[item_id]
                out.append("<folder%s>" % attributes({
                    "id": item_id, "name": child["name"], "localname": local_names.get(item_id), "perm": perm,
                    "onsubpath": "Y" if item_id in subpaths else ""}))
                stack.append(("end", item_id))
                stack.append(("children", item_id))
                continue
            kids = sorted(children.get(item_id, []), key=lambda c: (c["type"] != "file", c["name"]))
            for child in kids:
                if child["type"] != "file":
                    continue
                values = {"id": child["id"], "name": child["name"], "localname": local_names.get(child["id"]),
                          "date": child.get("timestamp", 0), "size": child.get("size", 0), "lut": child.get("lut"),
                          "md5": child.get("md5"), "key": child.get("filekey")}
                values.update(locks.get(child["id"], {}))
                out.append("<file%s/>" % attributes(values))
            for child in reversed([c for c in kids if c["type"] == "folder"]):
                stack.append(("folder", child["id"]))
        out.append("</project>")
        return "".join(out).encode("utf-8")

    def _faulty(self, fault, project_id):
        if fault == "malformed":
            return ('<project id=%s name="x"><folder id="f" name="f"><file id="a" name=' % escape(project_id)).encode()
        if fault == "foreign":
            return b'<project id="foreign-project" name="Other" perm="100"></project>'
        if fault == "nested":
            return ('<project id=%s name="x"><folder id="f" name="f"><project id=%s/></folder></project>'
                    % (escape(project_id), escape(project_id))).encode()
        depth = int(fault.split(":", 1)[1])
        return (("<project id=%s name=\"x\">" % escape(project_id)) + "".join(
            '<folder id="d%d" name="d">' % i for i in range(depth)) + "</folder>" * depth + "</project>").encode()

    def _on_status(self, conn, frame):
        params = xmltext.parse_request_parameters(frame.payload or b"")
        project_id = params.get("projectid", "")
        with self._lock:
            fault = self._faults.popleft() if self._faults else None
        if fault == "hold":
            reply, answer = None, "held"
        elif fault == "nul":
            try:
                listing = self.listing_xml(project_id, self.user_of(conn.number) if self.user_of else None)
                start = listing.index(b">") + 1
                body = listing[:start] + b'<file id="nul-file" name="bad\0name.txt" size="1"/>' + listing[start:]
                reply, answer = Frame(mt.SRV_OK, frame.id, body), fault
            except KeyError:
                reply, answer = Frame(mt.SRV_ERROR, frame.id, b"NOT_FOUND;no such project"), "NOT_FOUND"
        elif fault and fault.startswith("error:"):
            reply, answer = Frame(mt.SRV_ERROR, frame.id, (fault[6:] + ";scripted").encode()), fault
        elif fault:
            reply, answer = Frame(mt.SRV_OK, frame.id, self._faulty(fault, project_id)), fault
        else:
            user = self.user_of(conn.number) if self.user_of else None
            try:
                reply, answer = Frame(mt.SRV_OK, frame.id, self.listing_xml(project_id, user)), "listing"
            except KeyError:
                reply, answer = Frame(mt.SRV_ERROR, frame.id, b"NOT_FOUND;no such project"), "NOT_FOUND"
        with self.emu._cond:
            self.recorded.append({"id": frame.id, "parameters": params, "answer": answer})
            self.emu._cond.notify_all()
        self.emu._event(dict(event="database status", id=frame.id, projectid=project_id, answer=answer))
        return reply
