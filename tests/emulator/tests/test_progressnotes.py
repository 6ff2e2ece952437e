import json
import unittest

from zmremu import Account, AccountStore, Emulator, ProgressNotes, Session, control, msgtypes as mt

from .agent import Agent
from .support import certificate


class ProgressNotesCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key="k1")]))
        self.notes = ProgressNotes(self.emu)
        self.agent = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.agent.close)
        self.agent.login("R1", "k1")

    def note(self, msg_id, payload):
        self.agent.send(mt.CL_NOTIFY_PROGRESS, msg_id, payload)

    def test_notes_are_kept_per_request_id_in_order_and_never_answered(self):
        self.note(70, json.dumps({"total": 1000, "completed": 100}).encode())
        self.note(71, json.dumps({"total": 5, "completed": 0}).encode())
        self.note(70, json.dumps({"total": 1000, "completed": 900}).encode())
        mine = self.notes.wait(70, 2)
        self.assertEqual([(n.total, n.completed) for n in mine], [(1000, 100), (1000, 900)])
        self.assertEqual([(n.total, n.completed) for n in self.notes.wait(71, 1)], [(5, 0)])
        self.assertEqual(sorted(self.notes.by_id()), [70, 71])
        self.assertTrue(self.agent.expect_nothing())

    def test_bodies_that_are_not_the_counts_are_recorded_as_such(self):
        cases = [b"", b"not json", b"[1, 2]", b'{"total": "5", "completed": 1}', b'{"total": -1, "completed": true}']
        for i, payload in enumerate(cases):
            self.note(100 + i, payload)
        for i, payload in enumerate(cases):
            with self.subTest(payload=payload):
                (n,) = self.notes.wait(100 + i, 1)
                self.assertEqual(n.raw, payload)
        counts = {i: (n.total, n.completed) for i, (n,) in ((i, self.notes.wait(i, 1)) for i in range(100, 105))}
        self.assertEqual(counts, {100: (None, None), 101: (None, None), 102: (None, None), 103: (None, 1),
                                  104: (None, None)})

    def test_control_lists_and_waits(self):
        controller = control.Controller(self.emu, self.session)
        controller.progress_notes = self.notes
        self.note(9, json.dumps({"total": 10, "completed": 4}).encode())
        got = controller.op_progress_notes(id=9, count=1)
        self.assertEqual(got, {"notes": {"9": [dict(connection=got["notes"]["9"][0]["connection"], total=10, completed=4)]}})
        with self.assertRaises(TimeoutError):
            controller.op_progress_notes(id=9, count=2, timeout=0.2)


if __name__ == "__main__":
    unittest.main()
