#!/usr/bin/env python3
"""Two-way sync between two computers of one user: how long a data set written into computer A's
project folder takes to be whole in computer B's, through two real agents and the service
emulator, beside two Syncthing nodes doing the same in the same run.

  - the data set: N small files (default 10,000 of 1-64 KiB, random bytes, in 100 folders two
    levels deep), then one big file (default 1 GiB, random bytes); every file with its own past
    modification time;
  - ours: two `zmrAgent` processes (their own homes, one account each, one user) subscribed to one
    project through the emulator's fan-out (tests/emulator), all on 127.0.0.1;
  - Syncthing (Debian's `syncthing`, installed with apt-get when missing, which the program says):
    two nodes with homes of their own made by `syncthing generate`, listening on 127.0.0.1 only,
    global and local discovery, relays, NAT traversal, usage and crash reports and upgrades off,
    each device given the other's address, one folder shared by both, the file-system watcher on
    with the same delay as ours (3 s: the agent gathers a folder's changes for 3 s before it
    looks; `--syncthing-watcher-delay` sets another, Syncthing's own default being 10 s), the
    process not lowering its own priority; then the same again with Syncthing's own defaults
    (watcher delay 10 s, low priority; `--no-syncthing-defaults` leaves this run out);
  - each phase (the small files, then the big file) is timed from its first file placed in A's
    folder until B's folder lists every file of the phase with its size and modification time.
    The files are copied beside A's folder first (same file system, untimed, everything written
    out with sync(2)), then moved in by rename, so both sides see the same bytes appear the same
    way, with the source in the page cache and no dirty pages. After the timing, every file at B
    is compared byte for byte (MD5) with the source, and B holds nothing more. A phase in which
    nothing moves for `--stall` seconds (default 180: no file arrives at B and no byte is added
    below B's folder or its download cache) ends the run, naming the files B lacks.

Process start-up: neither side pays it. Both agents and the emulator, and both Syncthing nodes,
are started, logged in or connected, and idle before the clock starts; what is timed is the
detection of the change at A, the transfer and the placing at B.

    bench/two_agent_sync_bench.py --agent build/release/bin/zmrAgent [--files N] [--big-mib M]
                                  [--only ours|syncthing] [--no-syncthing-defaults] [--no-tls-front]
                                  [--trace-level L] [--keep-logs DIR] [--stall S] [--limit S]

Each agent has a session bus of its own (a `dbus-daemon` per computer, its socket in the run's
private folder), as two real computers would: on one shared bus each agent's main loop would also
receive and hand out every signal of the other, work no computer does. Each agent's threads' CPU
per file of a phase is told by thread name (from /proc). The CPU of each side's process is that
of its whole process tree (a Syncthing node that lowers its priority runs its worker in a
process group of its own, beside the monitor that started it).

Not a test (never part of CTest): nothing is asserted on a time; it exits non-zero when a side
could not be run or B's files differ from A's. Everything lives in temporary folders removed at
the end (also on Ctrl-C), every process it starts is stopped, and all traffic stays on loopback
(checked with `ss` while the nodes run).
"""
import argparse
import hashlib
import json
import os
import plistlib
import random
import shutil
import socket
import subprocess
import sys
import time
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "emulator"))

OLD = 1500000000  # past modification times: never "racy" for either side's scan
POLL = 0.1  # seconds between two looks at B's folder
STALL_LOOK = 5.0  # seconds between two looks at the bytes below B's folder, while waiting
FOLDER_ID = "bench"
SYNCTHING_DEFAULT_DELAY = 10  # Syncthing's own fsWatcherDelayS


def say(text):
    print(text, flush=True)


# --- the data set ---------------------------------------------------------------------------------

