#!/usr/bin/env python3
"""The demo: one real zmrAgent against the service emulator, on loopback, in a throw-away home.

    python3 tests/emulator/demo.py [--build build/release] [--agent PATH] [--seconds N]
        [--ping-interval S] [--trace-level N] [--verbose] [--keep]

It makes a fresh temporary HOME (with its XDG folders), starts the emulator with a fresh test
account, writes that account's client settings there, starts a private session bus and the
agent, and prints what happens until Ctrl-C (or N seconds):

    [status]   the agent's ConnectionStatusChanged notifications, read off the bus
    [service]  what the emulator saw: connections, logins and their verdicts, pings
    [log]      the agent's own log file, as it grows
    [backup]   the sample tree the agent backs up, and the changes the demo makes to it
    [sync]     the project folder the demo makes in the master project folder, as the service
               receives it, and a change made on the service's side arriving on disk; the
               project the two computers share, a file travelling and a conflict

The agent backs up a small sample folder of the home ("Sample"): its inventory arrives at the
emulator as a complete document ("init"), and once it is accepted the demo changes a few files;
each change arrives as an update (the emulator asks for one every 15 s). Meanwhile the service
asks for the content of two files and checks each one's MD5, a change to the larger one (4 MiB)
travels as a delta (its size against the file's is shown, with the MD5 of the file the service
rebuilt), and the service restores what it holds into "Restored" in the home, where the demo
compares sizes, MD5s and bytes with the originals.

Two-way sync runs too: the demo makes a folder with two files in the master project folder
("Projects" in the home); the agent turns it into a project of the service and uploads the files,
whose MD5s the service compares with the originals; then the service renames one of them on its
side, and the demo shows the file taking its new name on disk.

A second agent (computer B of the same user, in a home of its own inside the demo's) shares the
project "Shared plans" with the first (A) through the service's fan-out: a file written in A's
folder appears in B's with its MD5, then both computers change it at once and both versions end
up on both, one under the conflict name.

On A, a file saved at the top of the master project folder, where only project folders belong,
moves into the user's "Personal Documents" project and reaches the service; then the service
marks that project over its storage quota, and the out-of-storage status the desktop programs
are told shows under [status]. And a project of the service is connected to a folder already
on A's disk ("Linked Plans" in the home), the service's content winning: the folder ends as the
service has it, and the local files that gave way go to the user's Trash.

    [encrypt]  a project of A whose files the demo overwrites with random bytes
    [print]    the service printing on A

In the project "Thesis" on A, the demo writes eight text files, then overwrites six of them with
random bytes, as malware that encrypts files would. Each upload carries the agent's entropy
verdict, which the service keeps: "not encrypted" for the originals, "encrypted" for the
overwritten files, whose original versions the service still holds (MD5s compared). The agent
holds no upload back and halts no sync itself (its guard's rule never fires); any error the
desktop programs are told shows.

The service prints on A: it asks for A's printers and sends a small PDF with two copies and a
job name; the job the demo's own print scheduler keeps (cupsd with a temporary ServerRoot on a
loopback port, A started with CUPS_SERVER naming it, a raw queue that keeps every document)
shows the bytes received (MD5s compared), the copies and the name. Without cupsd that scene says
so and is skipped.

    [lan]      the LAN road between computers A and B

Both agents run with the LAN road switched on (`lan_transfer`): the service tells each computer
where the other listens and names the writer of a file instead of sending its content. In the
project "Film cuts", a 64 MiB file written on A reaches B from A over the LAN (MD5s compared);
the service's count of the content bytes it sent for that file stays 0. Once the other scenes
are over, B stops, A writes the next file and stops once the service holds it, and B, started
again, gets that file from the service (its count: the whole file), as its writer no longer
serves it.

    [desktop]  computer C, set up by orsetta with a team key and run by the tray program

When orsetta and brimo-quillfen are built beside the agent, a third computer (C) is deployed
unattended: `orsetta default silentInstall --team-key-file <file>` registers it through the
emulator's web API (each step shown), the tray program it starts saves a picture of its icon and
opened menu on a private X display, and a tray then runs C's agent, which logs in with its new
key (desktopdemo.py tells how, without test switches).

Then it stops the agents with SIGTERM (their orderly shutdown), the print scheduler, the bus and
the emulator, and removes the temporary home (unless --keep), after a summary: for each part
shown, the checks its scene made of those it promises ("NOT as promised" when it stopped early or
saw a difference), and how many parts were shown as promised. Exit status 0 when both agents
stopped cleanly.

The bus is always a private one: on a desktop, the agent would otherwise ask the desktop's
keyring for the account's key instead of the test key written here.
"""

import argparse
import hashlib
import os
import random
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from desktopdemo import DesktopShow, find_desktop_programs  # noqa: E402
from privatecups import CUPSD, PrivateCups  # noqa: E402
from zmremu import (Account, AccountStore, Diagnostics, Downloads, Emulator, ServiceModules, Session,  # noqa: E402
                    ShareInfoService, Uploads, write_client_settings, xmltext)
from zmremu.backups import Backups  # noqa: E402
from zmremu.fanout import FanOut  # noqa: E402
from zmremu.lanroad import LanRoad  # noqa: E402
from zmremu.lansigs import LanSignatures  # noqa: E402
from zmremu.listing import ProjectListings  # noqa: E402
from zmremu.lists import SyncLists  # noqa: E402
from zmremu.locks import Locks  # noqa: E402
from zmremu.projectimport import ProjectImports  # noqa: E402
from zmremu.projectlist import ProjectList  # noqa: E402
from zmremu.projects import ProjectModel, Projects  # noqa: E402
from zmremu.syncagent import SyncAgent  # noqa: E402
from zmremu.syncerrors import SyncErrors  # noqa: E402
from zmremu.syncinit import SyncInit  # noqa: E402
from zmremu.syncrequests import ProjectRequests, SyncRequests  # noqa: E402
from zmremu.syncstate import SyncState  # noqa: E402
from zmremu.syncstore import SyncStore  # noqa: E402
from zmremu.webapi import WebApi  # noqa: E402

PRODUCT = "com.brimo.zmr"
LOG_NAME = "BrimoQuillfen.log"
AGENT_ID = "1"
AGENT_ID_B = "2"  # computer B's agent (its own home, so its own settings and log)
STOP_LIMIT = 20.0  # seconds the agent gets for its orderly shutdown before SIGKILL
# Both computers' settings: two-way sync and the LAN road on, and no bandwidth limit (the
# settings' default, 1000 KiB/s, would hold the LAN scene's 64 MiB upload for over a minute).
DEMO_SETTINGS = {"two_way_sync": True, "lan_transfer": True, "max_allowed_upload_speed": 0,
                 "max_allowed_download_speed": 0}
QUOTA_NAMES = {"0": "every project within its storage", "1": "another member's project is out of storage",
               "2": "the user's own project is out of storage"}
STATUS_NAMES = {
    0: "none", 1: "disconnected", 2: "connecting", 3: "logging in", 4: "logged in",
    5: "waiting to reconnect", 6: "low disk space",
}


class Stop(Exception):
    """SIGTERM to the demo: end as after Ctrl-C."""


class Printer:
    def __init__(self, out=sys.stdout):
        self.out = out
        self.lock = threading.Lock()

    def __call__(self, channel, text):
        with self.lock:
            for line in str(text).splitlines() or [""]:
                self.out.write("%-10s %s\n" % ("[" + channel + "]", line))
            self.out.flush()


def find_agent(args):
    candidates = [args.agent, os.environ.get("VELKO_AGENT_BINARY"),
                  os.path.join(args.build, "bin", "zmrAgent"),
                  os.path.join(args.build, "Agent", "shell", "zmrAgent")]
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise SystemExit("demo: no zmrAgent found (looked at %s); build first or pass --agent"
                     % ", ".join(p for p in candidates if p))


def make_home():
    root = tempfile.mkdtemp(prefix="zmr-demo-")
    return root, home_env(root, dict(os.environ))


def home_env(root, env):
    """env with HOME and the XDG folders in root (made)."""
    env["HOME"] = root
    for var, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_STATE_HOME", ".local/state"),
                     ("XDG_DATA_HOME", ".local/share"), ("XDG_CACHE_HOME", ".cache")):
        env[var] = os.path.join(root, sub)
        os.makedirs(env[var], mode=0o700, exist_ok=True)
    # Where the agent writes the files it prints: in the throw-away home too.
    env["XDG_RUNTIME_DIR"] = os.path.join(root, "run")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    # The emulator's address is the only service this agent may reach; proxies of the
    # desktop must not stand in between.
    for var in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"):
        env.pop(var, None)
    return env


