"""The service's side of project suspension and of the project sizes.

    projects = Projects(emu)
    projects.set_sizes({"P1": 52428800})     # what cl_sync_req_updateinfo answers
    projects.malformed = True                # answer it with a document that is no size list
    projects.states(connection)              # {"P1": ("y", "OutOfDisk"), "P2": ("n", None)}
    projects.wait_requests(2)                # the suspend requests so far, once there are two

Messages:
  cl_sync_set_project_suspend (223)  agent -> service: an ISO-8859-1 XML document, byte for
                                     byte  <?xml version="1.0" encoding="ISO-8859-1"?>\\n
                                     <request id="cl_sync_set_project_suspend"><parameters>
                                     <project projectid=".." suspend="y|n" reason=".."></project>\\n
                                     </parameters>\\n</request>\\n  (one line but for the
                                     newlines shown; reason only when given; attributes in this
                                     order; no self-closed tags). Answered srv_ok (5); anything
                                     else srv_error (7) "INVALID_PARAMETER". Each project's
                                     latest state and reason is kept per connection: a
                                     suspension lasts as long as the connection.
  cl_sync_req_updateinfo (176)       agent -> service, empty body: answered srv_ok (5) with
                                     <request><parameters><project id=".." size=".."/>…
                                     </parameters></request>, or with a malformed document.
Events: "project suspend" (connection, id, projectid, suspend, reason), "project sizes"
(connection, id, malformed).
"""

import re
from dataclasses import dataclass
from typing import Optional
from xml.sax.saxutils import escape, quoteattr

from . import msgtypes as mt
from .frames import Frame

SUSPEND_PATTERN = re.compile(
    rb'<\?xml version="1\.0" encoding="ISO-8859-1"\?>\n'
    rb'<request id="cl_sync_set_project_suspend"><parameters>'
    rb'<project projectid="([^"<>]*)" suspend="([yn])"(?: reason="([^"<>]*)")?></project>\n'
    rb'</parameters>\n</request>\n\Z')

MALFORMED = b"<request><parameters><project id="


@dataclass
class SuspendRequest:
    connection: int
    msg_id: int
    projectid: str
    suspend: str
    reason: Optional[str]


_REFERENCE = re.compile(r"&(?:#([0-9]{1,7})|#x([0-9A-Fa-f]{1,6})|(amp|lt|gt|quot|apos));")
_ENTITIES = {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "apos": "'"}


def _reference(match):
    if match.group(3):
        return _ENTITIES[match.group(3)]
    code = int(match.group(1)) if match.group(1) else int(match.group(2), 16)
    return chr(code) if 0 < code <= 0x10FFFF and not 0xD800 <= code <= 0xDFFF else match.group(0)


def _attribute(raw):
    """An attribute value of the ISO-8859-1 body, entities and numeric character references
    decoded in one pass: the agent writes characters above U+007F as references (an id "\u00e9"
    arrives as "&#233;")."""
    return _REFERENCE.sub(_reference, raw.decode("iso-8859-1"))


def read_suspend(payload):
    """(projectid, suspend, reason) of a cl_sync_set_project_suspend body written as the agent
    writes it; None for anything else."""
    match = SUSPEND_PATTERN.match(payload)
    if match is None:
        return None
    reason = match.group(3)
    return (_attribute(match.group(1)), match.group(2).decode("ascii"),
            None if reason is None else _attribute(reason))


def size_document(sizes):
    items = "".join("<project id=%s size=%s/>" % (quoteattr(str(k)), quoteattr(str(int(v))))
                    for k, v in sorted(sizes.items()))
    return ("<request><parameters>%s</parameters></request>" % items).encode("utf-8")