class DataSet:
    """Source files made once in a private folder: phase -> {relative path: (size, mtime, md5)}."""

    def __init__(self, root, files, big_mib):
        self.root = root
        self.phases = [("small files", {}), ("big file", {})]
        rng = random.Random(48)
        small = self.phases[0][1]
        for i in range(files):
            rel = os.path.join("d%02d" % (i % 10), "e%02d" % (i // 10 % 10), "file-%05d.bin" % i)
            small[rel] = self._write(rel, rng.randint(1024, 64 * 1024), OLD + i)
        if not small:
            self.phases.pop(0)
        if big_mib > 0:
            self.phases[-1][1]["big/large-%d-MiB.bin" % big_mib] = self._write(
                "big/large-%d-MiB.bin" % big_mib, big_mib << 20, OLD + files + 1)
        else:
            self.phases = [p for p in self.phases if p[0] != "big file"]

    def _write(self, rel, size, mtime):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        digest = hashlib.md5()
        with open(path, "wb") as f:
            left = size
            while left:
                block = os.urandom(min(left, 16 << 20))
                digest.update(block)
                f.write(block)
                left -= len(block)
        os.utime(path, (mtime, mtime))
        return size, mtime, digest.hexdigest()

    @property
    def total_bytes(self):
        return sum(v[0] for _, files in self.phases for v in files.values())


def stage(data, files, staging):
    """Copies of a phase's files beside the destination (same file system), written out."""
    shutil.rmtree(staging, ignore_errors=True)
    for rel in files:
        os.makedirs(os.path.dirname(os.path.join(staging, rel)), exist_ok=True)
        shutil.copy2(os.path.join(data.root, rel), os.path.join(staging, rel))
    os.sync()


def place(files, staging, folder):
    """The phase's files moved into the watched folder: its folders first, then every file."""
    for rel in files:
        os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
        os.rename(os.path.join(staging, rel), os.path.join(folder, rel))


def arrived(folder, files, pending, whole=False):
    """Takes out of pending (relative paths, in the order they were placed) each file that lists
    at B with its size and modification time; unless whole, stops at the first that does not, so
    a look while waiting is cheap (the files arrive roughly in order)."""
    for rel in list(pending):
        size, mtime, _ = files[rel]
        try:
            st = os.stat(os.path.join(folder, rel))
            there = st.st_size == size and int(st.st_mtime) == mtime
        except OSError:
            there = False
        if there:
            del pending[rel]
        elif not whole:
            return


def bytes_below(folders):
    """The bytes of every file below the folders, hidden ones too (a transfer's partial file grows
    there before the file lists)."""
    total = 0
    for top in folders:
        for parent, _, names in os.walk(top):
            for name in names:
                try:
                    total += os.lstat(os.path.join(parent, name)).st_size
                except OSError:
                    continue
    return total


def missing_text(folder, files, pending):
    """The files B lacks, named (the first 20), each as B has it if at all."""
    arrived(folder, files, pending, whole=True)
    lines = []
    for rel in sorted(pending)[:20]:
        size, mtime, _ = files[rel]
        try:
            st = os.stat(os.path.join(folder, rel))
            there = "has %d bytes, time %d" % (st.st_size, int(st.st_mtime))
        except OSError:
            there = "absent"
        lines.append("%s (%d bytes, time %d): %s" % (rel, size, mtime, there))
    more = len(pending) - len(lines)
    return "\n    ".join(lines) + ("\n    ... and %d more" % more if more > 0 else "")


def check_equal(folder, data):
    """B's files against the source: every one byte-equal, nothing else (hidden names aside)."""
    expected = {rel: v for _, files in data.phases for rel, v in files.items()}
    found = set()
    for parent, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in names:
            if not name.startswith("."):
                found.add(os.path.relpath(os.path.join(parent, name), folder))
    problems = ["unexpected %s" % rel for rel in sorted(found - set(expected))]
    for rel, (size, _, md5) in sorted(expected.items()):
        digest = hashlib.md5()
        try:
            with open(os.path.join(folder, rel), "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
        except OSError as e:
            problems.append("%s: %s" % (rel, e))
            continue
        if digest.hexdigest() != md5:
            problems.append("%s differs" % rel)
    return problems


def tree_members(root):
    """Each process of a child's process tree (the child and every descendant, whatever process
    group or session it moved to: Syncthing's worker leaves its monitor's group when it lowers its
    own priority): pid -> stat fields after the name."""
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stats[int(entry)] = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
    members, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in stats and pid not in members:
            members[pid] = stats[pid]
            todo += [child for child, fields in stats.items() if int(fields[1]) == pid]
    return members


def cpu_seconds(root):
    """User and system CPU of a child's process tree, with that of its descendants that ended
    and were waited for."""
    ticks = sum(int(f[11]) + int(f[12]) + int(f[13]) + int(f[14]) for f in tree_members(root).values())
    return ticks / os.sysconf("SC_CLK_TCK")


def own_cpu(pid):
    """User and system CPU of one process alone (the emulator's interpreter without the TLS
    fronts it starts): (user, system) seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0, 0.0
    return int(fields[11]) / os.sysconf("SC_CLK_TCK"), int(fields[12]) / os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """User and system CPU of each thread of one process, summed by thread name: name -> seconds."""
    threads = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return threads
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                text = f.read()
        except OSError:
            continue  # ended meanwhile
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        threads[name] = threads.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return threads


def thread_cpu_text(before, after, files):
    """The threads' CPU of a span per file, busiest first (a thread that ended meanwhile is not
    counted)."""
    used = {name: after[name] - before.get(name, 0.0) for name in after}
    busy = sorted(((spent, name) for name, spent in used.items() if spent > 0), reverse=True)
    return "%.2f ms a file: %s" % (1000.0 * sum(used.values()) / files, ", ".join(
        "%s %.2f" % (name, 1000.0 * spent / files) for spent, name in busy))


def remote_peers(roots):
    """TCP and UDP sockets of the given process trees with an end that is not loopback (ss's
    view); listening on a wildcard address counts too."""
    out = subprocess.run(["ss", "-tunapH"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    wanted = {"pid=%d," % p for r in roots for p in tree_members(r)}
    bad = []
    for line in out.splitlines():
        if not any(w in line for w in wanted):
            continue
        local, peer = line.split()[4:6]
        # A peer of "*" (a listening or unconnected socket) is no end; a local wildcard is.
        ends = [local] if peer.endswith(":*") else [local, peer]
        if not all(e.rsplit(":", 1)[0].strip("[]").startswith(("127.", "::1", "::ffff:127.")) for e in ends):
            bad.append(line)
    return bad


def traffic_rates(before, after, took):
    """The emulator's message and byte rates over a phase: each way and together."""
    def rate(key):
        return (after[key] - before[key]) / took
    messages = rate("frames_received") + rate("frames_sent")
    mbytes = (rate("bytes_received") + rate("bytes_sent")) / 1e6
    return ("emulator %.0f messages/s (%.0f in, %.0f out), %.1f MB/s (%.1f in, %.1f out); "
            "%d messages, %.1f MB in the phase" % (
                messages, rate("frames_received"), rate("frames_sent"), mbytes, rate("bytes_received") / 1e6,
                rate("bytes_sent") / 1e6, messages * took, mbytes * took))


def run_phases(label, data, a_folder, b_folder, staging, pids, limit, stall, traffic=None, own=None, threads=None,
               b_partials=()):
    """Each phase timed from its first file placed in A until all of it lists at B; traffic,
    when given, tells the emulator's message and byte counts; own, a pid whose own CPU (its
    children's aside) is told per phase; threads, {label: pid} whose threads' CPU is told per
    phase. A phase that makes no progress for stall seconds (no file arrives and no byte is
    added below B's folder or b_partials, where B's transfers grow), or lasts more than limit,
    ends the run with the files B lacks named."""
    times = []
    cpu_before = {p: cpu_seconds(p) for p in pids.values()}
    for name, files in data.phases:
        stage(data, files, staging)
        counted = traffic() if traffic else None
        own_before = own_cpu(own) if own else None
        threads_before = {who: thread_cpu(p) for who, p in (threads or {}).items()}
        started, wall = time.monotonic(), time.time()
        place(files, staging, a_folder)
        placed = time.monotonic() - started
        deadline = started + limit
        pending = dict.fromkeys(files)
        progress, moved, looked = None, started, started
        arrived(b_folder, files, pending)
        while pending:
            now = time.monotonic()
            if now - looked >= STALL_LOOK:
                # Bytes are looked at now and then only: a walk of B's folder is not cheap.
                looked = now
                seen = (len(pending), bytes_below([b_folder, *b_partials]))
                if seen != progress:
                    progress, moved = seen, now
            if now > deadline or now - moved > stall:
                why = "in %g s" % limit if now > deadline else "and nothing moved for %g s" % stall
                missing = missing_text(b_folder, files, pending)
                raise RuntimeError("%s: the %s did not reach B %s; %d of %d files missing at B:\n    %s" % (
                    label, name, why, len(pending), len(files), missing))
            time.sleep(POLL)
            arrived(b_folder, files, pending)
        took = time.monotonic() - started
        times.append(took)
        size = sum(v[0] for v in files.values())
        say("  %-10s %-12s %8.2f s  (%d files, %.1f MiB, %.1f MB/s; moving them into A took %.2f s; "
            "began at %s UTC, the clock of the logs)" % (
                label, name, took, len(files), size / 1048576.0, size / 1e6 / took, placed,
                time.strftime("%H:%M:%S", time.gmtime(wall)) + ".%03d" % (wall % 1 * 1000)))
        if traffic:
            # Asked once B has it all: the rates are over the timed span (a late answer or
            # two after it aside).
            say("  %-10s %-12s %s" % (label, "", traffic_rates(counted, traffic(), took)))
        if own:
            user, system = (now - then for now, then in zip(own_cpu(own), own_before))
            say("  %-10s %-12s the emulator's own process (its TLS fronts aside): %.1f s of CPU (user %.1f, "
                "system %.1f), %.2f ms a file" % (label, "", user + system, user, system,
                                                  1000.0 * (user + system) / len(files)))
        for who, p in (threads or {}).items():
            say("  %-10s %-12s %s's threads: %s" % (label, "", who, thread_cpu_text(threads_before[who], thread_cpu(p),
                                                                                   len(files))))
    cpu = {who: cpu_seconds(p) - cpu_before[p] for who, p in pids.items()}
    say("  %-10s CPU while timed: %s" % (label, ", ".join("%s %.1f s" % kv for kv in cpu.items())))
    bad = remote_peers(pids.values())
    if bad:
        raise RuntimeError("%s: traffic beyond loopback:\n%s" % (label, "\n".join(bad)))
    problems = check_equal(b_folder, data)
    if problems:
        raise RuntimeError("%s: B's folder differs from the source:\n  %s" % (label, "\n  ".join(problems[:20])))
    say("  %-10s B's folder is byte-equal to the source (MD5 of every file, outside the timing)" % label)
    return times


# --- ours: two agents and the emulator ------------------------------------------------------------

class Scope:
    """What the e2e harness's computers expect of a test case: cleanups and checks."""

    def __init__(self):
        self.cleanups = []

    def id(self):
        return "two_agent_sync_bench"

    def addCleanup(self, function, *args, **kwargs):
        self.cleanups.append((function, args, kwargs))

    def close(self):
        while self.cleanups:
            function, args, kwargs = self.cleanups.pop()
            try:
                function(*args, **kwargs)
            except Exception as e:  # one failed cleanup must not leave the others undone
                say("  cleanup: %s" % e)

    def assertTrue(self, value, message=None):
        if not value:
            raise RuntimeError(message or "not true")

    def assertLess(self, a, b, message=None):
        self.assertTrue(a < b, message)

    def assertEqual(self, a, b, message=None):
        self.assertTrue(a == b, message or "%r != %r" % (a, b))

    def fail(self, message):
        raise RuntimeError(message)


def session_bus(scope, work, name):
    """A session bus of one computer's own (a dbus-daemon stopped by the scope's cleanup, or with
    this process at the latest); its address."""
    import children
    folder = os.path.join(work, "bus-" + name)
    os.makedirs(folder, mode=0o700)
    daemon = children.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                             "--address=unix:dir=" + folder, "--print-address=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, grace=5)
    scope.addCleanup(daemon.stop)
    address = daemon.stdout.readline().strip()  # printed once it listens; nothing when it ended
    if not address:
        raise RuntimeError("the session bus of %s did not start (exit %s)" % (name, daemon.wait(5)))
    return address


def run_ours(args, data, limit):
    os.environ["ZMR_AGENT"] = args.agent
    import children
    from session_harness import EmulatorProcess
    from test_two_computers import computer_accounts
    from test_two_way_agents import Agent

    scope = Scope()
    work = children.private_folder("zmr-bench-ours-")
    scope.addCleanup(children.remove_folder, work)
    try:
        front = None if args.no_tls_front else args.tls_front
        if front and not os.access(front, os.X_OK):
            say("  (no %s: the emulator runs its own TLS)" % front)
            front = None
        # The emulator of the e2e suites, with the TLS of each connection in the C++ front when
        # built (Python's ssl module bounds what one connection carries well below the agents).
        accounts = computer_accounts(scope, "AB")
        emu = EmulatorProcess(accounts, extra_args=["--tls-front", front] if front else [])
        scope.addCleanup(emu.close)
        emu.control("team_user", user_id="501", name="Ann", rcids=[a.rcid for a in accounts])
        a, b = (Agent(scope, emu, account, "501") for account in accounts)
        for name, agent in (("A", a), ("B", b)):
            agent.update_settings(trace_level=args.trace_level)
            agent.home.env["DBUS_SESSION_BUS_ADDRESS"] = session_bus(scope, work, name)
        pid = emu.control("project_add", owner="501", name="Bench", members={})["projectid"]
        for agent in (a, b):
            agent.start()
            emu.control("fanout_subscribe", rcid=agent.rcid, projectid=pid)
        deadline = time.monotonic() + 120
        while not all(os.path.isdir(agent.path("Bench")) for agent in (a, b)):
            if time.monotonic() > deadline:
                raise RuntimeError("the project folders did not appear\n%s\n%s" % (a.dump(), b.dump()))
            time.sleep(0.2)
        time.sleep(2)  # past the subscription's first scan on both sides
        # The staging folder is beside A's projects folder: the same file system, outside every
        # watched folder.
        staging = os.path.join(a.home.root, "staging")
        pids = {"agent A": a.agent.pid, "agent B": b.agent.pid, "emulator": emu.proc.pid}
        times = run_phases("ours", data, a.path("Bench"), b.path("Bench"), staging, pids, limit, args.stall,
                           b_partials=[os.path.join(b.projects, ".FileCache")],
                           traffic=lambda: emu.control("traffic"), own=emu.proc.pid,
                           threads={"agent A": a.agent.pid, "agent B": b.agent.pid})
        for agent in (a, b):
            agent.stop()
            if args.keep_logs:
                os.makedirs(args.keep_logs, exist_ok=True)
                shutil.copy(agent.home.log_path, os.path.join(args.keep_logs, "agent-%s.log" % agent.rcid))
        if args.keep_logs:
            shutil.copy(emu.state["events"], os.path.join(args.keep_logs, "emulator-events.jsonl"))
        return times
    finally:
        scope.close()


# --- Syncthing ------------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ensure_syncthing():
    if shutil.which("syncthing"):
        return
    say("syncthing is not installed: installing Debian's package with apt-get")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "syncthing"], env=env, check=True, stdout=subprocess.DEVNULL)


