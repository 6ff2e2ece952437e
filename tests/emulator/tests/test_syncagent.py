import json
import unittest

from zmremu import Account, AccountStore, Emulator, Session, SyncAgent
from zmremu import msgtypes as mt
from zmremu import xmltext
from zmremu.syncagent import SYNC_PROPERTIES, check_login_agent

from .agent import Agent
from .support import certificate

KEY = "s3cret"
FULL = "lansyncclient renamemapping backupexclusions eula doghouse"


class SyncAgentCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.agent = SyncAgent(self.emu, self.session)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)

    def login(self, agent=None):
        self.client.login("R1", KEY, agent=agent)

    def request(self, msg_type, payload):
        msg_id = self.client.new_id()
        self.client.send(msg_type, msg_id, payload)
        frame = self.client.read_frames(1)[0]
        self.assertEqual(frame.id, msg_id)
        return frame.type, frame.payload

    def test_the_login_map_of_a_syncing_agent(self):
        cases = [  # agent map, problems
            ({"sync-sequence": "12", "sync-status": "false", "agentcapabilities": "print " + FULL}, []),
            ({"sync-sequence": "-2", "sync-status": "false", "agentcapabilities": FULL}, []),
            ({"sync-status": "false", "agentcapabilities": FULL}, ["no sync-sequence"]),
            ({"sync-sequence": "x", "sync-status": "true", "agentcapabilities": "eula doghouse"},
             ["sync-sequence 'x' is no number", "sync-status 'true'", "capability lansyncclient missing",
              "capability renamemapping missing", "capability backupexclusions missing"]),
        ]
        for agent, problems in cases:
            with self.subTest(agent=agent):
                self.assertEqual(check_login_agent(agent), problems)
        # Recorded from a real login, which is never refused for it.
        self.login({"version": "8", "sync-sequence": "3", "sync-status": "false", "agentcapabilities": FULL})
        (check,) = self.agent.login_checks()
        self.assertEqual((check["rcid"], check["sync_sequence"], check["problems"]), ("R1", "3", []))

    def test_the_client_configuration_carries_the_project_folder(self):
        self.login()
        for settings, value, problems in ((b'<setting name="projects_folderpath">/h/P x</setting>', "/h/P x", []),
                                          (b'<setting name="username">u</setting>', None,
                                           ["no projects_folderpath"])):
            body = b'<configuration><settings>' + settings + b'</settings></configuration>'
            self.assertEqual(self.request(mt.CL_NOTIFY_CONFIGURATION, body)[0], mt.SRV_OK)
            last = self.agent.configuration_checks()[-1]
            self.assertEqual((last["projects_folderpath"], last["problems"]), (value, problems))

    def test_set_value_takes_a_json_object_only(self):
        self.login()
        cases = [  # body, reply
            (b'{"key":"accepteula","val":"3 \\"q\\""}', mt.SRV_OK),
            (b'{"key":"accepteula","val":"3 "q""}', mt.SRV_ERROR),
            (b'["key"]', mt.SRV_ERROR),
            (b"", mt.SRV_ERROR),
        ]
        for body, reply in cases:
            with self.subTest(body=body):
                self.assertEqual(self.request(mt.CL_SET_VALUE, body)[0], reply)
        self.assertEqual(self.agent.values("R1"), [{"key": "accepteula", "val": '3 "q"'}])

    def test_partial_subscription_lists_are_kept_per_project(self):
        self.login()
        listing = json.dumps({"projectid": "P7", "folders": ["a", "b"]})
        self.assertEqual(self.request(mt.CL_SYNC_SET_SUBSCRIBE_LIST, listing.encode()), (mt.SRV_OK, b""))
        get = lambda pid: self.request(mt.CL_SYNC_GET_SUBSCRIBE_LIST,
                                       xmltext.request_body("cl_sync_get_subscribe_list", {"projectid": pid}))
        self.assertEqual(get("P7"), (mt.SRV_OK, listing.encode()))
        self.assertEqual(get("P8"), (mt.SRV_ERROR, b"NOT_FOUND"))
        self.assertEqual(self.request(mt.CL_SYNC_GET_SUBSCRIBE_LIST, b"junk"), (mt.SRV_ERROR, b"INVALID_PARAMETER"))
        self.assertEqual(self.request(mt.CL_SYNC_SET_SUBSCRIBE_LIST, b""), (mt.SRV_ERROR, b"INVALID_PARAMETER"))
        self.assertEqual(self.agent.subscribe_list("R1", "P7"), listing)

    def test_pushed_properties_and_notices(self):
        self.login()
        with self.assertRaises(ValueError):
            self.agent.push_properties({"account.print_enabled": "y"})
        self.agent.push_properties({"account.sync_enabled": "y", "eula.showeula": "true"})
        (frame,) = self.client.read_frames(1)
        self.assertEqual(frame.type, mt.SRV_NOTIFY_ACCOUNT_SETTINGS)
        # In the order the agent handles them.
        self.assertLess(frame.payload.index(b"showeula"), frame.payload.index(b"sync_enabled"))
        self.assertIn("account.sync_enabled", SYNC_PROPERTIES)

        changed = self.agent.push_lists_changed()
        cancel = self.agent.push_cancel_sync_file("77")
        frames = self.client.read_frames(2)
        self.assertEqual([(f.type, f.id) for f in frames],
                         [(mt.SRV_NOTIFY_DATALIST_CHANGED, changed.msg_id), (mt.SRV_CANCEL_SYNCFILE, cancel.msg_id)])
        self.assertEqual(xmltext.parse_request_parameters(frames[1].payload), {"transfer_fileid": "77"})
        self.client.send(mt.CL_OK, changed.msg_id)
        self.assertEqual(self.session.wait_ack(changed).ack, "cl_ok")


if __name__ == "__main__":
    unittest.main()
