"""The service's side of the LAN peer checks: agents register the signature (the lower-case
hex SHA-1) of their own LAN certificate and ask whether a peer's signature is known.

    sigs = LanSignatures(emu, session)
    sigs.registered("1001")            # the signatures registered by the agents of an account
    sigs.verify_delay = 2.0            # 241 answered late
    sigs.answer_verifications = False  # 241 never answered (a stalled service)
    sigs.wait_verifications(2)         # what was asked, by whom, and the verdict

Messages (bodies are JSON objects {"certSig": "<hex>"}):
  cl_set_cert_signature (232)     agent -> service: registers the signature for the agent's
                                  account; answered srv_ok (5), or srv_error (7) "NOT_LOGGED_IN"
                                  / "INVALID_REQUEST"
  cl_verify_cert_signature (241)  agent -> service: srv_ok when an agent of the same account
                                  registered the signature, srv_error "INVALID_SIGNATURE"
                                  otherwise (another account's signature included)

Events: "cert signature set", "cert signature verify" (with the verdict, or "held").
"""

import json
import threading
import time
from dataclasses import dataclass

from . import msgtypes as mt
from .frames import Frame


@dataclass
class Verification:
    msg_id: int
    connection: int
    account_id: str
    signature: str
    verdict: str       # "srv_ok", "srv_error" or "held"
    time: float


def _signature_of(payload):
    try:
        body = json.loads(payload.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return None
    value = body.get("certSig") if isinstance(body, dict) else None
    return value if isinstance(value, str) and value else None


class LanSignatures:
    def __init__(self, emu, session):
        self.emu = emu
        self.session = session
        self._lock = threading.Lock()
        self._by_account = {}          # account id -> set of signatures
        self.answer_verifications = True
        self.verify_delay = 0.0
        self.verifications = []
        emu.handle(mt.CL_SET_CERT_SIGNATURE, self._on_set)
        emu.handle(mt.CL_VERIFY_CERT_SIGNATURE, self._on_verify)

    def registered(self, account_id):
        with self._lock:
            return set(self._by_account.get(account_id, ()))

    def register(self, account_id, signature):
        """As if an agent of the account had registered it."""
        with self._lock:
            self._by_account.setdefault(account_id, set()).add(signature)

    def wait_verifications(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.verifications) >= count and list(self.verifications), timeout)

    # Handlers (connection threads).

    def _on_set(self, conn, frame):
        account = conn.data.get("account")
        signature = _signature_of(frame.payload)
        if account is None:
            return Frame(mt.SRV_ERROR, frame.id, b"NOT_LOGGED_IN")
        if signature is None:
            return Frame(mt.SRV_ERROR, frame.id, b"INVALID_REQUEST")
        self.register(account.account_id, signature)
        self.emu._event(dict(event="cert signature set", connection=conn.number, id=frame.id,
                             account=account.account_id, signature=signature))
        return Frame(mt.SRV_OK, frame.id, b"")

    def _on_verify(self, conn, frame):
        account = conn.data.get("account")
        signature = _signature_of(frame.payload)
        known = account is not None and signature is not None and signature in self.registered(account.account_id)
        with self._lock:
            answer = self.answer_verifications
            delay = self.verify_delay
        verdict = ("srv_ok" if known else "srv_error") if answer else "held"
        record = Verification(frame.id, conn.number, account.account_id if account else "", signature or "",
                              verdict, time.monotonic())
        with self.emu._cond:
            self.verifications.append(record)
            self.emu._cond.notify_all()
        self.emu._event(dict(event="cert signature verify", connection=conn.number, id=frame.id,
                             signature=signature, verdict=verdict))
        if not answer:
            return None
        reply = Frame(mt.SRV_OK, frame.id, b"") if known else Frame(mt.SRV_ERROR, frame.id, b"INVALID_SIGNATURE")
        if delay > 0:
            conn.send(reply, delay=delay)
            return None
        return reply
