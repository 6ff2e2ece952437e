"""The service side of the agent's session: login, ping, settings, configuration, wipe.

    session = Session(emu, AccountStore([Account(rcid="R1", key="secret")]))
    session.next_login("WAIT_RETRY", "5")          # the next login is refused so
    session.wait_logins(2)                         # what the agent sent, with verdicts

Login, as the service runs it:
  cl_req_login_token (142)  ->  srv_login_token (138), a request body with "logintoken"
  cl_login5 (139), XML <login><account>…<passhash>…</account><agent>…</agent>[<eula>]</login>
      passhash must be the lower-case hex SHA-1 of the account's key followed by the token
  ->  [srv_notify_login_delay (50) "<seconds>" …, carrying the login's id]
  ->  srv_ok (5) with the account-settings XML, or srv_error (7) "CODE[ detail]"

The answer is, in this order: a scripted outcome (`next_login`), a wrong or missing
passhash ("BAD_HASH"; "LOGIN_ERROR" for an unknown rcid), the account's standing error,
the wipe protocol (WIPE_DATA, then WIPE_COMPLETE once a login says "wipecomplete"),
the EULA and hardware-id checks, else srv_ok. A scripted success still needs a good hash.

Once logged in, pings (8) are answered with "<rcid>;<interval>;<server version>"; the
agent's client configuration (40) with srv_ok; and the service can push comm config
(68), account settings (48), a configuration change (152) and a close notice (199).
The agent's cl_ok / cl_error replies to pushed messages are recorded as acks.

Everything lands in `emu.events` (and events.jsonl from the CLI): "login token",
"login" (verdict, answer, the agent's fields without the hash), "ping",
"client configuration", "pushed", "ack", "wipe acknowledged", "immediate backup".
"""

import base64
import collections
import hashlib
import itertools
import secrets
import threading
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

from . import msgtypes as mt
from . import xmltext
from .accounts import AccountStore, settings_xml
from .frames import Frame

SERVER_VERSION = "8.4.0.0"
DEFAULT_PING_INTERVAL = 300
FIRST_PUSH_ID = 0x10000  # ids of service-initiated messages, far from the agent's counter
BAD_HASH = "BAD_HASH"
UNKNOWN_ACCOUNT = "LOGIN_ERROR"


@dataclass
class LoginOutcome:
    """How one login is answered. code "" is success (srv_ok)."""

    code: str = ""
    detail: str = ""
    delays: tuple = ()         # srv_notify_login_delay seconds, sent before the answer
    delay_gap: float = 0.02    # seconds between those notices
    reply: bool = True         # False: no answer at all (the agent's login timer runs out)
    reply_delay: float = 0.0   # seconds between the last notice and the answer
    settings: bytes = None     # srv_ok payload in place of the account's settings

    @property
    def error_text(self):
        return self.code + (" " + self.detail if self.detail else "")


@dataclass
class LoginRecord:
    connection: int
    host: str
    port: int
    msg_id: int
    rcid: str
    userid: str
    account: dict           # the <account> entries, passhash included (never in events)
    agent: dict
    eula: dict
    verdict: str            # "ok", "mismatch", "missing", "no token", "unknown account", "unparsable"
    answer: str = ""        # "" for srv_ok, else the srv_error text
    remotename: str = ""    # decoded from Base64
    devicename: str = ""

    def event(self):
        account = {k: v for k, v in self.account.items() if k != "passhash"}
        return dict(event="login", connection=self.connection, host=self.host, port=self.port,
                    id=self.msg_id, rcid=self.rcid, userid=self.userid, verdict=self.verdict,
                    answer=self.answer, account=account, agent=self.agent, eula=self.eula,
                    remotename=self.remotename, devicename=self.devicename)


@dataclass
class Push:
    msg_id: int
    kind: str
    connection: int
    payload: bytes
    ack: str = None         # "cl_ok", "cl_error" once the agent answered
    ack_text: str = ""


def passhash(key, token):
    """What the agent must send: lower-case hex SHA-1 of key then token, as bytes."""
    return hashlib.sha1(key.encode("utf-8") + token.encode("utf-8")).hexdigest()


def redirect_cluster_detail(domain, clientpoolhostname, api_domain):
    """The detail of REDIRECT_LOGIN_CLUSTER: a properties body with the three names."""
    return xmltext.properties_body({"domain": domain, "clientpoolhostname": clientpoolhostname,
                                    "apiDomainName": api_domain})