def describe_event(event, verbose):
    """One line for an emulator event, or None to leave it out."""
    kind = event.get("event")
    conn = event.get("connection")
    where = "connection %s" % conn if conn is not None else ""
    if kind == "started":
        return "listening on 127.0.0.1 ports %s" % ",".join(str(p) for p in event.get("ports", []))
    if kind == "accepted":
        return "%s: accepted from %s" % (where, event.get("peer"))
    if kind == "open":
        return "%s: TLS open (%s)" % (where, event.get("tls"))
    if kind == "closed":
        return "%s: closed (%s)" % (where, event.get("reason"))
    if kind == "stalled":
        return "%s: stalled" % where
    if kind == "bad frame":
        return "%s: bad frame: %s" % (where, event.get("error"))
    if kind == "login token":
        return "%s: login token handed out" % where
    if kind == "login":
        verdict = event.get("verdict")
        answer = event.get("answer")
        text = "%s: login of account %s: %s" % (where, event.get("rcid"), verdict)
        if answer and answer != verdict:
            text += " (answered %s)" % answer
        return text
    if kind == "ping":
        attrs = event.get("attributes") or {}
        shown = ";".join("%s=%s" % (k, v) for k, v in sorted(attrs.items()))
        answer = ("answered, next in %s s" % event.get("interval")) if event.get("answered") else "not answered"
        state = "logged in" if event.get("logged_in") else "not logged in"
        return "%s: ping (%s), %s: %s" % (where, state, answer, shown)
    if kind in ("client configuration", "pushed", "ack", "wipe acknowledged", "immediate backup"):
        details = {k: v for k, v in event.items() if k not in ("event", "time", "connection", "port")}
        return "%s: %s %s" % (where, kind, details)
    if kind == "share info":
        text = "%s: share info %s (sequence %s): %s" % (where, event.get("operation") or "?", event.get("sequence"),
                                                       event.get("answer"))
        if event.get("granted"):
            text += ", sequence %s granted; the service now holds %s files in %s folders" % (
                event.get("granted"), event.get("files"), event.get("folders"))
        if event.get("error"):
            text += " (%s)" % event.get("error")
        return text
    if kind == "frame" and verbose:
        return "%s: frame %s id %s, %s bytes" % (where, event.get("name"), event.get("id"), event.get("size"))
    return None


class FileTail(threading.Thread):
    """Prints the lines appended to a file (which may appear later, or be rotated)."""

    def __init__(self, path, channel, printer):
        super().__init__(daemon=True)
        self.path, self.channel, self.printer = path, channel, printer
        self.stopping = threading.Event()
        self.lines = 0

    def run(self):
        handle, inode, pending = None, None, b""
        while True:
            stopping = self.stopping.is_set()
            if handle is None:
                try:
                    handle = open(self.path, "rb")
                    inode = os.fstat(handle.fileno()).st_ino
                except FileNotFoundError:
                    handle = None
            if handle is not None:
                chunk = handle.read()
                if chunk:
                    pending += chunk
                    *complete, pending = pending.split(b"\n")
                    for line in complete:
                        self.lines += 1
                        self.printer(self.channel, line.decode("utf-8", "replace"))
                else:
                    try:
                        if os.stat(self.path).st_ino != inode:  # rotated: follow the new file
                            handle.close()
                            handle = None
                    except FileNotFoundError:
                        pass
            if stopping:
                break
            self.stopping.wait(0.2)
        if pending:
            self.printer(self.channel, pending.decode("utf-8", "replace"))
        if handle is not None:
            handle.close()

    def stop(self):
        self.stopping.set()
        self.join(5)


class BusWatch(threading.Thread):
    """dbus-monitor (run by argv) on the agents' notifications; prints the connection statuses
    and errors of this agent."""

    def __init__(self, env, printer):
        super().__init__(daemon=True)
        self.printer = printer
        self.statuses = []
        self.quota_statuses = []  # "sync_quota_status" of this agent, as the programs see them
        self.errors = []  # "tag: message" of this agent's AgentError signals
        self._lan_events = []  # (agent id, list id, item text) of every agent's "lan-event"
        self._lan_lock = threading.Lock()
        self.ready = threading.Event()
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',interface='com.velko.client'"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, start_new_session=True)

    def run(self):
        current = None  # (member, values) of the signal whose lines are being read
        for line in self.proc.stdout:
            self.ready.set()
            text = line.strip()
            if line.startswith(("signal ", "method call ", "method return ", "error ")):
                if current:
                    self.report(*current)
                current = None
                if line.startswith("signal "):
                    member = next((p.strip()[len("member="):] for p in text.split(";")
                                   if p.strip().startswith("member=")), None)
                    current = (member, {}, [None])
                continue
            if current is None:
                continue
            _, values, key = current
            if text.startswith("string ") and key[0] is None:
                key[0] = text[len("string "):].strip('"')
            elif text.startswith("variant") and key[0] is not None:
                parts = text[len("variant"):].strip().split(None, 1)
                if len(parts) == 2:
                    values[key[0]] = parts[1].strip('"')
                key[0] = None
            elif text == ")" or text == "]":
                continue
            if current and self.complete(current[0], values):
                self.report(*current)
                current = None
        if current:
            self.report(*current)

    @staticmethod
    def complete(member, values):
        needed = {"ConnectionStatusChanged": ("agent-id", "status", "timestamp"),
                  "AgentError": ("agent-id", "tag", "message", "domain", "code")}.get(member)
        if member == "AgentEvent" and values.get("event_name") == "sync_quota_status":
            needed = ("agent-id", "status")
        if member == "AgentEvent" and values.get("event_name") == "lan-event":
            needed = ("agent-id", "lid", "op", "item")
        return needed is not None and all(k in values for k in needed)

    def lan_events(self):
        with self._lan_lock:
            return list(self._lan_events)

    def report(self, member, values, _key):
        if member == "AgentEvent" and values.get("event_name") == "lan-event":
            with self._lan_lock:
                self._lan_events.append((values.get("agent-id"), values.get("lid"), values.get("item", "")))
            return
        if values.get("agent-id", AGENT_ID) != AGENT_ID:
            return
        if member == "ConnectionStatusChanged":
            try:
                status = int(values.get("status", ""))
            except ValueError:
                return
            name = STATUS_NAMES.get(status, "status %d" % status)
            self.statuses.append(name)
            self.printer("status", name)
        elif member == "AgentError":
            self.errors.append("%s: %s" % (values.get("tag", ""), values.get("message", "")))
            self.printer("status", "agent error %s: %s" % (values.get("tag", ""), values.get("message", "")))
        elif member == "AgentEvent" and values.get("event_name") == "sync_quota_status":
            self.quota_statuses.append(values.get("status"))
            self.printer("status", "out-of-storage status %s (%s)" % (
                values.get("status"), QUOTA_NAMES.get(values.get("status"), "unknown")))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.join(5)


def make_sample_tree(home, folder):
    """A small tree to back up, selected in the account's "storage_info.plist"."""
    import plistlib
    root = os.path.join(home, "Sample")
    for relative, text in (("notes.txt", "first notes\n"), ("Photos/holiday.jpg", "not really a photo\n"),
                           ("Photos/2024/beach.jpg", "sand\n"), ("Letters/to bank.txt", "Dear bank,\n"),
                           (".hidden", "left out: hidden\n")):
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    # Four MiB that do not compress: the file the service asks for, then receives as a delta.
    with open(os.path.join(root, BackupShow.DISK), "wb") as f:
        f.write(os.urandom(4 << 20))
    with open(os.path.join(folder, "storage_info.plist"), "wb") as f:
        plistlib.dump([[root, True]], f)
    return root


def _write(path, text, mode="w"):
    with open(path, mode, encoding="utf-8") as f:
        f.write(text)


class SampleChanges(threading.Thread):
    """Once computer A's complete inventory is accepted, changes a few files of the sample tree,
    then waits until the updates the agent sends (one every 15 s at most) have brought each change
    to the service's inventory. The LAN scene stops A only after this one has ended."""

    STEPS = (
        ("writes notes.txt", lambda r: _write(os.path.join(r, "notes.txt"), "more notes\n", "a")),
        ("creates Letters/to tax office.txt",
         lambda r: _write(os.path.join(r, "Letters", "to tax office.txt"), "Dear office,\n")),
        ("renames Photos/holiday.jpg to Photos/summer.jpg",
         lambda r: os.rename(os.path.join(r, "Photos", "holiday.jpg"), os.path.join(r, "Photos", "summer.jpg"))),
        ("deletes Letters/to bank.txt", lambda r: os.unlink(os.path.join(r, "Letters", "to bank.txt"))),
    )
    LIMIT = 120.0
    CHECKS = len(STEPS)  # one per change, seen in the service's inventory

    def __init__(self, shares, rcid, root, printer):
        super().__init__(daemon=True)
        self.shares, self.rcid, self.root, self.printer = shares, rcid, root, printer
        self.stop = threading.Event()
        self.results = []

    def say(self, text):
        self.printer("backup", text)

    def held(self):
        """The sample's files in the service's inventory of computer A: relative path -> size."""
        try:
            listing = self.shares.inventory(self.rcid).listing()
        except RuntimeError:  # an update was being applied: read at the next look
            return None
        out = {}
        for key, values in listing.items():
            rel = key.partition(":")[2]
            if rel and not rel.endswith("/"):
                out[rel] = values.get("size")
        return out

    def seen(self, held):
        """Each change as the inventory shows it: (what, whether it is there)."""
        def size_of(rel):
            return next((size for path, size in held.items() if path == rel or path.endswith("/" + rel)), None)
        notes = os.path.getsize(os.path.join(self.root, "notes.txt"))
        return [("notes.txt at %d bytes" % notes, size_of("notes.txt") == notes),
                ("Letters/to tax office.txt new", size_of("Letters/to tax office.txt") is not None),
                ("Photos/summer.jpg in place of Photos/holiday.jpg",
                 size_of("Photos/summer.jpg") is not None and size_of("Photos/holiday.jpg") is None),
                ("Letters/to bank.txt gone", size_of("Letters/to bank.txt") is None)]

    def updates(self):
        with self.shares.emu._cond:
            return [u for u in self.shares.uploads if u.rcid == self.rcid and u.operation == "update" and u.granted]

    def run(self):
        try:
            self.shares.wait_uploads(1, timeout=3600, where=lambda u: u.rcid == self.rcid and u.operation == "init"
                                     and u.granted)
        except TimeoutError:
            return
        for what, step in self.STEPS:
            if self.stop.wait(2.0):
                return
            step(self.root)
            self.say("the demo %s" % what)
        started = time.monotonic()
        checks = []
        while not self.stop.is_set():
            held = self.held()
            checks = self.seen(held) if held is not None else checks
            if (checks and all(ok for _, ok in checks)) or time.monotonic() - started > self.LIMIT:
                break
            self.stop.wait(0.5)
        if self.stop.is_set():
            return
        self.results = [ok for _, ok in checks]
        count = len(self.updates())
        if all(self.results):
            self.say("after %.1f s the service's inventory holds every change (%d update%s accepted): %s" % (
                time.monotonic() - started, count, "" if count == 1 else "s", "; ".join(w for w, _ in checks)))
        else:
            self.say("stopped: every change in the service's inventory: not within %g s (%d update%s accepted; "
                     "missing: %s)" % (self.LIMIT, count, "" if count == 1 else "s",
                                       "; ".join(w for w, ok in checks if not ok)))


