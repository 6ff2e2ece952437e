"""The service side of projects: the model (team, projects, permissions, items, versions, kept on
disk) and the agent's project requests and pushes answered from it over a connection."""

import contextlib
import hashlib
import json
import os
import re
import shutil
import ssl
import struct
import tempfile
import threading
import unittest
from unittest import mock

from zmremu import (Account, AccountStore, Emulator, ProjectModel, ProjectRequests, ServiceError, Session,
                    Uploads, msgtypes as mt, xmltext)
from zmremu import control
from zmremu import frames as fr
from zmremu.syncstore import SyncStore

from .agent import Agent
from .support import certificate
from .test_backups import upload

KEY = "s3cret"


def team(model):
    model.add_user("1001", "Ann", rcid="R1")
    model.add_computer("1001", "R1b")
    model.add_user("1002", "Bob", rcid="R2")
    model.add_user("1003", "Cy", rcid="R3")


class ModelCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = os.path.join(tmp.name, "projects")
        self.model = ProjectModel(self.folder)
        team(self.model)
        self.pid = self.model.create_project("1001", "Plans")
        self.model.add_member(self.pid, "1002", "view")
        self.fid = self.model.create_folder("1001", self.pid, self.pid, "Drafts")

    def test_writes_are_refused_by_name_lut_and_permission(self):
        first = self.model.put_file("1001", self.pid, self.fid, "a.txt", "m1", 1)
        cases = [
            ("second project of that name", lambda: self.model.create_project("1001", "Plans"), "EXISTS"),
            ("second folder of that name", lambda: self.model.create_folder("1001", self.pid, self.pid, "Drafts"),
             "EXISTS"),
            ("new file over an existing name", lambda: self.model.put_file("1001", self.pid, self.fid, "a.txt", "m", 1),
             "EXISTS"),
            ("version naming a stale lut", lambda: self.model.put_file("1001", self.pid, self.fid, "a.txt", "m", 1,
                                                                       fileid=first["fileid"], lut="1"), "EXISTS"),
            ("viewer writes", lambda: self.model.create_folder("1002", self.pid, self.pid, "B"),
             "PERMISSION_NOT_ALLOWED"),
            ("outsider reads", lambda: self.model.info("1003", first["fileid"]), "NOT_FOUND"),
            ("parent in another project", lambda: self.model.create_folder(
                "1001", self.model.create_project("1001", "Other"), self.fid, "x"), "NOT_FOUND"),
            ("delete of the project root", lambda: self.model.delete("1001", self.pid, self.pid), "NOT_FOUND"),
        ]
        for name, call, code in cases:
            with self.subTest(name):
                with self.assertRaises(ServiceError) as caught:
                    call()
                self.assertEqual(caught.exception.code, code)
        # Names are unique among the projects a user sees (they meet in one project folder): a
        # member of Plans cannot make another, a user outside it can.
        with self.assertRaises(ServiceError):
            self.model.create_project("1002", "Plans")
        self.assertNotEqual(self.model.create_project("1003", "Plans"), self.pid)

    def test_versions_luts_and_deletes_show_in_the_listing(self):
        first = self.model.put_file("1001", self.pid, self.fid, "a b.txt", "m1", 3, timestamp=5, content=b"abc")
        self.assertTrue(first["fileid"].isdigit() and first["lut"].isdigit())
        self.assertEqual(len(first["filekey"]), 32)
        second = self.model.put_file("1001", self.pid, self.fid, "a b.txt", "m2", 4, fileid=first["fileid"],
                                     lut=first["lut"], content=b"abcd")
        self.assertEqual(second["fileid"], first["fileid"])
        self.assertGreater(int(second["lut"]), int(first["lut"]))
        self.assertNotEqual(second["filekey"], first["filekey"])
        items = self.model.listing()[self.pid]["items"]
        self.assertEqual(items["Drafts/a b.txt"]["md5"], "m2")
        self.assertEqual(items["Drafts/a b.txt"]["versions"], 2)
        self.assertEqual(self.model.check_file("1002", self.pid, self.fid, "a b.txt", "m2", 4)["id"], first["fileid"])
        self.assertIsNone(self.model.check_file("1001", self.pid, self.fid, "a b.txt", "m1", 3))
        self.model.rename("1001", self.pid, self.fid, "Final")
        self.assertIn("Final/a b.txt", self.model.listing()[self.pid]["items"])
        self.model.delete("1001", self.pid, self.fid, "0")
        self.assertEqual(self.model.listing()[self.pid]["items"], {})

    def test_the_model_is_kept_on_disk(self):
        f = self.model.put_file("1001", self.pid, self.fid, "a.txt", hashlib.md5(b"x").hexdigest(), 1, content=b"x")
        again = ProjectModel(self.folder)
        self.assertEqual(again.listing(), self.model.listing())
        self.assertEqual(again.user_of("R1b"), "1001")
        self.assertNotEqual(again.create_folder("1001", self.pid, self.pid, "New"), f["fileid"])
        with open(os.path.join(self.folder, "content", hashlib.md5(b"x").hexdigest()), "rb") as content:
            self.assertEqual(content.read(), b"x")

    def test_a_reloaded_model_has_every_write_and_its_names(self):
        """Writes since the last snapshot come back from the journal: short, long enough to be
        folded into a new snapshot, and with a last write cut short by the end of the process."""
        def few(model):
            pass

        def many(model):  # well past the size at which the journal is folded in
            for n in range(3000):
                model.create_folder("1001", self.pid, self.fid, "f%04d" % n)

        def torn(model):
            with open(os.path.join(self.folder, "projects.journal"), "a", encoding="utf-8") as f:
                f.write('{"users": {}, "items": {"9')

        for name, more in (("few writes", few), ("many writes", many), ("last write cut short", torn)):
            with self.subTest(name):
                gone = self.model.put_file("1001", self.pid, self.fid, "gone-" + name, "m0", 1)
                self.model.delete("1001", self.pid, gone["fileid"])
                kept = self.model.put_file("1001", self.pid, self.fid, "kept-" + name, "m1", 1)
                renamed = self.model.create_folder("1001", self.pid, self.pid, "old-" + name)
                self.model.rename("1001", self.pid, renamed, "new-" + name)
                more(self.model)
                again = ProjectModel(self.folder)
                self.assertEqual(again.listing(), self.model.listing())
                # Names are looked up as they were last written.
                again.put_file("1001", self.pid, self.fid, "gone-" + name, "m2", 1)
                again.create_folder("1001", self.pid, self.pid, "old-" + name)
                for taken in (lambda: again.create_folder("1001", self.pid, self.pid, "new-" + name),
                              lambda: again.put_file("1001", self.pid, self.fid, "kept-" + name, "m", 1)):
                    with self.assertRaises(ServiceError) as caught:
                        taken()
                    self.assertEqual(caught.exception.code, "EXISTS")
                self.assertNotIn(gone["fileid"], [i["id"] for i in again.children_of(self.fid)])
                self.assertIn(kept["fileid"], [i["id"] for i in again.children_of(self.fid)])
                self.model = again


    def test_held_journal_lines_go_out_together_in_write_order(self):
        # The loop holds its lines while it reads and handles; another thread's write takes them
        # along, and the holder's are all on disk once its context ends, even by an exception.
        journal = os.path.join(self.folder, "projects.journal")

        def written():
            with open(journal, encoding="utf-8") as f:
                return [name for line in f for name in
                        (item["name"] for item in json.loads(line)["items"].values())]
        before = written()
        with self.model.held():
            self.model.put_file("1001", self.pid, self.fid, "a", "m1", 1)
            self.model.create_folder("1001", self.pid, self.pid, "b")
            self.assertEqual(written(), before)
            other = threading.Thread(target=self.model.create_folder, args=("1001", self.pid, self.pid, "c"))
            other.start()
            other.join()
            self.assertEqual(written(), before + ["a", "b", "c"])
            self.model.put_file("1001", self.pid, self.fid, "d", "m1", 1)
        self.assertEqual(written(), before + ["a", "b", "c", "d"])
        with self.assertRaises(RuntimeError):
            with self.model.held():
                self.model.create_folder("1001", self.pid, self.pid, "e")
                raise RuntimeError("a handler failed")
        self.assertEqual(written(), before + ["a", "b", "c", "d", "e"])
        self.assertEqual(ProjectModel(self.folder).listing(), self.model.listing())

    def test_every_kind_of_write_comes_back_and_the_snapshot_is_the_model_encoded_whole(self):
        # The snapshot is joined from each item's text as it was last written: every write
        # must leave its items' text behind, or a snapshot (and a reload) would miss it.
        writes = [
            ("file", lambda m: m.put_file("1001", self.pid, self.fid, "a.txt", "m1", 1, entropy="<e/>")),
            ("version", lambda m: m.put_file("1001", self.pid, self.fid, "a.txt", "m2", 2,
                                             fileid=m.check_file("1001", self.pid, self.fid, "a.txt", "m1", 1)["id"],
                                             lut=m.check_file("1001", self.pid, self.fid, "a.txt", "m1", 1)["lut"])),
            ("many files", lambda m: m.put_files("1001", self.pid, self.fid, [("b", b"1"), ("c", b"22")])),
            ("a name many files took", lambda m: self.assertRaises(
                ServiceError, m.put_file, "1001", self.pid, self.fid, "c", "m3", 3)),
            ("folder", lambda m: m.create_folder("1001", self.pid, self.fid, "Sub \u00e9\"q")),
            ("rename", lambda m: m.rename("1001", self.pid, self.fid, "Renamed")),
            ("delete", lambda m: m.delete("1001", self.pid, m.check_file("1001", self.pid, self.fid, "b",
                                                                         hashlib.md5(b"1").hexdigest(), 1)["id"])),
            ("project", lambda m: m.create_project("1002", "Own")),
            ("member", lambda m: m.add_member(self.pid, "1003", "edit")),
            ("user", lambda m: m.add_user("1004", "Dee", rcid="R4")),
        ]
        for name, write in writes:
            with self.subTest(name):
                write(self.model)
                # From the journal alone (no snapshot since the model was made) ...
                self.assertEqual(ProjectModel(self.folder).listing(), self.model.listing())
        # ... and from a snapshot, which must be the text of the whole model.
        self.model._snapshot()
        with open(os.path.join(self.folder, "projects.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), json.dumps(dict(self.model._metadata(), items=self.model.items)))
        again = ProjectModel(self.folder)
        self.assertEqual((again.listing(), again.users, again.computers), (self.model.listing(), self.model.users,
                                                                           self.model.computers))

    def test_a_crash_between_the_snapshot_and_the_journal_truncation_loses_nothing(self):
        # The snapshot is in place and the journal still holds the writes it folded in (or, for
        # a holding thread, never got them): read back, they give the model as it was.
        real_replace = os.replace
        for held in (False, True):
            with self.subTest(held=held):
                folder = os.path.join(os.path.dirname(self.folder), "held" if held else "through")
                crashed, at_crash = folder + "-crashed", []
                model = ProjectModel(folder)
                team(model)
                pid = model.create_project("1001", "Plans")
                versioned = model.put_file("1001", pid, pid, "v.txt", "m1", 1)
                model.put_file("1001", pid, pid, "v.txt", "m2", 2, fileid=versioned["fileid"], lut=versioned["lut"])
                model.delete("1001", pid, model.create_folder("1001", pid, pid, "gone"))

                def replace_then_crash(src, dst, *args, **kwargs):
                    real_replace(src, dst, *args, **kwargs)
                    if dst == os.path.join(folder, "projects.json") and not at_crash:
                        shutil.copytree(folder, crashed)  # the folder as a crash here leaves it
                        at_crash.append((json.loads(json.dumps(model.listing())), model._next_id))
                with mock.patch("os.replace", replace_then_crash), \
                        (model.held() if held else contextlib.nullcontext()):
                    n = 0
                    while not at_crash:  # until a write outgrows the snapshot
                        model.create_folder("1001", pid, pid, "f%05d" % n)
                        n += 1
                    model.create_folder("1001", pid, pid, "after the snapshot")
                with open(os.path.join(crashed, "projects.journal"), encoding="utf-8") as f:
                    self.assertGreater(len(f.readlines()), 100)
                listing, next_id = at_crash[0]
                again = ProjectModel(crashed)
                self.assertEqual(again.listing(), listing)
                self.assertGreater(int(again.create_folder("1001", pid, pid, "next")), next_id)
                again.create_folder("1001", pid, pid, "gone")  # deleted: the name is free
                with self.assertRaises(ServiceError):
                    again.put_file("1001", pid, pid, "v.txt", "m3", 1)  # taken
                self.assertEqual(again.check_file("1001", pid, pid, "v.txt", "m2", 2)["lut"],
                                 model.check_file("1001", pid, pid, "v.txt", "m2", 2)["lut"])


def prefixed(data):
    return struct.pack(">I", len(data)) + data


class RequestsCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY), Account(rcid="R2", key=KEY)]))
        self.uploads = Uploads(self.emu)
        self.addCleanup(self.uploads.stop)
        self.store = SyncStore(self.emu, self.session, self.uploads)
        self.model = ProjectModel(os.path.join(tmp.name, "projects"))
        team(self.model)
        self.answers = ProjectRequests(self.emu, self.session, self.model, store=self.store)
        self.store.attach_model(self.model, self.answers.user_of_connection)
        self.client = self.connect("R1")

    def connect(self, rcid):
        client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(client.close)
        client.login(rcid, KEY)
        return client

    def ask(self, msg_type, params, client=None):
        client = client or self.client
        msg_id = client.new_id()
        client.send(msg_type, msg_id, xmltext.request_body(mt.name_of(msg_type), params))
        reply = client.read_frames(1)[0]
        client.frames.clear()
        self.assertEqual(reply.id, msg_id)
        return ("ok" if reply.type == mt.SRV_OK else "error", (reply.payload or b"").decode())

    def push(self, params, content, client=None, chunk=65506, msg_id=None, end_md5=None):
        client = client or self.client
        msg_id = msg_id or client.new_id()
        body = prefixed(xmltext.request_body("cl_sync_push_file", params))
        client.sock.sendall(b"".join(upload(mt.CL_SYNC_PUSH_FILE, msg_id, content, msg_id, body=body,
                                            flags=fr.FLAG_SIZE_PREFIXED, chunk=chunk, md5=end_md5)))
        reply = client.read_frames(1)[0]
        client.frames.clear()
        return ("ok" if reply.type == mt.SRV_OK else "error", (reply.payload or b"").decode())

    def test_a_project_grows_by_the_agents_requests(self):
        kind, text = self.ask(mt.CL_SYNC_CREATE_PROJECT, {"project": "Plans"})
        self.assertEqual(kind, "ok")
        reply = dict(entry.split(":", 1) for entry in text.split(","))
        pid = reply["projectid"]
        self.assertEqual((reply["owneruserid"], reply["permissions"]), ("1001", "1023"))
        self.assertEqual(self.ask(mt.CL_SYNC_CREATE_PROJECT, {"project": "Plans"}),
                         ("error", "EXISTS;project name in use"))
        kind, text = self.ask(mt.CL_SYNC_CREATE_FOLDER, {"projectid": pid, "parentid": pid, "folder": "Dr afts"})
        fid = text.split(",")[0].split(":")[1]
        content = os.urandom(200000)
        md5 = hashlib.md5(content).hexdigest()
        file_params = {"projectid": pid, "parentid": fid, "filename": "a&b %.txt", "size": len(content),
                       "timestamp": 7, "offset": 0, "md5": md5, "entropy": "<Param name = \"e\" val = \"1\" />"}
        self.assertEqual(self.ask(mt.CL_SYNC_PUSH_FILE_CHECK, file_params)[0], "error")
        kind, text = self.push(file_params, content)
        self.assertEqual(kind, "ok", text)
        pushed = json.loads(text)
        self.assertEqual(sorted(pushed), ["fileid", "filekey", "lut"])
        # The content is held now: the check commits without a transfer.
        kind, text = self.ask(mt.CL_SYNC_PUSH_FILE_CHECK, file_params)
        self.assertEqual((kind, text), ("ok", "fileid:%s,lut:%s,filekey:%s" % (pushed["fileid"], pushed["lut"],
                                                                             pushed["filekey"])))
        # A new version must name the current lut.
        stale = dict(file_params, fileid=pushed["fileid"], lut="1", md5=hashlib.md5(b"v2").hexdigest(), size=2)
        self.assertTrue(self.push(stale, b"v2")[1].startswith("EXISTS;"))
        kind, text = self.push(dict(stale, lut=pushed["lut"]), b"v2")
        self.assertEqual(kind, "ok", text)
        version = json.loads(text)
        items = self.model.listing()[pid]["items"]
        self.assertEqual(items["Dr afts/a&b %.txt"]["md5"], hashlib.md5(b"v2").hexdigest())
        self.assertEqual(items["Dr afts/a&b %.txt"]["versions"], 2)

        kind, text = self.ask(mt.CL_SYNC_REQ_FILE_INFO, {"parentid": pid, "filename": "a&b %.txt"})
        self.assertEqual(xmltext.parse_request_parameters(text.encode()),
                         {"fileid": pushed["fileid"], "lut": version["lut"], "timestamp": "7", "filesize": "2"})
        self.assertEqual(self.ask(mt.CL_SYNC_RENAME_FILE, {"projectid": pid, "fileid": pushed["fileid"],
                                                           "filename": "a&b %.txt", "newname": "ü.txt"}), ("ok", ""))
        self.assertEqual(self.ask(mt.CL_SYNC_DELETE_FILE, {"projectid": pid, "fileid": pushed["fileid"],
                                                           "lut": pushed["lut"]})[0], "error", "a stale lut")
        self.answers.script_error(mt.CL_SYNC_DELETE_FILE, "FAILURE;busy")
        self.assertEqual(self.ask(mt.CL_SYNC_DELETE_FILE, {"projectid": pid, "fileid": pushed["fileid"], "lut": "0"}),
                         ("error", "FAILURE;busy"))
        self.assertIn("Dr afts/ü.txt", self.model.listing()[pid]["items"])
        self.assertEqual(self.ask(mt.CL_SYNC_DELETE_FILE, {"projectid": pid, "fileid": pushed["fileid"], "lut": "0",
                                                           "entropy": "E"}), ("ok", ""))
        self.assertEqual(self.ask(mt.CL_SYNC_DELETE_FILE, {"projectid": pid, "fileid": pushed["fileid"]})[1],
                         "NOT_FOUND;no item %s" % pushed["fileid"])
        self.assertEqual(self.model.listing()[pid]["items"], {"Dr afts": self.model.listing()[pid]["items"]["Dr afts"]})
        recorded = self.answers.requests_of(mt.CL_SYNC_DELETE_FILE)
        self.assertEqual([r["answer"] for r in recorded], ["srv_error", "srv_error", "srv_ok", "srv_error"])
        self.assertEqual(recorded[2]["parameters"]["entropy"], "E")

    def test_a_burst_of_pushes_is_journaled_in_few_writes_each_before_its_answer(self):
        # The loop holds the journal's lines while it reads (as the command line has it): each
        # push's line must be on disk before the client can read its answer.
        self.emu.events_held = self.model.held
        pid = self.model.create_project("1001", "Burst")
        journal = os.path.join(self.model.folder, "projects.journal")
        writes = []
        real_write_pending = self.model._write_pending

        def counted():
            writes.append(len(self.model._pending))
            real_write_pending()
        self.model._write_pending = counted
        # Nothing may reach the client's socket while a line is still waiting.
        conn = self.emu.wait_connection()
        early, real_socket_write = [], conn._write

        def socket_write():
            early.extend(self.model._pending)
            return real_socket_write()
        conn._write = socket_write
        count, wire = 30, []
        for n in range(count):
            content = b"%d" % n * (n + 1)
            params = {"projectid": pid, "parentid": pid, "filename": "f%02d" % n, "size": len(content),
                      "timestamp": 7, "offset": 0, "md5": hashlib.md5(content).hexdigest()}
            msg_id = self.client.new_id()
            for _ in range(3):
                self.client.new_id()
            wire += upload(mt.CL_SYNC_PUSH_FILE, msg_id, content, msg_id, flags=fr.FLAG_SIZE_PREFIXED,
                           body=prefixed(xmltext.request_body("cl_sync_push_file", params)))
        self.client.sock.sendall(b"".join(wire))
        for n in range(count):
            (answer,) = self.client.read_frames(1)
            self.assertEqual(answer.type, mt.SRV_OK, answer.payload)
            fileid = json.loads(answer.payload)["fileid"]
            with open(journal, encoding="utf-8") as f:
                # The loop may be appending a later turn's lines meanwhile: a line read without
                # its end is one being written.
                journaled = {i for line in f if line.endswith("\n") for i in json.loads(line)["items"]}
            self.assertIn(fileid, journaled)
        self.assertEqual(early, [])
        self.assertLess(len([w for w in writes if w]), count)

    def test_a_push_keeps_the_entropy_analysis_the_agent_writes_as_elements(self):
        # The agent puts its analysis into the request document as it is, elements and all.
        pid = dict(e.split(":", 1) for e in self.ask(mt.CL_SYNC_CREATE_PROJECT, {"project": "Notes"})[1].split(","))[
            "projectid"]
        content = os.urandom(5000)
        params = {"projectid": pid, "parentid": pid, "filename": "a.txt", "size": len(content), "timestamp": 7,
                  "offset": 0, "md5": hashlib.md5(content).hexdigest()}
        analysis = '<Param name = "Entropy" val = "7.96" /><Param name = "Encrypted" val = "true" />'
        body = xmltext.request_body("cl_sync_push_file", params).replace(
            b"</parameters>", b"<entropy>" + analysis.encode() + b"</entropy>\n</parameters>")
        msg_id = self.client.new_id()
        self.client.sock.sendall(b"".join(upload(mt.CL_SYNC_PUSH_FILE, msg_id, content, msg_id, body=prefixed(body),
                                                 flags=fr.FLAG_SIZE_PREFIXED)))
        reply = self.client.read_frames(1)[0]
        self.assertEqual(reply.type, mt.SRV_OK, reply.payload)
        kept = self.model.info("1001", json.loads(reply.payload)["fileid"])["entropy"]
        self.assertEqual(re.findall(r'<Param name\s*=\s*"([^"]*)"\s+val\s*=\s*"([^"]*)"\s*/>', kept),
                         [("Entropy", "7.96"), ("Encrypted", "true")], kept)

    def test_a_project_for_another_owner_needs_the_owners_password_or_a_known_id(self):
        self.model.add_user("1004", "Dee", password="right pw")
        # Names and passwords that must not create anything: all refused alike.
        refused = [
            ("wrong password", {"username": "Dee", "password": "wrong"}, "PERMISSION_NOT_ALLOWED;"),
            ("no password", {"username": "Dee"}, "PERMISSION_NOT_ALLOWED;"),
            ("password of another case", {"username": "Dee", "password": "RIGHT PW"}, "PERMISSION_NOT_ALLOWED;"),
            ("unknown user", {"username": "Eve", "password": "right pw"}, "PERMISSION_NOT_ALLOWED;"),
            ("user without a password", {"username": "Bob", "password": ""}, "PERMISSION_NOT_ALLOWED;"),
            ("unknown user id", {"userid": "9999"}, "NOT_FOUND;"),
        ]
        for what, owner, prefix in refused:
            with self.subTest(what):
                kind, text = self.ask(mt.CL_SYNC_CREATE_PROJECT, dict(owner, project="Theirs", merge="N"))
                self.assertEqual(kind, "error")
                self.assertTrue(text.startswith(prefix), text)
        self.assertNotIn("Theirs", [p["name"] for p in self.model.listing().values()])
        created = [
            ("by name and password", {"username": "Dee", "password": "right pw"}, "Theirs", "1004"),
            ("by user id", {"userid": "1003"}, "Cy's", "1003"),
        ]
        for what, owner, name, owner_id in created:
            with self.subTest(what):
                kind, text = self.ask(mt.CL_SYNC_CREATE_PROJECT, dict(owner, project=name, merge="N"))
                self.assertEqual(kind, "ok", text)
                reply = dict(entry.split(":", 1) for entry in text.split(","))
                # The asking user may edit the project it holds for its owner.
                self.assertEqual((reply["owneruserid"], reply["permissions"]), (owner_id, "50"))
                project = self.model.listing()[reply["projectid"]]
                self.assertEqual((project["name"], project["owner"]), (name, owner_id))
                self.assertEqual(project["members"], {owner_id: "owner", "1001": "edit"})
        # The password is neither recorded nor kept as given.
        recorded = [r["parameters"].get("password") for r in self.answers.requests_of(mt.CL_SYNC_CREATE_PROJECT)]
        self.assertEqual(set(recorded) - {None}, {"***"})
        stored = ""
        for name in ("projects.json", "projects.journal"):
            if os.path.exists(os.path.join(self.model.folder, name)):
                with open(os.path.join(self.model.folder, name), encoding="utf-8") as f:
                    stored += f.read()
        self.assertIn(owner_id, stored)  # what was kept is read here
        self.assertNotIn("right pw", stored)

    def test_a_viewer_is_refused_and_another_computer_writes_as_its_user(self):
        pid = self.model.create_project("1001", "Shared")
        self.model.add_member(pid, "1002", "view")
        bob = self.connect("R2")
        self.assertEqual(self.ask(mt.CL_SYNC_CREATE_FOLDER, {"projectid": pid, "parentid": pid, "folder": "x"}, bob),
                         ("error", "PERMISSION_NOT_ALLOWED;read only"))
        self.assertEqual(self.push({"projectid": pid, "parentid": pid, "filename": "f", "size": 1}, b"f", bob),
                         ("error", "PERMISSION_NOT_ALLOWED;read only"))
        kind, text = self.ask(mt.CL_SYNC_CREATE_FOLDER, {"projectid": pid, "parentid": pid, "folder": "x"})
        self.assertEqual(kind, "ok")
        self.assertTrue(text.endswith(",permissions:1023"))

    def test_a_push_cut_after_some_chunks_resumes_from_the_offset_it_kept(self):
        pid = self.model.create_project("1001", "Big")
        # Larger than the spool's buffer: the cut push's bytes are written by its writer thread.
        content = os.urandom(65506 * 20 + 100)
        md5 = hashlib.md5(content).hexdigest()
        params = {"projectid": pid, "parentid": pid, "filename": "big.bin", "size": len(content), "md5": md5}
        self.uploads.plan(drop_after_chunks=2)
        body = prefixed(xmltext.request_body("cl_sync_push_file", dict(params, offset=0)))
        try:
            self.client.sock.sendall(b"".join(upload(mt.CL_SYNC_PUSH_FILE, 900, content, 900, body=body,
                                                     flags=fr.FLAG_SIZE_PREFIXED)))
        except (ssl.SSLError, OSError):
            # The emulator cuts the connection after the second chunk, as scripted: the rest of
            # the frames may still be on their way when it closes.
            pass
        self.emu.wait_for(lambda: any(u.chunks >= 2 for u in self.uploads.uploads), 5)
        again = self.connect("R1")
        kind, text = self.ask(mt.CL_SYNC_GET_PARTIALINFO, {"parentid": pid, "filename": "big.bin",
                                                           "filesize": len(content)}, again)
        self.assertEqual(kind, "ok")
        offset = int(text.split("=")[1])
        self.assertEqual(offset, 65506 * 2)
        # The end message's MD5 is the whole file's, as the agent's resumable MD5 gives it; one
        # that is not refuses the push.
        self.assertEqual(self.push(dict(params, offset=offset), content[offset:], again, end_md5="0" * 32),
                         ("error", "MD5_MISMATCH"))
        kind, text = self.push(dict(params, offset=offset), content[offset:], again, end_md5=md5)
        self.assertEqual(kind, "ok", text)
        self.assertEqual(self.model.listing()[pid]["items"]["big.bin"]["md5"], md5)
        # Nothing kept any more: a later question starts from 0.
        self.assertEqual(self.ask(mt.CL_SYNC_GET_PARTIALINFO, {"parentid": pid, "filename": "big.bin"}, again),
                         ("ok", "offset=0"))
        # The content went through files of the model's folder, never whole in memory, and those
        # are gone: the cut push's, the refused one's, the completed one's (in the store now).
        with open(os.path.join(self.model.folder, "content", md5), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual([u.content for u in self.uploads.uploads], [None] * len(self.uploads.uploads))
        spool = self.model.spool_folder()
        self.uploads.wait_for(lambda: not os.listdir(spool), 5)


class ControlCase(unittest.TestCase):
    def test_the_control_ops_build_and_list_the_model(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        controller = control.Controller(emulator=None, session=None)
        controller.model = ProjectModel(os.path.join(tmp.name, "p"))
        ok = controller.execute({"op": "team_user", "user_id": 1001, "name": "Ann", "rcids": ["R1", "R1b"]})
        self.assertTrue(ok["ok"], ok)
        controller.execute({"op": "team_user", "user_id": 1002, "name": "Bob", "rcids": ["R2"]})
        added = controller.execute({"op": "project_add", "owner": 1001, "name": "Plans", "members": {"1002": "edit"}})
        self.assertTrue(added["ok"], added)
        listed = controller.execute({"op": "project_model"})
        self.assertEqual(listed["computers"], {"R1": "1001", "R1b": "1001", "R2": "1002"})
        self.assertEqual(listed["projects"][added["projectid"]],
                         {"name": "Plans", "owner": "1001", "members": {"1001": "owner", "1002": "edit"}, "items": {}})
        refused = controller.execute({"op": "project_add", "owner": 1002, "name": "Plans"})
        self.assertFalse(refused["ok"])
        self.assertIn("EXISTS", refused["error"])
        json.dumps(listed)  # what the control socket sends


if __name__ == "__main__":
    unittest.main()
