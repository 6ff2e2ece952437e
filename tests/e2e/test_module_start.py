"""The real agent with one module made to fail its start (a setting only builds made for tests
accept): the log names the module and why, the modules that need it are not started and those
that use it start without it, each saying so, and the agent still logs in, answers the service's
requests and stops cleanly."""
import os
import unittest

from session_harness import AgentSessionCase, start_sync_agent

LIMIT = 60.0
WHY = "made to fail by ZMR_TEST_FAIL_MODULE (test setting)"

# The failing module, and what the log must then say of the others.
CASES = [
    ("Transfer Module", ["Module 2-way sync starts without Transfer Module, which did not start",
                         "Module Print Module starts without Transfer Module, which did not start",
                         "Module Status File starts without Transfer Module, which did not start"]),
    ("FileSystem Module", ["Module 2-way sync not started: it needs FileSystem Module, which did not start"]),
    ("Store Module", ["Module 2-way sync starts without Store Module, which did not start"]),
    ("2-way sync", []),
]


class ModuleStartTest(AgentSessionCase):
    def dump(self):
        return "\n".join(self.home.log_lines()[-80:])

    def fetch_log(self):
        """The agent's answer to the service's request for its log, and the bytes that came."""
        msg_id = self.emu.control("system_file_request", name="$log")["id"]
        target = os.path.join(self.home.root, "fetched-%d" % msg_id)
        answer = self.emu.control("system_file_answer", id=msg_id, errors=0, timeout=LIMIT, save_to=target)
        content = b""
        if os.path.exists(target):
            with open(target, "rb") as f:
                content = f.read()
            os.unlink(target)
        return answer, content

    def check(self, failing, consequences):
        self.home.env["ZMR_TEST_FAIL_MODULE"] = failing
        start_sync_agent(self, sync_on=True)
        messages = self.home.messages()
        self.assertIn("Module %s did not start: Initialize: %s" % (failing, WHY), messages, self.dump())
        for line in consequences:
            self.assertTrue(any(m.startswith(line) for m in messages), line + "\n" + self.dump())
        # Only the failing module is left out of those the agent keeps.
        added = [m for m in messages if m.startswith("Add module: ")]
        self.assertNotIn("Add module: " + failing, added)
        self.assertIn("Add module: Diagnostics Module", added)
        answer, content = self.fetch_log()
        self.assertIn(b"did not start", content, answer)
        status = self.agent.stop()
        self.agent = None
        self.assertEqual(status, 0, self.dump())


# One test per case, each with a home and an emulator of its own.
for _failing, _consequences in CASES:
    setattr(ModuleStartTest, "test_without_" + _failing.lower().replace(" ", "_").replace("-", "_"),
            lambda self, f=_failing, c=_consequences: self.check(f, c))


if __name__ == "__main__":
    unittest.main()