def _md5_of(path):
    import hashlib
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class BackupShow(threading.Thread):
    """Once the complete inventory is accepted: the service asks for a file's content and checks
    its MD5, a change to it travels as a delta, and the backed-up files are restored into
    another folder and compared with the originals."""

    DISK = "disk image.bin"
    KEPT = "Photos/2024/beach.jpg"
    RULES = (b'<request><delta-configuration><filter destination="fast" minimumsize="0">'
             b'<fileextension>bin</fileextension></filter></delta-configuration></request>')
    LIMIT = 120.0
    CONTENT_CHECKS = 3  # the two files backed up whole, the file the delta rebuilt
    RESTORED = 2  # the files the service holds, restored and compared

    def __init__(self, shares, rcid, session, backups, downloads, root, home, printer):
        super().__init__(daemon=True)
        self.shares, self.rcid, self.session, self.backups, self.downloads = shares, rcid, session, backups, downloads
        self.root, self.restored, self.printer = root, os.path.join(home, "Restored"), printer
        self.stop = threading.Event()
        self.content = []  # MD5s of what the service received or rebuilt, equal to the file's
        self.results = []  # restored files identical to the originals

    def say(self, text):
        self.printer("backup", text)

    def ask(self, rel, **parameters):
        path = os.path.join(self.root, rel)
        st = os.stat(path)
        push = self.backups.request_file(path, size=st.st_size, timestamp=int(st.st_mtime), **parameters)
        return path, push

    def versions(self, path, count):
        return self.backups.wait_versions(path, count, timeout=self.LIMIT)

    def run(self):
        try:
            self.shares.wait_uploads(1, timeout=3600, where=lambda u: u.rcid == self.rcid and u.operation == "init"
                                     and u.granted)
            if not self.stop.is_set():
                self.show()
        except (TimeoutError, LookupError, OSError) as e:
            if not self.stop.is_set():
                self.say("stopped: %s" % e)

    def show(self):
        # A file backed up whole: the service compares its own MD5 of what arrived with the agent's.
        for rel in (self.DISK, self.KEPT):
            path, _ = self.ask(rel)
            v = self.versions(path, 1)[-1]
            self.content.append(v.md5 == _md5_of(path))
            mark = "equal" if self.content[-1] else "DIFFERENT"
            self.say("%s: %d bytes backed up (%s road), MD5 %s, %s to the file's" % (rel, v.size, v.road, v.md5, mark))
        if self.stop.is_set():
            return
        # A change under a "fast" delta rule: pushed whole once for its signature, then as a delta.
        self.session.wait_ack(self.backups.delta_configuration(self.RULES), timeout=self.LIMIT)
        path = os.path.join(self.root, self.DISK)
        base = self.versions(path, 1)[-1]
        self.ask(self.DISK, push="true", server_md5=base.md5)
        whole = self.versions(path, 2)[-1]
        with open(path, "r+b") as f:
            f.seek(len(base.content) // 2)
            f.write(b"a changed sector")
        self.say("the demo changes 16 bytes in the middle of %s" % self.DISK)
        self.ask(self.DISK, push="true", server_md5=whole.md5)
        delta = self.versions(path, 3)[-1]
        self.content.append(delta.md5 == _md5_of(path))
        mark = "equal" if self.content[-1] else "DIFFERENT"
        self.say("%s: sent as %s, %d bytes for a %d-byte file (%.3f %%); rebuilt by the service, MD5 %s, %s to "
                 "the file's" % (self.DISK, delta.kind, delta.wire_bytes, delta.size,
                                 100.0 * delta.wire_bytes / max(delta.size, 1), delta.md5, mark))
        if self.stop.is_set():
            return
        # The service restores what it holds into another folder.
        result = self.downloads.restore("demo-restore", self.restored, self.root, from_backups=True,
                                        timeout=self.LIMIT)
        self.say("restored into %s: start %s, end %s" % (self.restored, result["start"], result["end"]))
        for f in result["files"]:
            original = os.path.join(self.root, f["name"])
            copy = os.path.join(self.restored, f["name"])
            try:
                same = subprocess.run(["cmp", "-s", "--", original, copy], timeout=60).returncode == 0
                line = "%s: %d -> %d bytes, MD5 %s -> %s, %s" % (
                    f["name"], os.path.getsize(original), os.path.getsize(copy), _md5_of(original), _md5_of(copy),
                    "byte for byte identical" if same else "DIFFERENT")
            except OSError as e:
                same, line = False, "%s: %s" % (f["name"], e)
            self.results.append(same)
            self.say(line)


class SceneThread(threading.Thread):
    """A scene of the sync part: says its lines under "sync" and waits for what it shows, at most
    LIMIT seconds, giving up at once when the demo stops. It makes CHECKS checks when it runs to
    its end (results: one truth value each); a scene that stopped early has fewer."""
    LIMIT = 120.0
    STEP = 0.2
    CHECKS = 0

    def __init__(self, printer):
        super().__init__(daemon=True)
        self.printer = printer
        self.stop = threading.Event()
        self.results = []

    def say(self, text):
        self.printer("sync", text)

    def wait(self, done, what, limit=None):
        limit = self.LIMIT if limit is None else limit
        deadline = time.monotonic() + limit
        while not self.stop.is_set():
            value = done()
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError("%s: not within %g s" % (what, limit))
            self.stop.wait(self.STEP)
        return None

    # What the scene waits for before it shows anything, and how a timeout names it.
    READY = "the sync engine started"

    def ready(self):
        return TwoComputersShow.engine_started(self.log_path)

    def run(self):
        try:
            if self.wait(self.ready, self.READY):
                self.show()
        except (TimeoutError, LookupError, OSError, RuntimeError, subprocess.SubprocessError) as e:
            if not self.stop.is_set():
                self.say("stopped: %s" % e)


class SyncShow(SceneThread):
    """Once the agent is logged in: a folder made in the master project folder becomes a project
    of the service with its files (MD5s compared), then the service renames a file on its side and
    the new name arrives on disk."""

    PROJECT = "Holiday plan"
    CHECKS = 3  # the two files at the service, the renamed file on disk
    FILES = ("notes.txt", "Photos/beach.jpg")
    RENAMED = "notes (renamed on the service).txt"

    def __init__(self, emu, session, model, requests, user_id, folder, printer):
        super().__init__(printer)
        self.emu, self.session, self.model, self.requests = emu, session, model, requests
        self.user_id, self.folder = str(user_id), folder

    def project(self):
        for pid, project in self.model.listing().items():
            if project["name"] == self.PROJECT:
                return pid, project
        return None

    def run(self):
        try:
            self.emu.wait_for(self.session.logged_in_connection, timeout=3600)
            # The engine starts with the session; its first scan of the empty folder comes first.
            if self.stop.wait(5.0):
                return
            self.show()
        except (TimeoutError, LookupError, OSError, RuntimeError) as e:
            if not self.stop.is_set():
                self.say("stopped: %s" % e)

    def show(self):
        root = os.path.join(self.folder, self.PROJECT)
        os.makedirs(os.path.join(root, "Photos"))
        _write(os.path.join(root, "notes.txt"), "pack the tent\n")
        with open(os.path.join(root, "Photos", "beach.jpg"), "wb") as f:
            f.write(os.urandom(256 << 10))
        self.say("the demo makes %s/ with %s" % (root, " and ".join(self.FILES)))

        def arrived():
            found = self.project()
            if found and all(found[1]["items"].get(rel, {}).get("md5") for rel in self.FILES):
                return found
            return None
        found = self.wait(arrived, "the project's files at the service")
        if not found:
            return
        pid, project = found
        self.say("the service holds project %s \"%s\" (owner %s)" % (pid, project["name"], project["owner"]))
        for rel in self.FILES:
            item = project["items"][rel]
            same = item["md5"] == _md5_of(os.path.join(root, rel))
            self.results.append(same)
            self.say("%s/%s: %d bytes on the service, MD5 %s, %s to the file's" % (
                self.PROJECT, rel, item["size"], item["md5"], "equal" if same else "DIFFERENT"))
        # A change on the service's side: the file is renamed there and the agent is told.
        item = project["items"]["notes.txt"]
        self.model.rename(self.user_id, pid, item["id"], self.RENAMED)
        started = time.monotonic()
        self.requests.send(150, {"fileid": item["id"], "newname": self.RENAMED})
        self.say("the service renames %s/notes.txt to \"%s\"" % (self.PROJECT, self.RENAMED))
        target = os.path.join(root, self.RENAMED)
        if self.wait(lambda: os.path.exists(target) and not os.path.exists(os.path.join(root, "notes.txt")),
                     "the new name on disk"):
            same = _md5_of(target) == item["md5"]
            self.results.append(same)
            self.say("on disk after %.1f s: %s (MD5 %s, %s)" % (time.monotonic() - started, target, _md5_of(target),
                                                               "unchanged" if same else "CHANGED"))


def send_sync_request(env, agent_id, command, **parameters):
    """What a desktop program sends an agent: a "sync_request" event on the session bus."""
    members = {"agent-id": agent_id, "event_name": "sync_request", "command": command}
    members.update(parameters)
    text = "{%s}" % ", ".join("'%s': <'%s'>" % (k, v) for k, v in members.items())
    subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr", "--signal",
                    "com.velko.client.AgentEvent", text], env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def _write_whole(path, data, mtime):
    """Written beside its place and moved in whole with its time: the agent sees it once."""
    staging = os.path.join(os.path.dirname(path), ".staging-" + os.path.basename(path))
    with open(staging, "wb") as f:
        f.write(data)
    os.utime(staging, (mtime, mtime))
    os.replace(staging, path)


