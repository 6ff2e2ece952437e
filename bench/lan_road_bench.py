#!/usr/bin/env python3
"""The LAN road end to end: how long a big file written into computer A's project folder takes to
be whole in computer B's when B takes its content from A over the LAN, beside `openssl s_server`
and `openssl s_client` moving the same bytes over TLS on loopback, in the same run.

  - ours: two `zmrAgent` processes (their own homes, one account each, one user, numeric computer
    ids, `lan_transfer` on) subscribed to one project through the emulator's fan-out
    (tests/emulator, its TLS in `zmremu-tlsfront` when built), all on 127.0.0.1. A uploads the
    file to the service; the service tells B to fetch it from A ("fsahint") and sends none of its
    content (its served count for the file must stay 0, which is checked); B asks A for it over
    the LAN road (TLS between the agents) and places it;
  - the tool: `openssl s_server -naccept 1` writing what it receives into a file beside B's
    folder, and `openssl s_client` sending the source file to it (TLS 1.3, the suite OpenSSL puts
    first, which the agents' LAN connections negotiate too);
  - ours is timed from the file moved into A's folder until B's folder lists it with its size and
    modification time (B places a download whole, by rename); the tool from the start of
    `s_client` until `s_server` has written every byte and ended. Both copies are then compared
    with the source by MD5 (outside the timing). The source is copied beside A's folder first
    (same file system, untimed, written out with sync(2)), so both sides read it warm from the
    page cache with nothing dirty.

Process start-up: the tool pays `s_client`'s (its start-up, the TCP connect and the handshake
are inside its time; `s_server` is started and listening before the clock starts). Ours pays
none: both agents and the emulator run, logged in, and B's LAN connection to A is up before the
clock starts. Ours also pays what the LAN road needs before B can ask A at all: A's MD5 of the
file and its upload to the service, which commits a file only once it is whole. The program
prints those legs apart (the service holding the file, B's first LAN transfer item, the end).

It prints the ratio (the tool's time / ours: above 1 ours is faster; the goal is 0.7) and the CPU
each agent and the emulator used while timed (user + system, from /proc/<pid>/stat).

    bench/lan_road_bench.py [--agent build/release/bin/zmrAgent] [--mib 1024] [--rounds 1]
                            [--tool-rounds 3] [--trace-level 3] [--keep-logs DIR]

Not a test (never part of CTest): nothing is asserted on a time; it exits non-zero when a side
could not be run, a copy differs from the source or the service served content for the file.
It needs a session bus for the agents (it runs itself again under `dbus-run-session` when there
is none). Everything lives in temporary folders removed at the end (also on Ctrl-C), every process
it starts is stopped, and all traffic stays on loopback (checked with `ss` while they run).
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "emulator"))

from two_agent_sync_bench import OLD, Scope, cpu_seconds, remote_peers, say  # noqa: E402

POLL = 0.05  # seconds between two looks at B's folder
SUITE = "TLS_AES_256_GCM_SHA384"
PROJECT = "Bench"


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def make_source(folder, mib):
    """Random bytes (nothing for a compressor or a dedup to take), written out; (path, md5)."""
    path = os.path.join(folder, "large-%d-MiB.bin" % mib)
    digest = hashlib.md5()
    with open(path, "wb") as f:
        for _ in range(mib):
            block = os.urandom(1 << 20)
            digest.update(block)
            f.write(block)
    os.utime(path, (OLD, OLD))
    return path, digest.hexdigest()


def staged(source, folder, name):
    """A copy of the source in `folder` (same file system as the destination), written out."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    shutil.copy2(source, path)
    os.sync()
    return path


# --- the tool: openssl s_server and s_client ------------------------------------------------------