def parse_login(payload):
    """(account map, agent map, eula attributes) of a cl_login5 body; ValueError if bad."""
    try:
        root = ET.fromstring(payload)
    except ET.ParseError as e:
        raise ValueError("login is not XML: %s" % e) from None
    if root.tag != "login":
        raise ValueError("login root is %r" % root.tag)

    def entries(name):
        element = root.find(name)
        return {} if element is None else {c.tag: c.text or "" for c in element}

    eula = {}
    element = root.find("eula")
    if element is not None:  # attributes or child elements, whichever the writer chose
        eula = dict(element.attrib)
        eula.update({c.tag: c.text or "" for c in element})
    return entries("account"), entries("agent"), eula, root.get("protocol", "")


def parse_ping(payload):
    """The attributes of a ping: "RID=r;NAME=value;…" -> dict (RID included)."""
    attrs = {}
    for part in payload.decode("utf-8", "replace").split(";"):
        if part:
            name, _, value = part.partition("=")
            attrs[name] = value
    return attrs


def parse_client_configuration(payload):
    root = ET.fromstring(payload)
    settings = root.find("settings")
    if root.tag != "configuration" or settings is None:
        raise ValueError("not a client configuration")
    return {s.get("name", ""): xmltext.percent_unescape(s.text or "")
            for s in settings.findall("setting")}


def _b64(text):
    try:
        return base64.b64decode(text, validate=True).decode("utf-8", "replace")
    except (ValueError, TypeError):
        return ""