class Projects:
    def __init__(self, emu):
        self.emu = emu
        self.requests = []     # SuspendRequest, guarded by emu._cond
        self.refused = 0       # guarded by emu._cond
        self.size_requests = 0  # guarded by emu._cond
        self.sizes = {}        # guarded by emu._cond
        self.malformed = False  # guarded by emu._cond
        emu.handle(mt.CL_SYNC_SET_PROJECT_SUSPEND, self._on_suspend)
        emu.handle(mt.CL_SYNC_REQ_UPDATEINFO, self._on_sizes)

    def set_sizes(self, sizes, malformed=False):
        with self.emu._cond:
            self.sizes = {str(k): int(v) for k, v in sizes.items()}
            self.malformed = bool(malformed)

    def all_requests(self):
        with self.emu._cond:
            return list(self.requests)

    def wait_requests(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.requests) >= count and list(self.requests), timeout)

    def states(self, connection):
        """Each project's latest (suspend, reason) on one connection."""
        out = {}
        for r in self.all_requests():
            if r.connection == connection:
                out[r.projectid] = (r.suspend, r.reason)
        return out

    def counts(self):
        with self.emu._cond:
            return {"suspend_requests": len(self.requests), "refused": self.refused,
                    "size_requests": self.size_requests}

    def _on_suspend(self, conn, frame):
        parsed = read_suspend(frame.payload)
        if parsed is None:
            with self.emu._cond:
                self.refused += 1
                self.emu._cond.notify_all()
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER")
        record = SuspendRequest(conn.number, frame.id, *parsed)
        with self.emu._cond:
            self.requests.append(record)
            self.emu._cond.notify_all()
        self.emu._event(dict(event="project suspend", connection=conn.number, id=frame.id,
                             projectid=record.projectid, suspend=record.suspend, reason=record.reason))
        return Frame(mt.SRV_OK, frame.id, b"")

    def _on_sizes(self, conn, frame):
        with self.emu._cond:
            self.size_requests += 1
            malformed = self.malformed
            body = MALFORMED if malformed else size_document(self.sizes)
            self.emu._cond.notify_all()
        self.emu._event(dict(event="project sizes", connection=conn.number, id=frame.id,
                             malformed=malformed))
        return Frame(mt.SRV_OK, frame.id, body)


# --- The service's model of projects ---------------------------------------------------------

"""The service side of projects, written from the protocol's description:

    model = ProjectModel(folder)               # kept in folder/projects.json (None: memory only)
    model.add_user("1001", "Ann", rcid="R1")   # a team of users, each with computers
    model.add_user("1002", "Bob", password="pw")            # and the password of their sign-in
    model.owner_of(username="Bob", password="pw")           # "1002"; PERMISSION_NOT_ALLOWED else
    model.add_computer("1001", "R1")
    pid = model.create_project("1001", "Plans")           # the owner; EXISTS for a taken name
    model.add_member(pid, "1002", "view")                  # "owner", "edit" or "view"
    fid = model.create_folder("1001", pid, pid, "Drafts")  # parent id: the project's root id
    f = model.put_file("1001", pid, fid, "a.txt", md5=…, size=…, timestamp=…)  # {"fileid", "lut", "filekey"}
    model.listing()                                         # every project with its tree

Ids are decimal server file ids from one counter (a project's id is its root folder's id); each
write of an item gives it a new "lut" (decimal, from a second counter) and each content a new
version. A write names the lut it replaces: a file whose lut is no longer current is refused
EXISTS, as is a second item of one name in a folder and a project named like one its owner is a
member of (they would meet in one project folder). Writes need "owner" or "edit" on the
project (PERMISSION_NOT_ALLOWED otherwise); a user with no membership is NOT_FOUND for it.
Passwords are kept as salted PBKDF2 digests, never as given.
"""

import contextlib as _contextlib
import hashlib as _hashlib
import hmac as _hmac
import json as _json
import os as _os
import secrets as _secrets
import threading as _threading

PERMISSIONS = ("owner", "edit", "view")
FIRST_ID = 1000


def _json_encoder():
    """json.dumps with its defaults, less the encoder it builds on every call (most of the cost
    of a journal line's few small parts). What the model keeps is plain data, never cyclic."""
    make = getattr(_json.encoder, "c_make_encoder", None)
    if make is None:
        return _json.dumps
    chunks = make(None, _json.JSONEncoder().default, _json.encoder.encode_basestring_ascii, None,
                  ": ", ", ", False, False, True)
    return lambda value: "".join(chunks(value, 0))


