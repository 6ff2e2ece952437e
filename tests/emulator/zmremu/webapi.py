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
"""

import logging
import re
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from . import xmltext
from .server import HOST

log = logging.getLogger("zmremu.webapi")

PATH = "/VelkoWebApi"
FEED_PATH = "/update/rqn/macver-rqn-41.xml"  # the update feed on the update server
CLIENT_ID = "QZ7MW3RT9KPL4VNC8XCY6TJW2FGN"
MAX_BODY = 1 << 20
_SECRET = re.compile(r"pass|key|token|secret|hash|auth", re.I)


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
        if path == FEED_PATH:
            status, payload = 200, feed_body(api.feed_version)
        elif path != PATH:
            status, payload = 404, b"not found\n"
        else:
            status = api.status
            payload = api.body if api.body is not None else response_body(record["command"] or "")
        self.send_response(status)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):  # a failed handshake, a dropped client
        log.info("web api: request from %s failed", client_address[0], exc_info=True)


class WebApi:
    def __init__(self, certificate, host=HOST, port=0, on_event=None):
        self.certificate = certificate
        self.host = host
        self.requested_port = port
        self.port = None
        self.on_event = on_event
        self.status = 200
        self.body = None
        self.feed_version = "8.4.2.3"  # the version the update feed offers
        self.requests = []
        self._cond = threading.Condition()
        self._server = None
        self._thread = None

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
