"""The real agent's two-way sync module against the service emulator: what its login and client
configuration carry for sync, the service's sync messages it takes while sync runs (and refuses
when their body is no request document), and how the settings switch turns it off and on."""
import plistlib
import time
import unittest

from agent_harness import emit_settings_changed
from session_harness import AgentSessionCase, start_sync_agent

LIMIT = 60.0


class TwoWaySyncTest(AgentSessionCase):
    def start(self, sync_on=True):
        start_sync_agent(self, sync_on=sync_on)

    def dump(self):
        return "\n".join(self.home.log_lines()[-300:])

    def wait(self, done, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = done()
            if value:
                return value
            time.sleep(0.1)
        return done()

    def answer(self, msg_type, body):
        """The agent's answer to a service sync message with that body: "cl_ok" or "cl_error: text"."""
        try:
            reply = self.emu.control("sync_request", type=msg_type, body=body, timeout=LIMIT / 2)["answer"]
        except RuntimeError as e:
            self.fail("%s\n%s" % (e, self.dump()))
        self.assertIsNotNone(reply, self.dump())
        return reply["reply"] + (": " + reply["text"] if reply["reply"] == "cl_error" else "")

    def logins(self):
        return len(self.emu.events("login"))

    def set_sync(self, on):
        """The setting written and announced (hint 0x1); the session logs in again after a change of
        the user's settings, and a message pushed before that would go to the closed connection."""
        with open(self.paths.user_info, "rb") as f:
            info = plistlib.load(f)
        info["two_way_sync"] = on
        with open(self.paths.user_info, "wb") as f:
            plistlib.dump(info, f)
        self.relogged(lambda: emit_settings_changed(self.home.env, self.serial, 0x1))

    def relogged(self, action):
        before = self.logins()
        action()
        self.assertGreater(len(self.emu.wait_events("login", before + 1)), before, self.dump())

    def test_login_and_configuration_carry_what_sync_needs(self):
        self.start()
        checks = self.emu.control("sync_login_checks")
        self.assertEqual(checks["logins"][-1]["problems"], [], checks)
        self.assertGreaterEqual(int(checks["logins"][-1]["sync_sequence"]), -2)
        configs = self.wait(lambda: self.emu.control("sync_login_checks")["configurations"])
        self.assertTrue(configs, self.dump())
        self.assertEqual([(c["projects_folderpath"], c["problems"]) for c in configs][-1], (self.projects, []))

    def test_sync_messages_reach_the_module_only_while_sync_runs(self):
        self.start()
        self.assertTrue(self.home.wait_for_log("Sync start Engine"), self.dump())
        # Running: a body that is no request document is refused by the module; the lists'
        # change notice is acknowledged.
        self.assertEqual(self.answer(147, "no request"), "cl_error: INVALID_PARAMETER")
        changed = self.emu.control("sync_lists_changed")["id"]
        self.assertEqual(self.emu.control("ack", id=changed, timeout=LIMIT)["ack"], "cl_ok")

        # Off (settings hint 0x1): the session has no handler for them any more.
        self.set_sync(False)
        self.assertEqual(self.answer(147, "no request"), "cl_error: Unknown message")
        # On again: they reach the module once more.
        self.set_sync(True)
        self.assertEqual(self.answer(147, "no request"), "cl_error: INVALID_PARAMETER")

    def test_the_accounts_sync_property_stops_and_starts_sync_and_is_stored(self):
        self.start()
        self.assertEqual(self.answer(147, "no request"), "cl_error: INVALID_PARAMETER")
        # Handled before the message pushed after it: the module stops sync and stores the switch.
        self.emu.control("sync_properties", values={"account.sync_enabled": "n"})
        self.assertEqual(self.answer(147, "no request"), "cl_error: Unknown message")

        def stored():
            with open(self.paths.user_info, "rb") as f:
                return plistlib.load(f).get("two_way_sync")
        self.assertEqual(self.wait(lambda: stored() is False or None), True)
        self.emu.control("sync_properties", values={"account.sync_enabled": "y"})
        self.assertEqual(self.answer(147, "no request"), "cl_error: INVALID_PARAMETER")
        self.assertEqual(stored(), True)

    def test_sync_off_at_start_leaves_the_messages_unhandled(self):
        self.start(sync_on=False)
        self.assertEqual(self.answer(147, "no request"), "cl_error: Unknown message")
        checks = self.emu.control("sync_login_checks")
        # The login still names the capabilities; no engine gives a sequence number.
        self.assertEqual(checks["logins"][-1]["problems"], [], checks)
        self.assertEqual(checks["logins"][-1]["sync_sequence"], "-2")


if __name__ == "__main__":
    unittest.main()