class Node:
    def __init__(self, work, name):
        import children
        self.name = name
        self.home = os.path.join(work, name, "home")
        self.folder = os.path.join(work, name, "folder")
        os.makedirs(self.folder)
        self.env = dict(os.environ, HOME=os.path.join(work, name), STNOUPGRADE="1", STNORESTART="1",
                        STNODEFAULTFOLDER="1", STTRACE="", all_proxy="", http_proxy="", https_proxy="")
        subprocess.run(["syncthing", "generate", "--home", self.home, "--no-default-folder", "--skip-port-probing"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.config = os.path.join(self.home, "config.xml")
        tree = ET.parse(self.config)
        self.device_id = tree.getroot().find("device").get("id")
        self.api_key = tree.getroot().find("gui/apikey").text
        self.listen = free_port()
        self.gui = free_port()
        self.proc = None
        self.children = children

    def configure(self, peer, watcher_delay, low_priority):
        tree = ET.parse(self.config)
        root = tree.getroot()
        options = root.find("options")
        for key, value in (("listenAddress", "tcp://127.0.0.1:%d" % self.listen),
                           ("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
                           ("relaysEnabled", "false"), ("natEnabled", "false"), ("urAccepted", "-1"),
                           ("autoUpgradeIntervalH", "0"), ("crashReportingEnabled", "false"),
                           ("startBrowser", "false"), ("setLowPriority", "true" if low_priority else "false"),
                           ("stunKeepaliveStartS", "0"), ("announceLANAddresses", "false")):
            element = options.find(key)
            if element is None:
                element = ET.SubElement(options, key)
            element.text = value
        for extra in options.findall("listenAddress")[1:] + options.findall("globalAnnounceServer"):
            options.remove(extra)
        root.find("gui/address").text = "127.0.0.1:%d" % self.gui
        other = ET.SubElement(root, "device", id=peer.device_id, name=peer.name, compression="metadata",
                              introducer="false")
        ET.SubElement(other, "address").text = "tcp://127.0.0.1:%d" % peer.listen
        folder = ET.Element("folder", id=FOLDER_ID, label=FOLDER_ID, path=self.folder, type="sendreceive",
                            rescanIntervalS="3600", fsWatcherEnabled="true", fsWatcherDelayS=str(watcher_delay),
                            ignorePerms="false", autoNormalize="true")
        for device in (self.device_id, peer.device_id):
            ET.SubElement(folder, "device", id=device)
        root.insert(0, folder)
        tree.write(self.config)

    def start(self):
        self.proc = self.children.start(
            ["syncthing", "serve", "--home", self.home, "--no-browser", "--no-restart", "--no-upgrade",
             "--logfile", os.path.join(self.home, "syncthing.log")],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, grace=30)

    def rest(self, path):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.gui, path),
                                         headers={"X-API-Key": self.api_key})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=5) as answer:
            return json.load(answer)

    def ready(self, peer):
        try:
            connections = self.rest("/rest/system/connections")["connections"]
            status = self.rest("/rest/db/status?folder=" + FOLDER_ID)
        except (OSError, ValueError, KeyError):
            return False
        return connections.get(peer.device_id, {}).get("connected") and status.get("state") == "idle"

    def stop(self):
        if self.proc:
            self.proc.stop()
            self.proc = None


