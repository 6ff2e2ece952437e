"""The service's web API over HTTPS, as far as the agent uses it.

    with WebApi(emu.certificate) as web:       # 127.0.0.1, a free port, the emulator's cert
        web.port
        web.wait_requests(1)[0]["command"]      # "outOfDiskSpace"

The agent calls "https://<api_server>/VelkoWebApi?clientId=…&command=…&key=value…"
with HTTP/1.0 and reads the answer until the server closes. Names and values of the
query are percent-encoded, as any web server expects. Answers are XML rooted at
"velkoApiResponse"; `status` and `body` script them.

Requests are recorded (`requests`, and a "web api" event) with values of parameters
whose names look secret replaced by "***". Nothing is printed: the default request
log of http.server, which would show whole query strings, is silenced.

The desktop programs' commands are answered as the service would, from the accounts
the emulator knows (`accounts`) and what a test scripted (`script`):

    verifyAccount                  username, password: 0 when the password scripted for
                                   that e-mail matches, else 2
    beginSsoForRCID                rcId: 0 with ssoLoginStartUrl and ssoAuthToken when SSO is
                                   scripted for the rcid, else 120 (no SSO)
    createOnetimeToken             rcId of a known account: 0 with a fresh onetimetoken, else 2
    generateLoginTicketFromSecret  rcId and passhash (lower-case hex SHA-1 of the account's key
                                   followed by a token it was given, used up by this) or
                                   ssoAuthToken (the one beginSsoForRCID gave): 0 with a ticket,
                                   else 2
    getAgentState                  rcid, secret (a passhash as above): 0 with state (scripted
                                   per rcid, "ACTIVE" unless told, e.g. "DELETED"), else 2
    getEulaLinks                   partnerid, userId: 0 with links (two link children), version
    getSupportInfo                 userid: 0 with the scripted support fields

The set-up program's commands (sign-in, team accounts, two-factor codes, registration, team
keys and handles) are answered by `setup` (zmremu/setupapi.py), which adds what it registers
to `accounts`.

Pages of the service's web side on the same server:

    /sso/start?redirectUri=U       the SSO provider's start page: U must be a loopback address
                                   ("http://127.0.0.1:<port>/<path>"); it answers 302 to U with
                                   "setupComplete=true" in the query, at once (sso_mode
                                   "redirect") or when `release_sso()` is called (sso_mode
                                   "wait", up to 60 s); else 400
    /web/front/ticketlogin.jsp     ticket: 200 when it is a ticket the API gave and not used
                                   yet (used up), else 403; each visit goes to `ticket_logins`
    [/<cell>]/filelink/<u>-<f>-<signature>-2
                                   a file's signed direct link: user and file id in lower-case
                                   hexadecimal (32 bits each), the signature five bytes of the
                                   HMAC-SHA1 under the direct-link key (`direct_link_key`, the
                                   test key unless scripted) of the user id (32-bit) and the file
                                   id (64-bit), big-endian, cut at a zero byte; 200 when it
                                   matches, else 403; each visit goes to `file_links`
    /files/<name>                  bytes scripted with `script(files={name: base64})` (the
                                   partner images a branding names), else 404

A code scripted for a command (`script(command=…, code=…)`) answers every later request of
that command with it, before any of the above; `status` and `body` still override all.
"""

import base64
import hashlib
import hmac
import logging
import re
import secrets
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from . import setupapi, xmltext
from .server import HOST

log = logging.getLogger("zmremu.webapi")

PATH = "/VelkoWebApi"
FEED_PATH = "/update/rqn/macver-rqn-41.xml"  # the update feed on the update server
CLIENT_ID = "QZ7MW3RT9KPL4VNC8XCY6TJW2FGN"
MAX_BODY = 1 << 20
_SECRET = re.compile(r"pass|key|token|secret|hash|auth|ticket", re.I)
SSO_START = "/sso/start"
TICKET_LOGIN = "/web/front/ticketlogin.jsp"
FILES = "/files/"
FILE_LINK = re.compile(r"(?:/([A-Za-z0-9_-]{1,64}))?/filelink/([0-9a-f]{1,8})-([0-9a-f]{1,8})-([0-9a-f]{0,10})-2\Z")
# The key the test deployments' server settings carry ("direct_link_key", 20 hex digits).
TEST_DIRECT_LINK_KEY = "a0112233445566778899"
_LOOPBACK_REDIRECT = re.compile(r"http://127\.0\.0\.1:[0-9]{1,5}/[A-Za-z0-9_./-]*\Z")


def parse_query(query):
    """[(name, value)] of the agent's query text, percent-decoded ("+" stays a plus)."""
    pairs = []
    for part in query.split("&"):
        if part:
            name, _, value = part.partition("=")
            pairs.append((unquote(name, errors="strict"), unquote(value, errors="strict")))
    return pairs