class TwoComputersShow(SceneThread):
    """A second computer of the same user (agent B, a home of its own) and the first (A) hold one
    project of the service: a file written on A arrives on B (MD5s shown), then both change it
    at once and both versions are kept on both computers, one under the conflict name."""

    PROJECT = "Shared plans"
    CHECKS = 2  # the file on B with its time, both versions on both
    FILE = "agenda.txt"
    STEP = 0.1

    def __init__(self, model, fanout, user_id, computers, printer):
        super().__init__(printer)
        self.model, self.fanout, self.user_id = model, fanout, str(user_id)
        self.computers = computers  # [(label, rcid, agent id, master project folder, env, log path)]

    @staticmethod
    def engine_started(log_path):
        try:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return "Sync start Engine" in f.read()
        except FileNotFoundError:
            return False

    def files(self, folder):
        """name -> MD5 of the project's files in one computer's folder (hidden names left out)."""
        root = os.path.join(folder, self.PROJECT)
        try:
            names = [n for n in os.listdir(root) if not n.startswith(".")]
        except FileNotFoundError:
            return {}
        out = {}
        for name in names:
            try:
                out[name] = _md5_of(os.path.join(root, name))
            except (FileNotFoundError, IsADirectoryError):
                continue
        return out

    READY = "both engines started"

    def ready(self):
        return all(self.engine_started(c[5]) for c in self.computers)

    def show(self):
        pid = self.model.create_project(self.user_id, self.PROJECT)
        for _, rcid, _, _, _, _ in self.computers:
            self.fanout.subscribe(rcid, pid)
        (a_label, _, _, a_folder, _, _), (b_label, _, _, b_folder, _, _) = self.computers
        if not self.wait(lambda: all(os.path.isdir(os.path.join(c[3], self.PROJECT)) for c in self.computers),
                         "the project's folders"):
            return
        self.say("the service shares project %s \"%s\" with computers %s and %s (one user)" % (
            pid, self.PROJECT, a_label, b_label))

        # Written on A: arrives on B.
        first = b"1. book the train\n2. pack the tent\n"
        mtime = int(time.time()) - 60
        _write_whole(os.path.join(a_folder, self.PROJECT, self.FILE), first, mtime)
        md5 = _md5_of(os.path.join(a_folder, self.PROJECT, self.FILE))
        self.say("the demo writes %s/%s on computer %s: %d bytes, MD5 %s" % (self.PROJECT, self.FILE, a_label,
                                                                           len(first), md5))
        started = time.monotonic()
        if not self.wait(lambda: self.files(b_folder).get(self.FILE) == md5, "the file on computer " + b_label):
            return
        same = os.stat(os.path.join(b_folder, self.PROJECT, self.FILE)).st_mtime == mtime
        self.results.append(same)
        self.say("on computer %s after %.1f s: %s/%s, MD5 %s, equal to %s's%s" % (
            b_label, time.monotonic() - started, self.PROJECT, self.FILE, md5, a_label,
            "" if same else " (but its time DIFFERS)"))

        # Changed on both at once: both versions are kept on both computers.
        versions = {a_label: b"1. book the train\n2. pack the tent\n3. maps (A)\n",
                    b_label: b"1. book the train\n2. pack the tent\n3. snacks (B)\n"}
        wanted = {hashlib.md5(v).hexdigest(): label for label, v in versions.items()}
        for (label, _, _, folder, _, _), delta in zip(self.computers, (0, 1)):
            _write_whole(os.path.join(folder, self.PROJECT, self.FILE), versions[label], mtime + 10 + delta)
        self.say("both computers change %s/%s at once" % (self.PROJECT, self.FILE))
        started = time.monotonic()

        def both_kept():
            seen = [self.files(c[3]) for c in self.computers]
            return seen[0] == seen[1] and sorted(seen[0].values()) == sorted(wanted) and seen[0]
        kept = self.wait(both_kept, "both versions on both computers")
        if not kept:
            return
        self.say("after %.1f s both computers hold both versions:" % (time.monotonic() - started))
        for name, digest in sorted(kept.items()):
            self.say("  %s/%s: MD5 %s, the version of computer %s" % (self.PROJECT, name, digest, wanted[digest]))
        conflict = [n for n in kept if n != self.FILE]
        self.results.append(len(conflict) == 1 and self.FILE in kept)
        self.say("conflict: both versions kept (%s)" % ", ".join("\"%s\"" % n for n in sorted(kept)))


class DropFolderShow(SceneThread):
    """On computer A: a file saved at the top of the master project folder (where only project
    folders belong) moves into the user's "Personal Documents" project and reaches the service;
    then the service marks that project over its storage quota and the desktop programs are told
    (the out-of-storage status on the bus)."""

    PROJECT = "Personal Documents"
    CHECKS = 3  # the file moved whole, held by the service, the out-of-storage status
    FILE = "receipt.txt"

    def __init__(self, model, fanout, project_list, user_id, rcid, agent_id, folder, env, log_path, watch, printer):
        super().__init__(printer)
        self.model, self.fanout, self.project_list = model, fanout, project_list
        self.user_id, self.rcid, self.agent_id = str(user_id), rcid, agent_id
        self.folder, self.env, self.log_path, self.watch = folder, env, log_path, watch

    def held_at_service(self, pid, md5):
        project = self.model.listing().get(pid) or {}
        item = project.get("items", {}).get(self.FILE) or {}
        return item.get("md5") == md5

    def show(self):
        pid = self.model.create_project(self.user_id, self.PROJECT)
        self.fanout.subscribe(self.rcid, pid)
        drop = os.path.join(self.folder, self.PROJECT)
        if not self.wait(lambda: os.path.isdir(drop), "the drop folder's project on computer A"):
            return
        dropped = os.path.join(self.folder, self.FILE)
        _write(dropped, "1 tent, 2 sleeping bags\n")
        md5 = _md5_of(dropped)
        self.say("the demo saves %s at the top of computer A's master project folder (MD5 %s)" % (self.FILE, md5))
        moved = os.path.join(drop, self.FILE)
        started = time.monotonic()
        if not self.wait(lambda: os.path.exists(moved) and not os.path.exists(dropped), "the file in " + self.PROJECT):
            return
        same = _md5_of(moved) == md5
        self.results.append(same)
        self.say("after %.1f s it is %s/%s (%s)" % (time.monotonic() - started, self.PROJECT, self.FILE,
                                                   "MD5 unchanged" if same else "MD5 CHANGED"))
        if not self.wait(lambda: self.held_at_service(pid, md5), "the moved file at the service"):
            return
        self.results.append(True)
        self.say("the service holds %s/%s with MD5 %s" % (self.PROJECT, self.FILE, md5))

        # Over quota: the agent learns it from the next project list it fetches. A program's request
        # for the projects the computer does not hold fetches one once the list the agent has is
        # older than 10 s (a younger one answers it), so the request is repeated after that long.
        seen = len(self.watch.quota_statuses)
        self.project_list.set_details(pid, outofquota="Y")
        self.say("the service marks project %s \"%s\" over its storage quota" % (pid, self.PROJECT))

        def told():
            return "2" in self.watch.quota_statuses[seen:]
        deadline = time.monotonic() + self.LIMIT
        while not told() and time.monotonic() < deadline and not self.stop.is_set():
            send_sync_request(self.env, self.agent_id, "not-subscribed-projects")
            round_end = time.monotonic() + 12.0
            while not told() and time.monotonic() < round_end and not self.stop.wait(self.STEP):
                pass
        if told():
            self.results.append(True)
            self.say("the desktop programs are told: out-of-storage status 2 (%s)" % QUOTA_NAMES["2"])
        elif not self.stop.is_set():
            self.say("stopped: the out-of-storage status on the bus: not within %g s" % self.LIMIT)


