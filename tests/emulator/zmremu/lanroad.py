"""The service's side of the LAN road between the computers of one user: it tells each computer
where the others listen, names a peer that holds a file instead of sending the content, checks
the file keys peers show each other, and counts the content bytes it sent itself.

    lan = LanRoad(emu, session, model, fanout)
    lan.enable(True)                 # 225 lists and fsahint 146s from now on
    lan.served()                     # {file id: content bytes the fan-out sent}
    lan.hold(fileid, rcid)           # by script: 146s of that file name rcid, not its writer
    lan.lists                        # every 225 sent: (rcid, body)

Messages:
  srv_notify_fsa_list (225)       service -> agent, after each accepted login of a computer of
                                  the user: {"servers":[{"rcid","name","host","port"}]}, the
                                  user's other computers that gave "fsaport" (and
                                  "fsadefaultaddress") in their login, to each of them
  srv_sync_push_file (146)        with the road on, to a computer whose file was last written by
                                  another computer of the same user that listens: "fsahint" (the
                                  writer's rcid) and "filekey" (the key issued with that version),
                                  and no content chunks. An error answer ("CONTENT_NEEDED",
                                  "FSA_DISCONNECTED", any other but "TRY_LATER..." while the writer
                                  is still taking the version in) makes the next 146 of that
                                  version a plain one with its content. `force_hint` names the
                                  writer even when it does not listen (a computer with the road
                                  switched off must still end with the content). A holder set by
                                  script (`hold`) is named for that file in place of the writer
                                  (a computer that keeps the content in its LAN cache).
  cl_sync_verify_file_key (236)   agent -> service, {"fileid", "md5", "filekey"}: srv_ok only
                                  for the key issued for that file's current version and md5,
                                  else srv_error "INVALID_FILE_KEY"

Events: "lan list sent" (rcid, servers), "lan key check" (fileid, verdict).
"""

import collections
import json
import threading

from . import msgtypes as mt
from .frames import Frame


class LanRoad:
    def __init__(self, emu, session, model, fanout=None):
        self.emu = emu
        self.session = session
        self.model = model
        self._lock = threading.Lock()
        self.enabled = False
        self.force_hint = False
        self._served = collections.Counter()     # file id -> content bytes sent
        self._plain = set()                      # (rcid, file id, lut): the LAN road failed once
        self.lists = []                          # (rcid, body) of every 225 sent
        self.key_checks = []                     # (fileid, md5, verdict)
        self._holders = {}                       # file id -> rcid named in place of the writer
        emu.handle(mt.CL_SYNC_VERIFY_FILE_KEY, self._on_verify_key)
        if fanout is not None:
            fanout.lan = self

    def enable(self, on=True, force_hint=None):
        with self._lock:
            self.enabled = bool(on)
            if force_hint is not None:
                self.force_hint = bool(force_hint)

    def hold(self, fileid, rcid):
        """146s of that file name rcid as the peer that holds it (None: the writer again)."""
        with self._lock:
            if rcid is None:
                self._holders.pop(str(fileid), None)
            else:
                self._holders[str(fileid)] = str(rcid)

    def served(self):
        with self._lock:
            return dict(self._served)

    # From the fan-out (its worker thread).

    def count_served(self, fileid, count):
        with self._lock:
            self._served[str(fileid)] += max(0, int(count))

    def hint(self, rcid, fileid, writer, lut):
        """(writer rcid, file key) when the 146 for rcid is to name the writer, else None."""
        with self._lock:
            writer = self._holders.get(str(fileid), writer)
            if not self.enabled or not writer or writer == rcid or (rcid, fileid, lut) in self._plain:
                return None
            force = self.force_hint
        with self.model._lock:
            if self.model.user_of(writer) is None or self.model.user_of(writer) != self.model.user_of(rcid):
                return None
            item = self.model.items.get(fileid)
            key = item.get("filekey") if item else None
        if not key or (not force and self._listener(writer) is None):
            return None
        return writer, key

    def failed(self, rcid, fileid, lut, text=""):
        """An error answer to a 146 that named a peer. "TRY_LATER" and "TRY_LATER_SHORT" (the
        peer is still taking that version in) keep the peer named for the next attempt; any other
        error sends the content with the next one."""
        if text.startswith("TRY_LATER"):
            return
        with self._lock:
            self._plain.add((rcid, fileid, lut))

    def on_login(self, login):
        """After an accepted login: every computer of that user learns where the others listen."""
        with self._lock:
            if not self.enabled:
                return
        with self.model._lock:
            user = self.model.user_of(login.rcid)
            rcids = sorted(r for r, u in self.model.computers.items() if u == user) if user is not None \
                else [login.rcid]
        listeners = {}
        for rcid in rcids:
            found = self._listener(rcid)
            if found is not None:
                listeners[rcid] = found
        for rcid in rcids:
            conn = self._connection(rcid)
            if conn is None:
                continue
            servers = [dict(rcid=int(r) if r.isdigit() else r, name=name, host=host, port=port)
                       for r, (name, host, port) in sorted(listeners.items()) if r != rcid]
            body = json.dumps({"servers": servers}).encode("utf-8")
            with self._lock:
                self.lists.append((rcid, body))
            conn.send(Frame(mt.SRV_NOTIFY_FSA_LIST, next(self.session._ids), body))
            self.emu._event(dict(event="lan list sent", rcid=rcid, servers=len(servers)))

    # Helpers.

    def _latest_login(self, rcid):
        with self.emu._cond:
            for login in reversed(self.session.logins):
                if login.rcid == rcid and not login.answer:
                    return login
        return None

    def _listener(self, rcid):
        """(name, host, port) the computer's latest accepted login named, while connected."""
        login = self._latest_login(rcid)
        if login is None or self._connection(rcid) is None:
            return None
        port = login.agent.get("fsaport", "")
        host = login.agent.get("fsadefaultaddress", "")
        if not port.isdigit() or not 0 < int(port) < 65536 or not host or host == "0.0.0.0":
            return None
        return (login.remotename or rcid, host, int(port))

    def _connection(self, rcid):
        login = self._latest_login(rcid)
        if login is None:
            return None
        for conn in list(self.emu.connections):
            if conn.number == login.connection and conn.state == "open":
                return conn
        return None

    def _on_verify_key(self, conn, frame):
        try:
            body = json.loads(frame.payload.decode("utf-8"))
        except (ValueError, UnicodeDecodeError, AttributeError):
            body = None
        verdict = "srv_error"
        if isinstance(body, dict) and conn.data.get("account") is not None:
            fileid, md5, key = str(body.get("fileid", "")), body.get("md5"), body.get("filekey")
            with self.model._lock:
                item = self.model.items.get(fileid)
                if (item and item.get("type") == "file" and isinstance(md5, str) and isinstance(key, str) and key
                        and item.get("md5", "").lower() == md5.lower() and item.get("filekey") == key):
                    verdict = "srv_ok"
        else:
            fileid, md5 = "", ""
        with self._lock:
            self.key_checks.append((fileid, md5, verdict))
        self.emu._event(dict(event="lan key check", fileid=fileid, verdict=verdict))
        if verdict == "srv_ok":
            return Frame(mt.SRV_OK, frame.id, b"")
        return Frame(mt.SRV_ERROR, frame.id, b"INVALID_FILE_KEY")


__all__ = ["LanRoad"]