def make_certificate(folder):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", os.path.join(folder, "server.key"), "-out",
                    os.path.join(folder, "server.crt"), "-subj", "/CN=127.0.0.1", "-days", "2"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl_round(folder, source, size, md5):
    """One copy of the source over TLS on loopback: seconds from s_client's start until s_server
    has written every byte and ended; the copy is compared by MD5 afterwards."""
    import children
    target = os.path.join(folder, "received.bin")
    log = os.path.join(folder, "openssl.log")
    for _ in range(5):  # a port taken between the probe and the bind: another one
        port = free_port()
        with open(target, "wb") as out, open(log, "ab") as err:
            server = children.start(["openssl", "s_server", "-quiet", "-naccept", "1", "-accept",
                                     "127.0.0.1:%d" % port, "-cert", os.path.join(folder, "server.crt"),
                                     "-key", os.path.join(folder, "server.key"), "-tls1_3", "-ciphersuites",
                                     SUITE], stdin=subprocess.PIPE, stdout=out, stderr=err)
        # Its standard input stays open: at its end s_server would close the connection.
        deadline = time.monotonic() + 10
        while server.poll() is None and time.monotonic() < deadline and not listening(port):
            time.sleep(0.02)
        if server.poll() is None and listening(port):
            break
        server.stop()
    else:
        raise RuntimeError("openssl s_server did not listen (see %s)" % log)
    client = None
    try:
        with open(source, "rb") as data, open(log, "ab") as err:
            started = time.monotonic()
            client = children.start(["openssl", "s_client", "-quiet", "-no_ign_eof", "-nocommands", "-connect",
                                     "127.0.0.1:%d" % port, "-tls1_3", "-ciphersuites", SUITE],
                                    stdin=data, stdout=subprocess.DEVNULL, stderr=err)
            # s_server ends after its one connection, once s_client has sent everything and closed.
            while server.poll() is None:
                if client.poll() not in (None, 0):
                    raise RuntimeError("openssl s_client failed (exit %s, see %s)" % (client.returncode, log))
                time.sleep(0.005)
            took = time.monotonic() - started
    finally:
        for child in (client, server):
            if child is not None:
                child.stop()
    if os.path.getsize(target) != size or md5_of(target) != md5:
        raise RuntimeError("openssl: the received copy differs from the source (%d of %d bytes)" % (
            os.path.getsize(target), size))
    os.unlink(target)
    return took


def listening(port):
    needle = ":%04X " % port
    with open("/proc/net/tcp") as f:
        return any(needle in line and line.split()[3] == "0A" for line in f)


# --- ours: two agents with the LAN road, and the emulator -----------------------------------------

def lan_accounts(count):
    """Accounts of one user whose computer ids are numbers, as peer ids on the LAN are."""
    from session_harness import Account
    serial = "%05d" % (os.getpid() % 100000)
    return [Account(rcid="9%s%d" % (serial, n), key="k-lanbench-%s%d" % (serial, n),
                    agent_id="%s%d" % (serial, n)) for n in range(1, count + 1)]


