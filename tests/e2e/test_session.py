"""The session of the real agent against the service emulator: login with the key's hash, pings
and their interval, account settings, the verdicts of the service with their waits, login
delays, redirects, silence, and the connection status on the bus."""
import plistlib
import time
import unittest

from agent_harness import LIMIT
from session_harness import TIME_SCALE, Account, AgentSessionCase, EmulatorProcess, write_account

# For the tests that show a wait ends, or that nothing comes after a long one: 400 s become 8 s.
# (The 15 s wait for the login's answer keeps a 5 s floor: the emulator's latency is not scaled.)
SHORT_TIME_SCALE = 0.02


class SessionCase(AgentSessionCase):
    def setUp(self):
        super().setUp()
        self.agent_id = self.serial

    def start(self, ping_interval=300, extra_hosts=(), **settings):
        self.account = Account(rcid="R" + self.agent_id, key="k-" + self.agent_id, agent_id=self.agent_id,
                               settings=settings)
        self.emu = EmulatorProcess([self.account], ping_interval=ping_interval, extra_hosts=extra_hosts)
        self.paths = write_account(self.home, self.emu, self.account)

    def run_agent(self, time_scale=TIME_SCALE):
        self.home.env["ZMR_SESSION_TIME_SCALE"] = str(time_scale)
        self.agent = self.home.start_agent(self.agent_id)

    def logins(self, count=1, limit=LIMIT):
        found = self.emu.wait_events("login", count, limit)
        self.assertGreaterEqual(len(found), count, self.dump())
        return found

    def statuses(self):
        return [s["status"] for s in self.monitor.seen("ConnectionStatusChanged", **{"agent-id": self.agent_id})]

    def wait_status(self, status, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.statuses() and self.statuses()[-1] == str(status):
                return True
            time.sleep(0.05)
        return False

    def dump(self):
        return "\n".join(self.home.log_lines()[-40:])


# The classes are separate CTest entries, run in parallel.
class LoginTest(SessionCase):
    def test_login_pings_settings_and_status_order(self):
        self.start(ping_interval=60, **{"account.cellid": "77", "desktop.remotename": "Desk One"})
        self.run_agent()
        login = self.logins(1)[0]
        self.assertEqual(login["verdict"], "ok", login)  # the emulator checked the hash
        self.assertEqual(login["agent"].get("login-count"), "1")
        self.assertEqual(login["agent"].get("srv_port"), str(login["port"]))  # the port it came in on
        self.assertTrue(self.wait_status(4), self.statuses())
        self.assertEqual(self.statuses()[:4], ["1", "2", "3", "4"])
        # The first ping at once, the next at the interval the service asked for (60 s).
        pings = self.emu.wait_events("ping", 2, limit=LIMIT)
        self.assertGreaterEqual(len(pings), 2, self.dump())
        self.assertEqual(pings[0]["attributes"].get("RID"), self.account.rcid)
        # The speed limit comes with the account settings, applied after the first ping.
        self.assertEqual(pings[1]["attributes"].get("COM_PING"), "60")
        self.assertIn("SPD", pings[1]["attributes"])
        # The account settings of the login landed in user_info.plist.
        with open(self.paths.user_info, "rb") as f:
            info = plistlib.load(f)
        self.assertEqual(info.get("cell_id"), "77")
        self.assertEqual(info.get("desktop_name"), "Desk One")
        self.assertTrue(self.emu.wait_events("client configuration", 1))
        # Pushed settings land too, and are acknowledged.
        self.emu.control("account_settings", settings={"account.cellid": "78"})
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            with open(self.paths.user_info, "rb") as f:
                if plistlib.load(f).get("cell_id") == "78":
                    break
            time.sleep(0.05)
        else:
            self.fail("pushed cell id not stored\n" + self.dump())
        messages = self.home.messages()
        self.assertFalse(any(self.account.key in m for m in messages))

    def test_verdicts_with_a_wait_retry_after_it(self):
        self.start()
        self.emu.control("next_login", code="WAIT_RETRY", detail="1")
        self.run_agent()
        self.logins(1)
        self.assertTrue(self.home.wait_for_log("Setting reconnect timeout 60"), self.dump())
        self.assertTrue(self.wait_status(5), self.statuses())
        started = time.monotonic()
        second = self.logins(2)[1]
        waited = time.monotonic() - started
        self.assertEqual(second["verdict"], "ok")
        self.assertGreater(waited, 60 * TIME_SCALE * 0.8)
        self.assertTrue(self.wait_status(4))
        self.assertEqual(self.statuses()[:7], ["1", "2", "3", "5", "2", "3", "4"])

    def test_verdict_that_disconnects_posts_its_error(self):
        self.start()
        self.emu.control("next_login", code="ACCOUNT_DEACTIVATED")
        self.run_agent(SHORT_TIME_SCALE)
        self.logins(1)
        errors = self.monitor.wait_for("AgentError", tag="ACCOUNT_DEACTIVATED", **{"agent-id": self.agent_id})
        self.assertTrue(errors, self.dump())
        self.assertEqual(errors[0]["message"], "Account is deactivated. Please, activate account first.")
        self.assertTrue(self.wait_status(1))
        time.sleep(400 * SHORT_TIME_SCALE)  # longer than any back-off: no new login
        self.assertEqual(len(self.emu.events("login")), 1)


class DelaysAndSilenceTest(SessionCase):
    def test_login_delays_then_the_eleventh_reconnects(self):
        self.start()
        self.emu.control("next_login", code="", delays=[30] * 11, reply=False)
        self.run_agent()
        self.assertTrue(self.home.wait_for_log("Login postponed by 30s, 10. time"), self.dump())
        self.assertTrue(self.home.wait_for_log("Login postponed 10 times, reconnecting..."), self.dump())
        self.assertEqual(self.logins(2)[1]["verdict"], "ok")

    def test_silence_past_the_ping_timeout_reconnects(self):
        # Pings every 60 s: the first unanswered one goes out soon after the replies stop.
        self.start(ping_interval=60)
        self.run_agent(SHORT_TIME_SCALE)
        self.logins(1)
        self.emu.control("ping_reply", enabled=False)
        # First check 120 s after the ping, then reconnect on 60 s of silence.
        second = self.logins(2, limit=LIMIT + 300 * SHORT_TIME_SCALE)[1]
        self.assertEqual(second["verdict"], "ok")
        self.assertIn("Reconnect", self.home.messages())
        # The reconnect followed an unanswered ping (not a login that timed out).
        unanswered = [p for p in self.emu.events("ping") if not p.get("answered")]
        self.assertTrue(unanswered, self.dump())
        self.assertLess(unanswered[0]["time"], second["time"])


class RedirectTest(SessionCase):
    def test_redirect_login(self):
        self.start(extra_hosts=["127.0.0.2"])
        self.emu.control("next_login", code="REDIRECT_LOGIN", detail="127.0.0.2")
        self.run_agent()
        logins = self.logins(2)
        self.assertEqual(logins[0]["host"], "127.0.0.1")
        self.assertEqual(logins[1]["host"], "127.0.0.2")
        self.assertEqual(logins[1]["verdict"], "ok")
        self.assertTrue(self.monitor.wait_for("AgentError", tag="REDIRECT_LOGIN", **{"agent-id": self.agent_id}))

    def test_redirect_login_cluster(self):
        self.start(extra_hosts=["127.0.0.2"])
        detail = ('<properties><property name="domain">web.example</property>'
                  '<property name="clientpoolhostname">127.0.0.2</property>'
                  '<property name="apiDomainName">api.example</property></properties>')
        self.emu.control("next_login", code="REDIRECT_LOGIN_CLUSTER", detail=detail)
        self.run_agent()
        logins = self.logins(2)
        self.assertEqual(logins[1]["host"], "127.0.0.2")
        self.assertEqual(logins[1]["verdict"], "ok")


if __name__ == "__main__":
    unittest.main()
