"""The real agent's picture of the account's store: status notices acknowledged and passed on to
the desktop programs, the quota polled after login and soon after each notice, the answers
written for the programs, folder storage on request, and silence while logged out."""
import os
import time
import unittest

from agent_harness import emit_agent_event
from session_harness import TIME_SCALE, Account, AgentSessionCase, EmulatorProcess, write_account

QUOTA_A = '<?xml version="1.0" encoding="utf-8"?>\n<quota><used-bytes>1</used-bytes></quota>\n'
QUOTA_B = '<?xml version="1.0" encoding="utf-8"?>\n<quota><used-bytes>2</used-bytes></quota>\n'
FOLDERS = '<?xml version="1.0" encoding="utf-8"?>\n<folders><folder path="/data" bytes="7"/></folders>\n'


class StoreStatusTest(AgentSessionCase):
    def start(self, login_error=None, settings=None):
        self.account = Account(rcid="R" + self.serial, key="k-" + self.serial, agent_id=self.serial,
                               settings=dict(settings or {}))
        self.emu = EmulatorProcess([self.account])
        if login_error:
            self.emu.control("account", rcid=self.account.rcid, error=login_error)
        self.paths = write_account(self.home, self.emu, self.account)
        self.folder = os.path.dirname(self.paths.user_info)

    def run_agent(self):
        self.agent = self.home.start_agent(self.serial)

    def dump(self):
        return "\n".join(self.home.log_lines()[-40:])

    def logged_in(self):
        logins = self.emu.wait_events("login", 1, where=lambda e: e.get("verdict") == "ok")
        self.assertTrue(logins, self.dump())
        return logins[0]

    def quota_requests(self, count, limit=10.0):
        found = self.emu.wait_events("quota request", count, limit=limit)
        self.assertGreaterEqual(len(found), count, self.dump())
        return found

    def push_status(self, **values):
        return self.emu.control("store_status", values=values)["id"]

    def ack(self, msg_id):
        found = self.emu.wait_events("ack", 1, where=lambda e: e.get("id") == msg_id)
        self.assertTrue(found, self.dump())
        return found[0]

    def bus_events(self, name):
        return self.monitor.seen("AgentEvent", event_name=name, **{"agent-id": self.serial})

    def test_a_status_is_acknowledged_reported_and_followed_by_a_quota_request(self):
        self.start()
        self.run_agent()
        login = self.logged_in()
        # The login's first poll comes after 10 s (scaled).
        first = self.quota_requests(1)[0]
        self.assertGreaterEqual(first["time"] - login["time"], 10 * TIME_SCALE * 0.9)

        msg_id = self.push_status(**{"total-files": 40, "stored-files": 12, "total-bytes": 9000,
                                     "stored-bytes": 1000, "warn-mesg": "Almost full"})
        ack = self.ack(msg_id)
        self.assertEqual(ack["reply"], "cl_ok")
        events = self.monitor.wait_for("AgentEvent", event_name="store_status", **{"agent-id": self.serial})
        self.assertTrue(events, self.dump())
        self.assertEqual(events[0].get("stored-files"), "12")
        self.assertEqual(events[0].get("stored-bytes"), "1000")
        self.assertEqual(events[0].get("warn-mesg"), "Almost full")
        # The notice brings the next request forward from the regular poll (600 s after the first,
        # scaled) to half a second after it on the agent's clock (the unit tests time that). Here
        # only "after the notice and long before the regular poll" is a wall-clock fact: the main
        # loop writes the settings files durably, and a disk busy with other writers can hold
        # it for seconds (seen: 1-2.5 s for one fsync under a loaded test run).
        second = self.quota_requests(2)[1]
        self.assertGreaterEqual(second["time"], ack["time"])
        self.assertLess(second["time"] - first["time"], 600 * TIME_SCALE / 3,
                        "the notice did not bring the poll forward")

        bad = self.emu.control("store_status", raw="no document")["id"]
        answer = self.ack(bad)
        self.assertEqual((answer["reply"], answer["text"]), ("cl_error", "Invalid notification"))

    def test_equal_quota_answers_write_the_file_once(self):
        self.start()
        self.emu.control("store_script", quota=[QUOTA_A, QUOTA_A, QUOTA_B])
        self.run_agent()
        self.logged_in()
        self.quota_requests(1)
        quota_file = os.path.join(self.folder, "storage_quota.xml")
        self.assertTrue(self.home.wait_for_log("Storage quota status changed"), self.dump())
        # The change is logged before the file is written (whose lock leaves an empty file for a
        # moment); the bus event comes after the write.
        self.assertTrue(self.monitor.wait_for("AgentEvent", event_name="storage_quota", **{"agent-id": self.serial}))
        with open(quota_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), QUOTA_A)

        # A notice brings the second (equal) answer: nothing changes.
        self.ack(self.push_status(**{"total-files": 1}))
        self.quota_requests(2)
        self.assertTrue(self.home.wait_for_log("HandleRespQuota", limit=5))
        time.sleep(0.3)
        self.assertEqual(len(self.bus_events("storage_quota")), 1)
        self.assertEqual(sum("Storage quota status changed" in m for m in self.home.messages()), 1)

        # The third differs.
        self.ack(self.push_status(**{"total-files": 2}))
        self.quota_requests(3)
        deadline = time.monotonic() + 10
        while len(self.bus_events("storage_quota")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.bus_events("storage_quota")), 2)
        with open(quota_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), QUOTA_B)

    def test_folder_storage_on_request(self):
        self.start()
        self.emu.control("store_script", folders=[FOLDERS])
        self.run_agent()
        self.logged_in()
        # The service's side of the login comes first; a request the agent takes before its own
        # side is done is dropped, as while logged out. Its first poll says it is done.
        self.quota_requests(1)
        emit_agent_event(self.home.env, self.serial, "req_storage_folders")
        found = self.emu.wait_events("folder storage request", 1)
        self.assertEqual(len(found), 1, self.dump())
        self.assertTrue(self.monitor.wait_for("AgentEvent", event_name="storage_folders", **{"agent-id": self.serial}),
                        self.dump())
        with open(os.path.join(self.folder, "storage_folders.xml"), encoding="utf-8") as f:
            self.assertEqual(f.read(), FOLDERS)

    def test_the_accounts_transfer_limits_reach_the_store_engine(self):
        self.start(settings={"account.transfer_channels": "2", "account.ack_queue_size": "0"})
        self.run_agent()
        self.logged_in()
        self.assertTrue(self.home.wait_for_log("Set max number of transfers: 2"), self.dump())
        # A limit that is not positive leaves the default.
        self.assertFalse(any("Set max number of pending ACKs" in m for m in self.home.messages()))

    def test_nothing_is_requested_while_logged_out(self):
        self.start(login_error="ACCOUNT_DEACTIVATED")
        self.run_agent()
        self.assertTrue(self.emu.wait_events("login", 1), self.dump())
        emit_agent_event(self.home.env, self.serial, "req_storage_folders")
        # Well past the login poll's 10 s and the 600 s poll (scaled).
        time.sleep(max(2.0, 40 * TIME_SCALE))
        self.assertEqual(self.emu.control("store_requests")["requests"], [])


if __name__ == "__main__":
    unittest.main()