class Ours:
    """The emulator and agents A and B, started, logged in and connected over the LAN."""

    def __init__(self, args, scope):
        os.environ["ZMR_AGENT"] = args.agent
        from agent_harness import BusMonitor
        from session_harness import EmulatorProcess
        from test_two_way_agents import Agent

        self.args, self.scope = args, scope
        front = None if args.no_tls_front else args.tls_front
        if front and not os.access(front, os.X_OK):
            say("  (no %s: the emulator runs its own TLS)" % front)
            front = None
        accounts = lan_accounts(2)
        self.emu = EmulatorProcess(accounts, extra_args=["--tls-front", front] if front else [])
        scope.addCleanup(self.emu.close)
        self.emu.control("team_user", user_id="501", name="Ann", rcids=[a.rcid for a in accounts])
        self.emu.control("lan_road", enable=True)
        self.a, self.b = (Agent(scope, self.emu, account, "501") for account in accounts)
        for agent in (self.a, self.b):
            agent.update_settings(trace_level=args.trace_level, lan_transfer=True)
        self.monitor = BusMonitor(self.b.home.env, agent_ids=[self.b.account.agent_id])
        scope.addCleanup(self.monitor.close)
        self.pid = self.emu.control("project_add", owner="501", name=PROJECT, members={})["projectid"]
        for agent in (self.a, self.b):
            agent.start()
            self.emu.control("fanout_subscribe", rcid=agent.rcid, projectid=self.pid)
        self.wait(lambda: all(os.path.isdir(agent.path(PROJECT)) for agent in (self.a, self.b)), "the project folders")
        self.wait(lambda: self.lan_events("connections", '"stat":"connected"'), "B connected to A over the LAN")
        time.sleep(2)  # past the subscription's first scan on both sides

    def wait(self, done, what, limit=120):
        deadline = time.monotonic() + limit
        while not done():
            if time.monotonic() > deadline:
                raise RuntimeError("%s: not within %g s\n%s\n%s" % (what, limit, self.a.dump(), self.b.dump()))
            time.sleep(0.2)

    def lan_events(self, lid, text=""):
        return [e for e in self.monitor.seen("AgentEvent", event_name="lan-event", lid=lid)
                if text in e.get("item", "")]

    def item(self, name):
        items = self.emu.control("project_model")["projects"][self.pid]["items"]
        return items.get(name)

    def round(self, source, size, md5, number, limit):
        """One file through A, the service's word and the LAN road to B; seconds and its legs."""
        name = "large-%d.bin" % number
        copy = staged(source, os.path.join(self.a.home.root, "staging"), name)
        mtime = OLD + number
        os.utime(copy, (mtime, mtime))
        target = self.b.path(PROJECT, name)
        pids = {"agent A": self.a.agent.pid, "agent B": self.b.agent.pid, "emulator": self.emu.proc.pid}
        cpu_before = {who: cpu_seconds(p) for who, p in pids.items()}
        transfers_before = len(self.lan_events("transfers"))
        legs = {}
        started = time.monotonic()
        os.rename(copy, self.a.path(PROJECT, name))
        next_look = started
        while True:
            now = time.monotonic()
            try:
                st = os.stat(target)
                if st.st_size == size and int(st.st_mtime) == mtime:
                    break
            except FileNotFoundError:
                pass
            if now > started + limit:
                raise RuntimeError("the file did not reach B in %g s\n%s\n%s" % (limit, self.a.dump(), self.b.dump()))
            if now >= next_look:
                # The legs are looked at less often than B's folder: each look is a question to
                # the emulator or the bus monitor.
                next_look = now + 0.25
                if "service" not in legs:
                    held = self.item(name)
                    if held and held.get("md5"):
                        legs["service"] = now - started
                if "lan" not in legs and len(self.lan_events("transfers")) > transfers_before:
                    legs["lan"] = now - started
            time.sleep(POLL)
        took = time.monotonic() - started
        cpu = {who: cpu_seconds(p) - cpu_before[who] for who, p in pids.items()}
        bad = remote_peers(pids.values())
        if bad:
            raise RuntimeError("traffic beyond loopback:\n%s" % "\n".join(bad))
        got = md5_of(target)
        if got != md5:
            raise RuntimeError("B's copy differs from the source (MD5 %s, source %s)" % (got, md5))
        fid = self.item(name)["id"]
        served = self.emu.control("lan_road")["served"].get(str(fid), 0)
        if served:
            raise RuntimeError("the service sent %d bytes of the file's content: not the LAN road" % served)
        return took, legs, cpu

    def close(self):
        for agent in (self.a, self.b):
            agent.stop()
            if self.args.keep_logs:
                os.makedirs(self.args.keep_logs, exist_ok=True)
                shutil.copy(agent.home.log_path, os.path.join(self.args.keep_logs, "agent-%s.log" % agent.rcid))