def run_syncthing(args, data, limit, label, watcher_delay, low_priority):
    import children
    ensure_syncthing()
    version = subprocess.run(["syncthing", "--version"], stdout=subprocess.PIPE, text=True).stdout.strip()
    say("  %s  %s; watcher delay %d s, %s priority" % (label, version, watcher_delay,
                                                      "low" if low_priority else "normal"))
    work = children.private_folder("zmr-bench-syncthing-")
    nodes = []
    try:
        a, b = Node(work, "A"), Node(work, "B")
        nodes = [a, b]
        a.configure(b, watcher_delay, low_priority)
        b.configure(a, watcher_delay, low_priority)
        for node in nodes:
            node.start()
        deadline = time.monotonic() + 120
        while not (a.ready(b) and b.ready(a)):
            for node in nodes:
                if node.proc.poll() is not None:
                    raise RuntimeError("syncthing %s ended (exit %s)" % (node.name, node.proc.returncode))
            if time.monotonic() > deadline:
                raise RuntimeError("the Syncthing nodes did not connect")
            time.sleep(0.2)
        time.sleep(2)  # as on our side
        pids = {"node A": a.proc.pid, "node B": b.proc.pid}
        return run_phases(label, data, a.folder, b.folder, os.path.join(work, "staging"), pids, limit, args.stall)
    finally:
        for node in nodes:
            node.stop()
        children.remove_folder(work)


