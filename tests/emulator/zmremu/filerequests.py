"""The service's file requests and remote file operations, pushed to the agent.

    files = FileRequests(emu, session)
    push = files.request_file("/home/u/Documents/a.txt")
    reply = files.wait_reply(push)           # kind "cl_file", size, md5, payload (None if large)
    push = files.file_info("/home/u")        # srv_req_file_info; reply.info: ctime, atime, ...
    push = files.copy_item(src, dst)          # reply.kind "cl_ok" or "cl_error" with reply.text

Messages (service -> agent; the agent answers with the push's id):
  srv_req_file (6)                    the path as the whole body -> cl_file (3) with the content
  srv_req_file_info (15)              the path as the whole body -> cl_file_info2 (84)
  srv_req_file_info2 (53)             request parameter "filename" -> cl_file_info2 (84)
  srv_req_invalidate_thumbs (34)      "folder?name*name|folder?name" -> cl_ok
  srv_req_invalidate_thumbs2 (58)     <folder path=…><thumbs><thumb>name</thumb>… -> cl_ok
  srv_delete_item (101)               "itemname"
  srv_create_folder (102)             "folder"
  srv_rename_item (103)               "srcitem", "dstitem"
  srv_copy_item (104)                 "srcitem", "dstitem"
  srv_move_item (105)                 "srcitem", "dstitem"
  srv_notify_excludedfiles (134)      <request><file>path</file>…</request>
  srv_notify_shareinfo_filter (137)   the "agent-filtering" document (empty: the built-in one)
  srv_notify_backup_configuration (143)  "command" (includeFolder, excludeFolder), "folder"
Every error answer is cl_error (4) with a text. cl_file_info2 is 24 bytes, big-endian: status
change, access and modification times (u32 seconds), size (u64), 1 for a folder (u32).
Events: "file reply" (id, kind, reply type, size, md5) for every answer to one of these pushes.
"""

import struct
import threading
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

from . import msgtypes as mt
from . import xmltext


@dataclass
class FileInfo:
    ctime: int
    atime: int
    mtime: int
    size: int
    is_folder: bool


def parse_file_info(payload):
    """The fields of a cl_file_info2 body; ValueError when it is not 24 bytes."""
    if payload is None or len(payload) != 24:
        raise ValueError("cl_file_info2 is 24 bytes, got %r" % (None if payload is None else len(payload)))
    ctime, atime, mtime, size, folder = struct.unpack(">IIIQI", payload)
    return FileInfo(ctime, atime, mtime, size, folder == 1)


@dataclass
class FileReply:
    msg_id: int
    kind: str                 # what was asked ("request file", "delete item", ...)
    reply: str                # "cl_ok", "cl_error", "cl_file", "cl_file_info2"
    text: str = ""            # the error text of cl_error
    flags: int = 0
    size: int = 0
    md5: str = ""
    payload: bytes = None     # None when too large to keep
    info: FileInfo = None     # cl_file_info2, parsed


@dataclass
class _Asked:
    kind: str
    path: str = ""
    extra: dict = field(default_factory=dict)


_REPLY_NAMES = {mt.CL_OK: "cl_ok", mt.CL_ERROR: "cl_error", mt.CL_FILE: "cl_file",
                mt.CL_FILE_INFO2: "cl_file_info2"}


def thumbs2_body(folders):
    """srv_req_invalidate_thumbs2 body from {folder path: [file names]}."""
    root = ET.Element("request", id="srv_req_invalidate_thumbs2")
    params = ET.SubElement(root, "parameters")
    for path, names in folders.items():
        folder = ET.SubElement(params, "folder", path=xmltext.percent_escape(path))
        thumbs = ET.SubElement(folder, "thumbs")
        for name in names:
            ET.SubElement(thumbs, "thumb").text = xmltext.percent_escape(name)
    return xmltext.to_bytes(root)


def excluded_files_body(paths):
    root = ET.Element("request", id="srv_notify_excludedfiles")
    for path in paths:
        ET.SubElement(root, "file").text = xmltext.percent_escape(path)
    return xmltext.to_bytes(root)


