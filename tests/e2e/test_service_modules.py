"""The service modules of the real agent against the service emulator: the free space it reports
is that of the configuration folder's file system, the status report it leaves for outside
tools is well-formed and carries what the session did, and the user's mode for the interface the
route to the service leaves by decides whether the agent connects."""
import atexit
import os
import plistlib
import shutil
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from agent_harness import LIMIT, emit_settings_changed
from session_harness import Account, AgentSessionCase, EmulatorProcess, write_account

MIB = 1048576
HINT_ADAPTER_CONFIGURATION = 0x400
# A file system other than the one HOME is on.
OTHER_FILE_SYSTEM = "/dev/shm"


def free_mib(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // MIB


class ServiceModulesTest(AgentSessionCase):
    def start(self, **user_info):
        self.account = Account(rcid="R" + self.serial, key="k-" + self.serial, agent_id=self.serial)
        self.emu = EmulatorProcess([self.account], ping_interval=60)
        self.paths = write_account(self.home, self.emu, self.account)
        if user_info:
            with open(self.paths.user_info, "rb") as f:
                info = plistlib.load(f)
            info.update(user_info)
            with open(self.paths.user_info, "wb") as f:
                plistlib.dump(info, f)

    def statuses(self):
        return [s["status"] for s in self.monitor.seen("ConnectionStatusChanged", **{"agent-id": self.serial})]

    def config_folder(self):
        return self.home.account_folder(self.serial)

    def test_free_mb_is_that_of_the_configuration_folders_file_system(self):
        if not os.path.isdir(OTHER_FILE_SYSTEM) or os.stat(OTHER_FILE_SYSTEM).st_dev == os.stat(self.home.root).st_dev:
            self.skipTest("no second file system for the configuration folder")
        config_home = tempfile.mkdtemp(prefix="zmr-e2e-config-", dir=OTHER_FILE_SYSTEM)
        atexit.register(shutil.rmtree, config_home, True)
        self.addCleanup(shutil.rmtree, config_home, True)
        self.home.env["XDG_CONFIG_HOME"] = config_home
        self.start()
        self.agent = self.home.start_agent(self.serial)
        pings = self.emu.wait_events("ping", 1, limit=LIMIT, where=lambda e: "FREE_MB" in e.get("attributes", {}))
        self.assertTrue(pings, "\n".join(self.home.log_lines()[-40:]))
        reported = int(pings[0]["attributes"]["FREE_MB"])
        # The file system barely moves during the test; HOME's is another one of another size.
        self.assertLessEqual(abs(reported - free_mib(self.config_folder())), 2)
        self.assertGreater(abs(reported - free_mib(self.home.root)), 2)

    def test_status_report_at_halt(self):
        self.start(**{"master_project_folder": os.path.join(self.home.root, "R&D <Projects>")})
        folder = self.config_folder()
        report = os.path.join(folder, "Status Report.xml")
        with open(report, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?>\n<status-report platform="linux">'
                    '<value name="setup-active">1</value>\n</status-report>\n')
        self.agent = self.home.start_agent(self.serial)
        self.assertTrue(self.emu.wait_events("login", 1, LIMIT), "\n".join(self.home.log_lines()[-40:]))
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline and "4" not in self.statuses():
            time.sleep(0.05)
        self.assertIn("4", self.statuses())
        self.agent.stop()
        self.agent = None
        self.assertEqual(subprocess.run(["xmllint", "--noout", report]).returncode, 0)
        root = ET.parse(report).getroot()
        self.assertEqual(root.get("platform"), "linux")
        self.assertEqual(root.get("rcid"), self.account.rcid)
        values = {v.get("name"): (v.text or "") for v in root.iter("value")}
        self.assertEqual(values.get("setup-active"), "1")
        self.assertEqual(values.get("agent-online"), "disconnected")
        self.assertEqual(values.get("agent-connect-counter"), "1")
        self.assertEqual(values.get("agent-version"), "8.4.2.3")
        self.assertEqual(values.get("agent-run-mode"), "unified")
        self.assertEqual(values.get("sync-mpf-location"), os.path.join(self.home.root, "R&D <Projects>"))
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(".status-report.tmp-")], [])

    def test_idle_follows_the_idle_source(self):
        idle_file = os.path.join(self.home.root, "idle-seconds")
        with open(idle_file, "w") as f:
            f.write("3600")
        self.home.env["ZMR_TEST_IDLE_FILE"] = idle_file
        self.start()
        self.agent = self.home.start_agent(self.serial)
        # Away at login: idle at once, and a ping follows without waiting for the interval.
        idle = self.emu.wait_events("ping", 1, limit=LIMIT, where=lambda e: e.get("attributes", {}).get("IDLE") == "1")
        self.assertTrue(idle, "\n".join(self.home.log_lines()[-40:]))
        with open(idle_file, "w") as f:
            f.write("0")
        # The user is back: the next check (every 5 s while idle) reports it, with a ping.
        back = self.emu.wait_events("ping", 1, limit=LIMIT, where=lambda e: e.get("attributes", {}).get("IDLE") == "0")
        self.assertTrue(back, "\n".join(self.home.log_lines()[-40:]))

    def write_adapters(self, mode):
        with open(os.path.join(self.config_folder(), "network_adapters.plist"), "wb") as f:
            plistlib.dump([{"id": "lo", "mode": mode}], f)

    def test_adapter_mode_decides_whether_the_agent_connects(self):
        # No NetworkManager to ask: the loopback interface the emulator is reached by is known
        # by its name.
        self.home.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.home.root, "no-system-bus")
        self.start()
        self.write_adapters(2)
        self.agent = self.home.start_agent(self.serial)
        self.assertTrue(self.home.wait_for_log("network adapter lo disabled by user"),
                        "\n".join(self.home.log_lines()[-40:]))
        self.assertEqual(self.emu.wait_events("login", 1, limit=3), [])
        self.assertNotIn("4", self.statuses())
        # The user lets the connection be used: the agent logs in.
        self.write_adapters(0)
        emit_settings_changed(self.home.env, self.serial, HINT_ADAPTER_CONFIGURATION)
        self.assertTrue(self.emu.wait_events("login", 1, LIMIT), "\n".join(self.home.log_lines()[-40:]))
        logins = self.emu.wait_events("login", 1, LIMIT)
        self.assertEqual(logins[0].get("agent", {}).get("backup_mode"), "full", logins[0])


if __name__ == "__main__":
    unittest.main()