class Session:
    """Install on an emulator: registers the session's message handlers."""

    def __init__(self, emulator, accounts=None, ping_interval=DEFAULT_PING_INTERVAL,
                 server_version=SERVER_VERSION):
        self.emu = emulator
        self.accounts = accounts if accounts is not None else AccountStore()
        self.ping_interval = ping_interval
        self.server_version = server_version
        self.ping_reply = True           # False: pings go unanswered
        self.logins = []
        self.pings = []
        self.client_configs = []
        self.pushes = {}                 # id -> Push
        self.errors = []                 # every cl_error: (id, text)
        self.immediate_backups = []
        self._lock = threading.Lock()
        self._outcomes = collections.deque()
        self._tokens = collections.deque()        # raw srv_login_token payloads
        self._ping_replies = collections.deque()  # raw ping_response payloads, or None = no reply
        self._config_errors = collections.deque() # srv_error texts for the next configurations
        self._ids = itertools.count(FIRST_PUSH_ID)
        for msg_type, handler in (
                (mt.CL_REQ_LOGIN_TOKEN, self._on_token_request),
                (mt.CL_LOGIN5, self._on_login),
                (mt.PING_REQUEST, self._on_ping),
                (mt.CL_NOTIFY_CONFIGURATION, self._on_client_configuration),
                (mt.CL_OK, self._on_client_reply),
                (mt.CL_ERROR, self._on_client_reply),
                (mt.CL_REQ_IMMEDIATE_BACKUP, self._on_immediate_backup)):
            emulator.handle(msg_type, handler)

    # Scripting.

    def next_login(self, code="", detail="", count=1, **options):
        """The next count logins are answered so (see LoginOutcome for options)."""
        with self._lock:
            for _ in range(count):
                self._outcomes.append(LoginOutcome(code=code, detail=str(detail), **options))

    def next_token(self, payload):
        """The next token request is answered with this raw payload (e.g. no token)."""
        with self._lock:
            self._tokens.append(bytes(payload))

    def next_ping_reply(self, payload=None, reply=True):
        """The next ping is answered with this raw payload (None: the usual answer),
        or not at all (reply=False)."""
        with self._lock:
            self._ping_replies.append((b"" if payload is None else bytes(payload)) if reply else None)

    def set_ping_interval(self, seconds):
        """Later pings are answered with this interval; the agent adopts it."""
        with self._lock:
            self.ping_interval = int(seconds)

    def reject_next_configuration(self, text="CONFIG_REJECTED"):
        with self._lock:
            self._config_errors.append(text)

    def order_wipe(self, rcid):
        self._account(rcid).wipe = True

    def push(self, msg_type, payload, kind=None, conn=None, delay=0.0):
        """Send a service-initiated message to conn (default: the latest logged-in
        connection, else the latest open one); returns its Push record."""
        conn = conn or self.logged_in_connection() or self.emu.wait_for(self.emu._latest_open, 5)
        push = Push(next(self._ids), kind or mt.name_of(msg_type), conn.number, bytes(payload))
        with self.emu._cond:
            self.pushes[push.msg_id] = push
        conn.send(Frame(msg_type, push.msg_id, payload), delay=delay)
        self._event("pushed", conn, id=push.msg_id, kind=push.kind, type=msg_type, size=len(payload))
        return push

    def push_comm_config(self, conn=None, **parameters):
        """srv_notify_comm_config; e.g. push_comm_config(**{"ping-interval": 0})."""
        return self.push(mt.SRV_NOTIFY_COMM_CONFIG, xmltext.request_body("comm_config", parameters),
                         "comm config", conn)

    def push_account_settings(self, settings=None, xml=None, conn=None):
        payload = xml if xml is not None else settings_xml(settings)
        return self.push(mt.SRV_NOTIFY_ACCOUNT_SETTINGS, payload, "account settings", conn)

    def push_configuration(self, name, value, conn=None):
        body = xmltext.request_body("configuration", {"name": name, "value": value})
        return self.push(mt.SRV_NOTIFY_CONFIGURATION2, body, "configuration", conn)

    def push_close_connection(self, text="", conn=None):
        return self.push(mt.SRV_CLOSE_CONNECTION, text.encode("utf-8"), "close connection", conn)

    # Record.

    def logged_in_connection(self):
        for c in reversed(self.emu.connections):
            if c.state == "open" and c.data.get("account") is not None:
                return c
        return None

    def computer_of(self, number):
        """The computer (rcid) whose accepted login came on connection `number`, or None."""
        rcid = None
        with self.emu._cond:
            for login in self.logins:
                if login.connection == number and not login.answer:
                    rcid = login.rcid
        return rcid

    def wait_logins(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.logins) >= count and list(self.logins), timeout)

    def wait_pings(self, count, timeout=5.0):
        return self.emu.wait_for(lambda: len(self.pings) >= count and list(self.pings), timeout)

    def wait_ack(self, push, timeout=5.0):
        return self.emu.wait_for(lambda: push.ack is not None and push, timeout)

    def wait_logged_in(self, timeout=5.0):
        return self.emu.wait_for(self.logged_in_connection, timeout)

    # Handlers (connection threads).

    def _account(self, rcid):
        account = self.accounts.get(rcid)
        if account is None:
            raise KeyError("no account with rcid %r" % rcid)
        return account

    def _event(self, name, conn, **details):
        self.emu._event(dict(event=name, connection=conn.number if conn else None, **details))

    def _append(self, items, item):
        with self.emu._cond:
            items.append(item)
            self.emu._cond.notify_all()

    def _on_token_request(self, conn, frame):
        with self._lock:
            scripted = self._tokens.popleft() if self._tokens else None
        if scripted is not None:
            conn.data.pop("token", None)
            payload = scripted
        else:
            token = secrets.token_hex(16)
            conn.data["token"] = token
            payload = xmltext.request_body("srv_login_token", {"logintoken": token})
        self._event("login token", conn, id=frame.id, scripted=scripted is not None)
        return Frame(mt.SRV_LOGIN_TOKEN, frame.id, payload)

    def _on_login(self, conn, frame):
        token = conn.data.pop("token", None)  # one token, one login
        try:
            account_map, agent, eula, _ = parse_login(frame.payload or b"")
        except ValueError:
            account_map, agent, eula = {}, {}, {}
            verdict = "unparsable"
        else:
            verdict = None
        rcid = account_map.get("remoteclientid", "")
        account = self.accounts.get(rcid)
        if verdict is None:
            sent = account_map.get("passhash")
            if account is None:
                verdict = "unknown account"
            elif token is None:
                verdict = "no token"
            elif sent is None:
                verdict = "missing"
            else:
                verdict = "ok" if sent == passhash(account.key, token) else "mismatch"
        record = LoginRecord(conn.number, conn.host, conn.port, frame.id, rcid,
                             account_map.get("userid", ""), account_map, agent, eula, verdict,
                             remotename=_b64(account_map.get("remotename", "")),
                             devicename=_b64(account_map.get("devicename", "")))
        with self._lock:
            outcome = self._outcomes.popleft() if self._outcomes else LoginOutcome()
        if not outcome.code:
            outcome.code, outcome.detail = self._judge(account, verdict, agent, eula, conn)
        record.answer = outcome.error_text
        if not outcome.code:
            conn.data["account"] = account
            payload = outcome.settings if outcome.settings is not None \
                else settings_xml(account.account_settings())
            reply = Frame(mt.SRV_OK, frame.id, payload)
        else:
            conn.data.pop("account", None)
            reply = Frame(mt.SRV_ERROR, frame.id, outcome.error_text.encode("utf-8"))
        if conn.plan.reply:
            due = conn.plan.reply_delay
            for seconds in outcome.delays:
                conn.send(Frame(mt.SRV_NOTIFY_LOGIN_DELAY, frame.id, str(seconds).encode()), delay=due)
                due += outcome.delay_gap
            if outcome.reply:
                conn.send(reply, delay=due + outcome.reply_delay)
        # Recorded once the answer is queued: what waits for a login (a script's push after it)
        # must reach the agent behind the answer, as from the real service.
        self._append(self.logins, record)
        self.emu._event(record.event())
        if outcome.code == "WIPE_COMPLETE":
            self._event("wipe acknowledged", conn, rcid=rcid)
        return None

    def _judge(self, account, verdict, agent, eula, conn):
        """(code, detail) of a login nobody scripted."""
        if verdict == "unknown account":
            return UNKNOWN_ACCOUNT, ""
        if verdict != "ok":
            return BAD_HASH, ""
        if account.error:
            code, _, detail = account.error.partition(" ")
            return code, detail
        if agent.get("wipecomplete") == "true":
            account.wipe = False
            return "WIPE_COMPLETE", ""
        if account.wipe:
            return "WIPE_DATA", ""
        if account.require_eula and eula.get("accepted") != "true":
            return "EULA_NOT_ACCEPTED", ""
        if account.hw_check:
            hwid = agent.get("hwid", "")
            if account.hwid and hwid != account.hwid and agent.get("accepthwid") != "true":
                return "HW_ID_CHANGED", ""
            account.hwid = hwid
        return "", ""

    def _on_ping(self, conn, frame):
        attrs = parse_ping(frame.payload or b"")
        account = conn.data.get("account")
        with self._lock:
            scripted = self._ping_replies.popleft() if self._ping_replies else b""
            interval = self.ping_interval
        self._append(self.pings, dict(connection=conn.number, id=frame.id, attributes=attrs,
                                      logged_in=account is not None))
        answered = self.ping_reply and scripted is not None
        self._event("ping", conn, id=frame.id, attributes=attrs, logged_in=account is not None,
                    answered=answered, interval=interval)
        if not answered:
            return None
        if scripted:
            return Frame(mt.PING_RESPONSE, frame.id, scripted)
        client_id = account.rcid if account else attrs.get("RID", "")
        payload = "%s;%d;%s" % (client_id, interval, self.server_version)
        return Frame(mt.PING_RESPONSE, frame.id, payload.encode())

    def _on_client_configuration(self, conn, frame):
        try:
            settings = parse_client_configuration(frame.payload or b"")
        except (ET.ParseError, ValueError):
            settings = None
        self._append(self.client_configs, dict(connection=conn.number, id=frame.id, settings=settings))
        with self._lock:
            error = self._config_errors.popleft() if self._config_errors else None
        self._event("client configuration", conn, id=frame.id, settings=settings,
                    answer="srv_error " + error if error else "srv_ok")
        if error is not None:
            return Frame(mt.SRV_ERROR, frame.id, error.encode())
        return Frame(mt.SRV_OK, frame.id, b"")

    def _on_client_reply(self, conn, frame):
        kind = "cl_ok" if frame.type == mt.CL_OK else "cl_error"
        text = (frame.payload or b"").decode("utf-8", "replace")
        with self.emu._cond:
            push = self.pushes.get(frame.id)
            if push is not None and push.ack is None:
                push.ack, push.ack_text = kind, text
            if kind == "cl_error":
                self.errors.append((frame.id, text))
            self.emu._cond.notify_all()
        self._event("ack", conn, id=frame.id, reply=kind, text=text,
                    kind=push.kind if push else None)
        return None

    def _on_immediate_backup(self, conn, frame):
        params = xmltext.parse_request_parameters(frame.payload or b"") or {}
        self._append(self.immediate_backups, params)
        self._event("immediate backup", conn, id=frame.id, parameters=params)
        return None