# --- main -----------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=os.path.join(ROOT, "build", "release", "bin", "zmrAgent"))
    parser.add_argument("--tls-front", default=None,
                        help="zmremu-tlsfront for the emulator (default: beside the agent)")
    parser.add_argument("--no-tls-front", action="store_true", help="the emulator's own TLS")
    parser.add_argument("--files", type=int, default=10000, help="small files (default 10000)")
    parser.add_argument("--big-mib", type=int, default=1024, help="the big file's size, 0 for none")
    parser.add_argument("--only", choices=("ours", "syncthing"))
    parser.add_argument("--syncthing-watcher-delay", type=int, default=3,
                        help="seconds Syncthing gathers changes before it scans in the like-for-like run "
                             "(default 3, as the agent does)")
    parser.add_argument("--no-syncthing-defaults", action="store_true",
                        help="leave out the run with Syncthing's own defaults (watcher delay %d s, low priority)"
                             % SYNCTHING_DEFAULT_DELAY)
    parser.add_argument("--trace-level", type=int, default=3, help="the agents' (default 3, the product's)")
    parser.add_argument("--keep-logs", metavar="DIR", help="copy the agents' logs and the emulator's events here before their homes go")
    parser.add_argument("--limit", type=float, default=1800.0, help="seconds for a phase to arrive")
    parser.add_argument("--stall", type=float, default=180.0,
                        help="seconds a phase may go without a file arriving or a byte added at B (default 180)")
    args = parser.parse_args()
    args.agent = os.path.abspath(args.agent)
    if args.tls_front is None:
        args.tls_front = os.path.join(os.path.dirname(args.agent), "zmremu-tlsfront")

    if args.only != "syncthing" and not os.access(args.agent, os.X_OK):
        sys.exit("no agent at %s (build it: cmake --build build/release --target zmrAgent zmremu-tlsfront)"
                 % args.agent)
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
    import children
    source = children.private_folder("zmr-bench-source-")
    try:
        started = time.monotonic()
        data = DataSet(source, args.files, args.big_mib)
        say("data set: %d small files (1-64 KiB) in 100 folders%s, %.1f MiB in all (made in %.1f s)" % (
            args.files, ", one file of %d MiB" % args.big_mib if args.big_mib else "",
            data.total_bytes / 1048576.0, time.monotonic() - started))
        say("timed: from the first file moved into A's folder until B's folder lists all of them; "
            "process start-up paid by neither side (every process is started and idle before); "
            "source warm in the page cache, nothing dirty, on both sides")
        results = {}
        if args.only != "syncthing":
            say("ours: two zmrAgent (%s) and the emulator on 127.0.0.1" % args.agent)
            results["ours"] = run_ours(args, data, args.limit)
        if args.only != "ours":
            say("syncthing: two nodes on 127.0.0.1, like for like")
            results["syncthing"] = run_syncthing(args, data, args.limit, "syncthing", args.syncthing_watcher_delay,
                                                 low_priority=False)
            if not args.no_syncthing_defaults:
                say("syncthing: two nodes on 127.0.0.1, with Syncthing's own defaults")
                results["st default"] = run_syncthing(args, data, args.limit, "st default", SYNCTHING_DEFAULT_DELAY,
                                                      low_priority=True)
    finally:
        children.remove_folder(source)

    if "ours" in results and len(results) > 1:
        say("")
        names = [name for name, _ in data.phases] + ["all"]
        for i, name in enumerate(names):
            ours = sum(results["ours"]) if name == "all" else results["ours"][i]
            for label in ("syncthing", "st default"):
                if label in results:
                    theirs = sum(results[label]) if name == "all" else results[label][i]
                    say("two-way sync, %-11s ours %8.2f s   %-10s %8.2f s   ratio %5.2f" % (
                        name, ours, label, theirs, theirs / ours))
        say("(ratio = Syncthing's time / ours: above 1 ours is faster; neither pays process start-up; "
            "\"syncthing\" is set like ours, \"st default\" with Syncthing's own defaults: watcher delay %d s, "
            "low priority)" % SYNCTHING_DEFAULT_DELAY)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        say("failed: %s" % e)
        sys.exit(1)
