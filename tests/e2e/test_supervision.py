"""The tray application's supervision of the agents, through its test driver: real agents logged in
to the emulator, killed, stopped and quit; a stand-in agent that ignores SIGTERM."""
import os
import select
import signal
import subprocess
import time
import unittest

from agent_harness import LIMIT, BusMonitor, children
from session_harness import AgentSessionCase, EmulatorProcess, write_account
from zmremu import Account

# The driver's supervision delays are multiplied by this: the 15 s before SIGKILL become 0.75 s,
# the 5 s before a relaunch 0.25 s. A sanitizer's agent takes longer than 0.75 s to end after
# SIGTERM (the runtime's own exit work, the leak check), more so on a loaded machine, and would be
# killed where the test expects it to end by itself: there the 15 s become 4.5 s.
TIME_SCALE = 0.3 if os.environ.get("ZMR_AGENT_SANITIZER", "none") != "none" else 0.05


def driver_path():
    path = os.environ.get("ZMR_SUPERVISION_DRIVER")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("ZMR_SUPERVISION_DRIVER does not name the built driver")
    return path


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            data = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return [a.decode() for a in data.split(b"\0")[:-1]]


def process_state(pid):
    """The process's state letter ("Z" for a zombie), None when it does not exist."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


class Driver:
    def __init__(self, case, agent, env):
        self.proc = children.start([driver_path(), "--agent", agent, "--time-scale", str(TIME_SCALE)], env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   grace=LIMIT)
        case.addCleanup(self.close)
        self.buffer = b""
        self.seen = set()  # every agent process id the driver named

    def close(self):
        """Ends the driver the tray application's way (the end of its input stops every agent),
        then makes sure no agent outlives the test: they sit in process groups of their own, which
        a signal to the driver's group does not reach, and would write into the removed home."""
        try:
            if self.proc.poll() is None:
                self.proc.stdin.close()
                self.proc.wait(timeout=LIMIT)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.proc.stop()
        for pid in self.seen:
            if process_state(pid) not in (None, "Z"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        poll(lambda: all(process_state(pid) in (None, "Z") for pid in self.seen))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def read_line(self, prefix, limit=LIMIT):
        """The next output line starting with prefix (others are dropped)."""
        deadline = time.monotonic() + limit
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                text = line.decode()
                if text.startswith(prefix):
                    return text
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r from the driver within %g s" % (prefix, limit))
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise AssertionError("the driver ended before %r" % prefix)
                self.buffer += chunk

    def pid(self, agent_id):
        _, _, pid, running, relaunch = self.ask("pid " + agent_id, "pid " + agent_id + " ").split()
        if int(pid):
            self.seen.add(int(pid))
        return int(pid), running == "1", relaunch == "1"

    def ask(self, line, prefix):
        self.send(line)
        return self.read_line(prefix)


def poll(done, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.05)
    return done()


class SupervisionTest(AgentSessionCase):
    def test_two_agents_killed_stopped_and_quit(self):
        agent = os.environ["ZMR_AGENT"]
        ids = [self.serial + "1", self.serial + "2"]
        accounts = [Account(rcid="R" + i, key="k-" + i, agent_id=i, account_id="10" + i[-1]) for i in ids]
        monitor = BusMonitor(self.home.env, agent_ids=ids)
        self.addCleanup(monitor.close)
        self.emu = EmulatorProcess(accounts)
        folders = [os.path.dirname(write_account(self.home, self.emu, a).user_info) for a in accounts]
        driver = Driver(self, agent, self.home.env)
        plain = int(driver.ask("spawn-plain", "plain ").split()[1])
        self.assertGreater(plain, 0)
        for agent_id, folder, approved in zip(ids, folders, ("1", "0")):
            driver.send("account %s %s" % (agent_id, folder))
            driver.send("start %s %s" % (agent_id, approved))
        first = {i: driver.pid(i)[0] for i in ids}
        # /proc shows the arguments once the kernel has loaded the program, a moment after the
        # spawn has returned.
        self.assertEqual(poll(lambda: cmdline(first[ids[0]])), [agent, ids[0], "--hw-approved"])
        self.assertEqual(poll(lambda: cmdline(first[ids[1]])), [agent, ids[1], ""])
        logins = self.emu.wait_events("login", 2, limit=3 * LIMIT, where=lambda e: e.get("verdict") == "ok")
        self.assertGreaterEqual(len(logins), 2)

        # Killed from outside: back without the approval, after the relaunch delay.
        os.kill(first[ids[0]], signal.SIGKILL)
        again = poll(lambda: (lambda p: p[0] if p[0] not in (0, first[ids[0]]) else 0)(driver.pid(ids[0])))
        driver.seen.add(again)
        self.assertTrue(again)
        self.assertEqual(poll(lambda: cmdline(again)), [agent, ids[0], ""])
        self.assertIsNone(process_state(first[ids[0]]), "the killed agent was reaped")
        self.assertGreaterEqual(len(self.emu.wait_events("login", 3, limit=3 * LIMIT,
                                                         where=lambda e: e.get("verdict") == "ok")), 3)

        # Stop: SIGTERM, and the completion once the agent has ended.
        stopped = driver.ask("stop " + ids[1], "stopped " + ids[1]).split()
        status = int(stopped[2])
        self.assertTrue(os.WIFEXITED(status) or (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM),
                        status)
        self.assertIsNone(process_state(first[ids[1]]))
        self.assertTrue(monitor.wait_for("ConnectionStatusChanged", **{"agent-id": ids[1], "status": 1}))

        # The driver's own child kept its status through all the agents' ends.
        self.assertEqual(driver.ask("reap-plain", "plain-status"), "plain-status 1")

        driver.ask("quit", "quit-done")
        self.assertEqual(driver.proc.wait(timeout=LIMIT), 0)
        for pid in (again, first[ids[1]]):
            self.assertIsNone(process_state(pid), "agent %d left behind" % pid)

    def test_agent_ignoring_sigterm_is_killed_after_fifteen_seconds(self):
        standin = os.environ.get("ZMR_STANDIN_AGENT")
        if not standin:
            self.skipTest("ZMR_STANDIN_AGENT is not set")
        driver = Driver(self, standin, self.home.env)
        driver.send("start stubborn 0")
        pid = driver.pid("stubborn")[0]

        def ignores_term():
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("SigIgn:"):
                        return (int(line.split()[1], 16) >> (signal.SIGTERM - 1)) & 1
            return 0

        self.assertTrue(poll(ignores_term))
        began = time.monotonic()
        status = int(driver.ask("stop stubborn", "stopped stubborn").split()[2])
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, status)
        self.assertGreaterEqual(time.monotonic() - began, 15 * TIME_SCALE)
        driver.ask("quit", "quit-done")
        self.assertEqual(driver.proc.wait(timeout=LIMIT), 0)
        self.assertIsNone(process_state(pid))


if __name__ == "__main__":
    unittest.main()
