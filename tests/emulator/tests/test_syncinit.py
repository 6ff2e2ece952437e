"""The agent's init tree (166) read and compared with the project model, the init request (155)
and the configuration request (229) sent to it, and its reset requests (177) recorded."""

import unittest

from zmremu import (Account, AccountStore, Emulator, ProjectModel, Session, SyncInit, SyncRequests,
                    msgtypes as mt)
from zmremu.syncinit import compare, read_tree

from .agent import Agent
from .support import certificate

KEY = "s3cret"


def tree(project, body, projectid=None):
    """An init tree as the agent writes it: one line break after each end tag and empty element."""
    pid = project if projectid is None else projectid
    head = ('<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_sync_resp_init"><parameters>'
            '<projectid>%s</projectid>\n<project id="%s" name="Plans" perm="100">' % (pid, project))
    return (head + body + '</project>\n</parameters>\n</request>\n').encode("utf-8")


class ModelCase(unittest.TestCase):
    def setUp(self):
        self.model = ProjectModel()
        self.model.add_user("1001", "Ann", rcid="R1")
        self.pid = self.model.create_project("1001", "Plans")
        self.docs = self.model.create_folder("1001", self.pid, self.pid, "Docs")
        self.file = self.model.put_file("1001", self.pid, self.docs, "a b.txt", "abc", 5)

    def agent_tree(self, **changes):
        f = dict(id=self.file["fileid"], name="a%20;b.txt", size="5", md5="abc", lut=self.file["lut"])
        f.update(changes)
        attributes = " ".join('%s="%s"' % (k, v) for k, v in f.items() if v is not None)
        return tree(self.pid, '<folder id="%s" name="Docs" date="0" perm="100"><file %s date="0"/>\n</folder>\n'
                    % (self.docs, attributes))

    def test_a_tree_that_matches_the_model_has_no_difference(self):
        projectid, project, items = read_tree(self.agent_tree())
        self.assertEqual(projectid, self.pid)
        self.assertEqual(project["name"], "Plans")
        self.assertEqual([i["path"] for i in items], ["Docs", "Docs/a b.txt"])
        self.assertEqual(compare(self.model, projectid, project, items), [])

    def test_each_kind_of_difference_is_named(self):
        cases = [
            ("another lut", dict(lut="999"), [{"kind": "content", "path": "Docs/a b.txt", "field": "lut",
                                               "tree": "999", "model": self.file["lut"]}]),
            ("another name", dict(name="b.txt"), [{"kind": "name", "path": "Docs/b.txt", "model": "a b.txt"}]),
            ("an id the model lacks", dict(id="77"), [{"kind": "unknown", "path": "Docs/a b.txt", "id": "77"},
                                                      {"kind": "missing", "path": "Docs/a b.txt",
                                                       "id": self.file["fileid"]}]),
            ("never uploaded and dirty", dict(id=None, dirty="Y"), [{"kind": "dirty", "path": "Docs/a b.txt"},
                                                                   {"kind": "new", "path": "Docs/a b.txt"},
                                                                   {"kind": "missing", "path": "Docs/a b.txt",
                                                                    "id": self.file["fileid"]}]),
        ]
        for what, changes, expected in cases:
            with self.subTest(what):
                read = read_tree(self.agent_tree(**changes))
                self.assertEqual(compare(self.model, *read), expected)

    def test_what_is_no_init_tree_is_refused(self):
        for body in (b"", b"<request", b'<request id="cl_sync_req_reset"><parameters/></request>',
                     b'<request id="cl_sync_resp_init"/>'):
            with self.subTest(body=body):
                self.assertIsNone(read_tree(body))
        # The project left out (a root pending delete): an empty tree.
        self.assertEqual(read_tree(b'<request id="cl_sync_resp_init"><parameters></parameters>\n</request>\n'),
                         (None, None, []))


class ConnectionCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.model = ProjectModel()
        self.model.add_user("1001", "Ann", rcid="R1")
        self.pid = self.model.create_project("1001", "Plans")
        self.requests = SyncRequests(self.emu, self.session)
        self.init = SyncInit(self.emu, self.session, self.model, self.requests)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def test_trees_are_answered_and_kept_with_their_differences(self):
        first, second = self.client.new_id(), self.client.new_id()
        self.client.send(mt.CL_SYNC_RESP_INIT, first, tree(self.pid, '<file name="new.txt" size="1" date="0" dirty="Y"/>\n'))
        self.client.send(mt.CL_SYNC_RESP_INIT, second, b"not a tree")
        answers = self.client.read_frames(2)
        self.assertEqual([(f.type, f.id) for f in answers], [(mt.SRV_OK, first), (mt.SRV_ERROR, second)])
        trees = self.init.wait_trees(1)
        self.assertEqual(len(trees), 1)
        self.assertEqual(trees[0]["differences"], [{"kind": "dirty", "path": "new.txt"},
                                                   {"kind": "new", "path": "new.txt"}])

    def test_scripted_refusals_answer_the_trees_they_name_and_keep_them(self):
        other = self.model.create_project("1001", "Other")
        self.init.script_error("NOT_FOUND;not subscribed", projectid=other)
        self.init.script_error("FAILURE;any", count=2)
        sent = [(other, self.pid), (other, other), (self.pid, self.pid), (self.pid, self.pid)]
        ids = []
        for pid, project in sent:
            ids.append(self.client.new_id())
            self.client.send(mt.CL_SYNC_RESP_INIT, ids[-1], tree(project, "", projectid=pid))
        answers = self.client.read_frames(4)
        # The project's own refusal goes to its tree only, the one for any tree to the next two,
        # and the refusals are used up.
        self.assertEqual([(f.type, f.id, f.payload) for f in answers],
                         [(mt.SRV_ERROR, ids[0], b"NOT_FOUND;not subscribed"), (mt.SRV_ERROR, ids[1], b"FAILURE;any"),
                          (mt.SRV_ERROR, ids[2], b"FAILURE;any"), (mt.SRV_OK, ids[3], b"")])
        trees = self.init.wait_trees(4)
        self.assertEqual([(t["projectid"], t["answer"]) for t in trees],
                         [(other, "NOT_FOUND;not subscribed"), (other, "FAILURE;any"), (self.pid, "FAILURE;any"),
                          (self.pid, "srv_ok")])

    def test_resets_are_recorded_and_answered(self):
        msg_id = self.client.new_id()
        self.client.send(mt.CL_SYNC_REQ_RESET, msg_id,
                         b'<request id="cl_sync_req_reset"><parameters><reason>1</reason>\n</parameters>\n</request>\n')
        self.assertEqual([(f.type, f.id) for f in self.client.read_frames(1)], [(mt.SRV_OK, msg_id)])
        self.assertEqual(self.init.all_resets()[0]["parameters"], {"reason": "1"})

    def test_the_init_request_names_its_options(self):
        push = self.init.request_init(self.pid, fullscan=True, purge_input=True)
        frame = self.client.read_frames(1)[0]
        self.assertEqual((frame.type, frame.id), (mt.SRV_SYNC_REQ_INIT, push.msg_id))
        from zmremu import xmltext
        self.assertEqual(xmltext.parse_request_parameters(frame.payload),
                         {"projectid": self.pid, "fullscan": "true", "purge-input": "true"})

    def test_the_configuration_answer_is_kept_as_json_and_malformed_json_refused(self):
        cases = [
            ('{"mpfpath":"/a \\"b\\"","mpfvolume":"FIXED","epf":[]}',
             {"json": {"mpfpath": '/a "b"', "mpfvolume": "FIXED", "epf": []}}),
            ('{ "mpfpath": "/a "b"", "epf":[]}', "malformed JSON"),
            ('["not an object"]', "not a JSON object"),
        ]
        for text, expected in cases:
            with self.subTest(text):
                push = self.init.request_configuration()
                frame = self.client.read_frames(1)[0]
                self.assertEqual(frame.type, 229)
                self.client.send(mt.CL_OK, frame.id, text.encode("utf-8"))
                record = self.init.configuration(push.msg_id)
                if isinstance(expected, dict):
                    self.assertEqual(record["json"], expected["json"])
                else:
                    self.assertTrue(record["error"].startswith(expected), record)


if __name__ == "__main__":
    unittest.main()