def redact(params):
    return {k: ("***" if _SECRET.search(k) else v) for k, v in params.items()}


COMMANDS = ("verifyAccount", "beginSsoForRCID", "createOnetimeToken", "generateLoginTicketFromSecret",
            "getAgentState", "getEulaLinks", "getSupportInfo")
NO_SSO = 120
INVALID_CREDENTIALS = 2
PARAMETER_MISSING = 3


def passhash(key, token):
    """The programs' proof of a one-time token: SHA-1 hex of the account's key, then the token."""
    return hashlib.sha1((key + token).encode("utf-8")).hexdigest()


def direct_link_signature(key_hex, user, file_id):
    """The hex signature of a direct link: bytes 2, 6, 11, 15 and 19 of the HMAC-SHA1 of the user
    id (signed 32-bit) and the file id (signed 64-bit), big-endian, ending at a zero byte."""
    message = (user & 0xFFFFFFFF).to_bytes(4, "big") + (file_id & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "big")
    digest = hmac.new(bytes.fromhex(key_hex), message, hashlib.sha1).digest()
    signature = b""
    for index in (2, 6, 11, 15, 19):
        if digest[index] == 0:
            break
        signature += bytes([digest[index]])
    return signature.hex()


def answer_body(code, return_code=None, message="", fields=None):
    """A velkoApiResponse document; fields: name -> text, or a list of (child name, text)."""
    esc = lambda t: xmltext.escape_string(str(t), controls=False)
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<velkoApiResponse>',
             "<responseCode>%d</responseCode>" % code,
             "<returnCode>%s</returnCode>" % esc(return_code or ("OK" if code == 0 else "ERROR"))]
    if message:
        parts.append("<defaultMessage>%s</defaultMessage>" % esc(message))
    if fields:
        parts.append("<commandResponse>")
        for name, value in fields.items():
            if isinstance(value, (list, tuple)):
                parts.append("<%s>%s</%s>" % (name, "".join("<%s>%s</%s>" % (c, esc(v), c) for c, v in value), name))
            else:
                parts.append("<%s>%s</%s>" % (name, esc(value), name))
        parts.append("</commandResponse>")
    parts.append("</velkoApiResponse>\n")
    return "".join(parts).encode("utf-8")

def feed_body(version):
    """The update feed: an appcast whose one item offers `version` as a path on this server."""
    v = xmltext.escape_string(version, controls=False)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0" '
            'xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>'
            "<title>Quillfen</title><item><title>Version %s</title>"
            '<enclosure url="/downloads/Quillfen %s.deb" sparkle:version="%s" length="1" '
            'type="application/octet-stream"/></item></channel></rss>\n' % (v, v, v)).encode("utf-8")


def response_body(command, status="OK"):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<velkoApiResponse><command>%s</command>'
            "<status>%s</status></velkoApiResponse>\n"
            % (xmltext.escape_string(command, controls=False), status)).encode("utf-8")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection, closed after the answer
    timeout = 10

    def log_message(self, fmt, *args):  # never the query string on the console
        pass

    def setup(self):
        super().setup()
        self.connection.do_handshake()

    def do_GET(self):
        self._serve(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if not 0 <= length <= MAX_BODY:
            self.send_error(413)
            return
        self._serve(self.rfile.read(length))

    def _serve(self, body):
        api = self.server.api
        path, _, query = self.path.partition("?")
        pairs = parse_query(query)
        params = dict(pairs)
        record = {
            "method": self.command, "path": path, "host": self.headers.get("Host", ""),
            "version": self.request_version,
            "client_id": params.pop("clientId", None), "command": params.pop("command", None),
            "params": redact(params), "order": [k for k, _ in pairs], "body_size": len(body),
            "time": time.time(),
        }
        api._record(record)
        headers = {}
        if path == FEED_PATH:
            status, payload = 200, feed_body(api.feed_version)
        elif path == SSO_START and self.command == "GET":
            status, payload, headers = api.sso_start(params)
        elif path == TICKET_LOGIN and self.command == "GET":
            status, payload = api.ticket_login(params)
        elif FILE_LINK.match(path) and self.command == "GET":
            status, payload = api.file_link(path)
        elif path.startswith(FILES) and self.command == "GET":
            status, payload = api.file(path[len(FILES):])
        elif path != PATH:
            status, payload = 404, b"not found\n"
        else:
            status = api.status
            if api.body is not None:
                payload = api.body
            elif record["command"] in COMMANDS:
                payload = api.answer(record["command"], params)
            elif record["command"] in setupapi.COMMANDS:
                payload = api.scripted(record["command"]) or api.setup.answer(record["command"], params)
            else:
                payload = response_body(record["command"] or "")
        self.send_response(status)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(payload)


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):  # a failed handshake, a dropped client
        log.info("web api: request from %s failed", client_address[0], exc_info=True)


