"""The service's sync lists: eight per account, each with its entries, md5 and timestamp.

    lists = SyncLists(emu, session)
    lists.set_items("R1", "favorites", [{"fid": 5, "fn": "a"}])   # md5 and timestamp renewed
    lists.push_changed()                  # srv_notify_datalist_changed (218)
    lists.push_data(b"{...}")             # srv_listdata (211) with this body, malformed or not
    lists.next_error("addcomment", "NOT_ALLOWED;no comments")   # the next one gets srv_error
    lists.answer_unknown({"size": 12})    # the answer to commands no list knows
    lists.set_folder_size("12", 4096)     # what "getFolderSize" answers for folder 12
    lists.size_of = model.folder_size     # else asked here (None: not known)
    lists.wait_requests(1)                # the cl_req_lists bodies so far, once there is one

Messages:
  cl_req_lists (210)        agent -> service: {"lists": [{"id", "md5"?, "timestamp"?}, ...]};
                            answered srv_ok (5), then srv_listdata (211) with one member per list
                            asked that the service knows: {"timestamp", "md5", "items"}, or
                            {"timestamp": "NOT_MODIFIED"} when the agent named the current md5.
                            A body that is not such a document: srv_error (7) "INVALID_PARAMETER".
  cl_browse_command (213)   a JSON request with "command". The list commands change the account's
                            lists: "addfavorite"/"removefavorite" ("itemid"), "addlink"/
                            "removelink" ("fileid", link details), "lockfile"/"unlockfile"
                            ("fileid"), "addcomment" ("itemid", "message"; the answer carries the
                            new "commentid" and the "itemid"), "deletecomment" ("commentid");
                            "getFolderSize" ("folderid") answers {"folderid", "sz"}: the size
                            set for that folder, else what `size_of` says, else -1 (not known);
                            answered srv_ok with a JSON object. Other commands get the scripted
                            answer ({} unless set). A scripted error goes out as srv_error with
                            its text ("CODE;text") and changes nothing.
Events: "lists requested" (lists), "browse command" (command, answer).
"""

import hashlib
import json
import threading
import time

from . import msgtypes as mt
from .frames import Frame
from .session import Push

LIST_NAMES = ("comments", "favorites", "groups", "locks", "projects", "publicLinks", "recents", "users")
_KEYS = {"comments": "cid", "favorites": "fid", "groups": "id", "locks": "fid", "projects": "fid",
         "publicLinks": "fid", "users": "id"}


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class ServiceList:
    def __init__(self):
        self.items = []
        self.md5 = ""
        self.timestamp = 0

    def renew(self, timestamp=None):
        self.md5 = hashlib.md5(compact(self.items).encode("utf-8")).hexdigest()
        self.timestamp = int(time.time()) if timestamp is None else int(timestamp)

    def snapshot(self):
        return {"timestamp": self.timestamp, "md5": self.md5, "items": [dict(i) if isinstance(i, dict) else i
                                                                         for i in self.items]}


def parse_request_lists(payload):
    """The list ids and versions of a cl_req_lists body, [(id, md5, timestamp)]; None if bad."""
    try:
        doc = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(doc, dict) or not isinstance(doc.get("lists"), list):
        return None
    out = []
    for entry in doc["lists"]:
        if not isinstance(entry, dict) or not isinstance(entry.get("id"), str):
            return None
        out.append((entry["id"], entry.get("md5"), entry.get("timestamp")))
    return out


