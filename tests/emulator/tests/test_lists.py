import hashlib
import json
import tempfile
import unittest

from zmremu import Account, AccountStore, Emulator, ProjectModel, Session, SyncLists, msgtypes as mt
from zmremu.lists import parse_request_lists

from .agent import Agent
from .support import certificate

KEY = "s3cret"


def body(value):
    return json.dumps(value, separators=(",", ":")).encode()


class ParserCase(unittest.TestCase):
    def test_reads_ids_and_versions(self):
        self.assertEqual(parse_request_lists(b'{"lists":[{"id":"users"},{"id":"favorites","md5":"m","timestamp":3}]}'),
                         [("users", None, None), ("favorites", "m", 3)])

    def test_refuses_what_is_no_list_request(self):
        for raw in (b"", b"[]", b"{}", b'{"lists":{}}', b'{"lists":[{"md5":"x"}]}', b'{"lists":[1]}',
                    b"\xff", b'{"lists":[{"id":5}]}'):
            with self.subTest(raw=raw):
                self.assertIsNone(parse_request_lists(raw))


class ListsCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.lists = SyncLists(self.emu, self.session)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def ask(self, msg_type, value, frames=1):
        msg_id = self.client.new_id()
        self.client.send(msg_type, msg_id, value if isinstance(value, bytes) else body(value))
        return msg_id, self.client.read_frames(frames)

    def test_a_request_is_answered_srv_ok_then_with_the_data_or_not_modified(self):
        md5 = self.lists.set_items("R1", "users", [{"id": 1, "nm": "ann"}], timestamp=70)
        msg_id, answers = self.ask(mt.CL_REQ_LISTS, {"lists": [{"id": "users"}, {"id": "nolist"}]}, 2)
        self.assertEqual((answers[0].type, answers[0].id), (mt.SRV_OK, msg_id))
        self.assertEqual(answers[1].type, mt.SRV_LISTDATA)
        self.assertEqual(json.loads(answers[1].payload),
                         {"users": {"timestamp": 70, "md5": md5, "items": [{"id": 1, "nm": "ann"}]}})
        _, answers = self.ask(mt.CL_REQ_LISTS, {"lists": [{"id": "users", "md5": md5, "timestamp": 70}]}, 2)
        self.assertEqual(json.loads(answers[1].payload), {"users": {"timestamp": "NOT_MODIFIED"}})
        self.assertEqual(self.lists.wait_requests(2)[1], [("users", md5, 70)])
        # The agent's acknowledgement of the data is the session's.
        self.assertIn(answers[1].id, self.session.pushes)

    def test_a_malformed_request_gets_invalid_parameter(self):
        msg_id, answers = self.ask(mt.CL_REQ_LISTS, b"[1]")
        self.assertEqual((answers[0].type, answers[0].id, answers[0].payload),
                         (mt.SRV_ERROR, msg_id, b"INVALID_PARAMETER"))

    def test_list_commands_change_the_lists_and_comments_get_their_ids(self):
        table = [
            ({"command": "addfavorite", "itemid": 7}, {}, "favorites", [{"fid": 7, "fav": 1}]),
            ({"command": "removefavorite", "itemid": 7}, {}, "favorites", []),
            ({"command": "lockfile", "fileid": 8}, {}, "locks", None),
            ({"command": "addlink", "fileid": 9, "password": "pw"}, {"link": "https://links.invalid/9"},
             "publicLinks", [{"fid": 9, "link": 1, "linkdetails": {"accessCount": 0}}]),
            ({"command": "addcomment", "itemid": 5, "message": "hi"}, {"commentid": 1001, "itemid": 5},
             "comments", None),
            ({"command": "deletecomment", "commentid": 1001}, {}, "comments", []),
        ]
        for request, answer, name, items in table:
            with self.subTest(command=request["command"]):
                before = self.lists.lists_of("R1")[name].md5
                msg_id, frames = self.ask(mt.CL_BROWSE_COMMAND, request)
                self.assertEqual((frames[0].type, frames[0].id), (mt.SRV_OK, msg_id))
                self.assertEqual(json.loads(frames[0].payload), answer)
                if items is not None:
                    self.assertEqual(self.lists.items("R1", name), items)
                self.assertNotEqual(self.lists.lists_of("R1")[name].md5, before)

    def test_scripted_errors_and_unknown_commands(self):
        self.lists.next_error("addfavorite", "NOT_ALLOWED;no favorites")
        self.lists.answer_unknown({"size": 12})
        msg_id, frames = self.ask(mt.CL_BROWSE_COMMAND, {"command": "addfavorite", "itemid": 1})
        self.assertEqual((frames[0].type, frames[0].payload), (mt.SRV_ERROR, b"NOT_ALLOWED;no favorites"))
        self.assertEqual(self.lists.items("R1", "favorites"), [])
        _, frames = self.ask(mt.CL_BROWSE_COMMAND, {"command": "getFolderInfo"})
        self.assertEqual(json.loads(frames[0].payload), {"size": 12})
        _, frames = self.ask(mt.CL_BROWSE_COMMAND, b"not json")
        self.assertEqual(frames[0].type, mt.SRV_ERROR)

    def test_folder_sizes_are_the_set_ones_then_the_models_then_not_known(self):
        model = ProjectModel(self.tmp.name)
        model.add_user("1001", "Ann", rcid="R1")
        pid = model.create_project("1001", "Plans")
        docs = model.create_folder("1001", pid, pid, "Docs")
        deep = model.create_folder("1001", pid, docs, "Deep")
        for parent, name, content in ((docs, "a.txt", b"12345"), (deep, "b.txt", b"123"), (pid, "c.txt", b"1")):
            model.put_file("1001", pid, parent, name, hashlib.md5(content).hexdigest(), len(content),
                           content=content)
        self.lists.size_of = model.folder_size
        self.lists.set_folder_size("77", 4096)
        cases = [("77", 4096), (docs, 8), (deep, 3), (pid, 9), ("404", -1)]
        for folder, size in cases:
            with self.subTest(folder=folder):
                _, frames = self.ask(mt.CL_BROWSE_COMMAND, {"command": "getFolderSize", "folderid": folder})
                self.assertEqual(frames[0].type, mt.SRV_OK)
                self.assertEqual(json.loads(frames[0].payload), {"folderid": folder, "sz": size})
        # A file is no folder.
        file_id = model.children_of(pid)[0]["id"] if model.children_of(pid)[0]["type"] == "file" else \
            model.children_of(pid)[1]["id"]
        _, frames = self.ask(mt.CL_BROWSE_COMMAND, {"command": "getFolderSize", "folderid": file_id})
        self.assertEqual(json.loads(frames[0].payload)["sz"], -1)

    def test_pushes_reach_the_agent(self):
        changed = self.lists.push_changed()
        data = self.lists.push_data(b'{"users":{"md5":1}}')
        frames = self.client.read_frames(2)
        self.assertEqual([(f.type, f.id) for f in frames],
                         [(mt.SRV_NOTIFY_DATALIST_CHANGED, changed.msg_id), (mt.SRV_LISTDATA, data.msg_id)])
        self.assertEqual(frames[1].payload, b'{"users":{"md5":1}}')

    def test_the_control_socket_scripts_and_reads_the_lists(self):
        from zmremu import control
        controller = control.Controller(self.emu, self.session)
        controller.lists = self.lists
        answer = controller.execute({"op": "list_items", "rcid": "R1", "name": "favorites", "items": [{"fid": 1}]})
        self.assertTrue(answer["ok"], answer)
        self.ask(mt.CL_REQ_LISTS, {"lists": [{"id": "favorites"}]}, 2)
        answer = controller.execute({"op": "list_requests", "count": 1, "timeout": 5})
        self.assertEqual(answer["requests"], [[["favorites", None, None]]])


if __name__ == "__main__":
    unittest.main()