_dumps = _json_encoder()


class ServiceError(Exception):
    """A refusal with its code ("EXISTS", "NOT_FOUND", ...) and text."""

    def __init__(self, code, text=""):
        super().__init__("%s;%s" % (code, text))
        self.code = code
        self.text = text

    def reply(self):
        return "%s;%s" % (self.code, self.text)


_keys = bytearray()
_keys_lock = _threading.Lock()


def _file_key():
    """A new file's key: 16 random bytes as hex, taken from the system's random source a few
    thousand bytes at a time (one system call per push cost more than the rest of the key)."""
    with _keys_lock:
        if len(_keys) < 16:
            _keys.extend(_os.urandom(4096))
        key = bytes(_keys[:16])
        del _keys[:16]
    return key.hex()


def _password_digest(password, salt=None):
    salt = salt if salt is not None else _secrets.token_hex(8)
    digest = _hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt.encode("ascii"), 1000)
    return "%s$%s" % (salt, digest.hex())


def _password_matches(stored, password):
    salt, _, _digest = stored.partition("$")
    return _hmac.compare_digest(_password_digest(password, salt), stored)


def _content_lut(item):
    """The last-update tag of a file's current content: a rename gives the item a new tag but
    leaves its content's, which the computers still name as the version they hold."""
    versions = item.get("versions") or []
    return versions[-1]["lut"] if versions else item["lut"]


