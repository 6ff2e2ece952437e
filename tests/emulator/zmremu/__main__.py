"""Run the emulator as a process, for tests written in other languages.

    python3 -m zmremu --ports 0,0 --state-dir DIR

writes DIR/state.json once it listens:
    {"pid", "host", "ports", "cert", "key", "fingerprint" (lower-case hex of the
     certificate's SHA-256), "fingerprint_upper", "events"}
appends one JSON object per event (connections, frames received, closes) to
DIR/events.jsonl as it happens, and runs until SIGTERM or SIGINT.

With accounts (--account, --accounts-file) or --session it plays the session's side
(login, ping, settings, wipe; zmremu/session.py) and listens for control requests on
DIR/control.sock (zmremu/control.py). --web-api adds the HTTPS web API; --client-home
writes every account's agent-side settings below that home folder.
"""

import argparse
import contextlib
import json
import logging
import os
import signal
import sys
import threading
import time

from . import control
from .backups import Backups
from .accounts import Account, AccountStore
from .certs import atomic_write
from .clientsettings import write_client_settings
from .downloads import Downloads
from .services import ServiceModules
from .server import HOST, Emulator
from .session import Session
from .shareupload import ShareInfoService
from .storestatus import StoreStatus
from .syncerrors import SyncErrors
from .syncstate import SyncState
from .projectlist import ProjectList
from .syncrequests import ProjectRequests, SyncRequests
from .syncinit import SyncInit
from .syncagent import SyncAgent
from .listing import ProjectListings
from .fanout import FanOut
from .projectimport import ProjectImports
from .projects import ProjectModel, Projects
from .filerequests import FileRequests
from .filelists import FileLists
from .lists import SyncLists
from .syncstore import SyncStore
from .sampler import Sampler
from .lockfanout import LockFanOut
from .locks import Locks
from .browse import Browse
from .uploads import Uploads
from .diagnostics import Diagnostics
from .lansigs import LanSignatures
from .lanroad import LanRoad
from .progressnotes import ProgressNotes
from .webapi import WebApi

STATE_FILE = "state.json"
EVENTS_FILE = "events.jsonl"
SWITCH_INTERVAL = 0.0005  # seconds (sys.setswitchinterval)


def _line_encoder():
    """json.JSONEncoder(sort_keys=True).encode, less the encoder it builds on every call (a
    third of the time for an event's few keys). Events are fresh dictionaries, never cyclic."""
    encoder = json.JSONEncoder(sort_keys=True)
    make = getattr(json.encoder, "c_make_encoder", None)
    if make is None:
        return encoder.encode
    chunks = make(None, encoder.default, json.encoder.encode_basestring_ascii, None, ": ", ", ", True, False, True)
    return lambda event: "".join(chunks(event, 0))


class EventFile:
    """events.jsonl: one JSON object per line, each written through before write() returns
    (unless the thread holds its lines, `held`), in the order write() was called. The line is
    made before the lock is taken, and lines that other threads queued meanwhile go out with the
    same system call: a thread that gave up the interpreter in the write would otherwise find the
    others queued behind the file's lock. One write is still seen page by page by a reader
    that comes in the middle of it: readers take whole lines only (eventlog.read_events)."""

    def __init__(self, path):
        self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        self._encode = _line_encoder()
        self._queued = []                     # lines not written yet, in order; guarded by _queue_lock
        self._queue_lock = threading.Lock()   # held only to append or take lines, never in a call
        self._write_lock = threading.Lock()   # held by the one thread writing
        self._holding = threading.local()

    def write(self, event):
        line = (self._encode(event) + "\n").encode("utf-8")
        with self._queue_lock:
            self._queued.append(line)
        if not getattr(self._holding, "on", False):
            self._write_queued()

    @contextlib.contextmanager
    def held(self):
        """This thread's lines wait in the queue until the context ends (or another thread
        writes), then go out together: a frame's handling records several events, and one
        system call each cost more than making them. Whoever holds them must not let anything
        that depends on them be seen before the context ends."""
        self._holding.on = True
        try:
            yield
        finally:
            self._holding.on = False
            self._write_queued()

    def _write_queued(self):
        with self._write_lock:
            with self._queue_lock:
                lines, self._queued = self._queued, []
            if lines:  # else a thread before this one wrote this line with its own
                data = lines[0] if len(lines) == 1 else b"".join(lines)
                while data:
                    data = data[os.write(self._fd, data):]

    def close(self):
        with self._write_lock:
            os.close(self._fd)
            self._fd = -1


