"""A hostile service against the real agent: payloads of MiBs that gzip to a few KB,
sent where the agent logs them (a reply to an id nobody waits for, an unknown type, a close
notice, a ping answer), each starting with a CR/LF that would forge a log line. The log stays
small, its lines bounded and escaped, and the session goes on. Service documents far above
the 1 MiB the agent keeps are refused before they reach memory, disk or the log."""
import os
import unittest

from agent_harness import LIMIT
from session_harness import Account, AgentSessionCase, EmulatorProcess, write_account

FILL = 4 << 20
FORGED = "x\r\n2026.01.01 00:00:00.000 [1] [0x1|1] forged line "


class HostileServiceTest(AgentSessionCase):
    def test_huge_payloads_reach_the_log_bounded_and_escaped(self):
        agent_id = self.serial
        account = Account(rcid="R" + agent_id, key="k-" + agent_id, agent_id=agent_id, settings={})
        self.emu = EmulatorProcess([account], ping_interval=300)
        write_account(self.home, self.emu, account)
        self.agent = self.home.start_agent(agent_id)
        self.assertTrue(self.emu.wait_events("login", 1, LIMIT))
        self.assertTrue(self.home.wait_for_log("Ping response"), "\n".join(self.home.log_lines()[-20:]))
        sizes = []
        for msg_type, msg_id in ((5, 0x5151), (250, None), (9, None), (199, None)):  # srv_ok, unknown, ping, close
            sent = self.emu.control("push_frame", type=msg_type, id=msg_id, text=FORGED, fill=FILL, compressed=True)
            sizes.append(sent["size"])
        self.assertTrue(self.home.wait_for_log("Disconnect by server"), "\n".join(self.home.log_lines()[-20:]))

        size = os.path.getsize(self.home.log_path)
        self.assertLess(size, 1 << 20)
        lines = self.home.log_lines()
        self.assertLess(max(len(line) for line in lines), 20000)
        # A CR or LF written as it came would start a line of the service's making.
        self.assertFalse([line for line in lines if line.startswith("2026.01.01 00:00:00.000 [1]")])
        text = "\n".join(lines)
        self.assertIn("Unhandled message response: type=0x5, ID=0x5151 [size %d]" % sizes[0], text)
        self.assertIn("\u2026 (%d bytes)" % sizes[0], text)
        self.assertIn("Disconnect by server: x\\r\\n2026.01.01", text)
        self.assertIn("Ping response: ClientID=x\\r\\n2026.01.01", text)
        # Still connected and answering: the agent neither crashed nor dropped the session.
        self.assertIsNone(self.agent.poll())

    def test_huge_service_documents_are_neither_kept_nor_written(self):
        agent_id = self.serial
        account = Account(rcid="R" + agent_id, key="k-" + agent_id, agent_id=agent_id, settings={})
        self.emu = EmulatorProcess([account], ping_interval=300)
        write_account(self.home, self.emu, account)
        self.agent = self.home.start_agent(agent_id)
        self.assertTrue(self.emu.wait_events("login", 1, LIMIT))
        self.assertTrue(self.home.wait_for_log("Ping response"), "\n".join(self.home.log_lines()[-20:]))
        # Unsolicited quota and folder answers of 64 MiB each, a few KB on the wire.
        for msg_type in (118, 120):  # srv_resp_quota, srv_resp_folder_storage
            self.emu.control("push_frame", type=msg_type, text="<quota>", fill=64 << 20, compressed=True)
        self.emu.control("push_frame", type=9, text="after-the-documents")  # a ping answer
        self.assertTrue(self.home.wait_for_log("Ping response: ClientID=after-the-documents"),
                        "\n".join(self.home.log_lines()[-20:]))
        text = "\n".join(self.home.log_lines())
        self.assertIn("Refused srv_resp_quota: %d bytes" % ((64 << 20) + 7), text)
        self.assertIn("Refused srv_resp_folder_storage: %d bytes" % ((64 << 20) + 7), text)
        folder = self.home.account_folder(agent_id)
        for name in ("storage_quota.xml", "storage_folders.xml"):
            path = os.path.join(folder, name)
            self.assertLess(os.path.getsize(path) if os.path.exists(path) else 0, 1 << 20, name)
        self.assertLess(os.path.getsize(self.home.log_path), 1 << 20)
        self.assertIsNone(self.agent.poll())


if __name__ == "__main__":
    unittest.main()
