"""The real agent against a service that misbehaves or is reached oddly: the login's local
address over IPv6 and IPv4, a redirect at every login, and cluster redirects whose hosts are
empty, malformed or hundreds of kilobytes long."""
import plistlib
import socket
import time
import unittest

from session_harness import TIME_SCALE, Account, AgentSessionCase, EmulatorProcess, write_account


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class SessionFaultsTest(AgentSessionCase):
    def start(self, host="127.0.0.1", extra_hosts=()):
        self.account = Account(rcid="R" + self.serial, key="k-" + self.serial, agent_id=self.serial)
        self.emu = EmulatorProcess([self.account], extra_hosts=extra_hosts)
        self.paths = write_account(self.home, self.emu, self.account, host=host)

    def run_agent(self):
        self.agent = self.home.start_agent(self.serial)

    def stop_agent(self):
        self.agent.terminate()
        self.agent.wait(30)
        self.agent.stderr.close()
        self.agent = None

    def dump(self):
        return "\n".join(self.home.log_lines()[-40:])

    def logins(self, count):
        found = self.emu.wait_events("login", count)
        self.assertGreaterEqual(len(found), count, self.dump())
        return found

    def test_login_reports_the_connections_own_local_address(self):
        if not ipv6_loopback():
            self.skipTest("no IPv6 loopback")
        self.start(extra_hosts=["::1"])
        self.run_agent()
        login = self.logins(1)[0]
        self.assertEqual(login["verdict"], "ok", login)
        self.assertEqual(login["host"], "127.0.0.1")
        self.assertEqual(login["agent"].get("fsadefaultaddress"), "127.0.0.1")
        self.stop_agent()
        # The same account with the service's IPv6 address.
        with open(self.paths.user_info, "rb") as f:
            info = plistlib.load(f)
        info["server"] = "::1"
        with open(self.paths.user_info, "wb") as f:
            plistlib.dump(info, f)
        self.run_agent()
        login = self.logins(2)[1]
        self.assertEqual(login["verdict"], "ok", login)
        self.assertEqual(login["host"], "::1")
        self.assertEqual(login["agent"].get("fsadefaultaddress"), "::1")

    def test_a_redirect_at_every_login_waits_with_the_back_off(self):
        self.start()
        self.emu.control("next_login", code="REDIRECT_LOGIN", detail="127.0.0.1", count=100000)
        self.run_agent()
        self.assertTrue(self.home.wait_for_log("Redirected 3 times in a row, waiting"), self.dump())
        # The back-off is at least 100 s (scaled): no login follows the fourth for a while.
        time.sleep(100 * TIME_SCALE * 0.6)
        self.assertEqual(len(self.emu.events("login")), 4, self.dump())

    def test_cluster_redirects_with_bad_hosts_are_not_saved(self):
        self.start()
        with open(self.paths.user_info, "rb") as f:
            server_before = plistlib.load(f)["server"]

        def cluster(domain, pool, api):
            return ('<properties><property name="domain">%s</property>'
                    '<property name="clientpoolhostname">%s</property>'
                    '<property name="apiDomainName">%s</property></properties>' % (domain, pool, api))

        bad = [cluster("web.example", "", "api.example"),
               cluster("web.example", "127.0.0.1\t", "api.example"),
               cluster("web.example", "127.0.0.2", "a" * 600000),  # under the control line limit
               cluster("w" * 600000, "127.0.0.2", "api.example")]
        for number, detail in enumerate(bad, start=1):
            self.emu.control("next_login", code="REDIRECT_LOGIN_CLUSTER", detail=detail)
            self.run_agent()
            self.logins(number)
            self.assertTrue(self.home.wait_for_log("Refusing cluster redirect with an invalid host"), self.dump())
            self.stop_agent()
            with open(self.paths.user_info, "rb") as f:
                self.assertEqual(plistlib.load(f)["server"], server_before)
            with open(self.paths.server_info, "rb") as f:
                self.assertEqual(plistlib.load(f), {"api_server": "127.0.0.1:1"})
        # Restarted, the agent still logs in where it did.
        self.run_agent()
        login = self.logins(len(bad) + 1)[-1]
        self.assertEqual(login["verdict"], "ok", login)
        self.assertEqual(login["host"], "127.0.0.1")
        refusals = [m for m in self.home.messages() if m.startswith("Refusing cluster redirect")]
        self.assertTrue(refusals)  # the log may have been rotated at a start in between
        self.assertTrue(all(len(m) < 400 and "\t" not in m for m in refusals), refusals)


if __name__ == "__main__":
    unittest.main()
