"""One computer's committed changes passed on to the other computers that hold the project: the
project sent top-down on subscription, each change in commit order with the values of the version
each computer confirmed, answers kept by message id, errors and new logins caught up, and the
scripted transfer faults."""

import hashlib
import os
import struct
import tempfile
import unittest
from unittest import mock

from zmremu import Account, AccountStore, Emulator, ProjectModel, ProjectRequests, Projects, Session
from zmremu import msgtypes as mt
from zmremu import server
from zmremu import xmltext
from zmremu.downloads import ABORT_CHUNK, CHUNK_SIZE
from zmremu.fanout import FanOut, _state
from zmremu.projectlist import ProjectList

from .agent import Agent
from .support import certificate

KEY = "s3cret"
CHUNK = struct.Struct(">III")
SYNC_TYPES = set(range(146, 230))


class Computer:
    """A computer's agent, as far as the fan-out sees it: it reads the service's sync messages
    (a 146 with its chunks) and answers them as told."""

    def __init__(self, test, rcid):
        self.test = test
        self.rcid = rcid
        self.connect()

    def connect(self):
        self.client = Agent(self.test.emu.ports[0], pin=self.test.emu.fingerprint)
        self.test.addCleanup(self.client.close)
        before = len(self.test.session.logins)
        self.client.login(self.rcid, KEY)
        self.test.session.wait_logins(before + 1)

    def next(self):
        """(frame, parameters, content) of the next sync message; content only for 146."""
        while True:
            frame = self.client.read_frames(1)[0]
            if frame.type in SYNC_TYPES:
                break
        params = xmltext.parse_request_parameters(frame.payload) or {}
        content = None
        if frame.type == mt.SRV_SYNC_PUSH_FILE and params.get("nocontent") != "y":
            content = bytearray()
            transfer = int(params["transfer_fileid"])
            while True:
                chunk = self.client.read_frames(1)[0]
                if chunk.type != mt.SRV_POST_FILE_CHUNK:
                    continue
                file_id, chunk_id, length = CHUNK.unpack_from(chunk.payload)
                self.test.assertEqual(file_id, transfer)
                if chunk_id == ABORT_CHUNK:
                    content = "aborted"
                    break
                if not length:
                    break
                content += chunk.payload[CHUNK.size:CHUNK.size + length]
        return frame, params, content

    def answer(self, frame, error=None, body=b""):
        if error is None:
            self.client.send(mt.CL_OK, frame.id, body)
        else:
            self.client.send(mt.CL_ERROR, frame.id, error.encode())

    def serve(self, count, errors=None):
        """The next count messages, each answered ok unless errors names its type."""
        out = []
        errors = dict(errors or {})
        for _ in range(count):
            frame, params, content = self.next()
            self.answer(frame, errors.pop(frame.type, None))
            out.append((frame.type, params, content))
        return out

    def quiet(self):
        return self.client.expect_nothing(0.3)


class FanOutCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid=r, key=KEY) for r in ("R1", "R2", "R3")]))
        self.model = ProjectModel(os.path.join(tmp.name, "projects"))
        self.model.add_user("1001", "Ann", rcid="R1")
        self.model.add_computer("1001", "R2")
        self.model.add_user("1002", "Bob", rcid="R3")
        self.pid = self.model.create_project("1001", "Plans")
        self.model.add_member(self.pid, "1002", "edit")
        self.drafts = self.model.create_folder("1001", self.pid, self.pid, "Drafts", timestamp=1600000000)
        self.old = self.model.create_folder("1001", self.pid, self.drafts, "Old")
        self.content = os.urandom(3 * CHUNK_SIZE + 100)
        self.file = self.put(self.drafts, "a.bin", self.content)["fileid"]
        self.requests = ProjectRequests(self.emu, self.session, self.model)
        self.plist = ProjectList(self.emu, self.session, self.model)
        self.projects = Projects(self.emu)
        self.fan = FanOut(self.emu, self.session, self.model, self.plist, retry_delay=0.05)
        self.addCleanup(self.fan.stop)

    def put(self, parent, name, content, fileid="", lut="", timestamp=1600000100):
        return self.model.put_file("1001", self.pid, parent, name, hashlib.md5(content).hexdigest(), len(content),
                                   timestamp=timestamp, fileid=fileid, lut=lut, content=content)

    def lut(self, item_id):
        return self.model.items[item_id]["versions"][-1]["lut"]

    def subscribed(self, rcid):
        """A computer that took the whole project and confirmed it."""
        computer = Computer(self, rcid)
        self.fan.subscribe(rcid, self.pid)
        got = computer.serve(4)
        self.assertEqual([t for t, _, _ in got], [mt.SRV_SYNC_CREATE_PROJECT, mt.SRV_SYNC_CREATE_FOLDER,
                                                  mt.SRV_SYNC_CREATE_FOLDER, mt.SRV_SYNC_PUSH_FILE])
        self.assertTrue(self.fan.wait_idle(rcid))
        return computer, got

    def ask(self, computer, msg_type, params):
        """A request of that computer to the service, answered."""
        msg_id = computer.client.new_id()
        computer.client.send(msg_type, msg_id, xmltext.request_body(mt.name_of(msg_type), params))
        while True:
            frame = computer.client.read_frames(1)[0]
            if frame.id == msg_id and frame.type in (mt.SRV_OK, mt.SRV_ERROR):
                self.assertEqual(frame.type, mt.SRV_OK, frame.payload)
                return frame.payload

    def test_a_subscribed_computer_gets_the_project_top_down_and_holds_what_it_confirmed(self):
        _, got = self.subscribed("R2")
        (_, project, _), (_, drafts, _), (_, old, _), (_, push, content) = got
        self.assertEqual(project, {"project": "Plans", "projectid": self.pid, "permissions": "2047",
                                   "userid": "1001"})
        self.assertEqual((drafts["parentId"], drafts["folder"], drafts["fileid"], drafts["timestamp"],
                          drafts["permissions"]), (self.pid, "Drafts", self.drafts, "1600000000", "1023"))
        self.assertEqual((old["parentId"], old["folder"]), (self.drafts, "Old"))
        self.assertEqual({k: push[k] for k in ("projectid", "parentid", "filename", "size", "fileid", "lut", "md5",
                                               "timestamp")},
                         {"projectid": self.pid, "parentid": self.drafts, "filename": "a.bin",
                          "size": str(len(self.content)), "fileid": self.file, "lut": self.lut(self.file),
                          "md5": hashlib.md5(self.content).hexdigest(), "timestamp": "1600000100"})
        self.assertFalse(any(k.startswith("exp_") for k in push), push)
        self.assertEqual(bytes(content), self.content)
        self.assertEqual(set(self.fan.held("R2")), {self.pid, self.drafts, self.old, self.file})
        self.assertEqual(self.plist.subscriptions("R2"), {self.pid})
        # Every message kept by id with its answer.
        self.assertEqual([(r["type"], r["answer"]) for r in self.fan.records("R2")],
                         [(t, "cl_ok") for t, _, _ in got])

    def test_the_traffic_counts_every_message_each_way(self):
        computer = Computer(self, "R2")
        before = self.emu.traffic()
        self.fan.subscribe("R2", self.pid)
        computer.serve(4)
        # Three whole chunks, the rest, and the empty one that ends the file, framed in a batch.
        chunks = len(self.content) // CHUNK_SIZE + 2
        self.emu.wait_for(lambda: self.emu.traffic()["frames_received"] - before["frames_received"] >= 4)
        self.assertTrue(computer.quiet())
        after = self.emu.traffic()
        self.assertEqual((after["frames_sent"] - before["frames_sent"],
                          after["frames_received"] - before["frames_received"]), (4 + chunks, 4))
        self.assertGreater(after["bytes_sent"] - before["bytes_sent"], len(self.content))

    def test_a_computer_that_subscribes_itself_gets_the_answer_then_the_whole_project(self):
        computer = Computer(self, "R2")
        msg_id = computer.client.new_id()
        computer.client.send(mt.CL_SYNC_SUBSCRIBE, msg_id, xmltext.request_body("cl_sync_subscribe",
                                                                                {"projectid": self.pid}))
        while True:
            answer = computer.client.read_frames(1)[0]
            if answer.type in (mt.SRV_OK, mt.SRV_ERROR):
                break
            self.assertNotIn(answer.type, SYNC_TYPES, "the project came before the answer")
        self.assertEqual((answer.type, answer.id), (mt.SRV_OK, msg_id))
        got = computer.serve(4)
        self.assertEqual([t for t, _, _ in got], [mt.SRV_SYNC_CREATE_PROJECT, mt.SRV_SYNC_CREATE_FOLDER,
                                                  mt.SRV_SYNC_CREATE_FOLDER, mt.SRV_SYNC_PUSH_FILE])
        self.assertEqual(bytes(got[3][2]), self.content)
        self.assertTrue(self.fan.wait_idle("R2"))
        self.assertTrue(computer.quiet(), "the project went twice")
        self.assertEqual(set(self.fan.held("R2")), {self.pid, self.drafts, self.old, self.file})
        self.assertEqual(self.plist.subscriptions("R2"), {self.pid})
        # The pushes are the fan-out's alone.
        self.assertEqual(self.plist.pushes, [])

    def test_an_item_the_computer_asks_for_again_is_sent_again(self):
        computer, _ = self.subscribed("R2")
        self.requests.missing_listeners.append(self.fan.resend)

        def ask_again(who):
            # Only sent: the answer and the push may come in either order, and serve reads over
            # the answer.
            who.client.send(mt.CL_SYNC_REQ_FILE, who.client.new_id(),
                            xmltext.request_body(mt.name_of(mt.CL_SYNC_REQ_FILE), {"fileid": self.file}))
        ask_again(computer)
        got = computer.serve(1)
        self.assertEqual([(t, p["fileid"]) for t, p, _ in got], [(mt.SRV_SYNC_PUSH_FILE, self.file)])
        self.assertEqual(bytes(got[0][2]), self.content)
        self.assertTrue(self.fan.wait_idle("R2"))
        self.assertIn(self.file, self.fan.held("R2"))
        # Asked for before the computer is served (a project it connects to a folder): what its
        # tree shows held is sent all the same.
        other = Computer(self, "R1")
        self.ask(other, mt.CL_SYNC_REQ_FILE, {"fileid": self.file})
        self.assertTrue(other.quiet())
        self.fan.adopt("R1", self.pid, {self.pid: self.fan.held("R2")[self.pid],
                                        self.drafts: self.fan.held("R2")[self.drafts],
                                        self.old: self.fan.held("R2")[self.old],
                                        self.file: self.fan.held("R2")[self.file]})
        got = other.serve(1)
        self.assertEqual([(t, p["fileid"]) for t, p, _ in got], [(mt.SRV_SYNC_PUSH_FILE, self.file)])

    def test_a_version_committed_while_a_computer_is_brought_up_to_date_is_the_one_it_is_sent(self):
        # R1 connects a folder whose file it changed: its tree shows another content. While the
        # fan-out brings it up to date, a newer version of the file commits (R1's own push, in
        # the agent's case). What R1 is sent is that version, never the one the fan-out's list
        # saw: an older version arriving after R1's own newer commit would be taken for news.
        computer = Computer(self, "R1")
        with self.model._lock:
            held = {i: _state(self.model.items[i]) for i in (self.pid, self.drafts, self.old, self.file)}
        held[self.file] = dict(held[self.file], md5="0" * 32, lut="changed-here")
        newer = b"committed meanwhile"
        committed = []
        real_step = self.fan._step

        def step(rcid, conn, pid, item_id, state, memory=None):
            if rcid == "R1" and not committed:  # the list is read: the new version commits now
                committed.append(self.put(self.drafts, "a.bin", newer, fileid=self.file, lut=self.lut(self.file),
                                          timestamp=1600000300))
            return real_step(rcid, conn, pid, item_id, state, memory)
        with mock.patch.object(self.fan, "_step", step):
            self.fan.adopt("R1", self.pid, held)
            (msg_type, push, content), = computer.serve(1)
        self.assertEqual(msg_type, mt.SRV_SYNC_PUSH_FILE)
        self.assertEqual((push["lut"], push["md5"], bytes(content)),
                         (self.lut(self.file), hashlib.md5(newer).hexdigest(), newer))
        self.assertTrue(self.fan.wait_idle("R1"))
        self.assertTrue(computer.quiet(), "the version it holds is sent again")

    def test_a_computers_changes_reach_the_others_in_order_never_itself(self):
        one, _ = self.subscribed("R1")
        two, _ = self.subscribed("R2")
        three, got = self.subscribed("R3")
        self.assertEqual(got[0][1]["permissions"], str(50 + 1024))  # Bob edits
        # R1 creates a folder and renames the file twice (the second name is the first's old one
        # for another item: the order matters).
        folder = dict(p.split(":", 1) for p in self.ask(one, mt.CL_SYNC_CREATE_FOLDER, {
            "projectid": self.pid, "parentid": self.pid, "folder": "New"}).decode().split(","))["folderid"]
        self.ask(one, mt.CL_SYNC_RENAME_FILE, {"projectid": self.pid, "fileid": self.file, "newname": "b.bin"})
        self.ask(one, mt.CL_SYNC_RENAME_FOLDER, {"projectid": self.pid, "fileid": self.old, "newname": "a.bin"})
        for computer in (two, three):
            got = computer.serve(3)
            self.assertEqual([(t, p.get("folder") or p.get("newname")) for t, p, _ in got],
                             [(mt.SRV_SYNC_CREATE_FOLDER, "New"), (mt.SRV_SYNC_RENAME_FILE, "b.bin"),
                              (mt.SRV_SYNC_RENAME_FOLDER, "a.bin")])
            self.assertEqual(got[0][1]["fileid"], folder)
        self.assertTrue(one.quiet(), "the computer that made the changes got them back")
        # A new version: the others are told which version they hold.
        confirmed = self.model.info("1001", self.file)
        newer = b"newer content"
        self.put(self.drafts, "b.bin", newer, fileid=self.file, lut=self.lut(self.file), timestamp=1600000200)
        for computer in (one, two, three):
            (msg_type, push, content), = computer.serve(1)
            self.assertEqual(msg_type, mt.SRV_SYNC_PUSH_FILE)
            self.assertEqual((push["exp_timestamp"], push["exp_size"], push["exp_md5"]),
                             (str(confirmed["timestamp"]), str(confirmed["size"]), confirmed["md5"]))
            self.assertEqual((push["filename"], bytes(content)), ("b.bin", newer))
        # R2 deletes the file, then the folder above the renamed one: R1 is told the version it
        # holds, and of the folder only the topmost.
        self.assertTrue(self.fan.wait_idle())
        self.ask(two, mt.CL_SYNC_DELETE_FILE, {"projectid": self.pid, "fileid": self.file, "lut": self.lut(self.file)})
        self.ask(two, mt.CL_SYNC_DELETE_FOLDER, {"projectid": self.pid, "fileid": self.drafts, "lut": "0"})
        for computer in (one, three):
            (t1, delete, _), (t2, folder_delete, _) = computer.serve(2)
            self.assertEqual((t1, t2), (mt.SRV_SYNC_DELETE_FILE, mt.SRV_SYNC_DELETE_FOLDER))
            self.assertEqual(delete, {"fileid": self.file, "lut": self.lut(self.file), "exp_timestamp": "1600000200",
                                      "exp_size": str(len(newer)), "exp_md5": hashlib.md5(newer).hexdigest()})
            self.assertEqual(folder_delete, {"fileid": self.drafts})
            self.assertTrue(computer.quiet())
        self.assertTrue(self.fan.wait_idle())
        for rcid in ("R1", "R2", "R3"):
            self.assertEqual(set(self.fan.held(rcid)), {self.pid, folder}, rcid)

    def test_errors_are_sent_again_and_a_new_login_gets_what_it_never_confirmed(self):
        two, _ = self.subscribed("R2")
        # Busy, then ok: sent again.
        first = self.model.create_folder("1001", self.pid, self.pid, "First")
        (t, p, _), = two.serve(1, errors={mt.SRV_SYNC_CREATE_FOLDER: "RESOURCE_UNAVAILABLE"})
        (t2, p2, _), = two.serve(1)
        self.assertEqual((t, p["fileid"]), (t2, p2["fileid"]))
        # A refusal is tried a bounded number of times.
        self.model.create_folder("1001", self.pid, self.pid, "Refused")
        for _ in range(self.fan.error_attempts):
            two.serve(1, errors={mt.SRV_SYNC_CREATE_FOLDER: "FAILURE"})
        self.assertTrue(two.quiet())
        # Unanswered when the connection goes: sent again after the next login, with what changed
        # meanwhile.
        self.model.create_folder("1001", self.pid, first, "Inner")
        frame, params, _ = two.next()
        self.assertEqual(params["folder"], "Inner")
        two.client.close()
        self.model.create_folder("1001", self.pid, self.pid, "Meanwhile")
        two.connect()
        got = two.serve(3)
        self.assertEqual(sorted(p["folder"] for _, p, _ in got), ["Inner", "Meanwhile", "Refused"])
        self.assertTrue(self.fan.wait_idle("R2"))
        self.assertTrue(two.quiet())
        lost = [r for r in self.fan.records("R2") if r["id"] == frame.id]
        self.assertTrue(lost[0]["lost"])

    def test_scripted_transfer_faults(self):
        two, _ = self.subscribed("R2")
        one, _ = self.subscribed("R1")
        newer = os.urandom(4 * CHUNK_SIZE)

        def new_version(content):
            with self.fan.made_by("R1"):
                self.put(self.drafts, "a.bin", content, fileid=self.file, lut=self.lut(self.file))

        # Cut after two chunks: the computer logs in again, is asked how much it kept, and gets
        # the rest from there.
        self.fan.script_fault("cut", rcid="R2", after_chunks=2)
        new_version(newer)
        frame = two.client.read_frames(1)[0]
        self.assertEqual(frame.type, mt.SRV_SYNC_PUSH_FILE)
        with self.assertRaises((ConnectionError, OSError)):
            two.client.read_frames(10)
        two.connect()
        frame, ask, _ = two.next()
        self.assertEqual(frame.type, mt.SRV_SYNC_GET_PARTIALINFO)
        self.assertEqual(ask, {"fileid": self.file, "lut": self.lut(self.file), "size": str(len(newer))})
        two.answer(frame, body=b"offset=%d" % (2 * CHUNK_SIZE))
        (t, push, content), = two.serve(1)
        self.assertEqual((t, push["offset"]), (mt.SRV_SYNC_PUSH_FILE, str(2 * CHUNK_SIZE)))
        self.assertEqual(bytes(content), newer[2 * CHUNK_SIZE:])
        self.assertTrue(self.fan.wait_idle("R2"))

        # Held after two chunks: nothing more comes on that connection; a new login is asked how
        # much it kept and gets the rest from there.
        self.fan.script_fault("hold", rcid="R2", after_chunks=2)
        held = os.urandom(5 * CHUNK_SIZE)
        new_version(held)
        frame = two.client.read_frames(1)[0]
        self.assertEqual(frame.type, mt.SRV_SYNC_PUSH_FILE)
        transfer = int(xmltext.parse_request_parameters(frame.payload)["transfer_fileid"])
        chunks = [f for f in two.client.read_frames(2) if f.type == mt.SRV_POST_FILE_CHUNK]
        self.assertEqual([CHUNK.unpack_from(f.payload)[:2] for f in chunks], [(transfer, 0), (transfer, 1)])
        self.assertTrue(two.quiet())
        self.assertFalse(self.fan.idle("R2"))
        two.client.close()
        two.connect()
        frame, ask, _ = two.next()
        self.assertEqual((frame.type, ask["size"]), (mt.SRV_SYNC_GET_PARTIALINFO, str(len(held))))
        two.answer(frame, body=b"offset=%d" % (2 * CHUNK_SIZE))
        (_, push, content), = two.serve(1)
        self.assertEqual((push["offset"], bytes(content)), (str(2 * CHUNK_SIZE), held[2 * CHUNK_SIZE:]))
        self.assertTrue(self.fan.wait_idle("R2"))

        # Aborted after one chunk: the computer refuses it and gets it whole again.
        self.fan.script_fault("abort", rcid="R2", after_chunks=1)
        newest = os.urandom(2 * CHUNK_SIZE)
        new_version(newest)
        (_, _, content), = two.serve(1, errors={mt.SRV_SYNC_PUSH_FILE: "FAILURE"})
        self.assertEqual(content, "aborted")
        (_, push, content), = two.serve(1)
        self.assertEqual((bytes(content), "offset" in push), (newest, False))

        # No content: the computer needs it, so the one that wrote it is asked to send it again.
        self.fan.script_fault("nocontent", rcid="R2")
        new_version(b"small")
        (_, push, content), = two.serve(1, errors={mt.SRV_SYNC_PUSH_FILE: "CONTENT_NEEDED"})
        self.assertEqual((push["nocontent"], content), ("y", None))
        (t, ask, _), = one.serve(1)
        self.assertEqual((t, ask), (mt.SRV_SYNC_REQ_FILE, {"fileid": self.file}))
        (_, push, content), = two.serve(1)
        self.assertEqual(bytes(content), b"small")

        # Late: an announcement held back arrives after the next version's.
        self.assertTrue(self.fan.wait_idle())
        self.fan.script_fault("late", rcid="R2")
        new_version(b"v1")
        self.assertTrue(two.quiet())
        new_version(b"v2")
        got = two.serve(2)
        self.assertEqual([bytes(c) for _, _, c in got], [b"v2", b"v1"])
        self.assertTrue(self.fan.wait_idle("R2"))
        self.assertEqual(self.fan.held("R2")[self.file]["md5"], hashlib.md5(b"v2").hexdigest())
        self.assertTrue(one.quiet())

    def test_a_project_the_computer_suspended_waits_until_it_resumes_it(self):
        two, _ = self.subscribed("R2")
        one, _ = self.subscribed("R1")

        def suspend(flag):
            body = (b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<request id="cl_sync_set_project_suspend">'
                    b'<parameters><project projectid="%s" suspend="%s" reason="OutOfDisk"></project>\n'
                    b'</parameters>\n</request>\n' % (self.pid.encode(), flag))
            msg_id = two.client.new_id()
            two.client.send(mt.CL_SYNC_SET_PROJECT_SUSPEND, msg_id, body)
            while True:
                frame = two.client.read_frames(1)[0]
                if frame.id == msg_id:
                    self.assertEqual(frame.type, mt.SRV_OK, frame.payload)
                    break

        # A project the computer suspended is not served to it until it resumes it.
        suspend(b"y")
        with self.fan.made_by("R1"):
            self.put(self.drafts, "a.bin", b"while suspended", fileid=self.file, lut=self.lut(self.file))
        self.assertTrue(two.quiet())
        suspend(b"n")
        (t, push, content), = two.serve(1)
        self.assertEqual((t, bytes(content)), (mt.SRV_SYNC_PUSH_FILE, b"while suspended"))
        self.assertTrue(self.fan.wait_idle("R2"))
        self.assertTrue(one.quiet())

    def test_a_download_held_open_is_released_and_ends_whole(self):
        two, _ = self.subscribed("R2")
        self.fan.script_fault("hold", rcid="R2", after_chunks=1, count=2)
        content = os.urandom(2 * CHUNK_SIZE + 7)
        with self.fan.made_by("R1"):
            self.put(self.drafts, "a.bin", content, fileid=self.file, lut=self.lut(self.file))
            self.put(self.drafts, "b.bin", b"second", timestamp=1600000200)
        pushes, chunks = {}, []
        while len(pushes) < 2 or len(chunks) < 2:
            frame = two.client.read_frames(1)[0]
            if frame.type == mt.SRV_SYNC_PUSH_FILE:
                params = xmltext.parse_request_parameters(frame.payload)
                pushes[params["filename"]] = (frame, int(params["transfer_fileid"]))
            elif frame.type == mt.SRV_POST_FILE_CHUNK:
                chunks.append(CHUNK.unpack_from(frame.payload)[:2])
        # Both wait after their first chunk: the one held first is released first.
        self.assertEqual(chunks, [(pushes["a.bin"][1], 0), (pushes["b.bin"][1], 0)])
        self.assertTrue(two.quiet())
        self.fan.release("R2")
        rest = bytearray()
        ids = []
        while True:
            frame = two.client.read_frames(1)[0]
            self.assertEqual(frame.type, mt.SRV_POST_FILE_CHUNK)
            file_id, chunk_id, length = CHUNK.unpack_from(frame.payload)
            ids.append((file_id, chunk_id))
            rest += frame.payload[CHUNK.size:CHUNK.size + length]
            if not length:
                break
        transfer = pushes["a.bin"][1]
        self.assertEqual(ids, [(transfer, 1), (transfer, 2), (transfer, 3)])
        self.assertEqual(bytes(rest), content[CHUNK_SIZE:])
        self.assertTrue(two.quiet())
        two.answer(pushes["a.bin"][0])
        self.fan.release("R2")
        frame = two.client.read_frames(1)[0]
        self.assertEqual(CHUNK.unpack_from(frame.payload), (pushes["b.bin"][1], 1, 0))
        two.answer(pushes["b.bin"][0])
        self.assertTrue(self.fan.wait_idle("R2"))
        self.assertEqual(self.fan.held("R2")[self.file]["md5"], hashlib.md5(content).hexdigest())

    def test_a_suspension_ends_with_the_connection_that_asked_for_it(self):
        two, _ = self.subscribed("R2")
        body = (b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<request id="cl_sync_set_project_suspend">'
                b'<parameters><project projectid="%s" suspend="y" reason="OutOfDisk"></project>\n'
                b'</parameters>\n</request>\n' % self.pid.encode())
        msg_id = two.client.new_id()
        two.client.send(mt.CL_SYNC_SET_PROJECT_SUSPEND, msg_id, body)
        while two.client.read_frames(1)[0].id != msg_id:
            pass
        # Killed while suspended: it never said "n", and its next login is served all the same.
        two.client.close()
        with self.fan.made_by("R1"):
            self.put(self.drafts, "a.bin", b"while away", fileid=self.file, lut=self.lut(self.file))
        two.connect()
        (t, _, content), = two.serve(1)
        self.assertEqual((t, bytes(content)), (mt.SRV_SYNC_PUSH_FILE, b"while away"))
        self.assertTrue(self.fan.wait_idle("R2"))

    def test_an_unsubscribed_computer_is_told_and_served_no_longer(self):
        two, _ = self.subscribed("R2")
        self.fan.unsubscribe("R2", self.pid)
        (t, p, _), = two.serve(1)
        self.assertEqual((t, p), (mt.SRV_SYNC_DELETE_PROJECT, {"projectid": self.pid}))
        self.model.create_folder("1001", self.pid, self.pid, "After")
        self.assertTrue(two.quiet())
        self.assertEqual(self.fan.held("R2"), {})



