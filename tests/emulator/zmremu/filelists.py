"""The service's request for the agent's list of local project files.

    lists = FileLists(emu, session, uploads)
    push = lists.request()                     # srv_sync_req_syncfilelist (190)
    doc = lists.wait_document(push.msg_id)     # the agent's answer, parsed

Messages:
  srv_sync_req_syncfilelist (190)   service -> agent: a request document without parameters
  cl_sync_resp_syncfilelist (221)   agent -> service: a chunked upload (zmremu/uploads.py) under
                                    the request's id, with an empty body before the content;
                                    the content is the XML document <projects> of <project>
                                    elements (attributes id, name and the root folder's), each
                                    holding <file/> and <folder> elements as on the agent's disk

Every document is kept by the id of the request it answers, raw and parsed: a project or folder
as {"attrs": {...}, "files": [attrs, ...], "folders": [folder, ...]} in document order. A
document that is not well-formed, or not <projects>, keeps its problem ("NOT_XML",
"NOT_PROJECTS") instead; the upload itself is still answered by its own checks.
Events: "file list" (connection, id, projects, problem).
"""

import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

from . import msgtypes as mt

KEEP = 64 * 1024 * 1024


@dataclass
class FileListDocument:
    connection: int
    msg_id: int
    raw: bytes = field(repr=False)
    projects: list = field(default_factory=list)
    problem: str = ""

    def summary(self):
        return {"connection": self.connection, "id": self.msg_id, "projects": self.projects,
                "problem": self.problem, "size": len(self.raw)}


def _folder(element):
    out = {"attrs": dict(element.attrib), "files": [], "folders": []}
    for child in element:
        if child.tag == "file":
            out["files"].append(dict(child.attrib))
        elif child.tag == "folder":
            out["folders"].append(_folder(child))
    return out


def parse_file_list(content):
    """(projects, problem) of a document; projects is [] when there is a problem."""
    try:
        root = ET.fromstring(content)
    except ET.ParseError:
        return [], "NOT_XML"
    if root.tag != "projects":
        return [], "NOT_PROJECTS"
    return [_folder(p) for p in root if p.tag == "project"], ""


class FileLists:
    def __init__(self, emu, session, uploads, requests):
        """requests: the SyncRequests that pushes the service's sync requests."""
        self.emu = emu
        self.session = session
        self.requests = requests
        self.documents = {}      # request id -> [FileListDocument]; guarded by emu._cond
        uploads.keep_types[mt.CL_SYNC_RESP_SYNCFILELIST] = KEEP
        uploads.judges.append(self._judge)

    def request(self, conn=None):
        """Asks the agent for its file list; the Push record (its msg_id names the answer)."""
        return self.requests.send(mt.SRV_SYNC_REQ_SYNCFILELIST, {}, conn=conn)

    def documents_for(self, msg_id):
        with self.emu._cond:
            return list(self.documents.get(int(msg_id), []))

    def wait_document(self, msg_id, timeout=10.0):
        """The first document that answered the request; None when none came in time."""
        try:
            self.emu.wait_for(lambda: bool(self.documents.get(int(msg_id))), timeout)
        except TimeoutError:
            return None
        return self.documents_for(msg_id)[0]

    def _judge(self, up):
        if up.request_type != mt.CL_SYNC_RESP_SYNCFILELIST:
            return None
        content = up.content if up.content is not None else b""
        projects, problem = parse_file_list(content)
        doc = FileListDocument(up.connection, up.request_id, content, projects, problem)
        with self.emu._cond:
            self.documents.setdefault(up.request_id, []).append(doc)
            self.emu._cond.notify_all()
        self.emu.record_event(dict(event="file list", connection=up.connection, id=up.request_id,
                                   projects=len(projects), problem=problem))
        return None
