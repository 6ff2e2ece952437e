"""The web-API commands of the set-up program: signing a computer in to an account.

    web = WebApi(cert, accounts=store).start()
    web.setup.script(users={"ada": {"password": "pw", "accounts": [
        {"userid": "11", "companyname": "Alpha", "two_factor": "TOTP", "code": "123456"},
        {"userid": "12", "companyname": "Beta"}]}})
    web.setup.script(team_keys={"TK-1": "WAIT_ADMIN_APPROVAL"})
    web.setup.move_handle("", "WAIT_RCID")       # the latest handle; an admin approved it

Users sign in by password or, with "sso": true, through the SSO start page of the same server
(/sso/start, webapi.py). Each user has one or more team accounts (fields "userid",
"companyname", "email", "isvalidated", "isSingleSignOn" as the service sends them) with an
optional two-factor rule: "two_factor" "SMS" or "TOTP" with the valid "code" and codes already
"expired" (answered 110), or "REQUIRED" (108, with "link"); "show_eula": "true" asks for the
agreements after the allocation.

A registration ("allocateRemoteClientId") adds an Account to the emulator's AccountStore: the
agent's login then accepts the rcid and key it was given. Unattended installations go through
handles: "createOrsettaHandle" with a known team key gives one in the team key's first status;
`move_handle` moves it (WAIT_USER_APPROVAL, WAIT_ADMIN_APPROVAL, WAIT_RCID with a fresh rctoken,
FINISHED); the allocation by handle and rctoken finishes it. `busy` answers that many next
allocations with 1089 (the service is busy).
"""

import hashlib
import json
import secrets
import threading

from . import xmltext
from .accounts import Account, AccountStore

COMMANDS = ("beginSsoSetup", "beginSsoForUserId", "getMultiTeamAccounts", "allocateRemoteClientId",
            "upgradeToKeybasedAuth", "getComputerCapabilities", "generateLoginTicket",
            "createOrsettaHandle", "getOrsettaHandleValid", "getOrsettaHandle")
STATUSES = ("WAIT_USER_APPROVAL", "WAIT_ADMIN_APPROVAL", "WAIT_RCID", "FINISHED")

NO_SSO = 120
INVALID_CREDENTIALS = 2
PARAMETER_MISSING = 3
CREDENTIALS_REFUSED = 8
CODE_NEEDED = 106
INVALID_CODE = 107
TWO_FACTOR_SETUP_REQUIRED = 108
EXPIRED_CODE = 110
INVALID_TEAM_KEY = 1085
INVALID_HANDLE = 1086
BUSY = 1089

_ACCOUNT_FIELDS = ("userid", "companyname", "email", "isvalidated", "isSingleSignOn")


def _esc(text):
    return xmltext.escape_string(str(text), controls=False)


