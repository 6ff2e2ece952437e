import hashlib
import struct
import unittest

from zmremu import (Account, AccountStore, Emulator, FileLists, Session, SyncRequests, Uploads, control,
                    parse_file_list)
from zmremu import frames as fr
from zmremu import msgtypes as mt

from .agent import Agent
from .support import certificate

KEY = "s3cret"

DOCUMENT = (b'<?xml version="1.0" encoding="utf-8"?>\n<projects>'
            b'<project id="p1" name="Proj" fileid="p1" perm="100">'
            b'<file name="a.txt" size="1" timestamp="1600000000" fileid="f1" md5="m1"/>'
            b'<folder name="B"><file name="two.txt" size="3" timestamp="1600000000"/>'
            b'<folder name="C"></folder></folder>'
            b'<folder name="A"></folder></project>'
            b'<project id="p2" name="Second" fileid="p2" perm="100"></project></projects>')


def file_list_frames(msg_id, content, file_id=9, chunk=100):
    """The agent's chunked answer: the request under the 190's id, its chunks, the end."""
    out = [fr.encode_frame(mt.CL_SYNC_RESP_SYNCFILELIST, msg_id, struct.pack(">QI", len(content), file_id),
                           fr.FLAG_CHUNKED_OPEN)]
    for n, at in enumerate(range(0, len(content), chunk)):
        data = content[at:at + chunk]
        out.append(fr.encode_frame(mt.CL_POST_FILE_CHUNK, 5000 + n,
                                   struct.pack(">III", file_id, n, len(data)) + data))
    end = ('<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_post_file_chunk_end"><parameters>'
           "<file>sync_file_list</file>\n<fileid>%d</fileid>\n<md5>%s</md5>\n</parameters>\n</request>\n"
           % (file_id, hashlib.md5(content).hexdigest()))
    out.append(fr.encode_frame(mt.CL_POST_FILE_CHUNK_END, 6000, end.encode()))
    return out


class ParseCase(unittest.TestCase):
    def test_projects_folders_and_files_in_document_order(self):
        projects, problem = parse_file_list(DOCUMENT)
        self.assertEqual(problem, "")
        self.assertEqual([p["attrs"]["id"] for p in projects], ["p1", "p2"])
        first = projects[0]
        self.assertEqual(first["files"], [{"name": "a.txt", "size": "1", "timestamp": "1600000000",
                                           "fileid": "f1", "md5": "m1"}])
        self.assertEqual([f["attrs"]["name"] for f in first["folders"]], ["B", "A"])
        self.assertEqual(first["folders"][0]["folders"][0]["attrs"], {"name": "C"})
        self.assertEqual(projects[1]["files"], [])

    def test_what_is_no_file_list_keeps_its_problem(self):
        for content, problem in ((b"", "NOT_XML"), (b"<projects><project>", "NOT_XML"),
                                 (b"<request/>", "NOT_PROJECTS")):
            with self.subTest(content=content):
                self.assertEqual(parse_file_list(content), ([], problem))


class FileListsCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.uploads = Uploads(self.emu)
        self.addCleanup(self.uploads.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.lists = FileLists(self.emu, self.session, self.uploads, SyncRequests(self.emu, self.session))
        self.controller = control.Controller(self.emu, self.session, uploads=self.uploads)
        self.controller.filelists = self.lists
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def test_the_request_goes_out_and_the_chunked_answer_is_kept_parsed_by_its_id(self):
        msg_id = self.controller.execute({"op": "file_list_request"})["id"]
        (frame,) = self.client.read_frames(1)
        self.assertEqual((frame.type, frame.id), (mt.SRV_SYNC_REQ_SYNCFILELIST, msg_id))
        self.assertIn(b'<request id="srv_sync_req_syncfilelist">', frame.payload)
        self.client.sock.sendall(b"".join(file_list_frames(msg_id, DOCUMENT)))
        doc = self.lists.wait_document(msg_id)
        self.assertIsNotNone(doc)
        self.assertEqual(doc.raw, DOCUMENT)
        self.assertEqual(doc.problem, "")
        self.assertEqual(len(doc.projects), 2)
        self.assertEqual(self.uploads.wait_ended(1)[0].answer, "srv_ok")
        answer = self.controller.execute({"op": "file_lists", "id": msg_id, "timeout": 0})
        self.assertEqual([d["projects"][1]["attrs"]["name"] for d in answer["documents"]],
                         ["Second"])

    def test_a_broken_document_is_kept_with_its_problem_and_other_uploads_are_not_taken(self):
        self.client.sock.sendall(b"".join(file_list_frames(70, b"<projects><project")))
        doc = self.lists.wait_document(70)
        self.assertEqual((doc.problem, doc.projects), ("NOT_XML", []))
        # Another chunked upload is none of the file lists' business.
        other = [fr.encode_frame(61, 80, struct.pack(">QI", 0, 3) + b"<store/>", fr.FLAG_CHUNKED_OPEN)]
        self.client.sock.sendall(b"".join(other))
        self.assertIsNone(self.lists.wait_document(80, timeout=0.3))
        self.assertEqual(self.lists.documents_for(70)[0].msg_id, 70)


if __name__ == "__main__":
    unittest.main()
