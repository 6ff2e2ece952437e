"""The service emulator run by argv for the session tests, with its control socket and its
events, and the test account's client settings written by the emulator's own helper."""
import json
import os
import socket
import subprocess
import sys
import time
import types
import unittest

from agent_harness import EMULATOR_DIR, LIMIT, AgentHome, BusMonitor, agent_path, children, require_bus_and_agent
from zmremu import Account, read_events, write_client_settings
from zmremu.clientsettings import write_plist  # noqa: E402

# The agent's session waits are multiplied by this (the test-only ZMR_SESSION_TIME_SCALE):
# 300 s become 15 s, the 15 s login timer 0.75 s.
TIME_SCALE = 0.05


class EmulatorProcess:
    def __init__(self, accounts, ping_interval=300, extra_hosts=(), extra_args=()):
        # The state folder holds the service's private key: it goes with the emulator.
        self.dir = children.private_folder("zmr-emu-")
        args = [sys.executable, "-m", "zmremu", "--ports", "0,0", "--state-dir", self.dir, "--session",
                "--ping-interval", str(ping_interval)]
        for host in extra_hosts:
            args += ["--extra-host", host]
        args += list(extra_args)
        for a in accounts:
            args += ["--account", "rcid=" + a.rcid, "key=" + a.key, "email=" + a.email,
                     "agent_id=" + a.agent_id, "account_id=" + a.account_id] + ["%s=%s" % kv for kv in a.settings.items()]
        env = dict(os.environ)
        env["PYTHONPATH"] = EMULATOR_DIR
        try:
            self.proc = children.start(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            state_path = os.path.join(self.dir, "state.json")
            deadline = time.monotonic() + LIMIT
            while not os.path.exists(state_path):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    ended = self.proc.poll() is not None
                    why = self.proc.stderr.read().decode() if ended else "no state file in %g s" % LIMIT
                    self.proc.stop()
                    raise RuntimeError("emulator did not start: %s" % why)
                time.sleep(0.05)
        except BaseException:
            children.remove_folder(self.dir)
            raise
        with open(state_path) as f:
            self.state = json.load(f)
        self.ports = self.state["ports"]
        self.fingerprint = self.state["fingerprint"]

    def control(self, op, **args):
        request = dict(op=op, **args)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(LIMIT)
            s.connect(self.state["control"])
            s.sendall((json.dumps(request) + "\n").encode())
            # Grown in place: a project model of thousands of items is tens of megabytes, which
            # joining bytes chunk by chunk would copy over and over.
            answer = bytearray()
            while not answer.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                answer += chunk
        reply = json.loads(answer)
        if not reply.get("ok"):
            raise RuntimeError("control %s failed: %s" % (op, reply.get("error")))
        return reply

    def events(self, name=None):
        try:
            events = read_events(self.state["events"])
        except FileNotFoundError:
            return []
        return [e for e in events if name is None or e.get("event") == name]

    def wait_events(self, name, count=1, limit=LIMIT, where=lambda e: True):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            found = [e for e in self.events(name) if where(e)]
            if len(found) >= count:
                return found
            time.sleep(0.05)
        return [e for e in self.events(name) if where(e)]

    def close(self):
        self.proc.stop()
        children.remove_folder(self.dir)


def poll(done, limit, step=0.2):
    """done()'s first true value within limit seconds, else its last value."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(step)
    return done()


def write_account(home, emulator, account, host="127.0.0.1", master_project_folder="", extra=None):
    """The account's settings and key where the agent with this account's id reads them (extra:
    settings in place of trace level 4)."""
    view = types.SimpleNamespace(ports=emulator.ports, fingerprint=emulator.fingerprint)
    paths = write_client_settings(account, view, config_home=home.env["XDG_CONFIG_HOME"],
                                  data_home=home.env["XDG_DATA_HOME"], host=host,
                                  master_project_folder=master_project_folder,
                                  extra={"trace_level": 4} if extra is None else extra)
    if not os.path.exists(paths.server_info):
        # The built-in web API host is a public one: here a loopback port where nothing listens.
        write_plist(paths.server_info, {"api_server": "127.0.0.1:1"})
    return paths


class AgentSessionCase(unittest.TestCase):
    """A temporary home with the session time scale, a bus monitor, and an agent and emulator
    that the test may start (self.agent, self.emu) and that are stopped after it."""

    _counter = [0]

    @classmethod
    def setUpClass(cls):
        require_bus_and_agent()

    def setUp(self):
        AgentSessionCase._counter[0] += 1
        # Agent ids of their own: the bus is shared with other tests.
        self.serial = "%d%02d" % (os.getpid() % 100000, AgentSessionCase._counter[0])
        self.home = AgentHome()
        self.addCleanup(self.home.cleanup)
        self.home.env["ZMR_SESSION_TIME_SCALE"] = str(TIME_SCALE)
        self.monitor = BusMonitor(self.home.env, agent_ids=[self.serial])
        self.addCleanup(self.monitor.close)
        self.agent = None
        self.emu = None
        self.addCleanup(self._stop_children)

    def _stop_children(self):
        # A cleanup, not tearDown: it also runs when setUp or the test fails half-way.
        if self.agent:
            self.agent.stop()
        if self.emu:
            self.emu.close()
        # Builds made for tests refuse, and log, every connection outside loopback.
        refused = [m for m in self.home.messages() if "Loopback guard" in m]
        self.assertEqual(refused, [], "the agent aimed beyond loopback")


def start_logged_in_agent(case, prefix=()):
    """Starts the case's agent (behind the command prefix, if any) and waits until the emulator
    has accepted one more login than before."""
    before = len(case.emu.events("login"))
    if prefix:
        case.agent = children.start([*prefix, agent_path(), case.serial], env=case.home.env, grace=LIMIT,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    else:
        case.agent = case.home.start_agent(case.serial)
    # A ThreadSanitizer agent on a loaded machine has been seen spending over half a minute
    # between its start and its login; nothing else is waited for here.
    logins = case.emu.wait_events("login", before + 1, limit=3 * LIMIT, where=lambda e: e.get("verdict") == "ok")
    case.assertGreater(len(logins), before, case.dump())


def start_sync_agent(case, sync_on=True, trace_level=4, before_start=None, start=None, ready_log=None,
                     ready_limit=LIMIT):
    """The case's account (case.account) on a new emulator (case.emu), its settings (case.paths)
    with the master project folder case.projects and two-way sync on or off, and its agent started
    and logged in. before_start runs once the settings are written; start replaces
    start_logged_in_agent; ready_log is a log text to wait for after the login (the sync module
    started, say), awaited ready_limit seconds. trace_level None leaves the agent's own default."""
    case.account = Account(rcid="R" + case.serial, key="k-" + case.serial, agent_id=case.serial)
    case.emu = EmulatorProcess([case.account])
    case.projects = os.path.join(case.home.root, "Projects")
    os.makedirs(case.projects)
    extra = {"two_way_sync": sync_on}
    if trace_level is not None:
        extra["trace_level"] = trace_level
    case.paths = write_account(case.home, case.emu, case.account, master_project_folder=case.projects, extra=extra)
    if before_start:
        before_start()
    (start or (lambda: start_logged_in_agent(case)))()
    if ready_log:
        case.assertTrue(case.home.wait_for_log(ready_log, ready_limit), case.dump())


__all__ = ["Account", "AgentSessionCase", "EmulatorProcess", "TIME_SCALE", "start_logged_in_agent",
           "start_sync_agent", "write_account"]