class FanOutWakeUps(FanOutCase):
    """A 146 and its content are queued with one wake-up of the computer's connection, given
    once the content is queued, whatever the content comes to. The connection's poll is made
    longer than the computer waits, so a message left without its wake-up fails the test (the
    cases of FanOutCase run here too, under that poll)."""

    def setUp(self):
        patcher = mock.patch.object(server, "POLL", 60.0)
        patcher.start()
        self.addCleanup(patcher.stop)
        super().setUp()

    def test_every_announcement_goes_out_at_once_whatever_its_content_comes_to(self):
        two, _ = self.subscribed("R2")
        cases = [("content", None, 0, b"x" * 100), ("empty file", None, 0, b""),
                 ("held before its first chunk", "hold", 0, os.urandom(CHUNK_SIZE + 5)),
                 ("held after a chunk", "hold", 1, os.urandom(2 * CHUNK_SIZE)),
                 ("no content", "nocontent", 0, b"small")]
        for name, fault, after, content in cases:
            with self.subTest(name):
                if fault:
                    self.fan.script_fault(fault, rcid="R2", after_chunks=after)
                with self.fan.made_by("R1"):
                    self.put(self.drafts, "a.bin", content, fileid=self.file, lut=self.lut(self.file))
                frame = two.client.read_frames(1)[0]
                self.assertEqual(frame.type, mt.SRV_SYNC_PUSH_FILE)
                params = xmltext.parse_request_parameters(frame.payload)
                if fault == "nocontent":
                    self.assertEqual(params["nocontent"], "y")
                    two.answer(frame)
                    continue
                transfer = int(params["transfer_fileid"])
                chunks = (len(content) + CHUNK_SIZE - 1) // CHUNK_SIZE + 1 if fault is None else after
                got = [f for f in two.client.read_frames(chunks) if f.type == mt.SRV_POST_FILE_CHUNK]
                self.assertEqual([CHUNK.unpack_from(f.payload)[:2] for f in got],
                                 [(transfer, i) for i in range(chunks)])
                if fault == "hold":
                    # A new login is asked how much it kept and gets the rest.
                    two.client.close()
                    two.connect()
                    frame, ask, _ = two.next()
                    self.assertEqual(frame.type, mt.SRV_SYNC_GET_PARTIALINFO)
                    two.answer(frame, body=b"offset=0")
                    (_, _, whole), = two.serve(1)
                    self.assertEqual(bytes(whole), content)
                else:
                    two.answer(frame)
                self.assertTrue(self.fan.wait_idle("R2"))


