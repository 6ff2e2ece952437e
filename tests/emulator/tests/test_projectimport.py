"""A project imported from a computer's own files: the prepared subscription (219) answered as the
service answers it, and the computer's first init tree (166) deciding what the service still sends
it: only the files it lacks."""

import copy
import hashlib
import os
import tempfile
import unittest

from zmremu import Account, AccountStore, Emulator, ProjectModel, Session, SyncInit, SyncRequests
from zmremu import msgtypes as mt
from zmremu.fanout import FanOut
from zmremu.projectimport import ProjectImports, read_subscription
from zmremu.projectlist import ProjectList
from zmremu.syncagent import SyncAgent

from .support import certificate
from .test_fanout import KEY, Computer


def subscription(pid, hassource=True):
    """The request the menu-bar application prepares for a whole project."""
    return ('<?xml version="1.0" encoding="ISO-8859-1"?>\n<request id="cl_sync_set_subscribe_list">'
            '<project id="%s" hassource="%s"><item id="%s" include="1"/>\n</project>\n</request>\n'
            % (pid, "true" if hassource else "false", pid)).encode("ascii")


class ProjectImportCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid=r, key=KEY) for r in ("R1", "R2")]))
        self.model = ProjectModel(os.path.join(tmp.name, "projects"))
        self.model.add_user("1001", "Ann", rcid="R1")
        self.model.add_user("1002", "Bob", rcid="R2")
        self.pid = self.model.create_project("1001", "Plans")
        self.docs = self.model.create_folder("1001", self.pid, self.pid, "Docs")
        self.here = self.put(self.docs, "here.txt", b"on the disk already")
        self.lacking = self.put(self.docs, "lacking.txt", b"only on the service")
        self.changed = self.put(self.pid, "changed.txt", b"version one")
        self.plist = ProjectList(self.emu, self.session, self.model)
        self.fan = FanOut(self.emu, self.session, self.model, self.plist, retry_delay=0.05)
        self.addCleanup(self.fan.stop)
        self.agent = SyncAgent(self.emu, self.session)
        self.init = SyncInit(self.emu, self.session, self.model, SyncRequests(self.emu, self.session))
        self.imports = ProjectImports(self.emu, self.session, self.model, self.plist, self.fan, self.agent,
                                      self.init)
        self.computer = Computer(self, "R1")

    def put(self, parent, name, content, fileid="", lut=""):
        return self.model.put_file("1001", self.pid, parent, name, hashlib.md5(content).hexdigest(), len(content),
                                   timestamp=1600000000, fileid=fileid, lut=lut, content=content)

    def ask(self, msg_type, body, computer=None):
        client = (computer or self.computer).client
        msg_id = client.new_id()
        client.send(msg_type, msg_id, body)
        while True:
            frame = client.read_frames(1)[0]
            if frame.id == msg_id and frame.type in (mt.SRV_OK, mt.SRV_ERROR):
                return frame

    def tree(self, files):
        """The init tree of a computer that holds Docs and these files (dicts of the model)."""
        parts = []
        for item, parent, *changed in files:
            # A file changed on the computer since: listed with its own size and date, the
            # version it was changed from, and dirty="Y".
            local = changed[0] if changed else None
            parts.append('<file id="%s" name="%s" size="%s" md5="%s" lut="%s" date="%s"%s/>\n' % (
                item["id"], item["name"], local["size"] if local else item["size"], item["md5"],
                item["versions"][-1]["lut"], local["date"] if local else 0, ' dirty="Y"' if local else ""))
        docs = [p for (item, parent, *_), p in zip(files, parts) if parent == self.docs]
        top = [p for (item, parent, *_), p in zip(files, parts) if parent != self.docs]
        return ('<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_sync_resp_init"><parameters>'
                '<projectid>%s</projectid>\n<project id="%s" name="Plans" perm="100">'
                '<folder id="%s" name="Docs" date="0" perm="100">%s</folder>\n%s</project>\n</parameters>\n'
                '</request>\n' % (self.pid, self.pid, self.docs, "".join(docs), "".join(top))).encode("utf-8")

    def test_the_request_document_is_read_for_its_project_and_source(self):
        cases = [
            ("whole project from local files", subscription("1005"), ("1005", True)),
            ("from the service", subscription("1005", hassource=False), ("1005", False)),
            ("a JSON list", b'{"projectid": "1005"}', None),
            ("another request", b'<request id="cl_sync_subscribe"><project id="1005"/></request>', None),
            ("no project id", b'<request id="cl_sync_set_subscribe_list"><project/></request>', None),
            ("cut off", subscription("1005")[:60], None),
        ]
        for what, body, expected in cases:
            with self.subTest(what):
                self.assertEqual(read_subscription(body), expected)

    def test_an_import_subscribes_without_pushes_and_a_second_one_is_refused_exists(self):
        reply = self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, subscription(self.pid))
        self.assertEqual((reply.type, reply.payload), (mt.SRV_OK, b""))
        self.assertEqual(self.plist.subscriptions("R1"), {self.pid})
        self.assertEqual(self.imports.pending("R1"), [self.pid])
        # The computer builds the project itself: nothing is pushed before its tree.
        self.assertTrue(self.computer.quiet())
        # The list is kept as any subscription list (220 gives it back).
        self.assertEqual(self.agent.subscribe_list("R1", self.pid), subscription(self.pid).decode())
        again = self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, subscription(self.pid))
        self.assertEqual(again.type, mt.SRV_ERROR)
        self.assertTrue(again.payload.startswith(b"EXISTS;"), again.payload)
        self.assertEqual([r["answer"].split(";")[0] for r in self.imports.records()], ["srv_ok", "EXISTS"])

    def test_a_project_the_user_cannot_see_is_not_found(self):
        own = self.model.create_project("1002", "Bob's")
        for pid in (own, "999999"):
            with self.subTest(pid):
                reply = self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, subscription(pid))
                self.assertEqual(reply.type, mt.SRV_ERROR)
                self.assertTrue(reply.payload.startswith(b"NOT_FOUND;"), reply.payload)
        self.assertEqual(self.plist.subscriptions("R1"), set())

    def test_after_the_first_tree_only_the_files_the_computer_lacks_are_sent(self):
        self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, subscription(self.pid))
        here = self.model.items[self.here["fileid"]]
        changed = copy.deepcopy(self.model.items[self.changed["fileid"]])
        # The service moved on meanwhile: the computer's copy is the older version.
        self.put(self.pid, "changed.txt", b"version two", fileid=changed["id"], lut=self.changed["lut"])
        reply = self.ask(mt.CL_SYNC_RESP_INIT, self.tree([(here, self.docs), (changed, self.pid)]))
        self.assertEqual(reply.type, mt.SRV_OK)
        got = self.computer.serve(2)
        self.assertEqual(sorted((t, p["filename"], c) for t, p, c in got),
                         [(mt.SRV_SYNC_PUSH_FILE, "changed.txt", bytearray(b"version two")),
                          (mt.SRV_SYNC_PUSH_FILE, "lacking.txt", bytearray(b"only on the service"))])
        self.assertTrue(self.fan.wait_idle("R1"))
        self.assertTrue(self.computer.quiet())
        self.assertEqual(self.imports.pending("R1"), [])
        # From now on the computer is served as any other: a new file reaches it.
        self.put(self.docs, "new.txt", b"new")
        (kind, params, content), = self.computer.serve(1)
        self.assertEqual((kind, params["filename"], bytes(content)), (mt.SRV_SYNC_PUSH_FILE, "new.txt", b"new"))

    def test_a_file_changed_on_the_computer_is_held_at_the_version_it_was_changed_from(self):
        # The computer pushes its change itself: were the service to send the version the change
        # was made from, that push would meet it on the way as a change of the service's.
        self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, subscription(self.pid))
        here = copy.deepcopy(self.model.items[self.here["fileid"]])
        changed = copy.deepcopy(self.model.items[self.changed["fileid"]])
        lacking = copy.deepcopy(self.model.items[self.lacking["fileid"]])
        # The service moved on from lacking.txt's version: the computer changed an older one.
        self.put(self.docs, "lacking.txt", b"newer on the service", fileid=lacking["id"], lut=self.lacking["lut"])
        local = {"size": 40, "date": 1700000000}
        reply = self.ask(mt.CL_SYNC_RESP_INIT, self.tree([(here, self.docs, local), (changed, self.pid, local),
                                                          (lacking, self.docs, local)]))
        self.assertEqual(reply.type, mt.SRV_OK)
        (kind, params, content), = self.computer.serve(1)
        self.assertEqual((kind, params["filename"], bytes(content)),
                         (mt.SRV_SYNC_PUSH_FILE, "lacking.txt", b"newer on the service"))
        self.assertTrue(self.fan.wait_idle("R1"))
        self.assertTrue(self.computer.quiet())
        self.assertEqual(set(self.fan.held("R1")), {self.pid, self.docs, here["id"], changed["id"], lacking["id"]})

    def test_a_subscription_from_the_service_sends_the_project_as_a_subscribe_does(self):
        reply = self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, subscription(self.pid, hassource=False))
        self.assertEqual(reply.type, mt.SRV_OK)
        got = self.computer.serve(5)
        self.assertEqual([t for t, _, _ in got][:2], [mt.SRV_SYNC_CREATE_PROJECT, mt.SRV_SYNC_CREATE_FOLDER])
        self.assertEqual(self.imports.pending("R1"), [])
        # A changed list of a project held already pushes nothing more.
        self.assertEqual(self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, subscription(self.pid, False)).type, mt.SRV_OK)
        self.assertTrue(self.fan.wait_idle("R1"))
        self.assertTrue(self.computer.quiet())

    def test_folders_left_out_of_the_list_are_not_served_until_included_again(self):
        def selective(include_docs):
            return ('<?xml version="1.0" encoding="ISO-8859-1"?>\n<request id="cl_sync_set_subscribe_list">'
                    '<project id="%s" hassource="false"><item id="%s" include="1"><item id="%s" include="%s"/>'
                    '</item>\n</project>\n</request>\n' % (self.pid, self.pid, self.docs, include_docs)).encode("ascii")
        self.assertEqual(self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, selective("0")).type, mt.SRV_OK)
        self.computer.serve(2)
        self.assertTrue(self.fan.wait_idle("R1"))
        self.assertEqual(set(self.fan.held("R1")), {self.pid, self.changed["fileid"]})
        self.assertEqual(self.fan.excluded("R1", self.pid), {self.docs})
        # A file added to the left-out folder later is not sent either.
        self.put(self.docs, "later.txt", b"added on the service")
        self.assertTrue(self.fan.wait_idle("R1"))
        self.assertTrue(self.computer.quiet())
        # Included again: the folder comes with everything in it.
        self.assertEqual(self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, selective("1")).type, mt.SRV_OK)
        self.computer.serve(4)
        self.assertTrue(self.fan.wait_idle("R1"))
        self.assertEqual(len(self.fan.held("R1")), 6)
        self.assertIn(self.docs, self.fan.held("R1"))

    def test_a_held_subscription_is_recorded_and_neither_answered_nor_taken(self):
        self.imports.set_hold(True)
        client = self.computer.client
        client.send(mt.CL_SYNC_SET_SUBSCRIBE_LIST, client.new_id(), subscription(self.pid))
        self.assertTrue(self.computer.quiet())
        self.assertEqual([r["answer"] for r in self.imports.records()], ["held"])
        self.assertEqual(self.plist.subscriptions("R1"), set())
        # Sent again once the hold is off, it is taken as the first.
        self.imports.set_hold(False)
        self.assertEqual(self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, subscription(self.pid)).type, mt.SRV_OK)
        self.assertEqual(self.plist.subscriptions("R1"), {self.pid})

    def test_other_bodies_are_kept_as_before(self):
        reply = self.ask(mt.CL_SYNC_SET_SUBSCRIBE_LIST, b'{"projectid": "77", "items": []}')
        self.assertEqual((reply.type, reply.payload), (mt.SRV_OK, b""))
        self.assertEqual(self.agent.subscribe_list("R1", "77"), '{"projectid": "77", "items": []}')
        self.assertEqual(self.imports.records(), [])


if __name__ == "__main__":
    unittest.main()
