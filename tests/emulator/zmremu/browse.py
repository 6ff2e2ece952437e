"""The service's side of the desktop programs' browse requests, which the agent forwards.

    browse = Browse(emu)
    browse.folders["12"] = [{"fileid": 55, "name": "a.txt"}]
    browse.files["55"] = b"content"

Messages (request and answer bodies are JSON):
  cl_browse_folder (202)      {"folderid", …} -> srv_ok {"folderid", "items": [...]} for a known
                              folder, srv_error "NOT_FOUND;no such folder" otherwise.
                              {"id", "onlyfolders"?, …} (the selective-sync tree's form), with
                              `model` set: srv_ok {"<id>": record} where a record is {"typ" "pr"|
                              "fo"|"fi", "fn", "fid", "sz" (a folder: its files' bytes below it),
                              "per" 0} and the folder's also "items": its children's records
                              (folders only with "onlyfolders" "Y"); "NOT_FOUND" for no live folder
  cl_get_project_file (208)   {"fileid", …} -> srv_ok {"transfer_fileid", "offset", "size",
                              "md5"}, followed by the content as srv_post_file_chunk (71) chunks
                              of the transfer id (the last one empty); srv_error "NOT_FOUND;…"
                              for an unknown file; `file_details[fileid]` ({"projectid",
                              "lockedby"}) goes into the answer too; `hold_after[fileid]` = n sends only the
                              first n chunks (a transfer that never ends, to be cancelled)
  cl_browse_putfile (214)     a chunked upload (`Uploads`) whose size-prefixed body is the JSON
                              object {"parentid", "filename", "size", "md5", …}. Checked as the
                              request arrives: a JSON object, "parentid" a whole number, "size"
                              equal to the size the transfer announces; a transfer larger than
                              `put_limit` is refused once its body is checked ("FILE_TOO_LARGE",
                              the agent abandons it). At the end the content's MD5 must be the
                              body's "md5"; then srv_ok {"fileid" (the body's for an update, a
                              new one for a new file), "lut", "parentid",
                              "filename", "size", "md5"}, else srv_error with the problem.
                              `refuse_put(code, fileid)` scripts the service's refusal of a
                              whole, matching put of that file id ("*": any): srv_error
                              "<code>;refused as scripted", once or (with times=None) always.
                              The codes are PUT_REFUSAL_CODES (an unknown code is refused
                              unless allow_unknown, to test the program's fallback).
Every request is recorded (type, the JSON body) in `requests`, every put file (`PutFile`) in
`puts`.
"""

import hashlib
import itertools
import json
import threading
import time
from dataclasses import asdict, dataclass

from . import msgtypes as mt
from .downloads import CHUNK_SIZE, chunk_frame
from .frames import Frame
from .syncstore import body_of

PUT_LIMIT = 64 * 1024 * 1024

# What the service answers a put of an existing file it will not take.
PUT_REFUSAL_CODES = (
    "SyncShareRejectUpdate", "FileLockedByOtherUser", "FileIdNotFound", "OutOfQuota",
    "NoAccessRightsForUser", "NoUpdateRightsForUser", "FileIsDeleted", "FileCreationError",
    "ParentFolderIsDeleted",
)


@dataclass
class PutFile:
    connection: int
    request_id: int
    announced: int      # the size the transfer's prefix announces
    body: object        # the JSON body as parsed (None when it is no JSON)
    problem: str = ""   # why it was refused, "" while fine
    received: int = 0
    md5: str = ""       # of the content that arrived
    answer: str = ""    # "srv_ok <json>", "srv_error <text>" or "" while it runs