# --- main -----------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=os.path.join(ROOT, "build", "release", "bin", "zmrAgent"))
    parser.add_argument("--tls-front", default=None,
                        help="zmremu-tlsfront for the emulator (default: beside the agent)")
    parser.add_argument("--no-tls-front", action="store_true", help="the emulator's own TLS")
    parser.add_argument("--mib", type=int, default=1024, help="the file's size in MiB (default 1024)")
    parser.add_argument("--rounds", type=int, default=1, help="files through the agents, best counts (default 1)")
    parser.add_argument("--tool-rounds", type=int, default=3, help="openssl copies, best counts (default 3)")
    parser.add_argument("--trace-level", type=int, default=3, help="the agents' (default 3, the product's)")
    parser.add_argument("--keep-logs", metavar="DIR", help="copy the agents' logs here before their homes go")
    parser.add_argument("--limit", type=float, default=1800.0, help="seconds for the file to arrive")
    args = parser.parse_args()
    args.agent = os.path.abspath(args.agent)
    if args.tls_front is None:
        args.tls_front = os.path.join(os.path.dirname(args.agent), "zmremu-tlsfront")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)
    if not os.access(args.agent, os.X_OK):
        sys.exit("no agent at %s (build it: cmake --build build/release --target zmrAgent zmremu-tlsfront)"
                 % args.agent)
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
    import children

    scope = Scope()
    work = children.private_folder("zmr-bench-lan-")
    scope.addCleanup(children.remove_folder, work)
    try:
        size = args.mib << 20
        started = time.monotonic()
        os.makedirs(os.path.join(work, "source"))
        source, md5 = make_source(os.path.join(work, "source"), args.mib)
        say("source: %d MiB of random bytes (made in %.1f s), MD5 %s" % (args.mib, time.monotonic() - started, md5))
        say("timed, ours: from the file moved into A's project folder until B's folder lists it whole (size and "
            "time; B places it by rename); the tool: from s_client's start until s_server has written every byte")
        say("process start-up: the tool pays s_client's (start, TCP connect, handshake; s_server listens before "
            "the clock); ours pays none (agents logged in, B connected to A over the LAN before the clock); "
            "source warm in the page cache, nothing dirty, on both sides")

        tool_folder = os.path.join(work, "openssl")
        os.makedirs(tool_folder)
        make_certificate(tool_folder)
        tool_copy = staged(source, tool_folder, "source.bin")
        tool = []
        for n in range(args.tool_rounds):
            tool.append(openssl_round(tool_folder, tool_copy, size, md5))
            say("  openssl    round %d  %8.2f s  (%.1f MB/s)" % (n + 1, tool[-1], size / 1e6 / tool[-1]))
        os.unlink(tool_copy)

        say("ours: two zmrAgent (%s) with lan_transfer on and the emulator on 127.0.0.1" % args.agent)
        ours = Ours(args, scope)
        results = []
        lan_legs = []
        for n in range(args.rounds):
            took, legs, cpu = ours.round(source, size, md5, n + 1, args.limit)
            results.append(took)
            say("  ours       round %d  %8.2f s  (%.1f MB/s); the service held the file after %s, B's first LAN "
                "transfer item after %s; served by the service: 0 bytes; MD5 equal" % (
                    n + 1, took, size / 1e6 / took,
                    "%.2f s" % legs["service"] if "service" in legs else "?",
                    "%.2f s" % legs["lan"] if "lan" in legs else "?"))
            say("  ours       CPU while timed: %s" % ", ".join("%s %.2f s" % kv for kv in cpu.items()))
            if "lan" in legs:
                lan_legs.append(took - legs["lan"])
                say("  ours       from B's first LAN transfer item to the end: %.2f s (%.1f MB/s)" % (
                    lan_legs[-1], size / 1e6 / lan_legs[-1]))
        ours.close()
    finally:
        scope.close()

    best_ours, best_tool = min(results), min(tool)
    say("")
    say("lan road, %d MiB     ours %8.2f s   openssl s_server/s_client %8.2f s   ratio %5.2f" % (
        args.mib, best_ours, best_tool, best_tool / best_ours))
    if lan_legs:
        # Read at the bus monitor's pace (a look every 0.25 s), so a guide only, not the goal's measure.
        say("lan road, %d MiB     B's LAN leg alone %6.2f s  openssl s_server/s_client %8.2f s   ratio %5.2f "
            "(the leg only)" % (args.mib, min(lan_legs), best_tool, best_tool / min(lan_legs)))
    say("(ratio = the tool's time / ours, best of each: above 1 ours is faster; goal 0.7 for the whole road; the "
        "tool pays s_client's process start-up, ours none)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        say("failed: %s" % e)
        sys.exit(1)
    except KeyboardInterrupt:
        # Ctrl-C or SIGTERM: the cleanups above have run; the exit handler stops what is left.
        say("interrupted")
        sys.exit(130)