class WebApi:
    def __init__(self, certificate, host=HOST, port=0, on_event=None, accounts=None):
        self.certificate = certificate
        self.host = host
        self.requested_port = port
        self.port = None
        self.on_event = on_event
        self.accounts = accounts  # an AccountStore (rcid -> key, e-mail), or None
        self.status = 200
        self.body = None
        self.feed_version = "8.4.2.3"  # the version the update feed offers
        self.requests = []
        self._cond = threading.Condition()
        self._server = None
        self._thread = None
        # What the commands answer; guarded by _lock (request threads read, tests script).
        self._lock = threading.Lock()
        self._codes = {}       # command -> (code, message)
        self._passwords = {}   # e-mail -> password
        self._sso = {}         # rcid -> (login start URL, SSO token)
        self._states = {}      # rcid -> agent state
        self._tokens = {}      # rcid -> one-time tokens given and not yet used
        self._support = {"supportPartnerManaged": "N", "supportVelkoWebsite": "https://support.example.invalid/"}
        self._eula = (["https://example.invalid/eula", "https://example.invalid/privacy"], "1")
        self.tickets = []      # tickets given, in order
        self.ticket_logins = []  # (accepted, time) of each ticket page visit
        self._used_tickets = set()
        self.direct_link_key = TEST_DIRECT_LINK_KEY
        self.file_links = []   # (accepted, user id, file id, cell) of each direct link visit
        self._files = {}       # name -> bytes served under FILES
        self._sso_mode = "redirect"
        self._sso_release = threading.Event()
        # The set-up program's commands (setupapi.py); registrations join `accounts`.
        self.setup = setupapi.SetupService(
            accounts, sso_start=lambda: "https://%s:%d%s" % (self.host, self.port, SSO_START))
        if accounts is None:
            self.accounts = self.setup.accounts

    def script(self, command=None, code=None, message="", passwords=None, sso=None, states=None,
               support=None, eula_links=None, eula_version=None, sso_mode=None, direct_link_key=None,
               files=None):
        """Scripts the commands' answers: a code for one command (None clears it), passwords
        per e-mail, SSO per rcid ({rcid: [url, token]} or {rcid: None}), agent states per
        rcid, the support fields, the EULA links and version, the direct-link key (hex), files
        served under /files/ ({name: base64 bytes}, None removes one)."""
        if direct_link_key is not None and not re.fullmatch(r"[0-9A-Fa-f]{20}", direct_link_key):
            raise ValueError("direct_link_key: 20 hexadecimal digits")
        with self._lock:
            if direct_link_key is not None:
                self.direct_link_key = direct_link_key.lower()
            for name, data in (files or {}).items():
                if data is None:
                    self._files.pop(name, None)
                else:
                    self._files[name] = base64.b64decode(data, validate=True)
            if command is not None:
                if code is None:
                    self._codes.pop(command, None)
                else:
                    self._codes[command] = (int(code), message)
            self._passwords.update(passwords or {})
            for rcid, value in (sso or {}).items():
                if value is None:
                    self._sso.pop(rcid, None)
                else:
                    self._sso[rcid] = (value[0], value[1])
            self._states.update(states or {})
            if sso_mode is not None:
                if sso_mode not in ("redirect", "wait"):
                    raise ValueError("sso_mode: redirect or wait")
                self._sso_mode = sso_mode
                self._sso_release.clear()
            if support is not None:
                self._support = dict(support)
            if eula_links is not None or eula_version is not None:
                links, version = self._eula
                self._eula = (list(eula_links) if eula_links is not None else links,
                              str(eula_version) if eula_version is not None else version)

    def _key(self, rcid):
        account = self.accounts.get(rcid) if self.accounts is not None and rcid else None
        return account.key if account is not None else None

    def _use_token(self, rcid, proof):
        """True when proof is the passhash of a token given to rcid; the token is used up."""
        key = self._key(rcid)
        if key is None or not proof:
            return False
        for token in self._tokens.get(rcid, []):
            if passhash(key, token) == proof.lower():
                self._tokens[rcid].remove(token)
                return True
        return False

    def scripted(self, command):
        """The answer of a code scripted for the command, or None."""
        with self._lock:
            if command not in self._codes:
                return None
            code, message = self._codes[command]
            return answer_body(code, message=message)

    def answer(self, command, params):
        """The answer document of one of COMMANDS (params: the decoded query, unredacted)."""
        with self._lock:
            if command in self._codes:
                code, message = self._codes[command]
                return answer_body(code, message=message)
            if command == "verifyAccount":
                user, password = params.get("username"), params.get("password")
                if user is None or password is None:
                    return answer_body(PARAMETER_MISSING, message="username and password")
                ok = user in self._passwords and self._passwords[user] == password
                return answer_body(0 if ok else INVALID_CREDENTIALS)
            if command == "beginSsoForRCID":
                sso = self._sso.get(params.get("rcId", ""))
                if sso is None:
                    return answer_body(NO_SSO, return_code="SSO_NOT_ENABLED")
                return answer_body(0, fields={"ssoLoginStartUrl": sso[0], "ssoAuthToken": sso[1]})
            if command == "createOnetimeToken":
                rcid = params.get("rcId", "")
                if self._key(rcid) is None:
                    return answer_body(INVALID_CREDENTIALS)
                token = secrets.token_hex(16)
                self._tokens.setdefault(rcid, []).append(token)
                return answer_body(0, fields={"onetimetoken": token})
            if command == "generateLoginTicketFromSecret":
                rcid = params.get("rcId", "")
                sso_token = params.get("ssoAuthToken")
                if sso_token is not None:
                    ok = rcid in self._sso and self._sso[rcid][1] == sso_token
                else:
                    ok = self._use_token(rcid, params.get("passhash"))
                if not ok:
                    return answer_body(INVALID_CREDENTIALS)
                ticket = secrets.token_hex(12)
                self.tickets.append(ticket)
                return answer_body(0, fields={"ticket": ticket})
            if command == "getAgentState":
                rcid = params.get("rcid", "")
                if not self._use_token(rcid, params.get("secret")):
                    return answer_body(INVALID_CREDENTIALS)
                return answer_body(0, fields={"state": self._states.get(rcid, "ACTIVE")})
            if command == "getEulaLinks":
                links, version = self._eula
                return answer_body(0, fields={"links": [("link", l) for l in links], "version": version})
            if command == "getSupportInfo":
                return answer_body(0, fields=dict(self._support))
        raise ValueError("not a command of the programs: %r" % command)

    def release_sso(self):
        """Lets start pages held in sso_mode "wait" redirect."""
        self._sso_release.set()

    def sso_start(self, params):
        target = params.get("redirectUri", "")
        if not _LOOPBACK_REDIRECT.match(target):
            return 400, b"redirectUri must be a loopback address\n", {}
        with self._lock:
            mode = self._sso_mode
        if mode == "wait" and not self._sso_release.wait(60):
            return 504, b"not released\n", {}
        location = target + ("&" if "?" in target else "?") + "setupComplete=true"
        return 302, b"", {"Location": location}

    def ticket_login(self, params):
        ticket = params.get("ticket", "")
        with self._lock:
            ok = bool(ticket) and ticket in self.tickets and ticket not in self._used_tickets
            if ok:
                self._used_tickets.add(ticket)
            self.ticket_logins.append((ok, time.time()))
        return (200, b"<html><body>Logged in</body></html>\n") if ok else (403, b"bad ticket\n")

    def file_link(self, path):
        """A direct link's visit: 200 when its signature is the key's for its ids, else 403. The
        path's file id holds only the low 32 bits, so files with larger ids never match."""
        cell, user_hex, file_hex, signature = FILE_LINK.match(path).groups()
        user = int(user_hex, 16)
        user = user - (1 << 32) if user >= 1 << 31 else user
        file_id = int(file_hex, 16)
        with self._lock:
            ok = hmac.compare_digest(signature, direct_link_signature(self.direct_link_key, user, file_id))
            self.file_links.append((ok, user, file_id, cell or ""))
        return (200, b"<html><body>File</body></html>\n") if ok else (403, b"bad link\n")

    def file(self, name):
        with self._lock:
            data = self._files.get(name)
        return (200, data) if data is not None else (404, b"not found\n")

    def start(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.certificate.cert_path, self.certificate.key_path)
        server = _Server((self.host, self.requested_port), _Handler)
        # The handshake runs in the request's thread, so a silent client blocks only itself.
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
        server.api = self
        self._server = server
        self.port = server.server_address[1]
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="zmremu-webapi", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._sso_release.set()  # held start pages answer now
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return "https://%s:%d%s" % (self.host, self.port, PATH)

    def wait_requests(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("web api: %d requests, wanted %d" % (len(self.requests), count))
                self._cond.wait(left)
            return list(self.requests)

    def _record(self, record):
        with self._cond:
            self.requests.append(record)
            self._cond.notify_all()
        log.debug("web api %s %s command %s", record["method"], record["path"], record["command"])
        if self.on_event is not None:
            try:
                self.on_event(dict(event="web api", **record))
            except Exception:
                log.exception("event hook failed")