class Browse:
    def __init__(self, emulator, uploads=None):
        self.emu = emulator
        self.folders = {}        # folder id (text) -> list of items
        self.files = {}          # file id (text) -> content bytes
        self.hold_after = {}     # file id (text) -> chunks sent before the rest is held back for ever
        self.file_details = {}   # file id (text) -> {"projectid", "lockedby"}: added to the file's answer
        self.requests = []       # (type, body); guarded by _lock
        self.puts = []           # PutFile, in arrival order; guarded by _lock
        self.refusals = {}       # file id (text) or "*" -> [code, times left or None]; guarded by _lock
        self.put_limit = PUT_LIMIT
        self.model = None        # zmremu.projects.ProjectModel: answers the listings asked by "id"
        self._transfer_ids = itertools.count(7001)
        self._file_ids = itertools.count(90001)
        self._lock = threading.Lock()
        emulator.handle(mt.CL_BROWSE_FOLDER, self._on_folder)
        emulator.handle(mt.CL_GET_PROJECT_FILE, self._on_file)
        if uploads is not None:
            uploads.openers.append(self._open_put)
            uploads.judges.append(self._judge_put)

    def put_files(self):
        with self._lock:
            return [asdict(p) for p in self.puts]

    def wait_puts(self, count, done=True, timeout=10.0):
        """The put files once count of them are there (and answered, with done)."""
        def ready():
            puts = self.put_files()
            finished = [p for p in puts if p["answer"] or not done]
            return puts if len(finished) >= count else None
        return self.emu.wait_for(ready, timeout)

    def refuse_put(self, code, fileid="*", times=1, allow_unknown=False):
        """The next `times` whole puts of fileid (None: every one) are refused with code; "" clears."""
        key = str(fileid)
        with self._lock:
            if not code:
                self.refusals.pop(key, None)
                return
            if code not in PUT_REFUSAL_CODES and not allow_unknown:
                raise ValueError("unknown refusal code %r" % code)
            if times is not None and int(times) <= 0:
                raise ValueError("times must be positive or None")
            self.refusals[key] = [code, None if times is None else int(times)]

    def _scripted_refusal(self, body):
        """The code a scripted refusal gives this put ("" for none); uses one of its times."""
        with self._lock:
            for key in (str(body.get("fileid", "")), "*"):
                entry = self.refusals.get(key)
                if entry is None:
                    continue
                code, left = entry
                if left is not None:
                    if left <= 1:
                        del self.refusals[key]
                    else:
                        entry[1] = left - 1
                return code
        return ""

    def _body(self, frame):
        try:
            body = json.loads((frame.payload or b"").decode("utf-8"))
        except ValueError:
            body = None
        with self._lock:
            self.requests.append((frame.type, body))
        return body if isinstance(body, dict) else {}

    def _on_folder(self, conn, frame):
        body = self._body(frame)
        if "folderid" not in body and "id" in body and self.model is not None:
            listing = self._listing(str(body["id"]), str(body.get("onlyfolders", "")).upper() == "Y")
            if listing is None:
                return Frame(mt.SRV_ERROR, frame.id, b"NOT_FOUND;no such folder")
            return Frame(mt.SRV_OK, frame.id, json.dumps(listing, separators=(",", ":")).encode("utf-8"))
        folder = str(body.get("folderid", ""))
        items = self.folders.get(folder)
        if items is None:
            return Frame(mt.SRV_ERROR, frame.id, b"NOT_FOUND;no such folder")
        answer = json.dumps({"folderid": body.get("folderid"), "items": items}, separators=(",", ":"))
        return Frame(mt.SRV_OK, frame.id, answer.encode("utf-8"))

    def _listing(self, folder, only_folders):
        model = self.model
        with model._lock:
            item = model.items.get(folder)
            if item is None or item["deleted"] or item["type"] == "file":
                return None

            def record(it):
                kind = "fi" if it["type"] == "file" else ("pr" if it["id"] == it["project"] else "fo")
                size = int(it["size"]) if kind == "fi" else (model.folder_size(it["id"]) or 0)
                fid = int(it["id"]) if str(it["id"]).isdigit() else it["id"]
                return {"typ": kind, "fn": it["name"], "fid": fid, "sz": size, "per": 0}
            top = record(item)
            children = sorted(model.children_of(folder), key=lambda c: c["name"])
            top["items"] = [record(c) for c in children if not only_folders or c["type"] != "file"]
            return {folder: top}

    def _on_file(self, conn, frame):
        body = self._body(frame)
        content = self.files.get(str(body.get("fileid", "")))
        if content is None:
            return Frame(mt.SRV_ERROR, frame.id, b"NOT_FOUND;no such file")
        transfer = next(self._transfer_ids)
        answer = dict(self.file_details.get(str(body.get("fileid", "")), {}))
        answer.update({"transfer_fileid": transfer, "offset": 0, "size": len(content),
                       "md5": hashlib.md5(content).hexdigest()})
        answer = json.dumps(answer, separators=(",", ":"))
        out = [Frame(mt.SRV_OK, frame.id, answer.encode("utf-8"))]
        chunks = [content[i:i + CHUNK_SIZE] for i in range(0, len(content), CHUNK_SIZE)] + [b""]
        held = self.hold_after.get(str(body.get("fileid", "")))
        if held is not None:
            chunks = chunks[:int(held)]
        out += [chunk_frame(0, transfer, n, data) for n, data in enumerate(chunks)]
        return out

    # Put files, on the receiving and the hashing thread of the uploads.

    def _open_put(self, up):
        if up.request_type != mt.CL_BROWSE_PUTFILE:
            return None
        try:
            body = json.loads(body_of(up).decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            body = None
        put = PutFile(connection=up.connection, request_id=up.request_id, announced=up.size, body=body)
        if not isinstance(body, dict):
            put.problem = "INVALID_PARAMETER;the body is no JSON object"
        elif not _whole(body.get("parentid")):
            put.problem = "INVALID_PARAMETER;parentid"
        elif not _whole(body.get("size")) or int(body["size"]) != up.size:
            put.problem = "SIZE_MISMATCH;the body announces %r bytes, the transfer %d" % (body.get("size"), up.size)
        elif up.size > self.put_limit:
            put.problem = "FILE_TOO_LARGE;%d bytes announced" % up.size
        if put.problem:
            put.answer = "srv_error " + put.problem
        with self._lock:
            self.puts.append(put)
        self._notify()
        return put.problem or None

    def _judge_put(self, up):
        if up.request_type != mt.CL_BROWSE_PUTFILE:
            return None
        with self._lock:
            put = next((p for p in self.puts if p.connection == up.connection and p.request_id == up.request_id
                        and not p.answer), None)
        if put is None:
            return None
        put.received, put.md5 = up.received, up.md5
        body = put.body
        if up.received != up.size:
            problem = "SIZE_MISMATCH;%d of %d bytes arrived" % (up.received, up.size)
        elif up.end_md5 != up.md5 or str(body.get("md5", "")).lower() != up.md5:
            problem = "MD5_MISMATCH"
        elif refused := self._scripted_refusal(body):
            problem = refused + ";refused as scripted"
        else:
            problem = ""
            # A put naming an existing file ("fileid") updates it; one without makes a new file.
            existing = body.get("fileid")
            fileid = int(existing) if _whole(existing) and int(existing) > 0 else next(self._file_ids)
            answer = {"fileid": fileid, "lut": int(time.time() * 1000), "parentid": int(body["parentid"]),
                      "filename": body.get("filename", ""), "size": up.size, "md5": up.md5}
            up.ok_body = json.dumps(answer, separators=(",", ":")).encode("utf-8")
        with self._lock:
            put.problem = problem
            put.answer = ("srv_error " + problem) if problem else ("srv_ok " + up.ok_body.decode("utf-8"))
        self._notify()
        return problem

    def _notify(self):
        with self.emu._cond:
            self.emu._cond.notify_all()


def _whole(value):
    """A whole number, as JSON gives it or as decimal text."""
    if isinstance(value, bool):
        return False
    if isinstance(value, int):
        return value >= 0
    return isinstance(value, str) and value.isdigit()
