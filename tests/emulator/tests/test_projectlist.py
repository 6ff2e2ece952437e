"""The project list, subscriptions and unsubscriptions of a computer, answered over a connection
as the agent asks for them."""

import os
import tempfile
import unittest
import xml.etree.ElementTree as ET

from zmremu import Account, AccountStore, Emulator, ProjectModel, ProjectRequests, Session, msgtypes as mt, xmltext
from zmremu.projectlist import ProjectList

from .agent import Agent
from .support import certificate

KEY = "s3cret"


class ProjectListCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY), Account(rcid="R2", key=KEY)]))
        self.model = ProjectModel(os.path.join(tmp.name, "projects"))
        self.model.add_user("1001", "Ann & Co", rcid="R1")
        self.model.add_user("1002", "Bob", rcid="R2")
        self.plans = self.model.create_project("1001", "Plans 2026")
        self.model.add_member(self.plans, "1002", "view")
        drafts = self.model.create_folder("1001", self.plans, self.plans, "Drafts")
        self.model.create_folder("1001", self.plans, drafts, "Old")
        self.model.put_file("1001", self.plans, drafts, "a.txt", "m1", 300, timestamp=1600000000)
        self.own = self.model.create_project("1001", "Own")
        self.plist = ProjectList(self.emu, self.session, self.model)
        self.client = self.connect("R1")

    def connect(self, rcid):
        client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(client.close)
        client.login(rcid, KEY)
        return client

    def ask(self, msg_type, params, client=None, frames=1):
        client = client or self.client
        msg_id = client.new_id()
        client.send(msg_type, msg_id, xmltext.request_body(mt.name_of(msg_type), params))
        got = client.read_frames(frames)
        client.frames.clear()
        self.assertEqual(got[0].id, msg_id)
        return got

    def projects(self, client=None):
        reply = self.ask(mt.CL_SYNC_REQ_PROJECTS, {}, client)[0]
        self.assertEqual(reply.type, mt.SRV_OK)
        root = ET.fromstring(reply.payload)
        self.assertEqual(root.tag, "request")
        params = root.find("parameters")
        out = {p.get("id"): {k: xmltext.percent_unescape(v) for k, v in p.attrib.items()}
               for p in params.findall("project")}
        return params.findtext("syncacceptmode"), out

    def test_the_list_names_each_visible_project_with_the_attributes_the_agent_reads(self):
        self.plist.accept_mode = 3
        self.plist.set_details(self.plans, outofquota="Y")
        mode, projects = self.projects()
        self.assertEqual(mode, "3")
        self.assertEqual(sorted(projects), sorted([self.plans, self.own]))
        plans = projects[self.plans]
        self.assertEqual(plans["name"], "Plans 2026")
        self.assertEqual(plans["owner"], "Ann & Co")
        self.assertEqual(plans["owneruserid"], "1001")
        self.assertEqual((plans["totalfiles"], plans["totalfolders"], plans["totalsize"]), ("1", "2", "300"))
        self.assertEqual(plans["lastmodified"], "1600000000000")
        self.assertEqual((plans["permissions"], plans["subscribing"], plans["outofquota"]), ("1023", "N", "Y"))
        # The raw attribute text carries the agent's escapes: a blank as "%20;", "&" as an entity.
        raw = self.ask(mt.CL_SYNC_REQ_PROJECTS, {})[0].payload
        self.assertIn(b'name="Plans%20;2026"', raw)
        self.assertIn(b'owner="Ann%20;&amp;%20;Co"', raw)
        # Another user sees only the project shared with him, at his level.
        _, theirs = self.projects(self.connect("R2"))
        self.assertEqual(list(theirs), [self.plans])
        self.assertEqual(theirs[self.plans]["permissions"], "1")

    def test_a_subscription_sends_the_project_then_its_folders_and_shows_in_the_list(self):
        got = self.ask(mt.CL_SYNC_SUBSCRIBE, {"projectid": self.plans}, frames=4)
        self.assertEqual([f.type for f in got],
                         [mt.SRV_OK, mt.SRV_SYNC_CREATE_PROJECT, mt.SRV_SYNC_CREATE_FOLDER, mt.SRV_SYNC_CREATE_FOLDER])
        create = xmltext.parse_request_parameters(got[1].payload)
        self.assertEqual((create["projectid"], create["project"], create["permissions"]),
                         (self.plans, "Plans 2026", str(1023 + 1024)))
        folders = [xmltext.parse_request_parameters(f.payload) for f in got[2:]]
        self.assertEqual([f["folder"] for f in folders], ["Drafts", "Old"])
        self.assertEqual(folders[0]["parentId"], self.plans)
        self.assertEqual(folders[1]["parentId"], folders[0]["fileid"])
        self.assertEqual(self.plist.subscriptions("R1"), {self.plans})
        self.assertEqual(self.projects()[1][self.plans]["subscribing"], "Y")
        # Another computer of the same user holds nothing.
        self.assertEqual(self.plist.subscriptions("R2"), set())

    def test_a_subscription_for_a_folder_on_the_computer_pushes_nothing(self):
        told = []
        self.plist.source_listeners.append(lambda rcid, pid: told.append((rcid, pid)))
        got = self.ask(mt.CL_SYNC_SUBSCRIBE, {"projectid": self.plans, "folderid": self.plans, "hassource": "true"})
        self.assertEqual((got[0].type, got[0].payload), (mt.SRV_OK, b""))
        # The next frame is the answer to the next request: no project or folder was pushed.
        self.assertEqual(self.projects()[1][self.plans]["subscribing"], "Y")
        self.assertEqual(told, [("R1", self.plans)])
        again = self.ask(mt.CL_SYNC_SUBSCRIBE, {"projectid": self.plans, "hassource": "true"})[0]
        self.assertEqual((again.type, again.payload[:7]), (mt.SRV_ERROR, b"EXISTS;"))
        self.assertEqual(told, [("R1", self.plans)])

    def test_subscription_refusals_and_the_end_of_a_subscription(self):
        cases = [
            ("unknown project", {"projectid": "999999"}, None, "NOT_FOUND;"),
            ("scripted size limit", {"projectid": self.own}, "PROJECT_SIZE_EXCEEDED;too big", "PROJECT_SIZE_EXCEEDED;"),
            ("scripted file limit", {"projectid": self.own}, "FILE_COUNT_EXCEEDED;x", "FILE_COUNT_EXCEEDED;"),
            ("scripted project limit", {"projectid": self.own}, "PROJECT_COUNT_EXCEEDED;x", "PROJECT_COUNT_EXCEEDED;"),
            ("no request document", None, None, "INVALID_PARAMETER;"),
        ]
        for name, params, script, prefix in cases:
            with self.subTest(name):
                if script:
                    self.plist.script_error(mt.CL_SYNC_SUBSCRIBE, script)
                if params is None:
                    msg_id = self.client.new_id()
                    self.client.send(mt.CL_SYNC_SUBSCRIBE, msg_id, b"not xml")
                    reply = self.client.read_frames(1)[0]
                    self.client.frames.clear()
                else:
                    reply = self.ask(mt.CL_SYNC_SUBSCRIBE, params)[0]
                self.assertEqual(reply.type, mt.SRV_ERROR)
                self.assertTrue(reply.payload.decode().startswith(prefix), reply.payload)
        self.assertEqual(self.plist.subscriptions("R1"), set())
        self.assertEqual(self.ask(mt.CL_SYNC_SUBSCRIBE, {"projectid": self.own})[0].type, mt.SRV_OK)
        again = self.ask(mt.CL_SYNC_SUBSCRIBE, {"projectid": self.own})[0]
        self.assertEqual((again.type, again.payload[:7]), (mt.SRV_ERROR, b"EXISTS;"))
        drop = self.ask(mt.CL_SYNC_DELETE_PROJECT, {"projectid": self.own, "folderid": self.own})[0]
        self.assertEqual(drop.type, mt.SRV_OK)
        self.assertEqual(self.plist.subscriptions("R1"), set())
        self.assertEqual([r["answer"] for r in self.plist.requests_of(mt.CL_SYNC_DELETE_PROJECT)], ["srv_ok"])

    def test_a_project_a_computer_creates_is_held_by_that_computer(self):
        requests = ProjectRequests(self.emu, self.session, self.model)
        # Installed after the create handler, as the command line does.
        plist = ProjectList(self.emu, self.session, self.model)
        requests.script_error(mt.CL_SYNC_CREATE_PROJECT, "PROJECT_COUNT_EXCEEDED;x")
        refused = self.ask(mt.CL_SYNC_CREATE_PROJECT, {"project": "Refused"})[0]
        self.assertEqual(refused.type, mt.SRV_ERROR)
        made = self.ask(mt.CL_SYNC_CREATE_PROJECT, {"project": "Made here"})[0]
        self.assertEqual(made.type, mt.SRV_OK)
        pid = dict(p.split(":", 1) for p in made.payload.decode().split(","))["projectid"]
        self.assertEqual(plist.subscriptions("R1"), {pid})
        self.assertEqual(self.projects()[1][pid]["subscribing"], "Y")
        self.assertEqual(plist.subscriptions("R2"), set())

    def test_a_login_is_answered_with_a_bad_sync_sequence_on_script(self):
        self.plist.script_bad_sequence(9)
        client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(client.close)
        _, frames = client.login("R1", KEY)
        self.assertEqual((frames[0].type, frames[0].payload), (mt.SRV_ERROR, b"BAD_SYNC_SEQUENCE 9"))



if __name__ == "__main__":
    unittest.main()
