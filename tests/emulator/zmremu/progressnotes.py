"""Progress notes of LAN downloads: while an agent fetches a file the service asked for (146)
from a peer on the LAN instead of the service, it sends cl_notify_progress (237) under the id of
that request every few minutes, so the service keeps waiting for the request's answer.

    notes = ProgressNotes(emu)
    notes.wait(msg_id, 2)          # the notes received under one request id, in order
    notes.by_id()                  # {request id: [Note, ...]}

Message: cl_notify_progress (237), agent -> service, id = the service's request id, body the
JSON object {"total": <bytes>, "completed": <bytes>}. Not answered. A note whose body is no such
object is recorded with total and completed None (and the raw body), so a test sees it.
"""

import json
import threading
import time
from dataclasses import dataclass

from . import msgtypes as mt


@dataclass
class Note:
    msg_id: int
    connection: int
    total: object       # int, or None when the body was not the expected object
    completed: object
    raw: bytes
    time: float


def _counts(payload):
    try:
        body = json.loads(payload.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return None, None
    if not isinstance(body, dict):
        return None, None

    def count(name):
        value = body.get(name)
        return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None
    return count("total"), count("completed")


class ProgressNotes:
    def __init__(self, emu):
        self.emu = emu
        self._lock = threading.Lock()
        self.notes = []
        emu.handle(mt.CL_NOTIFY_PROGRESS, self._on_note)

    def by_id(self):
        grouped = {}
        with self.emu._cond:
            for note in self.notes:
                grouped.setdefault(note.msg_id, []).append(note)
        return grouped

    def wait(self, msg_id, count, timeout=5.0):
        """The notes of one request id once at least `count` arrived; TimeoutError otherwise."""
        def found():
            mine = [n for n in self.notes if n.msg_id == msg_id]
            return mine if len(mine) >= count else None
        return self.emu.wait_for(found, timeout)

    # Handler (connection threads).

    def _on_note(self, conn, frame):
        payload = frame.payload or b""
        total, completed = _counts(payload)
        note = Note(frame.id, conn.number, total, completed, payload, time.monotonic())
        with self.emu._cond:
            self.notes.append(note)
            self.emu._cond.notify_all()
        self.emu._event(dict(event="progress note", connection=conn.number, id=frame.id, total=total,
                             completed=completed))
        return None