@contextlib.contextmanager
def held_together(holds):
    """Every one of holds (context factories) held for the context's length."""
    with contextlib.ExitStack() as stack:
        for hold in list(holds):
            stack.enter_context(hold())
        yield


def parse_ports(text):
    ports = []
    for part in text.split(","):
        port = int(part)
        if not 0 <= port <= 65535:
            raise argparse.ArgumentTypeError("port out of range: %d" % port)
        ports.append(port)
    return ports


def parse_indexes(text):
    return [int(p) for p in text.split(",") if p]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zmremu", description="Service emulator for tests.")
    parser.add_argument("--ports", type=parse_ports, default=[0],
                        help="comma-separated ports to listen on; 0 picks a free port")
    parser.add_argument("--state-dir", required=True,
                        help="folder for the certificate, state.json and events.jsonl")
    parser.add_argument("--closed", type=parse_indexes, default=[],
                        help="indexes of ports that are reported but refuse connections")
    parser.add_argument("--no-echo", action="store_true", help="do not echo unhandled messages")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--account", action="append", nargs="+", default=[], metavar="NAME=VALUE",
                        help="a test account: rcid=…, key=…, account_id, email, full_name, "
                             "group.name=value settings, error, wipe, hw_check, require_eula")
    parser.add_argument("--accounts-file", action="append", default=[],
                        help="JSON file with an account object or a list of them")
    parser.add_argument("--session", action="store_true",
                        help="play the session's side even without accounts")
    parser.add_argument("--ping-interval", type=int, default=300,
                        help="the interval ping replies ask for (seconds)")
    parser.add_argument("--extra-host", action="append", default=[],
                        help="another loopback address listening on the same ports (redirects)")
    parser.add_argument("--web-api", action="store_true", help="serve the HTTPS web API")
    parser.add_argument("--web-api-port", type=int, default=0)
    parser.add_argument("--client-home", help="write each account's agent settings below this "
                        "home: .config/com.brimo.zmr/… and .local/share/com.brimo.zmr/keyring/…")
    parser.add_argument("--master-project-folder", default="",
                        help="master_project_folder for --client-home")
    parser.add_argument("--script", help="JSON list of timed control operations")
    parser.add_argument("--shareinfo-interval", type=int, default=None,
                        help="send \"shareinfo-interval\" (seconds) after every login")
    parser.add_argument("--tls-front", metavar="PROGRAM",
                        help="run each connection's TLS in this zmremu-tlsfront (benchmarks)")
    args = parser.parse_args(argv)
    accounts = AccountStore()
    for pairs in args.account:
        accounts.add(Account.from_pairs(pairs))
    for path in args.accounts_file:
        accounts.load_json(path)
    with_session = args.session or len(accounts) > 0 or args.script

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING,
                        format="zmremu: %(message)s", stream=sys.stderr)
    os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    events_path = os.path.join(args.state_dir, EVENTS_FILE)
    events = EventFile(events_path)
    write_event = events.write

    # A thread that comes back from a system call waits for the interpreter's lock until the
    # running one gives it up, by default after 5 ms. Every message crosses several threads here
    # (connection, hashing, judging, fan-out), so the default made each answer wait for tens of
    # milliseconds with the process mostly idle.
    sys.setswitchinterval(SWITCH_INTERVAL)
    sampler = Sampler(os.environ["ZMREMU_SAMPLE"]).start() if os.environ.get("ZMREMU_SAMPLE") else None
    # The handler only marks the stop: it runs on the main thread between two of its steps,
    # and one taking a lock (threading.Event.set) can find that thread holding the lock already,
    # in the middle of waiting on the same event, and never return.
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))

    # What the loop's reading writes down (event lines; the model's journal lines, once there is
    # a model) goes out once a turn, before any answer of that turn.
    turn_holds = [events.held]
    emu = Emulator(ports=args.ports, state_dir=args.state_dir, echo=not args.no_echo,
                   closed_ports=args.closed, extra_hosts=args.extra_host, on_event=write_event,
                   tls_front=args.tls_front, events_held=lambda: held_together(turn_holds))
    emu.start()
    uploads = Uploads(emu)
    web = controller = control_server = None
    script_stop = threading.Event()
    try:
        if args.web_api:
            web = WebApi(emu.certificate, port=args.web_api_port, on_event=emu.record_event,
                         accounts=accounts).start()
        if with_session:
            session = Session(emu, accounts, ping_interval=args.ping_interval)
            controller = control.Controller(emu, session, web, uploads)
            controller.store = StoreStatus(emu, session)
            controller.sync = SyncState(emu)
            controller.projects = Projects(emu)
            controller.shares = ShareInfoService(emu, session, interval=args.shareinfo_interval)
            controller.files = FileRequests(emu, session)
            controller.downloads = Downloads(emu, session)
            controller.backups = Backups(emu, session, uploads)
            controller.syncrequests = SyncRequests(emu, session)
            controller.filelists = FileLists(emu, session, uploads, controller.syncrequests)
            controller.locks = Locks(emu, session)
            controller.browse = Browse(emu, uploads)
            controller.lists = SyncLists(emu, session)
            controller.syncagent = SyncAgent(emu, session)
            controller.syncstore = SyncStore(emu, session, uploads)
            controller.syncstore.locks = controller.locks
            # The service side of projects, kept in the state folder across restarts.
            controller.model = ProjectModel(os.path.join(os.path.abspath(args.state_dir), "projects"))
            turn_holds.insert(0, controller.model.held)
            controller.projectrequests = ProjectRequests(emu, session, controller.model,
                                                         store=controller.syncstore)
            controller.syncstore.attach_model(controller.model, controller.projectrequests.user_of_connection)
            controller.syncinit = SyncInit(emu, session, controller.model, controller.syncrequests)
            controller.lists.size_of = controller.model.folder_size
            controller.browse.model = controller.model
            controller.projectlist = ProjectList(emu, session, controller.model)
            controller.listings = ProjectListings(emu, session, controller.model, controller.syncrequests,
                                                  user_of=controller.projectrequests.user_of_connection)
            controller.fanout = FanOut(emu, session, controller.model, controller.projectlist, uploads=uploads)
            controller.projectrequests.missing_listeners.append(controller.fanout.resend)
            controller.lockfanout = LockFanOut(emu, session, controller.locks, controller.fanout, controller.model)
            controller.imports = ProjectImports(emu, session, controller.model, controller.projectlist,
                                                controller.fanout, controller.syncagent, controller.syncinit)
            controller.diagnostics = Diagnostics(emu, session, uploads)
            controller.downloads.backups = controller.backups
            controller.services = ServiceModules(emu, session, controller.downloads)
            controller.lansigs = LanSignatures(emu, session)
            controller.lanroad = LanRoad(emu, session, controller.model, controller.fanout)
            controller.progress_notes = ProgressNotes(emu)
            controller.sync_errors = SyncErrors(emu, session, controller.syncrequests)
            sock_path = os.path.join(os.path.abspath(args.state_dir), "control.sock")
            if len(sock_path.encode()) < 104:  # the limit of a Unix socket address
                control_server = control.ControlServer(controller, sock_path)
            else:
                logging.warning("state folder path too long for the control socket; "
                                "use --script instead")
        if args.client_home:
            for account in accounts:
                write_client_settings(account, emu,
                                      config_home=os.path.join(args.client_home, ".config"),
                                      data_home=os.path.join(args.client_home, ".local", "share"),
                                      web_api=web, master_project_folder=args.master_project_folder)
        state = {
            "pid": os.getpid(),
            "host": HOST,
            "ports": emu.ports,
            "cert": os.path.abspath(emu.certificate.cert_path),
            "key": os.path.abspath(emu.certificate.key_path),
            "fingerprint": emu.certificate.fingerprint,
            "fingerprint_upper": emu.certificate.fingerprint_upper,
            "events": os.path.abspath(events_path),
            "control": control_server.path if control_server else None,
            "web_api_port": web.port if web else None,
            "extra_hosts": args.extra_host,
            "accounts": [a.rcid for a in accounts],
        }
        atomic_write(os.path.join(args.state_dir, STATE_FILE),
                     (json.dumps(state, indent=2, sort_keys=True) + "\n").encode())
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                items = json.load(f)
            threading.Thread(target=control.run_script, daemon=True,
                             args=(controller, items, script_stop,
                                   lambda item, result: write_event(
                                       dict(event="script", op=item.get("op"), result=result))),
                             ).start()
        while not stop:
            time.sleep(0.2)
    finally:
        script_stop.set()
        if control_server:
            control_server.stop()
        if controller is not None and controller.lockfanout is not None:
            controller.lockfanout.stop()
        if controller is not None and controller.fanout is not None:
            controller.fanout.stop()
        if web:
            web.stop()
        emu.stop()
        uploads.stop()
        events.close()
        if sampler:
            sampler.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