class ConnectShow(SceneThread):
    """On computer A: a project of the service is connected to a folder already on the disk, as the
    desktop program asks for it, with the service's content winning: the folder ends as the
    service has it, and the local files that gave way are in the user's Trash."""

    PROJECT = "Plans"
    CHECKS = 1  # the folder as the service has it, with what gave way in the Trash
    SERVICE = {"a.txt": (b"the service's a.txt\n", 200), "c.txt": (b"the service's c.txt\n", 300)}
    LOCAL = {"a.txt": b"my older a.txt\n", "b.txt": b"my b.txt, unknown to the service\n"}

    def __init__(self, model, user_id, agent_id, home, env, log_path, printer):
        super().__init__(printer)
        self.model, self.user_id, self.agent_id = model, str(user_id), agent_id
        self.home, self.env, self.log_path = home, env, log_path

    def local(self, folder):
        # The agent's own hidden folders (download cache, the merge's state) live in the folder;
        # a file the merge moves to the Trash meanwhile is left out.
        out = {}
        for name in os.listdir(folder):
            if not name.startswith("."):
                try:
                    out[name] = _md5_of(os.path.join(folder, name))
                except (FileNotFoundError, IsADirectoryError):
                    continue
        return out

    def trashed(self):
        files = os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files")
        return sorted(os.listdir(files)) if os.path.isdir(files) else []

    def show(self):
        pid = self.model.create_project(self.user_id, self.PROJECT)
        for name, (data, date) in self.SERVICE.items():
            self.model.put_file(self.user_id, pid, pid, name, hashlib.md5(data).hexdigest(), len(data), timestamp=date,
                                content=data)
        folder = os.path.join(self.home, "Linked " + self.PROJECT)
        os.makedirs(folder)
        for name, data in self.LOCAL.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (100, 100))
        self.say("the service holds project %s \"%s\" with %s; the folder %s holds %s (a.txt older)" % (
            pid, self.PROJECT, " and ".join(sorted(self.SERVICE)), folder, " and ".join(sorted(self.LOCAL))))
        send_sync_request(self.env, self.agent_id, "connect-project", **{"project-id": pid, "full-path": folder,
                                                                         "merge-option": "1"})
        self.say("the desktop program connects the folder to the project, the service's content winning")
        wanted = {name: hashlib.md5(data).hexdigest() for name, (data, _) in self.SERVICE.items()}
        started = time.monotonic()
        if not self.wait(lambda: self.local(folder) == wanted and len(self.trashed()) == 2, "the folder as the service has it"):
            return
        self.results.append(True)
        self.say("after %.1f s the folder holds %s as the service has them (MD5s equal)" % (
            time.monotonic() - started, " and ".join(sorted(wanted))))
        self.say("the local files that gave way are in the Trash: %s" % ", ".join(self.trashed()))


def _small_pdf(text):
    """A one-page PDF showing text, with a correct cross-reference table."""
    stream = b"BT /F1 24 Tf 72 720 Td (" + text.encode("ascii") + b") Tj ET"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream),
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out, offsets = b"%PDF-1.4\n", []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % at for at in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


class PrintShow(SceneThread):
    """Once computer A is logged in: the service asks for its printers, then sends a PDF to print
    with two copies and a job name; the job the private print scheduler keeps shows the bytes it
    received (MD5s compared), its copies and its name."""

    QUEUES = [("office", "Office laser", True)]
    CHECKS = 2  # the printer list, the job kept
    FILE = "Invoices/invoice 2026-12.pdf"
    JOB_ID = "demo-print-1"
    COPIES = 2

    def __init__(self, emu, session, services, cups, printer):
        super().__init__(printer)
        self.emu, self.session, self.services, self.cups = emu, session, services, cups

    def say(self, text):
        self.printer("print", text)

    READY = "computer A logged in, able to print"

    def ready(self):
        return self.can_print()

    def can_print(self):
        settings = settings_after_login(self.session)
        return settings is not None and (settings["settings"] or {}).get("print_enable") == "true"

    def printers(self, document):
        """(id, name, status, default, local) of each printer of the agent's list."""
        import xml.etree.ElementTree as ET
        root = ET.fromstring(document)
        return [tuple(xmltext.percent_unescape(p.findtext(k) or "")
                      for k in ("id", "name", "status", "default", "local")) for p in root.iter("printer")]

    def show(self):
        listing = self.services.printer_list(timeout=self.LIMIT)
        if listing.startswith("cl_error"):
            self.say("the service asks computer A for its printers: refused (%s)" % listing)
            return
        found = self.printers(listing)
        self.say("computer A can print; the service asks for its printers: %d" % len(found))
        for ident, name, status, default, local in found:
            self.say("  %s \"%s\": %s%s%s" % (ident, name, status, ", the default" if default == "1" else "",
                                              ", local" if local == "1" else ""))
        self.results.append([p[:2] for p in found] == [(q, n) for q, n, _ in self.QUEUES])

        pdf = _small_pdf("Invoice 2026-12: 3 tents, 2 sleeping bags")
        sent = hashlib.md5(pdf).hexdigest()
        transfer = self.services.print_file(pdf, self.FILE, copies=self.COPIES, job_id=self.JOB_ID,
                                            from_user="Demo User")
        self.say("the service sends %s to print: %d bytes, MD5 %s, %d copies" % (self.FILE, len(pdf), sent,
                                                                               self.COPIES))
        self.services.downloads.wait_transfer(transfer, timeout=self.LIMIT)
        status = self.services.wait_status(self.JOB_ID, timeout=self.LIMIT)
        self.say("the agent reports job %s: %s%s" % (self.JOB_ID, status.get("status"),
                                                    " (%s)" % status["reason"] if status.get("reason") else ""))
        jobs = self.wait(self.cups.jobs, "the job at the print scheduler")
        if not jobs:
            return
        for number, (document, attributes) in sorted(jobs.items()):
            kept = hashlib.md5(document).hexdigest()
            same = document == pdf
            self.say("the print scheduler keeps job %d \"%s\": %d bytes, MD5 %s (%s to the PDF sent), %s copies" % (
                number, attributes.get("job-name"), len(document), kept, "equal" if same else "DIFFERENT",
                attributes.get("copies")))
            self.results.append(same and attributes.get("copies") == self.COPIES and
                                attributes.get("job-name") == os.path.basename(self.FILE))


def _entropy_values(text):
    """name -> value of the agent's entropy text (its "Param" elements)."""
    return dict(re.findall(r'<Param name\s*=\s*"([^"]*)"\s+val\s*=\s*"([^"]*)"\s*/>', text or ""))