def document(code, fields=None, message=""):
    """A velkoApiResponse; fields: name -> text, or name -> raw XML given as ("xml", text)."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<velkoApiResponse>',
             "<responseCode>%d</responseCode>" % code,
             "<returnCode>%s</returnCode>" % ("OK" if code == 0 else "ERROR")]
    if message:
        parts.append("<defaultMessage>%s</defaultMessage>" % _esc(message))
    if fields:
        parts.append("<commandResponse>")
        for name, value in fields.items():
            if isinstance(value, tuple):
                parts.append(value[1])
            else:
                parts.append("<%s>%s</%s>" % (name, _esc(value), name))
        parts.append("</commandResponse>")
    parts.append("</velkoApiResponse>\n")
    return "".join(parts).encode("utf-8")


class SetupService:
    """Answers COMMANDS; safe to call from the request threads and the tests at once."""

    def __init__(self, accounts=None, sso_start=lambda: ""):
        self.accounts = accounts if accounts is not None else AccountStore()
        self._sso_start = sso_start  # the SSO start page's address on this server
        self._lock = threading.Lock()
        self._users = {}          # user name -> {"password", "sso", "accounts": [dict]}
        self._team_keys = {}      # team key -> first status of its handles
        self._handles = {}        # handle -> {"status", "rctoken", "identity", "team_key", "rcid"}
        self._latest = ""
        self._sso_tokens = {}     # token -> user name
        self._busy = 0
        self.capabilities = {}    # extra "getComputerCapabilities" fields (quota_size, ...)
        self.branding = {}        # branding fields of the same answer (general_url, ...)
        self.registered = []      # (rcid, user id or handle) of each registration
        self.key_digests = {}     # rcid -> "sha256:" + the first 16 hex digits of its key's SHA-256
        self.tickets = []

    def script(self, users=None, team_keys=None, capabilities=None, branding=None, busy=None):
        with self._lock:
            for name, user in (users or {}).items():
                if user is None:
                    self._users.pop(name, None)
                    continue
                accounts = [dict(a) for a in user.get("accounts", [])]
                for a in accounts:
                    a.setdefault("email", name)
                    a.setdefault("isvalidated", "true")
                    a.setdefault("isSingleSignOn", "true" if user.get("sso") else "false")
                self._users[name] = {"password": user.get("password"), "sso": bool(user.get("sso")),
                                     "accounts": accounts}
            for key, status in (team_keys or {}).items():
                if status is None:
                    self._team_keys.pop(key, None)
                elif status not in STATUSES:
                    raise ValueError("a handle status is one of %s" % (STATUSES,))
                else:
                    self._team_keys[key] = status
            if capabilities is not None:
                self.capabilities = {k: str(v) for k, v in capabilities.items()}
            if branding is not None:
                self.branding = {k: str(v) for k, v in branding.items()}
            if busy is not None:
                self._busy = int(busy)

    def move_handle(self, handle, status):
        """Moves a handle ("" the latest) to a status; WAIT_RCID draws its rctoken."""
        if status not in STATUSES:
            raise ValueError("a handle status is one of %s" % (STATUSES,))
        with self._lock:
            handle = handle or self._latest
            entry = self._handles.get(handle)
            if entry is None:
                raise KeyError("no handle %r" % handle)
            entry["status"] = status
            if status == "WAIT_RCID":
                entry["rctoken"] = secrets.token_hex(8)
            return handle

    def handles(self):
        """handle -> (status, identity record) of every handle given."""
        with self._lock:
            return {h: {"status": e["status"], "identity": e["identity"], "rcid": e["rcid"]}
                    for h, e in self._handles.items()}

    # Commands (request threads; params decoded).

    def answer(self, command, params):
        with self._lock:
            return getattr(self, "_" + command)(params)

    def _begin(self, name):
        user = self._users.get(name)
        if user is None or not user["sso"]:
            return document(NO_SSO)
        token = secrets.token_urlsafe(12)
        self._sso_tokens[token] = name
        return document(0, {"ssoLoginStartUrl": self._sso_start(), "ssoAuthToken": token})

    def _beginSsoSetup(self, params):
        if not params.get("username"):
            return document(PARAMETER_MISSING)
        if params["username"] not in self._users:
            return document(INVALID_CREDENTIALS, message="Unknown user")
        return self._begin(params["username"])

    def _beginSsoForUserId(self, params):
        for name, user in self._users.items():
            if any(a["userid"] == params.get("userId") for a in user["accounts"]):
                return self._begin(name)
        return document(INVALID_CREDENTIALS, message="Unknown user")

    def _signed_in(self, params):
        """The user name whose credentials (password or SSO token) the request carries."""
        name = params.get("username", "")
        token = params.get("ssoAuthToken")
        if token:
            return name if self._sso_tokens.get(token) == name else None
        user = self._users.get(name)
        ok = user is not None and user["password"] is not None and params.get("password") == user["password"]
        return name if ok else None

    def _getMultiTeamAccounts(self, params):
        name = self._signed_in(params)
        if name is None:
            return document(INVALID_CREDENTIALS, message="Invalid username or password")
        nodes = "".join("<account>%s</account>" % "".join(
            '<field name="%s">%s</field>' % (f, _esc(a.get(f, ""))) for f in _ACCOUNT_FIELDS)
            for a in self._users[name]["accounts"])
        return document(0, {"accounts": ("xml", nodes)})

    def _register(self, user_id, email, team, label):
        rcid = "R" + secrets.token_hex(6)
        key = secrets.token_urlsafe(24)
        self.accounts.add(Account(rcid=rcid, key=key, account_id=user_id or "1001", email=email,
                                  team_name=team))
        self.registered.append((rcid, label))
        self.key_digests[rcid] = "sha256:" + hashlib.sha256(key.encode("utf-8")).hexdigest()[:16]
        return rcid, key

    def _allocated(self, rcid, key, user_id, show_eula="false"):
        return document(0, {"rcId": rcid, "key": key, "domain": "web.example.invalid", "cellid": "7",
                            "clientpoolhostname": "127.0.0.1", "userid": user_id, "showEula": show_eula})

    def _allocateRemoteClientId(self, params):
        if self._busy > 0:
            self._busy -= 1
            return document(BUSY, message="Service busy, try again")
        if "handle" in params:
            entry = self._handles.get(params["handle"])
            if entry is None:
                return document(INVALID_HANDLE, message="Invalid handle")
            if entry["status"] != "WAIT_RCID" or params.get("rctoken") != entry["rctoken"]:
                return document(INVALID_CREDENTIALS, message="Not approved")
            rcid, key = self._register("", "", "", params["handle"])
            entry.update(status="FINISHED", rctoken="", rcid=rcid)
            return self._allocated(rcid, key, "")
        name = self._signed_in(params)
        if name is None:
            return document(CREDENTIALS_REFUSED, message="Credentials refused")
        account = next((a for a in self._users[name]["accounts"]
                        if a["userid"] == params.get("selectedUserId")), None)
        if account is None:
            return document(PARAMETER_MISSING, message="No such account")
        rule = account.get("two_factor")
        code = params.get("twoFAcode", "")
        if rule == "REQUIRED":
            return document(TWO_FACTOR_SETUP_REQUIRED, {"data": account.get("link", "https://example.invalid/2fa")})
        if rule in ("SMS", "TOTP"):
            if not code:
                return document(CODE_NEEDED, {"type": rule, "data": account.get("device", "+44 *** 12")})
            if code in account.get("expired", ()):
                return document(EXPIRED_CODE)
            if code != account.get("code"):
                return document(INVALID_CODE)
        rcid, key = self._register(account["userid"], name, account.get("companyname", ""), account["userid"])
        return self._allocated(rcid, key, account["userid"], account.get("show_eula", "false"))

    def _known_with_credentials(self, params, rcid):
        return self._signed_in(params) is not None and self.accounts.get(rcid) is not None

    def _upgradeToKeybasedAuth(self, params):
        if not self._known_with_credentials(params, params.get("rcId", "")):
            return document(INVALID_CREDENTIALS)
        return document(0, {"key": self.accounts.get(params["rcId"]).key})

    def _getComputerCapabilities(self, params):
        if self.accounts.get(params.get("rcid", "")) is None:
            return document(INVALID_CREDENTIALS)
        # An unattended registration has no user: its rcid alone identifies it.
        if params.get("username") and self._signed_in(params) is None:
            return document(INVALID_CREDENTIALS)
        fields = dict(self.capabilities)
        fields.update(self.branding)
        return document(0, fields)

    def _generateLoginTicket(self, params):
        if self._signed_in(params) is None:
            return document(INVALID_CREDENTIALS)
        ticket = secrets.token_hex(12)
        self.tickets.append(ticket)
        return document(0, {"ticket": ticket})

    def _createOrsettaHandle(self, params):
        status = self._team_keys.get(params.get("teamKey", ""))
        if status is None:
            return document(INVALID_TEAM_KEY, message="Invalid team key")
        try:
            identity = json.loads(params.get("identity", "{}"))
        except ValueError:
            return document(PARAMETER_MISSING, message="identity is no JSON")
        handle = secrets.token_hex(10)
        self._handles[handle] = {"status": status, "rctoken": secrets.token_hex(8) if status == "WAIT_RCID" else "",
                                 "identity": identity, "team_key": params["teamKey"], "rcid": ""}
        self._latest = handle
        return document(0, {"handle": handle})

    def _getOrsettaHandleValid(self, params):
        if params.get("handle", "") not in self._handles:
            return document(INVALID_HANDLE, message="Invalid handle")
        return document(0)

    def _getOrsettaHandle(self, params):
        entry = self._handles.get(params.get("handle", ""))
        if entry is None:
            return document(INVALID_HANDLE, message="Invalid handle")
        fields = {"status": entry["status"]}
        if entry["status"] == "WAIT_RCID":
            fields["rctoken"] = entry["rctoken"]
        if entry["status"] == "FINISHED":
            fields["result"] = "Registered " + entry["rcid"]
        return document(0, fields)