class PushesAnnouncedWhereJudged(unittest.TestCase):
    """A push read from one computer is judged, committed and announced to the others by the
    thread that read it, the content framed from memory; a large one by the worker, from the
    content store. Either way the other computer gets the bytes the store keeps."""

    def setUp(self):
        from zmremu import Uploads
        from zmremu.syncstore import SyncStore
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid=r, key=KEY) for r in ("R1", "R2")]))
        self.uploads = Uploads(self.emu)
        self.addCleanup(self.uploads.stop)
        store = SyncStore(self.emu, self.session, self.uploads)
        self.model = ProjectModel(os.path.join(tmp.name, "projects"))
        self.model.add_user("1001", "Ann", rcid="R1")
        self.model.add_computer("1001", "R2")
        self.pid = self.model.create_project("1001", "Plans")
        requests = ProjectRequests(self.emu, self.session, self.model, store=store)
        store.attach_model(self.model, requests.user_of_connection)
        self.fan = FanOut(self.emu, self.session, self.model, ProjectList(self.emu, self.session, self.model),
                          uploads=self.uploads)
        self.addCleanup(self.fan.stop)

    def push(self, client, name, content):
        from .test_backups import upload
        from .test_projectservice import prefixed
        from zmremu import frames as fr
        params = {"projectid": self.pid, "parentid": self.pid, "filename": name, "size": len(content),
                  "timestamp": 7, "offset": 0, "md5": hashlib.md5(content).hexdigest()}
        msg_id = client.new_id()
        body = prefixed(xmltext.request_body("cl_sync_push_file", params))
        client.sock.sendall(b"".join(upload(mt.CL_SYNC_PUSH_FILE, msg_id, content, msg_id, body=body,
                                            flags=fr.FLAG_SIZE_PREFIXED)))
        while True:
            reply = client.read_frames(1)[0]
            if reply.id == msg_id:
                self.assertEqual(reply.type, mt.SRV_OK, reply.payload)
                return

    def two_computers_noting_the_store(self):
        """One computer logged in to push, a second subscribed to the project and idle, and a
        stand-in for the content sender that notes each file sent from the content store."""
        from zmremu import fanout
        one = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(one.close)
        one.login("R1", KEY)
        two = Computer(self, "R2")
        self.fan.subscribe("R2", self.pid)
        two.serve(1)  # the project
        self.assertTrue(self.fan.wait_idle("R2"))
        from_store = []
        real = fanout._send_chunks

        def noted(session, conn, transfer, source, *args, **kw):
            from_store.append(source)
            return real(session, conn, transfer, source, *args, **kw)
        return one, two, from_store, noted

    def test_the_other_computer_gets_what_the_store_keeps_from_memory_when_small(self):
        from zmremu import fanout, uploads
        one, two, from_store, noted = self.two_computers_noting_the_store()
        cases = [("empty", 0, False), ("one byte", 1, False), ("a chunk but one", CHUNK_SIZE - 1, False),
                 ("a chunk", CHUNK_SIZE, False), ("a chunk and one", CHUNK_SIZE + 1, False),
                 ("several chunks", 5 * CHUNK_SIZE + 7, False), ("largest kept in memory", uploads.INLINE_SIZE, False),
                 ("larger", uploads.INLINE_SIZE + 1, True)]
        with mock.patch.object(fanout, "_send_chunks", noted):
            for n, (name, size, worker) in enumerate(cases):
                with self.subTest(name):
                    del from_store[:]
                    content = os.urandom(size)
                    self.push(one, "f%d.bin" % n, content)
                    (msg_type, params, got), = two.serve(1)
                    self.assertEqual((msg_type, params["filename"]), (mt.SRV_SYNC_PUSH_FILE, "f%d.bin" % n))
                    with open(os.path.join(self.model.folder, "content", params["md5"]), "rb") as f:
                        kept = f.read()
                    self.assertEqual(kept, content)
                    self.assertEqual(bytes(got), kept)
                    self.assertEqual(len(from_store), 1 if worker else 0, "sent from the content store")
                    self.assertTrue(self.fan.wait_idle("R2"))
        self.assertTrue(one.expect_nothing(0.2))
        # Nothing of the content stays with the uploads once announced.
        self.assertTrue(all(u.memory is None for u in self.uploads.uploads))

    def burst_while_not_read(self, allowance):
        """The other computer reads nothing while 24 MiB of pushes arrive: far more than the
        socket holds, so the emulator keeps most of it queued. Returns whether any file went
        out from the content store (the worker) rather than from memory."""
        from zmremu import fanout, uploads
        size, count = uploads.INLINE_SIZE, 24
        one, two, from_store, noted = self.two_computers_noting_the_store()
        contents = {"f%02d.bin" % i: os.urandom(size) for i in range(count)}
        with mock.patch.object(fanout, "_send_chunks", noted), \
                mock.patch.object(fanout, "ANNOUNCE_HERE_BACKLOG", allowance):
            for name, content in contents.items():
                self.push(one, name, content)
            got = two.serve(count)
        self.assertEqual([params["filename"] for _, params, _ in got], list(contents))
        for (_, params, content), expected in zip(got, contents.values()):
            self.assertEqual(bytes(content), expected, params["filename"])
        self.assertTrue(self.fan.wait_idle("R2"))
        return bool(from_store)

    def test_a_computer_behind_by_a_burst_still_gets_it_from_memory(self):
        from zmremu import fanout
        self.assertFalse(self.burst_while_not_read(fanout.ANNOUNCE_HERE_BACKLOG))

    def test_past_the_allowance_the_worker_takes_the_rest_in_order(self):
        from zmremu import uploads
        self.assertTrue(self.burst_while_not_read(4 * uploads.INLINE_SIZE))

    def test_framed_from_memory_as_the_worker_frames_from_the_store(self):
        import itertools
        from types import SimpleNamespace
        from zmremu.downloads import Transfer
        from zmremu.fanout import _send_chunks, content_frames

        class Wire:
            bytes_sent = bytes_queued = 0
            state = "open"

            def __init__(self):
                self.data = bytearray()

            def send_buffer(self, buffer, frames=0):
                self.data += buffer
                self.bytes_queued = self.bytes_sent = len(self.data)
                return self.bytes_queued

            def send(self, *items, **kw):
                raise AssertionError("no single frames for content")
        for size in (0, 1, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1, 3 * CHUNK_SIZE, 17 * CHUNK_SIZE + 3):
            with self.subTest(size=size):
                content = os.urandom(size)
                with tempfile.NamedTemporaryFile() as f:
                    f.write(content)
                    f.flush()
                    wire = Wire()
                    _send_chunks(SimpleNamespace(_ids=itertools.count(50)), wire, Transfer(0, 77, "n", size), f.name, 0)
                framed, count = content_frames(SimpleNamespace(_ids=itertools.count(50)), 77, content)
                self.assertEqual(bytes(framed), bytes(wire.data))
                self.assertEqual(count, size // CHUNK_SIZE + 1 + (1 if size % CHUNK_SIZE else 0))


if __name__ == "__main__":
    unittest.main()
