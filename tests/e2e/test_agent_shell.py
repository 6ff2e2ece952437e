"""The agent's start-up, its notifications and every way it stops, on the real binary."""
import os
import signal
import subprocess
import sys
import time
import unittest

from agent_harness import (LIMIT, AgentHome, BusMonitor, agent_path, become_subreaper, children, emit_agent_event,
                           emit_settings_changed, require_bus_and_agent, wait_pid)

MODULES = ["Load Monitor", "NetworkAdapter Module", "Low Disk Space", "Transfer Module", "Store Module",
           "FileSystem Module", "Image module", "Print Module", "Diagnostics Module", "Services",
           "VarBranding", "2-way sync", "User Activity Module", "Status File"]
AGENT = "7"


class AgentShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_bus_and_agent()

    def setUp(self):
        self.home = AgentHome()
        self.addCleanup(self.home.cleanup)
        self.monitor = BusMonitor(self.home.env)
        self.addCleanup(self.monitor.close)
        self.agent = None

    def start(self, *args):
        self.agent = self.home.start_agent(*args)
        self.addCleanup(self.agent.stop, signal.SIGKILL)
        return self.agent

    def assert_started(self):
        self.assertTrue(self.home.wait_for_log("Add module: Status File"), self.dump())
        self.assertTrue(self.home.wait_for_log("Connect"), self.dump())

    def assert_orderly_shutdown(self):
        messages = self.home.messages()
        added = [m[len("Add module: "):] for m in messages if m.startswith("Add module: ")]
        halted = [m[len("Halt module: "):] for m in messages if m.startswith("Halt module: ")]
        self.assertEqual(added, MODULES)
        self.assertEqual(halted, list(reversed(MODULES)), self.dump())
        self.assertEqual(sum(m == "Halt modules" for m in messages), 1)
        self.assertIn("Agent stopped", messages)
        # The agent's own status went out: disconnected at start, and again at the end.
        self.assertTrue(self.monitor.wait_for("ConnectionStatusChanged", **{"agent-id": AGENT}))

    def agent_stderr(self):
        """What the ended agent wrote on stderr (read once, kept)."""
        if not hasattr(self, "_stderr"):
            if not (self.agent and self.agent.poll() is not None and self.agent.stderr):
                return ""
            self._stderr = self.agent.stderr.read().decode(errors="replace")
        return self._stderr

    def dump(self):
        # A sanitizer's report at exit is on the agent's stderr, not in its log.
        return "\n".join(self.home.log_lines()[-40:]) + "\n--- stderr:\n" + self.agent_stderr()[-4000:]

    def test_starts_adds_modules_in_order_and_posts_its_connection_status(self):
        self.home.write_account(AGENT)
        self.start(AGENT)
        self.assert_started()
        messages = self.home.messages()
        self.assertIn("Agent ID: 7", messages)
        self.assertTrue(any(m.startswith("*** VERSION: 8.4.2.3, BUILD_DATE: ") for m in messages))
        self.assertTrue(os.path.isdir(self.home.account_folder(AGENT)))
        # Initialised: disconnected (1). The account has no key, so the connect stays there and
        # says why.
        self.assertTrue(self.monitor.wait_for("AgentError", tag="INVALID_CREDENTIALS", **{"agent-id": AGENT}))
        statuses = [s["status"] for s in self.monitor.seen("ConnectionStatusChanged", **{"agent-id": AGENT})]
        self.assertEqual(statuses, ["1"])
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(LIMIT), 0)

    def test_stops_on_request_stop_for_its_own_id_only(self):
        self.home.write_account(AGENT)
        self.start(AGENT)
        self.assert_started()
        emit_agent_event(self.home.env, "70", "request_stop")
        emit_agent_event(self.home.env, AGENT, "shell_e2e_probe")
        self.assertTrue(self.monitor.wait_for("AgentEvent", event_name="shell_e2e_probe"))
        time.sleep(0.3)
        self.assertIsNone(self.agent.poll(), "stopped by another agent's request")
        emit_agent_event(self.home.env, AGENT, "request_stop")
        self.assertEqual(self.agent.wait(LIMIT), 0, self.dump())
        self.assertIn("Terminating agent...", self.home.messages())
        self.assert_orderly_shutdown()

    def test_settings_changed_for_this_agent_reloads_the_configuration(self):
        self.home.write_account(AGENT)
        self.start(AGENT)
        self.assert_started()
        emit_settings_changed(self.home.env, "70", 0x1000)
        emit_settings_changed(self.home.env, AGENT, 0x4)
        self.assertTrue(self.home.wait_for_log("Configuration changed: (0x4)"), self.dump())
        self.assertFalse(any("Configuration changed: (0x1000)" in m for m in self.home.messages()))
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(LIMIT), 0)

    def test_stops_once_on_repeated_sigterm(self):
        self.home.write_account(AGENT)
        self.start(AGENT)
        self.assert_started()
        self.agent.send_signal(signal.SIGTERM)
        try:
            self.agent.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.assertEqual(self.agent.wait(LIMIT), 0, self.dump())
        self.assertEqual(sum(m == "Terminating agent..." for m in self.home.messages()), 1)
        self.assert_orderly_shutdown()

    def test_ctrl_c_stops_it_as_sigterm_does(self):
        self.home.write_account(AGENT)
        self.start(AGENT)
        self.assert_started()
        self.agent.send_signal(signal.SIGINT)
        try:
            self.agent.send_signal(signal.SIGINT)  # a second Ctrl-C during the shutdown does nothing
        except ProcessLookupError:
            pass
        self.assertEqual(self.agent.wait(LIMIT), 0, self.dump())
        self.assertEqual(sum(m == "Terminating agent..." for m in self.home.messages()), 1)
        self.assert_orderly_shutdown()
        self.assertEqual(self.agent_stderr(), "")

    def test_stops_when_its_parent_dies_even_under_a_subreaper(self):
        # This test process adopts the orphaned agent, so its parent does not become 1.
        become_subreaper()
        self.home.write_account(AGENT)
        # The agent is in the middle's process group: its cleanup ends an agent left behind.
        middle = children.start(
            [sys.executable, "-c",
             "import subprocess, sys, time\n"
             "p = subprocess.Popen([sys.argv[1], sys.argv[2]])\n"
             "print(p.pid, flush=True)\n"
             "time.sleep(600)\n",
             agent_path(), AGENT],
            env=self.home.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(middle.stop, signal.SIGKILL)
        pid = int(middle.stdout.readline())
        try:
            self.assertTrue(self.home.wait_for_log("Add module: Status File"), self.dump())
            middle.kill()
            middle.wait()
            status = wait_pid(pid)
        finally:
            middle.stdout.close()
            if middle.poll() is None:
                middle.kill()
                middle.wait()
            try:
                os.kill(pid, signal.SIGKILL)
                wait_pid(pid, 5)
            except (ProcessLookupError, ChildProcessError):
                pass
        self.assertEqual(status, 0, self.dump())
        messages = self.home.messages()
        self.assertIn("Parent process exit detected: current ppid=%d" % os.getpid(), messages)
        self.assert_orderly_shutdown()

    def test_exits_non_zero_when_its_configuration_cannot_be_loaded(self):
        self.home.write_account(AGENT)  # another account exists; agent 8 has none
        self.start("8")
        self.assertEqual(self.agent.wait(LIMIT), 1, self.dump())
        folder = self.home.account_folder("8")
        self.assertIn("Exception in RunAgent: Cannot load configuration: no configuration folder " + folder,
                      self.home.messages())
        self.assertFalse(os.path.exists(folder))
        self.assertFalse(any(m.startswith("Add module: ") for m in self.home.messages()))


class FirstRunTest(unittest.TestCase):
    """What a newcomer who runs the agent by hand sees: usage and version, or one line on stderr
    that says what is wrong, where the log is and what to do, and status 1."""

    @classmethod
    def setUpClass(cls):
        agent_path()

    def setUp(self):
        self.home = AgentHome()
        self.addCleanup(self.home.cleanup)

    def run_agent(self, *args):
        agent = self.home.start_agent(*args, stdout=subprocess.PIPE)
        self.addCleanup(agent.stop, signal.SIGKILL)
        out, err = agent.communicate(timeout=LIMIT)
        return agent.returncode, out.decode(), err.decode()

    def test_help_and_version(self):
        rc, out, err = self.run_agent("--help")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("Usage: zmrAgent [AGENT-ID] [--hw-approved]\n"), out)
        self.assertIn("--version", out)
        self.assertIn(self.home.log_path, out)
        rc, out, err = self.run_agent("7", "--version")
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"^zmrAgent 8\.4\.2\.3 \(built .+\)\n$")
        self.assertFalse(os.path.exists(self.home.account_folder("7")))

    def test_unusable_starts_say_what_is_wrong_where_the_log_is_and_what_to_do(self):
        self.home.write_account(AGENT)  # another account exists
        cases = [
            (("8",), "Cannot load configuration: no configuration folder " + self.home.account_folder("8"),
             "set the account up first"),
            (("-x",), '"-x" is not an option and cannot be an agent id', 'run "zmrAgent --help"'),
            ((AGENT, "--hw-approved", "--verbose"), '"--verbose" is not an option', 'run "zmrAgent --help"'),
            # The id becomes part of the account folder's path.
            (("../../x",), '"../../x" cannot be an agent id: agent ids are decimal numbers', 'run "zmrAgent --help"'),
            (("7/..",), '"7/.." cannot be an agent id', 'run "zmrAgent --help"'),
            (("--hw-approved",), '"--hw-approved" cannot be an agent id', 'run "zmrAgent --help"'),
        ]
        for args, what, remedy in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_agent(*args)
                self.assertEqual(rc, 1, err)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("zmrAgent: " + what), err)
                self.assertIn(remedy, lines[0])
                self.assertTrue(lines[0].endswith("(log: %s)" % self.home.log_path), err)
                self.assertTrue(any(what in m for m in self.home.messages()), "\n".join(self.home.log_lines()))
        self.assertFalse(any(m.startswith("Add module: ") for m in self.home.messages()))
        self.assertFalse(os.path.exists(self.home.account_folder("8")))


if __name__ == "__main__":
    unittest.main()
