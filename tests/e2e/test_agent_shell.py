"""The agent's start-up, its notifications and every way it stops, on the real binary."""
import os
import signal
import subprocess
import sys
import time
import unittest

from agent_harness import (LIMIT, AgentHome, BusMonitor, agent_path, become_subreaper, emit_agent_event,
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

    def tearDown(self):
        if self.agent:
            if self.agent.poll() is None:
                self.agent.kill()
                self.agent.wait()
            self.agent.stderr.close()

    def start(self, *args):
        self.agent = self.home.start_agent(*args)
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

    def dump(self):
        return "\n".join(self.home.log_lines()[-40:])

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

    def test_stops_when_its_parent_dies_even_under_a_subreaper(self):
        # This test process adopts the orphaned agent, so its parent does not become 1.
        become_subreaper()
        self.home.write_account(AGENT)
        middle = subprocess.Popen(
            [sys.executable, "-c",
             "import subprocess, sys, time\n"
             "p = subprocess.Popen([sys.argv[1], sys.argv[2]])\n"
             "print(p.pid, flush=True)\n"
             "time.sleep(600)\n",
             agent_path(), AGENT],
            env=self.home.env, stdout=subprocess.PIPE, text=True)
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


if __name__ == "__main__":
    unittest.main()