class EncryptionShow(SceneThread):
    """On computer A: a project with ordinary files reaches the service, each with the agent's
    entropy verdict; then the demo overwrites most of them with random bytes, as malware that
    encrypts files would, and shows what the agent does with them."""

    PROJECT = "Thesis"
    CHECKS = 3  # the originals' verdicts, the overwritten files' verdicts, the versions kept
    COUNT = 8
    OVERWRITTEN = 6
    SIZE = 12 << 10  # above the 4 KiB below which the agent measures nothing

    def __init__(self, model, fanout, user_id, rcid, folder, log_path, watch, printer):
        super().__init__(printer)
        self.model, self.fanout, self.user_id, self.rcid = model, fanout, str(user_id), rcid
        self.folder, self.log_path, self.watch = folder, log_path, watch

    def say(self, text):
        self.printer("encrypt", text)

    def names(self):
        return ["chapter %02d.txt" % n for n in range(1, self.COUNT + 1)]

    def held(self, md5s):
        """{name: (item, entropy values)} when the service holds every file with these MD5s."""
        project = next((p for p in self.model.listing().values() if p["name"] == self.PROJECT), None)
        if project is None:
            return None
        out = {}
        for name, md5 in md5s.items():
            item = project["items"].get(name)
            if not item or item.get("md5") != md5:
                return None
            out[name] = (item, _entropy_values(self.model.info(self.user_id, item["id"]).get("entropy")))
        return out

    def first_md5(self, item_id):
        """The MD5 of the first version the service holds of an item."""
        with self.model._lock:
            versions = self.model.items[item_id]["versions"]
            return versions[0]["md5"] if versions else None

    @staticmethod
    def verdict(values):
        return "entropy %s bits per byte, encrypted: %s" % (values.get("Entropy", "?"), values.get("Encrypted", "?"))

    def show(self):
        # A project of the service, on computer A: the agent makes its folder.
        pid = self.model.create_project(self.user_id, self.PROJECT)
        self.fanout.subscribe(self.rcid, pid)
        root = os.path.join(self.folder, self.PROJECT)
        if not self.wait(lambda: os.path.isdir(root), "the project's folder on computer A"):
            return
        originals = {}
        for n, name in enumerate(self.names(), 1):
            line = ("Chapter %d. The field notes of a summer spent counting birds by the lake, page after "
                    "page of ordinary words.\n" % n).encode("ascii")
            data = (line * (self.SIZE // len(line) + 1))[:self.SIZE]
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
            originals[name] = hashlib.md5(data).hexdigest()
        self.say("the demo writes %d text files of %d KiB into project %s \"%s\" on computer A" % (
            self.COUNT, self.SIZE >> 10, pid, self.PROJECT))
        held = self.wait(lambda: self.held(originals), "the project's files at the service")
        if not held:
            return
        verdicts = sorted({self.verdict(values) for _, values in held.values()})
        self.say("the service holds all %d, each with the agent's verdict: %s" % (len(held), "; ".join(verdicts)))
        self.results.append(all(values.get("Encrypted") == "false" for _, values in held.values()))

        # What malware does: the same names, the same sizes, random bytes in place of the words.
        seen = len(self.watch.errors)
        overwritten = {}
        for name in self.names()[:self.OVERWRITTEN]:
            # Random, but the same every run: the agent's verdict is a heuristic that calls about
            # one random 12 KiB file in 500 "not encrypted" (its weakest 256-byte block falls
            # under the bound), and the demo must show the same thing each time.
            data = random.Random("the demo's malware: " + name).randbytes(self.SIZE)
            with open(os.path.join(root, name), "r+b") as f:
                f.write(data)
            overwritten[name] = hashlib.md5(data).hexdigest()
        self.say("the demo overwrites %d of them with random bytes, as malware that encrypts files would"
                 % len(overwritten))
        started = time.monotonic()
        now = dict(originals, **overwritten)
        held = self.wait(lambda: self.held(now), "the overwritten files at the service")
        if not held:
            return
        self.say("after %.1f s:" % (time.monotonic() - started))
        kept = 0
        for name in sorted(overwritten):
            item, values = held[name]
            first = self.first_md5(item["id"])
            kept += first == originals[name]
            self.say("  %s/%s at the service: MD5 %s, %s; %d versions, the first the original's (%s)" % (
                self.PROJECT, name, item["md5"], self.verdict(values), item["versions"],
                "equal" if first == originals[name] else "DIFFERENT"))
        self.results.append(all(held[name][1].get("Encrypted") == "true" for name in overwritten))
        self.results.append(kept == len(overwritten))
        # The agent itself holds no upload back (its guard's rule never fires): the verdict is
        # the service's to act on, and the earlier versions are there to restore.
        errors = self.watch.errors[seen:]
        told = ("the desktop programs were told: " + "; ".join(errors)) if errors else \
            "no error reached the desktop programs"
        self.say("sync went on: the agent held no upload back, and %s" % told)


class AgentProcesses:
    """The demo's agents by computer label: a scene that stops or starts one again goes through
    here, so the demo's end stops the process that runs and reports the status of one a scene
    stopped."""

    def __init__(self, agent_path, printer):
        self.agent_path, self.printer = agent_path, printer
        self.procs = {}
        self.launches = {}
        self.stopped = {}  # label -> exit status of an agent a scene stopped
        self._lock = threading.Lock()

    def start(self, label, agent_id, env, cwd, stderr_path):
        with self._lock:
            self.launches[label] = (agent_id, env, cwd, stderr_path)
            with open(stderr_path, "ab") as stderr:
                # A session of its own: Ctrl-C in the terminal reaches only the demo, which then
                # stops the agent the way the desktop programs do.
                self.procs[label] = subprocess.Popen([self.agent_path, agent_id], env=env, cwd=cwd,
                                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                     stderr=stderr, start_new_session=True)
            self.stopped.pop(label, None)
            return self.procs[label]

    def restart(self, label):
        return self.start(label, *self.launches[label])

    def stop(self, label):
        """SIGTERM, as the desktop programs stop an agent; its status (None: killed after the limit)."""
        with self._lock:
            proc = self.procs[label]
            self.stopped[label] = "stopping"
        if proc.poll() is None:
            self.printer("demo", "stopping %s (SIGTERM)" % ("the agent" if label == "A" else
                                                           "computer %s's agent" % label))
        status = stop_process(proc, STOP_LIMIT)
        with self._lock:
            self.stopped[label] = status
        return status

    def stopped_by_scene(self, label):
        with self._lock:
            return label in self.stopped


class LanShow(SceneThread):
    """Computers A and B with the LAN road switched on (`lan_transfer`): a 64 MiB file written on A
    reaches B from A over the LAN, the service sending none of its content (its count of content
    bytes served for the file stays 0); then, with A stopped, the next file A wrote comes to B from
    the service. It stops A, so it runs once the scenes that need A have ended."""

    PROJECT = "Film cuts"
    CHECKS = 2  # the file from A over the LAN, the next one from the service
    BIG = ("cut 1.mov", 64 << 20)
    NEXT = ("cut 2.mov", 4 << 20)
    LONG = 900.0  # seconds the other scenes may take before this one stops A

    def __init__(self, model, fanout, lan_road, user_id, computers, agents, watch, others, printer):
        super().__init__(printer)
        self.model, self.fanout, self.lan_road, self.user_id = model, fanout, lan_road, str(user_id)
        self.computers = computers  # [(label, rcid, agent id, master project folder, env, log path)]
        self.agents, self.watch, self.others = agents, watch, others

    def say(self, text):
        self.printer("lan", text)

    READY = "both engines started, B connected to A over the LAN"

    def ready(self):
        (_, _, _, _, _, a_log), (_, _, b_agent, _, _, b_log) = self.computers
        return (TwoComputersShow.engine_started(a_log) and TwoComputersShow.engine_started(b_log) and
                any(agent_id == b_agent and lid == "connections" and re.search(r'"stat\\?":\\?"connected', item)
                    for agent_id, lid, item in self.watch.lan_events()))

    @staticmethod
    def engine_starts(log_path):
        try:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return f.read().count("Sync start Engine")
        except FileNotFoundError:
            return 0

    def item(self, pid, name):
        project = self.model.listing().get(pid) or {}
        return project.get("items", {}).get(name)

    def arrived(self, folder, name, size, md5, mtime):
        """Whether the file is whole on that computer: its size and time first, then its MD5."""
        path = os.path.join(folder, self.PROJECT, name)
        try:
            st = os.stat(path)
            return st.st_size == size and int(st.st_mtime) == mtime and _md5_of(path) == md5
        except FileNotFoundError:
            return False

    def write(self, label, folder, name, size, mtime):
        """Random bytes written whole into the project on that computer; their MD5."""
        data = os.urandom(size)
        md5 = hashlib.md5(data).hexdigest()
        _write_whole(os.path.join(folder, self.PROJECT, name), data, mtime)
        self.say("the demo writes %s/%s on computer %s: %d MiB, MD5 %s" % (self.PROJECT, name, label, size >> 20, md5))
        return md5

    def sent_to(self, rcid, fileid):
        """The service's file pushes (146) to that computer for that file, oldest first."""
        return [r for r in self.fanout.records(rcid) if r["type"] == 146 and r["item"] == fileid]

    def show(self):
        (a_label, a_rcid, _, a_folder, _, _), (b_label, b_rcid, _, b_folder, _, b_log) = self.computers
        pid = self.model.create_project(self.user_id, self.PROJECT)
        for _, rcid, _, _, _, _ in self.computers:
            self.fanout.subscribe(rcid, pid)
        if not self.wait(lambda: all(os.path.isdir(os.path.join(c[3], self.PROJECT)) for c in self.computers),
                         "the project's folders"):
            return
        self.say("computers %s and %s trade content over the LAN (lan_transfer on); the service shares project %s "
                 "\"%s\" with both" % (a_label, b_label, pid, self.PROJECT))

        # A big file written on A: B takes its content from A.
        mtime = int(time.time()) - 60
        name, size = self.BIG
        md5 = self.write(a_label, a_folder, name, size, mtime)
        started = time.monotonic()
        if not self.wait(lambda: self.arrived(b_folder, name, size, md5, mtime), "the file on computer " + b_label):
            return
        took = time.monotonic() - started
        fileid = self.item(pid, name)["id"]
        served = self.lan_road.served().get(fileid, 0)
        named = [r["parameters"].get("fsahint") for r in self.sent_to(b_rcid, fileid)]
        from_a = bool(named) and named[0] == a_rcid
        self.results.append(served == 0 and from_a)
        self.say("on computer %s after %.1f s: %s/%s, MD5 %s, equal to %s's; the service named computer %s as the "
                 "source and sent %d bytes of its content%s" % (
                     b_label, took, self.PROJECT, name, md5, a_label, a_label if from_a else "NOT " + a_label,
                     served, " (all of it came over the LAN)" if served == 0 else " (NOT over the LAN)"))

        # The next file: A writes it while B is away, then A stops; B, back, gets it from the
        # service, since its writer no longer serves it.
        self.wait(lambda: not any(t.is_alive() for t in self.others if t is not None), "the other scenes",
                  limit=self.LONG)
        if self.stop.is_set():
            return
        self.say("computer %s stops (SIGTERM): status %s" % (b_label, self.agents.stop(b_label)))
        name, size = self.NEXT
        md5 = self.write(a_label, a_folder, name, size, mtime)
        if not self.wait(lambda: (self.item(pid, name) or {}).get("md5") == md5, "the next file at the service"):
            return
        self.say("the service holds it; computer %s stops (SIGTERM): status %s, and computer %s starts again" % (
            a_label, self.agents.stop(a_label), b_label))
        starts = self.engine_starts(b_log)
        self.agents.restart(b_label)
        if not self.wait(lambda: self.engine_starts(b_log) > starts, "computer %s's engine" % b_label):
            return
        started = time.monotonic()
        if not self.wait(lambda: self.arrived(b_folder, name, size, md5, mtime),
                         "the next file on computer " + b_label):
            return
        took = time.monotonic() - started
        fileid = self.item(pid, name)["id"]
        served = self.lan_road.served().get(fileid, 0)
        named = any(r["parameters"].get("fsahint") for r in self.sent_to(b_rcid, fileid))
        self.results.append(served == size and not named)
        self.say("on computer %s after %.1f s: %s/%s, MD5 %s, equal to %s's; with %s stopped the service sent it "
                 "itself: %d bytes of content%s" % (b_label, took, self.PROJECT, name, md5, a_label, a_label, served,
                                                    "" if not named else " (but it named a LAN source)"))


def settings_after_login(session):
    """The settings computer A's agent sent on its current connection: it sends them once its
    login is through, and only from then on does it take the service's requests (before, it
    answers them "Unknown message")."""
    conn = session.logged_in_connection()
    if conn is None:
        return None
    return next((c for c in list(session.client_configs) if c["connection"] == conn.number), None)


class SupportFetch(threading.Thread):
    """Once the agent is logged in, the service fetches its log for support, and asks for a file
    outside the agent's own folders, which the agent refuses."""

    OUTSIDE = "../../.ssh/id_rsa"
    LIMIT = 60.0
    CHECKS = 2  # the log fetched, the file outside refused

    def __init__(self, emu, session, diagnostics, printer):
        super().__init__(daemon=True)
        self.emu, self.session, self.diagnostics, self.printer = emu, session, diagnostics, printer
        self.stop = threading.Event()
        self.results = []

    def run(self):
        try:
            self.emu.wait_for(lambda: settings_after_login(self.session), timeout=3600)
            if self.stop.is_set():
                return
            log = self.diagnostics.wait_file(self.diagnostics.request_file("$log"), timeout=self.LIMIT)
            self.results.append(log.size > 0)
            self.printer("support", "the service fetched the agent's log: %d bytes (%s), MD5 %s" % (
                log.size, log.how, log.md5))
            refused = self.diagnostics.wait_errors(self.diagnostics.request_file(self.OUTSIDE), 2, timeout=self.LIMIT)
            self.results.append(bool(refused))
            self.printer("support", "asked for %s: refused (%s)" % (self.OUTSIDE, "; ".join(refused)))
        except (TimeoutError, LookupError, OSError) as e:
            if not self.stop.is_set():
                self.printer("support", "stopped: %s" % e)


def start_private_bus(env, folder):
    """A session bus of the demo's own (dbus-daemon by argv); returns (process, address)."""
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
         "--address=unix:dir=" + folder],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        text=True, start_new_session=True)
    address = daemon.stdout.readline().strip()
    if not address:
        daemon.kill()
        daemon.wait()
        raise SystemExit("demo: dbus-daemon did not start a session bus")
    return daemon, address


