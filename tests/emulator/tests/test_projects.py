import unittest

from zmremu import Account, AccountStore, Emulator, Projects, Session, msgtypes as mt
from zmremu.projects import read_suspend

from .agent import Agent
from .support import certificate

KEY = "s3cret"


def suspend_body(projectid, suspend, reason=None):
    """The agent's 223 body, byte for byte."""
    reason_attr = b"" if reason is None else b' reason="' + reason + b'"'
    return (b'<?xml version="1.0" encoding="ISO-8859-1"?>\n'
            b'<request id="cl_sync_set_project_suspend"><parameters><project projectid="' + projectid +
            b'" suspend="' + suspend + b'"' + reason_attr + b'></project>\n</parameters>\n</request>\n')


class ReaderCase(unittest.TestCase):
    def test_reads_the_agents_form(self):
        cases = [
            (suspend_body(b"P1", b"y", b"OutOfDisk"), ("P1", "y", "OutOfDisk")),
            (suspend_body(b"P2", b"n"), ("P2", "n", None)),
            (suspend_body(b"a&amp;b", b"y", b"x&lt;y"), ("a&b", "y", "x<y")),
            # characters above U+007F come as numeric references under the Latin-1 declaration
            (suspend_body(b"&#233;t&#233;", b"y", b"ProjectMerge"), ("\u00e9t\u00e9", "y", "ProjectMerge")),
            (suspend_body(b"&#8364;&#x1F600;", b"n", b"ProjectMerge"), ("\u20ac\U0001F600", "n", "ProjectMerge")),
            (suspend_body(b"&amp;#233;", b"y"), ("&#233;", "y", None)),
            (suspend_body(b"&#55296;", b"y"), ("&#55296;", "y", None)),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                self.assertEqual(read_suspend(body), expected)

    def test_refuses_any_other_form(self):
        good = suspend_body(b"P1", b"y", b"OutOfDisk")
        cases = {
            "utf-8 declaration": good.replace(b"ISO-8859-1", b"utf-8"),
            "no declaration": good.split(b"\n", 1)[1],
            "white space": good.replace(b"<parameters>", b"<parameters> "),
            "attribute order": good.replace(b'projectid="P1" suspend="y"', b'suspend="y" projectid="P1"'),
            "self-closed": good.replace(b"></project>", b"/>"),
            "suspend maybe": good.replace(b'suspend="y"', b'suspend="maybe"'),
            "missing newline": good.replace(b"</parameters>\n", b"</parameters>"),
            "trailing bytes": good + b"x",
            "empty": b"",
        }
        for name, body in cases.items():
            with self.subTest(case=name):
                self.assertIsNone(read_suspend(body))


class ProjectsCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.projects = Projects(self.emu)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", KEY)

    def send(self, msg_type, body):
        msg_id = self.client.new_id()
        self.client.send(msg_type, msg_id, body)
        return msg_id, self.client.read_frames(1)[0]

    def test_suspensions_are_kept_per_connection_and_answered_srv_ok(self):
        first, answer = self.send(mt.CL_SYNC_SET_PROJECT_SUSPEND, suspend_body(b"P1", b"y", b"OutOfDisk"))
        self.assertEqual((answer.type, answer.id), (mt.SRV_OK, first))
        self.send(mt.CL_SYNC_SET_PROJECT_SUSPEND, suspend_body(b"P2", b"y", b"OutOfDisk"))
        self.send(mt.CL_SYNC_SET_PROJECT_SUSPEND, suspend_body(b"P1", b"n"))
        requests = self.projects.wait_requests(3)
        connection = requests[0].connection
        self.assertEqual(self.projects.states(connection), {"P1": ("n", None), "P2": ("y", "OutOfDisk")})
        self.assertEqual(self.projects.states(connection + 1), {})
        self.assertEqual(len([e for e in self.emu.events if e["event"] == "project suspend"]), 3)

    def test_a_body_in_another_form_gets_invalid_parameter(self):
        msg_id, answer = self.send(mt.CL_SYNC_SET_PROJECT_SUSPEND,
                                   b'<request id="cl_sync_set_project_suspend"><parameters>'
                                   b'<project projectid="P1" suspend="y"/></parameters></request>')
        self.assertEqual((answer.type, answer.id, answer.payload), (mt.SRV_ERROR, msg_id, b"INVALID_PARAMETER"))
        self.assertEqual(self.projects.counts()["refused"], 1)
        self.assertEqual(self.projects.all_requests(), [])

    def test_size_requests_answer_the_sizes_set_or_a_malformed_document(self):
        self.projects.set_sizes({"P2": 83886080, "P1": 52428800})
        msg_id, answer = self.send(mt.CL_SYNC_REQ_UPDATEINFO, b"")
        self.assertEqual((answer.type, answer.id), (mt.SRV_OK, msg_id))
        self.assertEqual(answer.payload, b'<request><parameters><project id="P1" size="52428800"/>'
                                         b'<project id="P2" size="83886080"/></parameters></request>')
        self.projects.set_sizes({}, malformed=True)
        _, answer = self.send(mt.CL_SYNC_REQ_UPDATEINFO, b"")
        self.assertEqual(answer.type, mt.SRV_OK)
        import xml.etree.ElementTree as ET
        with self.assertRaises(ET.ParseError):
            ET.fromstring(answer.payload)
        self.assertEqual(self.projects.counts()["size_requests"], 2)

    def test_the_control_socket_sets_sizes_and_lists_the_suspensions(self):
        from zmremu import control
        controller = control.Controller(self.emu, self.session)
        controller.projects = self.projects
        self.assertTrue(controller.execute({"op": "project_sizes", "sizes": {"P1": 7}})["ok"])
        _, answer = self.send(mt.CL_SYNC_REQ_UPDATEINFO, b"")
        self.assertIn(b'<project id="P1" size="7"/>', answer.payload)
        self.send(mt.CL_SYNC_SET_PROJECT_SUSPEND, suspend_body(b"P1", b"y", b"OutOfDisk"))
        listed = controller.execute({"op": "project_suspends", "count": 1, "timeout": 5})
        self.assertTrue(listed["ok"], listed)
        self.assertEqual([(r["projectid"], r["suspend"], r["reason"]) for r in listed["requests"]],
                         [("P1", "y", "OutOfDisk")])
        self.assertEqual(list(listed["latest"].values()), [{"P1": {"suspend": "y", "reason": "OutOfDisk"}}])
        self.assertEqual((listed["size_requests"], listed["refused"]), (1, 0))
        self.assertFalse(controller.execute({"op": "project_suspends", "count": 2, "timeout": 0.05})["ok"])

if __name__ == "__main__":
    unittest.main()
