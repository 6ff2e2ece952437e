"""The tray's "zmr:" links end to end: a start for a URL alone serves it and ends without agents,
and a link opened through the desktop (xdg-open, with the program's own desktop entry in a test
home) reaches the running tray over the session bus."""
import os
import plistlib
import shutil
import signal
import ssl
import subprocess
import unittest
import urllib.request
from urllib.parse import parse_qs, urlsplit

import test_statusapp
from agent_harness import LIMIT, BusMonitor, emit_agent_event
from session_harness import EmulatorProcess, write_account
from test_statusapp import STAND_IN, poll
from zmremu import Account

SOURCE = os.path.dirname(os.path.abspath(__file__))
DESKTOP_ENTRY = os.path.join(SOURCE, "..", "..", "client", "statusapp", "main", "brimo-quillfen.desktop")


class UrlCommandsTest(test_statusapp.StatusAppTest):
    def install_desktop_entry(self):
        """The program's desktop entry in the test home, the built program first on the PATH."""
        for tool in ("xdg-mime", "xdg-open"):
            if not shutil.which(tool):
                self.skipTest(tool + " (xdg-utils) is not installed")
        env = self.home.env
        env["XDG_DATA_HOME"] = os.path.join(self.home.root, "share")
        env["XDG_CONFIG_HOME"] = env.get("XDG_CONFIG_HOME") or os.path.join(self.home.root, "config")
        env["XDG_DATA_DIRS"] = os.path.join(self.home.root, "system-share")
        for name in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                     "BROWSER"):
            env.pop(name, None)
        applications = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        os.makedirs(env["XDG_DATA_DIRS"], exist_ok=True)
        shutil.copy(DESKTOP_ENTRY, applications)
        env["PATH"] = os.path.dirname(self.tray) + os.pathsep + env.get("PATH", os.defpath)

    def xdg(self, *argv):
        # xdg-open asks the desktop's handlers only inside a graphical session: a display's name
        # (none is reached: the tray runs offscreen, and a start that hands its URL over ends
        # before it would look for one).
        env = dict(self.home.env, WAYLAND_DISPLAY="wayland-url-commands-test")
        return subprocess.run(list(argv), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=LIMIT)

    def test_status_without_a_running_tray_is_served_and_ends_without_agents(self):
        self.two_accounts()
        tray = self.start_tray("zmr:status")
        self.assertEqual(tray.wait(timeout=LIMIT), 0, self.log())
        log = self.log()
        self.assertIn("INFO: URL command: status", log)
        self.assertIn("started for a URL only: ending without agents", log)
        self.assertNotIn("started 2 agent(s)", log)
        self.assertEqual(self.emu.events("login"), [], "an agent logged in")
        self.assertFalse(os.path.exists(self.home.log_path), "an agent ran")

    def test_xdg_open_reaches_the_running_tray(self):
        self.install_desktop_entry()
        self.two_accounts()
        tray = self.start_tray("loginItem")
        self.assertTrue(poll(lambda: "started 2 agent(s)" in self.log(), limit=3 * LIMIT), self.log())
        # The running tray made its desktop entry the scheme's handler.
        query = lambda: self.xdg("xdg-mime", "query", "default", "x-scheme-handler/zmr").stdout.strip()
        self.assertEqual(poll(lambda: query() == "brimo-quillfen.desktop"), True, query())

        monitor = BusMonitor(self.home.env)
        self.addCleanup(monitor.close)
        opened = self.xdg("xdg-open", "zmr:status")
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertTrue(poll(lambda: "INFO: URL command: status" in self.log()), self.log())
        self.assertIn("URL handed over to the running instance", self.log())
        # A read-only command acts at once; a changing one asks first and, without an answer,
        # does nothing.
        self.assertEqual(self.xdg("xdg-open", "zmr:openfile?fileid=7").returncode, 0)
        self.assertTrue(monitor.wait_for("AgentEvent", event_name="sync_request", **{"agent-id": "1",
                                                                                      "file-id": "7"}), self.log())
        self.assertEqual(self.xdg("xdg-open", "zmr:exit").returncode, 0)
        self.assertTrue(poll(lambda: "URL command waits for the user: Quit Brimo Quillfen?" in self.log()),
                        self.log())
        self.assertIsNone(tray.poll(), "the tray quit without the user's answer")
        self.assertEqual(len(self.agents_of(tray)), 2, self.log())

    def test_public_link_page_opens_with_a_ticket_the_service_accepts(self):
        """A file manager's "showPublicLink" request: the account's page template filled in, with a
        fresh login ticket from the web API, opened in the browser."""
        account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101")
        self.emu = EmulatorProcess([account], extra_args=["--web-api"])
        server = "127.0.0.1:%d" % self.emu.state["web_api_port"]
        template = ("https://" + server + "/pl/{fileId}?user={userId}&rc={rcId}&ticket={ticket}"
                    "&theme={theme}")
        paths = write_account(self.home, self.emu, account,
                              extra={"trace_level": 4, "pl_webview_url_template": template})
        with open(paths.server_info, "wb") as f:
            plistlib.dump({"api_server": server, "web_server": server}, f)
        self.home.env["ZMR_TEST_WEB_CA_FILE"] = self.emu.state["cert"]
        bin_folder = os.path.join(self.home.root, "bin")
        os.makedirs(bin_folder, mode=0o700)
        opener = os.path.join(bin_folder, "xdg-open")
        with open(opener, "w") as f:
            f.write(STAND_IN)
        os.chmod(opener, 0o700)
        self.home.env["PATH"] = bin_folder + os.pathsep + self.home.env.get("PATH", os.environ["PATH"])
        tray = self.start_tray()
        self.assertTrue(self.ok_logins(1), self.dump())
        # Requests the tray cannot use open nothing: no file id, or a web view name that is no word.
        for bad in ({"file-id": "0x1"}, {"file-id": "42", "web-command": "a&b"}):
            emit_agent_event(self.home.env, "1", "finder_prequest",
                             dict({"command": "open-web", "web-command": "showPublicLink"}, **bad))
        emit_agent_event(self.home.env, "1", "finder_prequest",
                         {"command": "open-web", "web-command": "showPublicLink", "file-id": "42",
                          "folder-name": "Reports", "file-name": "q3.ods"})
        opened = opener + ".args"
        self.assertTrue(poll(lambda: os.path.exists(opened), limit=2 * LIMIT), self.dump())
        with open(opened) as f:
            page = f.read().strip()
        parts = urlsplit(page)
        self.assertEqual((parts.scheme, parts.netloc, parts.path), ("https", server, "/pl/42"), page)
        query = parse_qs(parts.query)
        self.assertEqual((query["user"], query["rc"], query["theme"]), (["101"], ["R1"], ["light"]), page)
        self.assertNotIn("Unable to receive token for PL webview", self.log())
        # The ticket is one the service gave, good for one visit.
        context = ssl.create_default_context(cafile=self.emu.state["cert"])
        ticket_page = "https://%s/web/front/ticketlogin.jsp?ticket=%s" % (server, query["ticket"][0])
        with urllib.request.urlopen(ticket_page, context=context, timeout=LIMIT) as answer:
            self.assertEqual(answer.status, 200)
        self.assertEqual(self.emu.control("web_api_script")["ticket_logins"], [True])
        self.assertNotIn(query["ticket"][0], self.log(), "the ticket reached the log")
        tray.send_signal(signal.SIGTERM)
        self.assertEqual(tray.wait(timeout=LIMIT), 0, self.log())


def load_tests(loader, standard, pattern):
    """Only this file's tests: the tray's own ones run in test_statusapp."""
    names = sorted(n for n in vars(UrlCommandsTest) if n.startswith("test_"))
    return unittest.TestSuite(UrlCommandsTest(n) for n in names)


if __name__ == "__main__":
    unittest.main()
