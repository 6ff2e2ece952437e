"""The tray's update check end to end: the real tray (offscreen) with its agent and the emulator's
update feed. At start it reads the feed on the update server with the account's rcid; a newer
version than its own is announced once with the download page on that server; nothing is fetched
from the download page."""
import plistlib
import unittest

import test_statusapp
from session_harness import EmulatorProcess, write_account
from test_statusapp import poll
from zmremu import Account


class UpdateNoticeTest(test_statusapp.StatusAppTest):
    def start_with_feed(self, version, extra=None):
        account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101")
        self.emu = EmulatorProcess([account], extra_args=["--web-api"])
        paths = write_account(self.home, self.emu, account, extra=extra)
        self.server = "127.0.0.1:%d" % self.emu.state["web_api_port"]
        with open(paths.server_info, "wb") as f:
            plistlib.dump({"api_server": self.server, "update_server": self.server}, f)
        self.home.env["ZMR_TEST_WEB_CA_FILE"] = self.emu.state["cert"]
        self.emu.control("update_feed", version=version)
        return self.start_tray()

    def requests(self, prefix):
        return [e for e in self.emu.events("web api") if str(e.get("path", "")).startswith(prefix)]

    def test_a_newer_version_is_announced_with_its_download_page(self):
        tray = self.start_with_feed("8.5.0.0")
        self.assertTrue(self.ok_logins(1), self.dump())
        self.assertTrue(poll(lambda: "INFO: version 8.5.0.0 announced" in self.log()), self.dump())
        log = self.log()
        self.assertIn("INFO: Checking for update at URL: https://%s/update/rqn/macver-rqn-41.xml?rcid=R1" % self.server,
                      log)
        self.assertIn("INFO: Updater found valid update", log)
        self.assertNotIn("without a download page", log)
        feeds = self.requests("/update/rqn/macver-rqn-41.xml")
        self.assertEqual([e["params"].get("rcid") for e in feeds], ["R1"], feeds)
        self.assertEqual(self.requests("/downloads/"), [], "the download was fetched")
        self.assertEqual(log.count("announced"), 1, log)
        self.assertIsNone(tray.poll())

    def test_with_auto_upgrade_the_find_is_left_to_the_package_manager(self):
        self.start_with_feed("9.0.0.0", {"trace_level": 4, "auto_upgrade": True})
        self.assertTrue(poll(lambda: "9.0.0.0 is left to the package manager" in self.log()), self.dump())
        self.assertNotIn("announced", self.log())


def load_tests(loader, standard, pattern):
    """Only this file's tests: the tray's own ones run in test_statusapp."""
    return unittest.TestSuite(UpdateNoticeTest(n) for n in sorted(vars(UpdateNoticeTest)) if n.startswith("test_"))


if __name__ == "__main__":
    unittest.main()
