"""Runs the real agent with a private home and watches its log and its bus notifications."""
import ctypes
import os
import plistlib
import signal
import subprocess
import sys
import threading
import time
import unittest

EMULATOR_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emulator")
sys.path.insert(0, EMULATOR_DIR)

import children  # noqa: E402  (the tests' one start and stop of child processes)

LOG_NAME = "BrimoQuillfen.log"
PRODUCT = "com.brimo.zmr"
LIMIT = 30.0  # seconds; only reached when something is wrong


def agent_path():
    path = os.environ.get("ZMR_AGENT")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("ZMR_AGENT does not name the built zmrAgent")
    return path


def require_bus_and_agent():
    """For setUpClass: skips the class without a session bus, fails it without the agent."""
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise unittest.SkipTest("no session bus")
    agent_path()


def become_subreaper():
    """Orphans below this process are adopted by it, not by 1: the agent must still notice
    that its parent has gone, and this process can collect its exit status."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


# Threads GLib makes for the session bus and its own work; they carry GLib's names.
GLIB_THREADS = ("gmain", "gdbus", "pool-spawner", "gio-launch-desk")


def thread_names(pid):
    """The name of every thread of the process, the main thread's first."""
    names = []
    for tid in sorted(int(t) for t in os.listdir("/proc/%d/task" % pid)):
        try:
            with open("/proc/%d/task/%d/comm" % (pid, tid), encoding="utf-8", errors="replace") as f:
                names.append((tid != pid, f.read().rstrip("\n")))
        except FileNotFoundError:
            continue  # ended meanwhile
    return [name for _, name in sorted(names, key=lambda n: n[0])]


def unnamed_threads(pid):
    """The threads that are not the main thread (the program's name) and carry neither an
    agent thread's name ("zmr-…") nor one of GLib's: a thread made without a name shows its
    creator's name, usually the program's."""
    names = thread_names(pid)
    odd = [] if names[:1] == ["zmrAgent"] else names[:1]
    rest = names[1:]
    # ThreadSanitizer's runtime starts a background thread of its own before main, so it carries
    # the program's name; the agent under test runs with TSAN_OPTIONS set only in that build.
    if os.environ.get("TSAN_OPTIONS") and "zmrAgent" in rest:
        rest.remove("zmrAgent")
    return odd + [n for n in rest if not n.startswith("zmr-") and n not in GLIB_THREADS]