class FileRequests:
    """Install on an emulator with a session: pushes requests and records the answers."""

    def __init__(self, emu, session):
        self.emu = emu
        self.session = session
        self.replies = {}             # push id -> FileReply
        self._asked = {}              # push id -> _Asked
        self._lock = threading.Lock()
        emu.handle(mt.CL_FILE, self._on_content)
        emu.handle(mt.CL_FILE_INFO2, self._on_content)
        # cl_ok and cl_error stay the session's: it matches them with its pushes; this module
        # reads them from there (see reply()).

    # Pushes.

    def _push(self, msg_type, payload, kind, conn=None, **extra):
        push = self.session.push(msg_type, payload, kind, conn)
        with self._lock:
            self._asked[push.msg_id] = _Asked(kind, extra.get("path", ""), extra)
        return push

    def request_file(self, path, conn=None):
        return self._push(mt.SRV_REQ_FILE, _b(path), "request file", conn, path=path)

    def file_info(self, path, conn=None):
        return self._push(mt.SRV_REQ_FILE_INFO, _b(path), "file info", conn, path=path)

    def file_info2(self, filename=None, conn=None, raw=None):
        body = raw if raw is not None else xmltext.request_body(
            "srv_req_file_info2", {} if filename is None else {"filename": filename})
        return self._push(mt.SRV_REQ_FILE_INFO2, body, "file info2", conn, path=filename or "")

    def invalidate_thumbs(self, thumb_list, conn=None):
        return self._push(mt.SRV_REQ_INVALIDATE_THUMBS, _b(thumb_list), "invalidate thumbs", conn)

    def invalidate_thumbs2(self, folders=None, conn=None, raw=None):
        body = raw if raw is not None else thumbs2_body(folders or {})
        return self._push(mt.SRV_REQ_INVALIDATE_THUMBS2, body, "invalidate thumbs2", conn)

    def delete_item(self, path, conn=None):
        return self._push(mt.SRV_DELETE_ITEM, xmltext.request_body("srv_delete_item", {"itemname": path}),
                          "delete item", conn, path=path)

    def create_folder(self, path, conn=None):
        return self._push(mt.SRV_CREATE_FOLDER, xmltext.request_body("srv_create_folder", {"folder": path}),
                          "create folder", conn, path=path)

    def rename_item(self, src, dst, conn=None):
        return self._two(mt.SRV_RENAME_ITEM, "rename item", src, dst, conn)

    def move_item(self, src, dst, conn=None):
        return self._two(mt.SRV_MOVE_ITEM, "move item", src, dst, conn)

    def copy_item(self, src, dst, conn=None):
        return self._two(mt.SRV_COPY_ITEM, "copy item", src, dst, conn)

    def _two(self, msg_type, kind, src, dst, conn):
        body = xmltext.request_body(mt.name_of(msg_type), {"srcitem": src, "dstitem": dst})
        return self._push(msg_type, body, kind, conn, path=src, destination=dst)

    def excluded_files(self, paths, conn=None, raw=None):
        body = raw if raw is not None else excluded_files_body(paths)
        return self._push(mt.SRV_NOTIFY_EXCLUDEDFILES, body, "excluded files", conn)

    def shareinfo_filter(self, document=b"", conn=None):
        return self._push(mt.SRV_NOTIFY_SHAREINFO_FILTER, _b(document), "shareinfo filter", conn)

    def backup_configuration(self, command, folder, conn=None, raw=None):
        body = raw if raw is not None else xmltext.request_body(
            "srv_notify_backup_configuration", {"command": command, "folder": folder})
        return self._push(mt.SRV_NOTIFY_BACKUP_CONFIGURATION, body, "backup configuration", conn, path=folder)

    def push_raw(self, msg_type, payload, conn=None):
        return self._push(int(msg_type), _b(payload), mt.name_of(int(msg_type)), conn)

    # Record.

    def reply(self, push_or_id):
        """The answer to a push (FileReply), or None while there is none."""
        msg_id = getattr(push_or_id, "msg_id", push_or_id)
        with self.emu._cond:
            found = self.replies.get(msg_id)
            if found is not None:
                return found
            push = self.session.pushes.get(msg_id)
            if push is not None and push.ack is not None:
                with self._lock:
                    asked = self._asked.get(msg_id)
                return FileReply(msg_id, asked.kind if asked else push.kind, push.ack, push.ack_text)
        return None

    def wait_reply(self, push, timeout=10.0):
        return self.emu.wait_for(lambda: self.reply(push), timeout)

    def summary(self, push_or_id):
        r = self.reply(push_or_id)
        if r is None:
            return None
        out = dict(id=r.msg_id, kind=r.kind, reply=r.reply, text=r.text, flags=r.flags, size=r.size, md5=r.md5)
        if r.info is not None:
            out["info"] = dict(ctime=r.info.ctime, atime=r.info.atime, mtime=r.info.mtime, size=r.info.size,
                               is_folder=r.info.is_folder)
        if r.payload is not None and r.reply == "cl_file" and len(r.payload) <= 4096:
            out["content_hex"] = r.payload.hex()
        return out

    # Handlers (connection threads).

    def _on_content(self, conn, frame):
        with self._lock:
            asked = self._asked.get(frame.id)
        reply = FileReply(frame.id, asked.kind if asked else "", _REPLY_NAMES.get(frame.type, str(frame.type)),
                          flags=frame.flags, size=frame.size, md5=frame.md5, payload=frame.payload)
        if frame.type == mt.CL_FILE_INFO2:
            try:
                reply.info = parse_file_info(frame.payload)
            except ValueError as e:
                reply.text = str(e)
        with self.emu._cond:
            self.replies[frame.id] = reply
            push = self.session.pushes.get(frame.id)
            if push is not None and push.ack is None:
                push.ack = reply.reply
            self.emu._cond.notify_all()
        self.emu._event(dict(event="file reply", connection=conn.number, id=frame.id, kind=reply.kind,
                             reply=reply.reply, size=frame.size, md5=frame.md5))
        return None


def _b(value):
    return value if isinstance(value, (bytes, bytearray)) else str(value).encode("utf-8", "surrogateescape")
