"""The service's side of the desktop programs' browse requests, which the agent forwards.

    browse = Browse(emu)
    browse.folders["12"] = [{"fileid": 55, "name": "a.txt"}]
    browse.files["55"] = b"content"

Messages (request and answer bodies are JSON):
  cl_browse_folder (202)      {"folderid", …} -> srv_ok {"folderid", "items": [...]} for a known
                              folder, srv_error "NOT_FOUND;no such folder" otherwise
  cl_get_project_file (208)   {"fileid", …} -> srv_ok {"transfer_fileid", "offset", "size",
                              "md5"}, followed by the content as srv_post_file_chunk (71) chunks
                              of the transfer id (the last one empty); srv_error "NOT_FOUND;…"
                              for an unknown file
Every request is recorded (type, the JSON body) in `requests`.
"""

import hashlib
import itertools
import json
import threading

from . import msgtypes as mt
from .downloads import CHUNK_SIZE, chunk_frame
from .frames import Frame


class Browse:
    def __init__(self, emulator):
        self.emu = emulator
        self.folders = {}        # folder id (text) -> list of items
        self.files = {}          # file id (text) -> content bytes
        self.requests = []       # (type, body); guarded by _lock
        self._transfer_ids = itertools.count(7001)
        self._lock = threading.Lock()
        emulator.handle(mt.CL_BROWSE_FOLDER, self._on_folder)
        emulator.handle(mt.CL_GET_PROJECT_FILE, self._on_file)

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
        folder = str(body.get("folderid", ""))
        items = self.folders.get(folder)
        if items is None:
            return Frame(mt.SRV_ERROR, frame.id, b"NOT_FOUND;no such folder")
        answer = json.dumps({"folderid": body.get("folderid"), "items": items}, separators=(",", ":"))
        return Frame(mt.SRV_OK, frame.id, answer.encode("utf-8"))

    def _on_file(self, conn, frame):
        body = self._body(frame)
        content = self.files.get(str(body.get("fileid", "")))
        if content is None:
            return Frame(mt.SRV_ERROR, frame.id, b"NOT_FOUND;no such file")
        transfer = next(self._transfer_ids)
        answer = json.dumps({"transfer_fileid": transfer, "offset": 0, "size": len(content),
                             "md5": hashlib.md5(content).hexdigest()}, separators=(",", ":"))
        out = [Frame(mt.SRV_OK, frame.id, answer.encode("utf-8"))]
        chunks = [content[i:i + CHUNK_SIZE] for i in range(0, len(content), CHUNK_SIZE)] + [b""]
        out += [chunk_frame(0, transfer, n, data) for n, data in enumerate(chunks)]
        return out