class AgentHome:
    """A temporary HOME with the XDG folders inside, and the account settings of one agent."""

    def __init__(self):
        self.root = children.private_folder("zmr-e2e-")
        self.env = dict(os.environ)
        self.env["HOME"] = self.root
        for var, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_STATE_HOME", ".local/state"),
                         ("XDG_DATA_HOME", ".local/share"), ("XDG_CACHE_HOME", ".cache")):
            self.env[var] = os.path.join(self.root, sub)
            os.makedirs(self.env[var], mode=0o700, exist_ok=True)
        # A quiet machine for the agent's load monitor (test builds read /proc from here): the
        # real load of a busy test machine would hold the share-info worker back for minutes.
        load_root = os.path.join(self.root, "load")
        os.makedirs(os.path.join(load_root, "proc"), mode=0o700)
        with open(os.path.join(load_root, "proc", "stat"), "w") as f:
            f.write("cpu  100 0 100 100000 0 0 0 0 0 0\n")
        with open(os.path.join(load_root, "proc", "diskstats"), "w") as f:
            f.write("")
        self.env["ZMR_TEST_LOAD_ROOT"] = load_root

    def cleanup(self):
        children.remove_folder(self.root)

    def account_folder(self, agent_id):
        base = os.path.join(self.env["XDG_CONFIG_HOME"], PRODUCT)
        return base if agent_id == "1" else os.path.join(base, "account_" + agent_id)

    def write_account(self, agent_id, **settings):
        folder = self.account_folder(agent_id)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        values = {"server": "127.0.0.1", "rcid": "e2e-" + agent_id, "trace_level": 4}
        values.update(settings)
        with open(os.path.join(folder, "user_info.plist"), "wb") as f:
            plistlib.dump(values, f)
        return folder

    @property
    def log_path(self):
        return os.path.join(self.env["XDG_STATE_HOME"], PRODUCT, LOG_NAME)

    def log_lines(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def messages(self):
        """The message part of each log line (after the "[thread|agent] " prefix)."""
        out = []
        for line in self.log_lines():
            marker = "] "
            at = line.find("|")
            end = line.find(marker, at) if at >= 0 else -1
            out.append(line[end + len(marker):] if end >= 0 else line)
        return out

    def wait_for_log(self, text, limit=LIMIT, since=0):
        """Whether a line holding text is logged within limit seconds; since: the number of
        lines (of messages()) written before, which do not count (an agent started again)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if any(text in m for m in self.messages()[since:]):
                return True
            time.sleep(0.05)
        return False

    def start_agent(self, *args, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return children.start([agent_path(), *args], env=self.env, grace=LIMIT, **kwargs)


class BusMonitor:
    """dbus-monitor on the notifications of the agents; keeps each signal as (member, dict)."""

    def __init__(self, env, agent_ids=None):
        # The session bus is shared by every suite that runs at the same time: with agent_ids
        # given, a signal of any other agent is not seen (one without an agent id still is).
        self.agent_ids = None if agent_ids is None else set(agent_ids)
        self.proc = children.start(
            ["dbus-monitor", "--session", "type='signal',interface='com.velko.client'"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, grace=5)
        self.signals = []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        # The monitor prints its own name acquisition once it is connected.
        self.ready.wait(LIMIT)

    def _read(self):
        # A signal is recorded once its arguments have all arrived (its top-level array closed),
        # so that nobody reads a dictionary still filling in; one without such an array when the
        # next signal or the end of output comes.
        values, key, depth, pending = None, None, 0, None

        def record():
            with self.lock:
                self.signals.append(pending)

        for line in self.proc.stdout:
            self.ready.set()
            text = line.strip()
            if line.startswith("signal "):
                if pending is not None:
                    record()
                member = None
                for part in text.split(";"):
                    part = part.strip()
                    if part.startswith("member="):
                        member = part[len("member="):]
                values, key, depth = {}, None, 0
                pending = (member, values)
                continue
            if values is None:
                continue
            if text.endswith("["):
                depth += 1
            elif text == "]":
                depth -= 1
                if depth == 0 and pending is not None:
                    record()
                    pending = None
            if text.startswith("string ") and key is None:
                key = text[len("string "):].strip('"')
            elif text.startswith("variant") and key is not None:
                kind_value = text[len("variant"):].strip().split(None, 1)
                if len(kind_value) == 2:
                    kind, value = kind_value
                    values[key] = value.strip('"') if kind == "string" else value
                key = None
        if pending is not None:
            record()
        self.proc.stdout.close()

    def seen(self, member, **match):
        with self.lock:
            return [dict(v) for m, v in self.signals
                    if m == member and all(v.get(k) == str(w) for k, w in match.items())
                    and (self.agent_ids is None or v.get("agent-id") in self.agent_ids | {None})]

    def wait_for(self, member, limit=LIMIT, **match):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            found = self.seen(member, **match)
            if found:
                return found
            time.sleep(0.05)
        return []

    def close(self):
        # The reader ends at the monitor's end of output; its stream is closed after that.
        self.proc.signal_group(signal.SIGTERM)
        self.thread.join(5)
        self.proc.stop(grace=5)


def gvariant_text(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def emit_agent_event(env, agent_id, event_name, parameters=None):
    """Broadcasts the agent event as the programs do: one a{sv} of strings."""
    entries = {"agent-id": agent_id, "event_name": event_name, **(parameters or {})}
    text = "{" + ", ".join("%s: <%s>" % (gvariant_text(k), gvariant_text(v)) for k, v in entries.items()) + "}"
    subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr",
                    "--signal", "com.velko.client.AgentEvent", text],
                   env=env, check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)


def emit_settings_changed(env, agent_id, hint):
    subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr",
                    "--signal", "com.velko.client.SettingsChanged",
                    "{'agent-id': <'%s'>, 'hint': <%d>}" % (agent_id, hint)],
                   env=env, check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)


def wait_pid(pid, limit=LIMIT):
    """Exit status of a child (adopted orphans included); None when it did not end in time."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None
