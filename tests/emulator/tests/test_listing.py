import os
import tempfile
import unittest
import xml.etree.ElementTree as ET

from zmremu import (Account, AccountStore, Emulator, ProjectListings, ProjectModel, ProjectRequests, Session,
                    SyncRequests)
from zmremu import msgtypes as mt
from zmremu import xmltext

from .agent import Agent
from .support import certificate

KEY = "s3cret"


def unescape(text):
    """The agent's reading of a percent escape ("%2F;" is "/")."""
    out, i = "", 0
    while i < len(text):
        end = text.find(";", i + 1)
        if text[i] == "%" and end > i + 1 and all(c in "0123456789abcdefABCDEF" for c in text[i + 1:end]):
            out += chr(int(text[i + 1:end], 16))
            i = end + 1
        else:
            out += text[i]
            i += 1
    return out


class ListingCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.model = ProjectModel(os.path.join(tmp.name, "projects"))
        self.model.add_user("1001", "ann", rcid="R1")
        self.model.add_user("1002", "bob")
        self.answers = ProjectRequests(self.emu, self.session, self.model)
        self.requests = SyncRequests(self.emu, self.session)
        self.listings = ProjectListings(self.emu, self.session, self.model, self.requests,
                                        user_of=self.answers.user_of_connection)
        self.pid = self.model.create_project("1001", "Plans")
        self.sub = self.model.create_folder("1001", self.pid, self.pid, "Sub 100%")
        self.deeper = self.model.create_folder("1001", self.pid, self.sub, "Deeper")
        self.file = self.model.put_file("1001", self.pid, self.deeper, "a&b/c.txt", "m" * 32, 12, timestamp=70)
        self.top = self.model.put_file("1001", self.pid, self.pid, "top.txt", "n" * 32, 3, timestamp=5)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def ask(self, params):
        msg_id = self.client.new_id()
        self.client.send(mt.CL_SYNC_REQ_DATABASE_STATUS, msg_id,
                         xmltext.request_body("cl_sync_req_database_status", params))
        reply = self.client.read_frames(1)[0]
        self.client.frames.clear()
        self.assertEqual(reply.id, msg_id)
        return ("ok" if reply.type == mt.SRV_OK else "error"), reply.payload or b""

    def test_the_listing_holds_the_tree_with_local_names_subpaths_and_locks(self):
        self.listings.set_local_name(self.top["fileid"], "Top Local.txt")
        self.listings.set_subpath(self.sub)
        self.listings.set_lock(self.file["fileid"], 5, lockuserid=1002, lockusername="bob", lockkeepfor=3600)
        kind, body = self.ask({"projectid": self.pid, "reason": "test"})
        self.assertEqual(kind, "ok")
        root = ET.fromstring(body)
        self.assertEqual((root.tag, root.get("id"), root.get("name"), root.get("owner"), root.get("perm")),
                         ("project", self.pid, "Plans", "1001", "100"))
        (top,) = root.findall("file")
        self.assertEqual((top.get("name"), top.get("localname"), top.get("date"), top.get("size")),
                         ("top.txt", "Top Local.txt", "5", "3"))
        (sub,) = root.findall("folder")
        self.assertEqual((unescape(sub.get("name")), sub.get("onsubpath")), ("Sub 100%", "Y"))
        (deeper,) = sub.findall("folder")
        self.assertIsNone(deeper.get("onsubpath"))
        (leaf,) = deeper.findall("file")
        self.assertEqual(unescape(leaf.get("name")), "a&b/c.txt")
        self.assertEqual((leaf.get("lockid"), leaf.get("lockuserid"), leaf.get("lockusername"),
                          leaf.get("lockkeepfor"), leaf.get("lut"), leaf.get("key")),
                         ("5", "1002", "bob", "3600", self.file["lut"], self.file["filekey"]))
        self.assertEqual(self.listings.requests_seen()[-1]["parameters"], {"projectid": self.pid, "reason": "test"})

    def test_faults_and_unknown_projects(self):
        cases = [  # fault, expected kind, check of the body
            (None, "error", lambda b: b == b"NOT_FOUND;no such project"),
            ("malformed", "ok", lambda b: not self.parses(b)),
            ("foreign", "ok", lambda b: ET.fromstring(b).get("id") == "foreign-project"),
            ("nested", "ok", lambda b: ET.fromstring(b).find("folder/project") is not None),
            ("deep:300", "ok", lambda b: b.count(b"<folder ") == 300 and b.count(b"</folder>") == 300),
            ("error:TRY_LATER", "error", lambda b: b.startswith(b"TRY_LATER;")),
        ]
        for fault, kind, check in cases:
            with self.subTest(fault=fault):
                if fault:
                    self.listings.serve(fault)
                got, body = self.ask({"projectid": "nope" if fault is None else self.pid})
                self.assertEqual(got, kind)
                self.assertTrue(check(body), body[:200])
        # A fault serves one answer: the next is the listing again.
        self.assertEqual(self.ask({"projectid": self.pid})[0], "ok")
        with self.assertRaises(ValueError):
            self.listings.serve("garbage")

    def test_a_held_request_is_never_answered_and_many_files_come_at_once(self):
        ids = self.model.put_files("1001", self.pid, self.sub, [("f%d.txt" % n, b"%d" % n) for n in range(3)], 9)
        with self.assertRaises(Exception):
            self.model.put_files("1001", self.pid, self.sub, [("new.txt", b"x"), ("f1.txt", b"again")])
        self.listings.serve("hold")
        held = self.client.new_id()
        self.client.send(mt.CL_SYNC_REQ_DATABASE_STATUS, held,
                         xmltext.request_body("cl_sync_req_database_status", {"projectid": self.pid}))
        # The next request is answered first (ask checks the id), with the new files in its folder.
        kind, body = self.ask({"projectid": self.pid})
        self.assertEqual(kind, "ok")
        names = {f.get("id"): (unescape(f.get("name")), f.get("date")) for f in ET.fromstring(body).iter("file")}
        self.assertEqual([names[i] for i in ids], [("f0.txt", "9"), ("f1.txt", "9"), ("f2.txt", "9")])
        self.assertNotIn("new.txt", [n for n, _ in names.values()])
        self.assertEqual([r["answer"] for r in self.listings.requests_seen()], ["held", "listing"])

    def parses(self, body):
        try:
            ET.fromstring(body)
            return True
        except ET.ParseError:
            return False

    def test_the_service_asks_the_agent_to_check_its_database(self):
        push = self.listings.initiate(self.pid, repair="full")
        frame = self.client.read_frames(1)[0]
        self.assertEqual((frame.type, frame.id), (mt.SRV_SYNC_INITIATE_DATABASE_STATUS, push.msg_id))
        self.assertEqual(xmltext.parse_request_parameters(frame.payload), {"projectid": self.pid, "repair": "full"})
        self.client.send(mt.CL_OK, frame.id, b"")
        self.assertEqual(self.requests.wait_answer(push.msg_id)["reply"], "cl_ok")
        # Without parameters: the whole database.
        self.listings.initiate()
        frame = self.client.read_frames(1)[0]
        self.assertEqual(xmltext.parse_request_parameters(frame.payload), {})


if __name__ == "__main__":
    unittest.main()