def stop_process(proc, limit):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="the build folder holding bin/zmrAgent (default: build/release)")
    parser.add_argument("--agent", help="the zmrAgent to run (default: VELKO_AGENT_BINARY, then the build's)")
    parser.add_argument("--seconds", type=float, default=None, help="end the demo after this many seconds")
    parser.add_argument("--until-done", action="store_true",
                        help="end the demo as soon as every scene has ended (with --seconds: at the latest then)")
    parser.add_argument("--ping-interval", type=int, default=20,
                        help="the ping interval the emulator tells the agent (seconds, default 20)")
    parser.add_argument("--trace-level", type=int, default=3, help="the agent's log level (default 3; 4 and up add detail)")
    parser.add_argument("--verbose", action="store_true", help="also show every frame the emulator receives")
    parser.add_argument("--keep", action="store_true", help="keep the temporary home afterwards")
    parser.add_argument("--output", help="where the desktop scene's pictures go (default: <build>/demo-output)")
    args = parser.parse_args(argv)

    agent_path = find_agent(args)
    printer = Printer()

    def on_term(_signum, _frame):
        raise Stop()

    signal.signal(signal.SIGTERM, on_term)

    home, env = make_home()
    emu = daemon = watch = agent = lan = content_uploads = fanout = cups = web_api = desktop = None
    agents = AgentProcesses(agent_path, printer)
    tails = []
    clean = False
    try:
        def on_event(event):
            line = describe_event(event, args.verbose)
            if line:
                printer("service", line)

        emu = Emulator(ports=[0, 0], echo=False, on_event=on_event)
        emu.start()
        content_uploads = Uploads(emu)
        # Computer ids are numbers: LAN peers name each other by them.
        rcid_a = str(10 ** 8 + secrets.randbelow(9 * 10 ** 8))
        account = Account(rcid=rcid_a, key=secrets.token_urlsafe(24),
                          email="demo@example.com", full_name="Demo User",
                          settings={"desktop.remotename": "Demo desk"})
        # Computer B: a second computer of the same user, with a home and agent of its own.
        account_b = Account(rcid=str(int(rcid_a) + 1), key=secrets.token_urlsafe(24),
                            email=account.email, full_name=account.full_name, agent_id=AGENT_ID_B,
                            settings={"desktop.remotename": "Demo laptop"})
        accounts = AccountStore([account, account_b])
        session = Session(emu, accounts, ping_interval=args.ping_interval)

        def connection_of_a():
            for conn in reversed(emu.connections):
                held = conn.data.get("account")
                if conn.state == "open" and held is not None and held.rcid == account.rcid:
                    return conn
            return None
        # The service's scenes below (backup, support, the service's rename) address computer A,
        # whichever computer logged in last.
        session.logged_in_connection = connection_of_a
        shares = ShareInfoService(emu, session, interval=15)
        projects_folder = os.path.join(home, "Projects")
        os.makedirs(projects_folder)
        paths = write_client_settings(account, emu, config_home=env["XDG_CONFIG_HOME"],
                                      data_home=env["XDG_DATA_HOME"], master_project_folder=projects_folder,
                                      extra=dict(DEMO_SETTINGS, trace_level=args.trace_level))
        # The service's side of two-way sync: its projects (kept apart from the agent's home) and
        # the requests, lists and reports of a syncing agent.
        sync_requests = SyncRequests(emu, session)
        sync_store = SyncStore(emu, session, content_uploads)
        model = ProjectModel(os.path.join(home, "service", "projects"))
        model.add_user(account.account_id, account.full_name, account.rcid)
        model.add_computer(account.account_id, account_b.rcid)
        project_requests = ProjectRequests(emu, session, model, store=sync_store)
        sync_store.attach_model(model, project_requests.user_of_connection)
        project_list = ProjectList(emu, session, model)
        sync_agent, sync_init = SyncAgent(emu, session), SyncInit(emu, session, model, sync_requests)
        sync_side = [SyncState(emu), Projects(emu), sync_agent, SyncLists(emu, session),
                     Locks(emu, session), sync_init, project_list,
                     ProjectListings(emu, session, model, sync_requests, user_of=project_requests.user_of_connection),
                     SyncErrors(emu, session, sync_requests)]
        sync_show = SyncShow(emu, session, model, sync_requests, account.account_id, projects_folder, printer)
        # What one computer commits to a shared project reaches the other.
        fanout = FanOut(emu, session, model, project_list, uploads=content_uploads)
        # A folder connected to a project: the computer's first tree says what it holds already,
        # and the service sends the rest.
        sync_side.append(ProjectImports(emu, session, model, project_list, fanout, sync_agent, sync_init))
        project_requests.missing_listeners.append(fanout.resend)
        # The LAN road between the user's computers: the service tells each where the others
        # listen, vouches for their certificates and names the writer of a file instead of sending
        # its content.
        LanSignatures(emu, session)
        lan_road = LanRoad(emu, session, model, fanout)
        lan_road.enable(True)
        home_b = os.path.join(home, "computer B")
        env_b = home_env(home_b, dict(env))
        projects_folder_b = os.path.join(home_b, "Projects")
        os.makedirs(projects_folder_b)
        paths_b = write_client_settings(account_b, emu, config_home=env_b["XDG_CONFIG_HOME"],
                                        data_home=env_b["XDG_DATA_HOME"], master_project_folder=projects_folder_b,
                                        extra=dict(DEMO_SETTINGS, trace_level=args.trace_level))
        log_path_b = os.path.join(env_b["XDG_STATE_HOME"], PRODUCT, LOG_NAME)
        sample = make_sample_tree(home, paths.folder)
        changes = SampleChanges(shares, account.rcid, sample, printer)
        downloads = Downloads(emu, session)
        downloads.backups = Backups(emu, session, content_uploads)
        show = BackupShow(shares, account.rcid, session, downloads.backups, downloads, sample, home, printer)
        support = SupportFetch(emu, session, Diagnostics(emu, session, content_uploads), printer)
        services = ServiceModules(emu, session, downloads)

        bus_folder = os.path.join(home, "bus")
        os.makedirs(bus_folder, mode=0o700)
        daemon, address = start_private_bus(env, bus_folder)
        env["DBUS_SESSION_BUS_ADDRESS"] = env_b["DBUS_SESSION_BUS_ADDRESS"] = address
        watch = BusWatch(env, printer)
        watch.start()
        watch.ready.wait(10)  # the monitor prints its own connection first

        log_path = os.path.join(env["XDG_STATE_HOME"], PRODUCT, LOG_NAME)
        two_computers = TwoComputersShow(model, fanout, account.account_id,
                                         [("A", account.rcid, AGENT_ID, projects_folder, env, log_path),
                                          ("B", account_b.rcid, AGENT_ID_B, projects_folder_b, env_b, log_path_b)],
                                         printer)
        drop_folder = DropFolderShow(model, fanout, project_list, account.account_id, account.rcid, AGENT_ID,
                                     projects_folder, env, log_path, watch, printer)
        connect = ConnectShow(model, account.account_id, AGENT_ID, home, env, log_path, printer)
        encryption = EncryptionShow(model, fanout, account.account_id, account.rcid, projects_folder, log_path, watch,
                                    printer)
        # Computer A prints on a print scheduler of the demo's own, whose queue keeps each document.
        printing = None
        if not os.access(CUPSD, os.X_OK):
            printer("print", "%s is not installed: no printing (scripts/install-deps.sh installs cups-daemon)" % CUPSD)
        else:
            try:
                cups = PrivateCups(os.path.join(home, "cups"), PrintShow.QUEUES)
                env["CUPS_SERVER"] = cups.server()
                printing = PrintShow(emu, session, services, cups, printer)
            except (RuntimeError, OSError) as e:
                printer("print", "the print scheduler did not start: no printing (%s)" % str(e).splitlines()[0])
        # Computer C: set up by orsetta with a team key through the web API, then run by the tray
        # program (desktopdemo.py), when both are built beside the agent.
        programs = find_desktop_programs(agent_path)
        if programs is None:
            printer("desktop", "orsetta and brimo-quillfen are not built beside the agent: no desktop scene")
        else:
            web_api = WebApi(emu.certificate, accounts=accounts).start()
            desktop = DesktopShow(emu, session, web_api, programs, home,
                                  args.output or os.path.join(args.build, "demo-output"), printer)
        stderr_path = os.path.join(home, "agent-stderr.txt")
        stderr_path_b = os.path.join(home_b, "agent-stderr.txt")
        printer("demo", "home        %s" % home)
        printer("demo", "account     %s (settings in %s)" % (account.rcid, paths.folder))
        printer("demo", "service     127.0.0.1:%s, certificate %s…" % (
            ",".join(str(p) for p in emu.ports), emu.fingerprint[:16]))
        printer("demo", "agent       %s %s" % (agent_path, AGENT_ID))
        printer("demo", "log         %s" % log_path)
        printer("backup", "backs up    %s (the inventory arrives once the first scan is done)" % sample)
        printer("sync", "syncs       %s (the master project folder: each folder in it is a project)" % projects_folder)
        printer("sync", "computer B  %s %s, account %s of the same user (settings in %s), syncs %s" % (
            agent_path, AGENT_ID_B, account_b.rcid, paths_b.folder, projects_folder_b))
        if cups is not None:
            printer("print", "prints on   the demo's own print scheduler, %s (CUPS_SERVER), queue \"%s\"" % (
                cups.server(), PrintShow.QUEUES[0][0]))
        printer("demo", "Ctrl-C ends the demo." if args.seconds is None
                else "The demo ends after %g seconds (or Ctrl-C)." % args.seconds)

        agent = agents.start("A", AGENT_ID, env, home, stderr_path)
        agents.start("B", AGENT_ID_B, env_b, home_b, stderr_path_b)
        # Computer B's log stays in its home (--keep); what its agent prints on standard error shows.
        tails = [FileTail(log_path, "log", printer), FileTail(stderr_path, "stderr", printer),
                 FileTail(stderr_path_b, "stderr B", printer)]
        for tail in tails:
            tail.start()
        changes.start()
        show.start()
        support.start()
        sync_show.start()
        two_computers.start()
        drop_folder.start()
        connect.start()
        encryption.start()
        if printing is not None:
            printing.start()
        if desktop is not None:
            desktop.start()
        # Last: it stops A once the scenes that need A have ended.
        lan = LanShow(model, fanout, lan_road, account.account_id,
                      [("A", account.rcid, AGENT_ID, projects_folder, env, log_path),
                       ("B", account_b.rcid, AGENT_ID_B, projects_folder_b, env_b, log_path_b)],
                      agents, watch, [changes, show, support, sync_show, two_computers, drop_folder, connect,
                                      encryption, printing], printer)
        lan.start()

        deadline = None if args.seconds is None else time.monotonic() + args.seconds
        scenes = [changes, show, support, sync_show, two_computers, drop_folder, connect, encryption, printing, lan,
                  desktop]
        ended_by_itself = None
        try:
            while deadline is None or time.monotonic() < deadline:
                if args.until_done and not any(s is not None and s.is_alive() for s in scenes):
                    printer("demo", "every scene has ended")
                    break
                if not agents.stopped_by_scene("A"):
                    ended_by_itself = agent.poll()
                    if ended_by_itself is not None:
                        break
                time.sleep(0.1)
        except (KeyboardInterrupt, Stop):
            pass

        changes.stop.set()
        show.stop.set()
        support.stop.set()
        sync_show.stop.set()
        two_computers.stop.set()
        drop_folder.stop.set()
        connect.stop.set()
        encryption.stop.set()
        if printing is not None:
            printing.stop.set()
        lan.stop.set()
        if desktop is not None:
            desktop.close()  # the tray first: it stops computer C's agent
        lan.join(2 * STOP_LIMIT + 5)  # it may be stopping or starting an agent
        status_b = agents.stop("B")
        printer("demo", "computer B's agent stopped with status %s" % status_b if status_b is not None else
                "computer B's agent did not stop within %g s: killed" % STOP_LIMIT)
        status = ended_by_itself
        if ended_by_itself is None:
            status = agents.stop("A")
        for tail in tails:  # the agent's last lines first
            tail.stop()
        tails = []
        if ended_by_itself is not None:
            printer("demo", "the agent ended by itself with status %s" % ended_by_itself)
        elif status is None:
            printer("demo", "the agent did not stop within %g s: killed" % STOP_LIMIT)
        else:
            printer("demo", "the agent stopped with status %s" % status)
            clean = status == 0 and status_b == 0
        with emu._cond:
            logins = [login.verdict for login in session.logins]
            pings = len(session.pings)
        printer("demo", "statuses seen: %s" % (", ".join(watch.statuses) or "none"))
        printer("demo", "logins: %s; pings: %d" % (", ".join(logins) or "none", pings))
        with emu._cond:
            uploads = ["%s %s" % (u.operation, u.answer) for u in shares.uploads]
            inits = [u for u in shares.uploads if u.rcid == account.rcid and u.operation == "init" and u.granted]
        printer("demo", "share info uploads: %s" % (", ".join(uploads) or "none"))
        # Each promised part of the README as its scene ended: the checks it made of those it
        # promises, so a scene that stopped early or saw a difference shows here too.
        verdicts = []

        def tally(name, results, promised, text):
            """text holds "{checks}", which becomes "<passed> of <promised>"."""
            passed = sum(1 for r in results if r)
            whole = passed == promised and len(results) == promised
            verdicts.append((name, whole))
            printer("demo", text.replace("{checks}", "%d of %d" % (passed, promised)) +
                    ("" if whole else " - NOT as promised"))

        tally("connection", ["logged in" in watch.statuses and "ok" in logins, pings > 0], 2,
              "connection: {checks} checks (logged in, pings answered)")
        tally("backup inventory", [bool(inits)] + changes.results, 1 + changes.CHECKS,
              "backup inventory: {checks} checks (the complete inventory, then each of the demo's %d changes in the "
              "updates)" % changes.CHECKS)
        tally("backup content", show.content, show.CONTENT_CHECKS,
              "backup content: {checks} checks (the files asked for and the file the delta rebuilt, MD5s equal)")
        held = downloads.backups.summary()["versions"]
        tally("restore", show.results, show.RESTORED,
              "backed-up versions: %s; restored files identical: {checks}" % (
                  ", ".join("%s %s" % (os.path.basename(p), "+".join(v["kind"] for v in vs)) for p, vs in held.items())
                  or "none"))
        tally("support", support.results, support.CHECKS,
              "support: {checks} checks (the agent's log fetched, the file outside its folders refused)")
        tally("synced", sync_show.results, sync_show.CHECKS,
              "synced: {checks} checks equal (the project's files at the service, the renamed file on disk)")
        tally("two computers", two_computers.results, two_computers.CHECKS,
              "two computers: {checks} checks equal (the file written on A on B with its time, both versions of the "
              "conflict on both)")
        tally("drop folder and quota", drop_folder.results, drop_folder.CHECKS,
              "drop folder and quota: {checks} checks (the dropped file moved whole and held by the service, the "
              "out-of-storage status)")
        tally("connected folder", connect.results, connect.CHECKS,
              "connected folder: {checks} checks (the folder as the service has it, what gave way in the Trash)")
        tally("encrypted files", encryption.results, encryption.CHECKS,
              "encrypted files: {checks} checks (the originals judged not encrypted, the overwritten files judged "
              "encrypted, the service keeping the earlier versions)")
        if printing is not None:
            tally("printing", printing.results, printing.CHECKS,
                  "printing: {checks} checks (the printer list, the job kept with the PDF's bytes, its copies and "
                  "name)")
        else:
            printer("demo", "printing: skipped (no print scheduler)")
        tally("LAN road", lan.results, lan.CHECKS,
              "LAN road: {checks} checks (the 64 MiB file on B with nothing of it from the service, the next file "
              "from the service with A stopped)")
        if desktop is not None and desktop.skipped is None:
            tally("desktop", desktop.results, desktop.promised, "desktop: {checks} checks (%s)" % desktop.summary())
        elif desktop is not None:
            printer("demo", "desktop: skipped (%s)" % desktop.skipped)
        short = [name for name, whole in verdicts if not whole]
        printer("demo", "shown as promised: %d of %d parts%s" % (
            len(verdicts) - len(short), len(verdicts), "; not: " + ", ".join(short) if short else ""))
    except (KeyboardInterrupt, Stop):
        printer("demo", "interrupted")
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        for running in list(agents.procs.values()):
            if running.poll() is None:
                stop_process(running, STOP_LIMIT)
        for tail in tails:
            tail.stop()
        if watch is not None:
            watch.close()
        if daemon is not None:
            stop_process(daemon, 5)
        if cups is not None:
            cups.stop()
        if desktop is not None:
            desktop.close()
        if web_api is not None:
            web_api.stop()
        if emu is not None:
            emu.stop()
        if fanout is not None:
            fanout.stop()
        if content_uploads is not None:
            content_uploads.stop()
        if args.keep:
            printer("demo", "kept %s (the agent's settings and log are inside)" % home)
        else:
            shutil.rmtree(home, ignore_errors=True)
            printer("demo", "removed %s; --keep keeps the demo's home and logs" % home)
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
