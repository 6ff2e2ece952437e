"""The tray's "zmr:" links end to end: a start for a URL alone serves it and ends without agents,
and a link opened through the desktop (xdg-open, with the program's own desktop entry in a test
home) reaches the running tray over the session bus."""
import os
import shutil
import subprocess
import unittest

import test_statusapp
from agent_harness import LIMIT, BusMonitor
from test_statusapp import poll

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


def load_tests(loader, standard, pattern):
    """Only this file's tests: the tray's own ones run in test_statusapp."""
    names = sorted(n for n in vars(UrlCommandsTest) if n.startswith("test_"))
    return unittest.TestSuite(UrlCommandsTest(n) for n in names)


if __name__ == "__main__":
    unittest.main()