class ProjectModel:
    def __init__(self, folder=None):
        self.folder = folder
        self._lock = _threading.RLock()
        self.users = {}       # user id -> {"name", "rcids"}
        self.computers = {}   # rcid -> user id
        self.projects = {}    # project id -> {"name", "owner", "members": {user: level}}
        self.items = {}       # id -> {"id", "project", "parent", "name", "type", "lut", ...}
        # parent id -> {name: id} of the live items below it: a name is looked up without
        # walking every item, which made each write cost as much as the whole model.
        self._children = {}
        self._next_id = FIRST_ID
        self._next_lut = 1
        # fn(project id, [item ids]) after each committed change, called under the model's lock
        # (zmremu/fanout.py): it must only take note, never wait.
        self.listeners = []
        self._journal_bytes = 0
        self._snapshot_bytes = 0
        self._journal = None  # projects.journal, open for appending while the model lives
        # Each item as it was last written, as its member of the snapshot's "items" ('"id": {..}'):
        # the journal line encodes it anyway, and a snapshot joined from these costs a fraction
        # of encoding the whole model again.
        self._texts = {}
        # Journal lines of a thread that holds them (`held`), not written yet, in write order;
        # under the lock.
        self._pending = []
        self._holding = _threading.local()
        if folder:
            _os.makedirs(folder, exist_ok=True)
            self._load()
            # Pushes that were on their way when an earlier emulator ended never arrive.
            spool = _os.path.join(folder, "spool")
            for name in _os.listdir(spool) if _os.path.isdir(spool) else ():
                _os.unlink(_os.path.join(spool, name))
        self._index()

    # Team.

    def add_user(self, user_id, name, rcid=None, password=None):
        with self._lock:
            self.users[str(user_id)] = {"name": str(name)}
            if password is not None:
                self.users[str(user_id)]["password"] = _password_digest(str(password))
            if rcid:
                self.computers[str(rcid)] = str(user_id)
            self._save()

    def owner_of(self, username=None, password=None, userid=None):
        """The user id a project is created for on behalf of another user: by user name and
        password (a wrong pair, or a user without a password, is PERMISSION_NOT_ALLOWED, the
        same for an unknown name, so the answer tells nothing of which names exist), or by user
        id (NOT_FOUND for one the team lacks)."""
        with self._lock:
            if username:
                for uid, user in self.users.items():
                    if user["name"] == str(username) and "password" in user and \
                            _password_matches(user["password"], str(password or "")):
                        return uid
                raise ServiceError("PERMISSION_NOT_ALLOWED", "wrong user name or password")
            if userid is not None and str(userid) in self.users:
                return str(userid)
            raise ServiceError("NOT_FOUND", "no such user")

    def add_computer(self, user_id, rcid):
        with self._lock:
            if str(user_id) not in self.users:
                raise KeyError("no user %r" % user_id)
            self.computers[str(rcid)] = str(user_id)
            self._save()

    def user_of(self, rcid):
        # One look-up in a dict, which the interpreter makes whole: no lock (the fan-out asks for
        # every file it sends, and waited here while a push was being committed).
        return self.computers.get(str(rcid))

    # Projects.

    def create_project(self, owner, name):
        with self._lock:
            owner = str(owner)
            if any(p["name"] == name and owner in p["members"] for p in self.projects.values()):
                raise ServiceError("EXISTS", "project name in use")
            pid = self._new_id()
            self.projects[pid] = {"name": name, "owner": owner, "members": {owner: "owner"}}
            self.items[pid] = {"id": pid, "project": pid, "parent": "", "name": name, "type": "folder",
                               "lut": self._new_lut(), "deleted": False}
            self._save([pid])
            self._changed(pid, [pid])
            return pid

    def add_member(self, project_id, user_id, level):
        if level not in PERMISSIONS:
            raise ValueError("permission is one of %s" % (PERMISSIONS,))
        with self._lock:
            self._project(project_id)["members"][str(user_id)] = level
            self._save()

    def permission(self, user, project_id):
        # Two look-ups, each made whole by the interpreter: no lock, as for user_of.
        return self._project(project_id)["members"].get(str(user))

    # Items.

    def create_folder(self, user, project_id, parent_id, name, timestamp=0):
        with self._lock:
            self._writable(user, project_id)
            self._folder(project_id, parent_id)
            if self._child(parent_id, name) is not None:
                raise ServiceError("EXISTS", "name in use")
            fid = self._new_id()
            self.items[fid] = {"id": fid, "project": str(project_id), "parent": str(parent_id), "name": name,
                               "type": "folder", "lut": self._new_lut(), "timestamp": int(timestamp or 0),
                               "deleted": False}
            self._link(self.items[fid])
            self._save([fid])
            self._changed(project_id, [fid])
            return fid

    def check_file(self, user, project_id, parent_id, name, md5, size):
        """The current file of that name when it already holds this content, else None."""
        with self._lock:
            self._readable(user, project_id)
            item = self._child(parent_id, name)
            if item and item["type"] == "file" and item["md5"] == md5 and item["size"] == int(size):
                return dict(item)
            return None

    def put_file(self, user, project_id, parent_id, name, md5, size, timestamp=0, fileid="", lut="",
                 content=None, entropy="", content_path=None):
        """A new file or a new version of one: {"fileid", "lut", "filekey"}. The content comes
        as bytes or as a file of this model's folder (`spool_folder`), which it then owns."""
        with self._lock:
            self._writable(user, project_id)
            self._folder(project_id, parent_id)
            if fileid:
                item = self._item(fileid)
                if item["type"] != "file":
                    raise ServiceError("INVALID_PARAMETER", "not a file")
                if str(lut) != _content_lut(item):
                    raise ServiceError("EXISTS", "lut %s is not current" % lut)
            else:
                item = self._child(parent_id, name)
                if item is not None:
                    raise ServiceError("EXISTS", "name in use")
                item = {"id": self._new_id(), "project": str(project_id), "parent": str(parent_id), "name": name,
                        "type": "file", "versions": [], "deleted": False}
                self.items[item["id"]] = item
                self._link(item)
            item.update(md5=md5, size=int(size), timestamp=int(timestamp or 0), lut=self._new_lut(),
                        filekey=_file_key(), entropy=entropy)
            item["versions"].append({"lut": item["lut"], "md5": md5, "size": int(size)})
            if content is not None and self.folder:
                self._write_content(md5, content)
            if content_path is not None and self.folder:
                self._take_content(md5, content_path)
            self._save([item["id"]])
            self._changed(project_id, [item["id"]])
            return {"fileid": item["id"], "lut": item["lut"], "filekey": item["filekey"]}

    def put_files(self, user, project_id, parent_id, files, timestamp=0):
        """Many new files in one folder, stored once (a large project made quickly):
        files [(name, content bytes)..]; their ids in order. A name in use refuses them all."""
        with self._lock:
            self._writable(user, project_id)
            self._folder(project_id, parent_id)
            taken = {item["name"] for item in self.items.values()
                     if item["parent"] == str(parent_id) and not item["deleted"]}
            names = [name for name, _ in files]
            if len(set(names)) != len(names) or taken.intersection(names):
                raise ServiceError("EXISTS", "name in use")
            ids = []
            for name, content in files:
                md5 = _hashlib.md5(content).hexdigest()
                item = {"id": self._new_id(), "project": str(project_id), "parent": str(parent_id), "name": name,
                        "type": "file", "versions": [], "deleted": False, "md5": md5, "size": len(content),
                        "timestamp": int(timestamp or 0), "lut": self._new_lut(),
                        "filekey": _file_key(), "entropy": ""}
                item["versions"].append({"lut": item["lut"], "md5": md5, "size": len(content)})
                self.items[item["id"]] = item
                self._link(item)
                if self.folder:
                    self._write_content(md5, content)
                ids.append(item["id"])
            self._save(ids)
            self._changed(project_id, ids)
            return ids

    def delete(self, user, project_id, item_id, lut=None):
        with self._lock:
            self._writable(user, project_id)
            item = self._item(item_id)
            if item["project"] != str(project_id) or item["id"] == str(project_id):
                raise ServiceError("NOT_FOUND", "no such item in the project")
            if lut not in (None, "", "0") and item["type"] == "file" and str(lut) != _content_lut(item):
                raise ServiceError("EXISTS", "lut %s is not current" % lut)
            gone = self._subtree(item["id"])
            for sub in gone:
                self._unlink(sub)
                sub["deleted"] = True
                sub["lut"] = self._new_lut()
            self._save([sub["id"] for sub in gone])
            self._changed(project_id, [sub["id"] for sub in gone])

    def rename(self, user, project_id, item_id, new_name):
        with self._lock:
            self._writable(user, project_id)
            item = self._item(item_id)
            if item["project"] != str(project_id):
                raise ServiceError("NOT_FOUND", "no such item in the project")
            if item["id"] == str(project_id):
                self._project(project_id)["name"] = new_name
            elif self._child(item["parent"], new_name) not in (None, item):
                raise ServiceError("EXISTS", "name in use")
            self._unlink(item)
            item["name"] = new_name
            self._link(item)
            item["lut"] = self._new_lut()
            self._save([item["id"]])
            self._changed(project_id, [item["id"]])
            return item["lut"]

    def folder_size(self, folder_id):
        """The bytes of the live files anywhere below that folder (or project); None for an
        id that is no live folder."""
        with self._lock:
            item = self.items.get(str(folder_id))
            if item is None or item["deleted"] or item["type"] == "file":
                return None
            total, todo = 0, [str(folder_id)]
            while todo:
                for child_id in self._children.get(todo.pop(), {}).values():
                    child = self.items[child_id]
                    if child["type"] == "file":
                        total += int(child["size"])
                    else:
                        todo.append(child_id)
            return total

    def children_of(self, parent_id):
        """The live items right below that folder."""
        with self._lock:
            return [self.items[i] for i in self._children.get(str(parent_id), {}).values()]

    def info(self, user, item_id):
        with self._lock:
            item = self._item(item_id)
            self._readable(user, item["project"])
            return {k: v for k, v in item.items() if k not in ("versions", "deleted")}

    def listing(self):
        """Every project: id, name, owner, members and its live tree as paths -> item."""
        with self._lock:
            out = {}
            for pid, project in self.projects.items():
                tree = {}
                for item in self.items.values():
                    if item["project"] == pid and not item["deleted"] and item["id"] != pid:
                        tree[self._path(item)] = {k: v for k, v in item.items()
                                                  if k in ("id", "type", "lut", "md5", "size", "timestamp")}
                        tree[self._path(item)]["versions"] = len(item.get("versions", []))
                out[pid] = {"name": project["name"], "owner": project["owner"],
                            "members": dict(project["members"]), "items": tree}
            return out

    # Internals (under the lock).

    def _changed(self, project_id, item_ids):
        for listener in list(self.listeners):
            listener(str(project_id), list(item_ids))

    def _new_id(self):
        self._next_id += 1
        return str(self._next_id)

    def _new_lut(self):
        self._next_lut += 1
        return str(self._next_lut)

    def _project(self, project_id):
        project = self.projects.get(str(project_id))
        if project is None:
            raise ServiceError("NOT_FOUND", "no project %s" % project_id)
        return project

    def _readable(self, user, project_id):
        if self._project(project_id)["members"].get(str(user)) is None:
            raise ServiceError("NOT_FOUND", "no project %s" % project_id)

    def _writable(self, user, project_id):
        self._readable(user, project_id)
        if self._project(project_id)["members"][str(user)] not in ("owner", "edit"):
            raise ServiceError("PERMISSION_NOT_ALLOWED", "read only")

    def _item(self, item_id):
        item = self.items.get(str(item_id))
        if item is None or item["deleted"]:
            raise ServiceError("NOT_FOUND", "no item %s" % item_id)
        return item

    def _folder(self, project_id, folder_id):
        folder = self._item(folder_id)
        if folder["type"] != "folder" or folder["project"] != str(project_id):
            raise ServiceError("NOT_FOUND", "no folder %s in project %s" % (folder_id, project_id))
        return folder

    def _child(self, parent_id, name):
        item = self.items.get(self._children.get(str(parent_id), {}).get(name))
        if item is None or item["deleted"] or item["parent"] != str(parent_id) or item["name"] != name:
            return None
        return item

    def _subtree(self, item_id):
        """The item and its live descendants, each parent before its children."""
        out = []
        stack = [item_id]
        while stack:
            item = self.items[stack.pop()]
            out.append(item)
            stack.extend(reversed(list(self._children.get(item["id"], {}).values())))
        return out

    def _link(self, item):
        if item["parent"] and not item["deleted"]:
            self._children.setdefault(item["parent"], {})[item["name"]] = item["id"]

    def _unlink(self, item):
        names = self._children.get(item["parent"])
        if names is not None and names.get(item["name"]) == item["id"]:
            del names[item["name"]]
            if not names:
                del self._children[item["parent"]]

    def _index(self):
        self._children = {}
        for item in self.items.values():
            self._link(item)

    def _path(self, item):
        parts = []
        while item["parent"]:
            parts.append(item["name"])
            item = self.items[item["parent"]]
        return "/".join(reversed(parts))

    def spool_folder(self):
        """Where content on its way in is written, on the file system of the content store (None
        for a model kept in memory only)."""
        if not self.folder:
            return None
        path = _os.path.join(self.folder, "spool")
        if not _os.path.isdir(path):
            _os.makedirs(path, exist_ok=True)
        return path

    def _write_content(self, md5, content):
        path = _os.path.join(self.folder, "content", md5)
        _os.makedirs(_os.path.dirname(path), exist_ok=True)
        if not _os.path.exists(path):
            with open(path + ".tmp", "wb") as f:
                f.write(content)
            _os.replace(path + ".tmp", path)

    def _take_content(self, md5, spooled):
        # The same MD5 is the same bytes: the file is put in place whether or not they are
        # there already (a look first would only add a system call per push).
        folder = _os.path.join(self.folder, "content")
        try:
            _os.replace(spooled, _os.path.join(folder, md5))
        except FileNotFoundError:
            if not _os.path.exists(spooled):
                raise
            _os.makedirs(folder, exist_ok=True)
            _os.replace(spooled, _os.path.join(folder, md5))

    # The model is kept as a snapshot (projects.json, rewritten whole and renamed) and a journal
    # of the writes since (projects.journal, one JSON line per write with the items it changed).
    # Rewriting the whole snapshot on every write cost as much as the model per write; the
    # snapshot is rewritten once the journal outgrows it, so the cost stays in proportion.

    def __del__(self):
        journal = getattr(self, "_journal", None)
        if journal is not None:
            journal.close()

    def _metadata(self):
        return {"users": self.users, "computers": self.computers, "projects": self.projects,
                "next_id": self._next_id, "next_lut": self._next_lut}

    def _document(self, members):
        """The JSON text of the metadata with these "items" members, as json.dumps writes the
        same dictionary."""
        return "%s, \"items\": {%s}}" % (_dumps(self._metadata())[:-1], ", ".join(members))

    @_contextlib.contextmanager
    def held(self):
        """This thread's journal lines wait until the context ends (or another thread writes
        one), then go out in one write: the service's loop commits many pushes a turn, and
        writes nothing that answers them before its turn's reading ends. Whoever holds them must
        not let a client see what they record before the context ends."""
        self._holding.on = True
        try:
            yield
        finally:
            self._holding.on = False
            with self._lock:
                self._write_pending()

    def _save(self, item_ids=()):
        if not self.folder:
            return
        for i in item_ids:
            self._texts[i] = "%s: %s" % (_dumps(i), _dumps(self.items[i]))
        data = (self._document(self._texts[i] for i in item_ids) + "\n").encode("utf-8")
        self._pending.append(data)
        self._journal_bytes += len(data)
        if self._journal_bytes > max(1 << 20, 2 * self._snapshot_bytes):
            self._snapshot()  # it holds every pending write
        elif not getattr(self._holding, "on", False):
            # Written through before the answer goes: it outlives this process, if not the machine.
            self._write_pending()

    def _write_pending(self):
        if not self._pending:
            return
        data = self._pending[0] if len(self._pending) == 1 else b"".join(self._pending)
        if self._journal is None:
            self._journal = open(_os.path.join(self.folder, "projects.journal"), "ab", buffering=0)
        view = memoryview(data)
        while view:
            view = view[self._journal.write(view):]
        self._pending = []

    def _snapshot(self):
        # The journal gets what is pending first: replayed over the snapshot after a crash before
        # the truncation below, a journal without its last writes would take the metadata back
        # (the id and lut counters) behind the snapshot's items.
        self._write_pending()
        path = _os.path.join(self.folder, "projects.json")
        data = self._document(self._texts[i] for i in self.items).encode("utf-8")
        with open(path + ".tmp", "wb") as f:
            f.write(data)
            f.flush()
            _os.fsync(f.fileno())
        self._snapshot_bytes = len(data)
        _os.replace(path + ".tmp", path)
        # The journal's writes are in the snapshot now. A crash before the truncation leaves
        # them in the journal too: each line holds whole items and the whole metadata, so
        # replaying them all in order over the snapshot ends where it is.
        if self._journal is not None:
            self._journal.close()
        self._journal = open(_os.path.join(self.folder, "projects.journal"), "ab", buffering=0)
        self._journal.truncate(0)
        self._journal_bytes = 0

    def _load(self):
        path = _os.path.join(self.folder, "projects.json")
        journal = _os.path.join(self.folder, "projects.journal")
        if not _os.path.exists(path) and not _os.path.exists(journal):
            return
        if _os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                state = _json.load(f)
            self.users, self.computers = state["users"], state["computers"]
            self.projects, self.items = state["projects"], state["items"]
            self._next_id, self._next_lut = state["next_id"], state["next_lut"]
        if _os.path.exists(journal):
            with open(journal, encoding="utf-8") as f:
                for text in f:
                    try:
                        line = _json.loads(text)
                    except ValueError:
                        break  # the end of a write cut short
                    self.users, self.computers = line["users"], line["computers"]
                    self.projects = line["projects"]
                    self._next_id, self._next_lut = line["next_id"], line["next_lut"]
                    self.items.update(line["items"])
        self._texts = {i: "%s: %s" % (_dumps(i), _dumps(item)) for i, item in self.items.items()}
        self._snapshot()