class SyncLists:
    """Install on an emulator with a session."""

    def __init__(self, emu, session):
        self.emu = emu
        self.session = session
        self.requests = []        # cl_req_lists bodies, parsed; guarded by emu._cond
        self.commands = []        # cl_browse_command documents; guarded by emu._cond
        self._accounts = {}       # rcid -> {name: ServiceList}
        self._errors = {}         # command -> [srv_error texts]
        self._unknown = {}
        self._next_comment = 1000
        self._folder_sizes = {}   # folder id (text) -> bytes
        self.size_of = None       # folder id (text) -> bytes or None
        self._lock = threading.Lock()
        emu.handle(mt.CL_REQ_LISTS, self._on_request_lists)
        emu.handle(mt.CL_BROWSE_COMMAND, self._on_browse_command)

    # Scripting.

    def lists_of(self, rcid):
        with self._lock:
            return self._lists(rcid)

    def _lists(self, rcid):
        if rcid not in self._accounts:
            self._accounts[rcid] = {name: ServiceList() for name in LIST_NAMES}
            for entry in self._accounts[rcid].values():
                entry.renew(0)
        return self._accounts[rcid]

    def set_items(self, rcid, name, items, timestamp=None):
        with self._lock:
            service_list = self._lists(rcid)[name]
            service_list.items = list(items)
            service_list.renew(timestamp)
            return service_list.md5

    def items(self, rcid, name):
        with self._lock:
            return list(self._lists(rcid)[name].items)

    def next_error(self, command, text):
        with self._lock:
            self._errors.setdefault(command, []).append(text)

    def set_folder_size(self, folder_id, size):
        with self._lock:
            self._folder_sizes[str(folder_id)] = int(size)

    def answer_unknown(self, answer):
        with self._lock:
            self._unknown = dict(answer)

    def push_changed(self, conn=None):
        return self.session.push(mt.SRV_NOTIFY_DATALIST_CHANGED, b"", "lists changed", conn)

    def push_data(self, body, conn=None):
        return self.session.push(mt.SRV_LISTDATA, bytes(body), "list data", conn)

    def wait_requests(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.requests) >= count and list(self.requests), timeout)

    def wait_commands(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.commands) >= count and list(self.commands), timeout)

    # Handlers (connection threads).

    @staticmethod
    def _rcid(conn):
        account = conn.data.get("account")
        return account.rcid if account is not None else ""

    def _on_request_lists(self, conn, frame):
        asked = parse_request_lists(frame.payload or b"")
        if asked is None:
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER")
        with self.emu._cond:
            self.requests.append(asked)
            self.emu._cond.notify_all()
        data = {}
        with self._lock:
            lists = self._lists(self._rcid(conn))
            for name, md5, _timestamp in asked:
                if name not in lists:
                    continue
                if md5 is not None and md5 == lists[name].md5:
                    data[name] = {"timestamp": "NOT_MODIFIED"}
                else:
                    data[name] = lists[name].snapshot()
        self.emu._event(dict(event="lists requested", lists=[a[0] for a in asked]))
        frames = [Frame(mt.SRV_OK, frame.id, b"")]
        if data:
            payload = compact(data).encode("utf-8")
            push = Push(next(self.session._ids), "list data", conn.number, payload)
            with self.emu._cond:
                self.session.pushes[push.msg_id] = push
            frames.append(Frame(mt.SRV_LISTDATA, push.msg_id, payload))
        return frames

    def _on_browse_command(self, conn, frame):
        try:
            doc = json.loads((frame.payload or b"").decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            doc = None
        with self.emu._cond:
            self.commands.append(doc)
            self.emu._cond.notify_all()
        if not isinstance(doc, dict):
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_PARAMETER;not a JSON object")
        command = doc.get("command")
        with self._lock:
            errors = self._errors.get(command) if isinstance(command, str) else None
            if errors:
                text = errors.pop(0)
                self.emu._event(dict(event="browse command", command=command, answer="srv_error " + text))
                return Frame(mt.SRV_ERROR, frame.id, text.encode("utf-8"))
            answer = self._apply(self._lists(self._rcid(conn)), command, doc)
        self.emu._event(dict(event="browse command", command=command, answer="srv_ok"))
        return Frame(mt.SRV_OK, frame.id, compact(answer).encode("utf-8"))

    def _apply(self, lists, command, doc):
        """Changes the lists for a list command; the answer document."""
        def put(name, key, entry):
            service_list = lists[name]
            service_list.items = [i for i in service_list.items if i.get(key) != entry[key]] + [entry]
            service_list.renew()

        def drop(name, key, value):
            service_list = lists[name]
            service_list.items = [i for i in service_list.items if i.get(key) != value]
            service_list.renew()

        if command == "addfavorite" and "itemid" in doc:
            put("favorites", "fid", {"fid": doc["itemid"], "fav": 1})
        elif command == "removefavorite" and "itemid" in doc:
            drop("favorites", "fid", doc["itemid"])
        elif command == "addlink" and "fileid" in doc:
            put("publicLinks", "fid", {"fid": doc["fileid"], "link": 1,
                                       "linkdetails": {"accessCount": doc.get("accesscount", 0)}})
            return {"link": "https://links.invalid/%s" % doc["fileid"]}
        elif command == "removelink" and "fileid" in doc:
            drop("publicLinks", "fid", doc["fileid"])
        elif command == "lockfile" and "fileid" in doc:
            put("locks", "fid", {"fid": doc["fileid"], "lockts": int(time.time())})
        elif command == "unlockfile" and "fileid" in doc:
            drop("locks", "fid", doc["fileid"])
        elif command == "addcomment" and "itemid" in doc:
            self._next_comment += 1
            put("comments", "cid", {"cid": self._next_comment, "fid": doc["itemid"], "txt": doc.get("message"),
                                    "ts": int(time.time() * 1000), "dl": False})
            return {"commentid": self._next_comment, "itemid": doc["itemid"]}
        elif command == "deletecomment" and "commentid" in doc:
            drop("comments", "cid", doc["commentid"])
        elif command == "getFolderSize":
            folder = str(doc.get("folderid", ""))
            size = self._folder_sizes.get(folder)
            if size is None and self.size_of is not None:
                size = self.size_of(folder)
            return {"folderid": folder, "sz": -1 if size is None else int(size)}
        else:
            return dict(self._unknown)
        return {}
