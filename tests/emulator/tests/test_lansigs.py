import json
import time
import unittest

from zmremu import Account, AccountStore, Emulator, LanSignatures, Session, control, msgtypes as mt

from .agent import Agent
from .support import certificate

SIG_A = "a1" * 20
SIG_B = "b2" * 20
SIG_OTHER = "c3" * 20


def body(signature):
    return json.dumps({"certSig": signature}).encode()


class LanSignaturesCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        accounts = AccountStore([Account(rcid="R1", key="k1", account_id="1001"),
                                 Account(rcid="R2", key="k2", account_id="1001"),
                                 Account(rcid="R3", key="k3", account_id="2002")])
        self.session = Session(self.emu, accounts)
        self.sigs = LanSignatures(self.emu, self.session)
        self.agents = {}
        for rcid, key in (("R1", "k1"), ("R2", "k2"), ("R3", "k3")):
            agent = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
            self.addCleanup(agent.close)
            agent.login(rcid, key)
            self.agents[rcid] = agent

    def ask(self, rcid, msg_type, payload):
        agent = self.agents[rcid]
        msg_id = agent.new_id()
        agent.send(msg_type, msg_id, payload)
        (frame,) = agent.read_frames(1)
        self.assertEqual(frame.id, msg_id)
        return frame

    def test_a_signature_registered_by_an_agent_of_the_account_is_confirmed(self):
        self.assertEqual(self.ask("R1", mt.CL_SET_CERT_SIGNATURE, body(SIG_A)).type, mt.SRV_OK)
        self.assertEqual(self.ask("R3", mt.CL_SET_CERT_SIGNATURE, body(SIG_OTHER)).type, mt.SRV_OK)
        self.assertEqual(self.sigs.registered("1001"), {SIG_A})
        cases = [
            ("same account", "R2", SIG_A, mt.SRV_OK),
            ("never registered", "R2", SIG_B, mt.SRV_ERROR),
            ("another account's agent", "R2", SIG_OTHER, mt.SRV_ERROR),
            ("registered by the other account", "R3", SIG_A, mt.SRV_ERROR),
        ]
        for name, rcid, signature, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(rcid, mt.CL_VERIFY_CERT_SIGNATURE, body(signature)).type, expected)
        verdicts = [v.verdict for v in self.sigs.wait_verifications(4)]
        self.assertEqual(verdicts, ["srv_ok", "srv_error", "srv_error", "srv_error"])

    def test_bad_bodies_are_refused(self):
        for payload in (b"", b"not json", b"[1]", b'{"certSig": 5}', b'{"certSig": ""}'):
            with self.subTest(payload=payload):
                frame = self.ask("R1", mt.CL_SET_CERT_SIGNATURE, payload)
                self.assertEqual((frame.type, frame.payload), (mt.SRV_ERROR, b"INVALID_REQUEST"))
                self.assertEqual(self.ask("R1", mt.CL_VERIFY_CERT_SIGNATURE, payload).type, mt.SRV_ERROR)
        self.assertEqual(self.sigs.registered("1001"), set())

    def test_answers_can_come_late_or_never(self):
        self.sigs.register("1001", SIG_A)
        self.sigs.verify_delay = 0.3
        start = time.monotonic()
        self.assertEqual(self.ask("R1", mt.CL_VERIFY_CERT_SIGNATURE, body(SIG_A)).type, mt.SRV_OK)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.sigs.answer_verifications = False
        agent = self.agents["R1"]
        agent.send(mt.CL_VERIFY_CERT_SIGNATURE, agent.new_id(), body(SIG_A))
        self.assertTrue(agent.expect_nothing(0.3))
        self.assertEqual(self.sigs.wait_verifications(2)[-1].verdict, "held")

    def test_control_operations_script_the_answers(self):
        controller = control.Controller(self.emu, self.session)
        controller.lansigs = self.sigs
        answer = controller.execute({"op": "lan_signatures", "signature": SIG_A})
        self.assertEqual(answer, {"ok": True, "registered": [SIG_A]})
        self.assertEqual(self.ask("R2", mt.CL_VERIFY_CERT_SIGNATURE, body(SIG_A)).type, mt.SRV_OK)
        self.assertTrue(controller.execute({"op": "lan_signatures", "answer": False})["ok"])
        agent = self.agents["R1"]
        msg_id = agent.new_id()
        agent.send(mt.CL_VERIFY_CERT_SIGNATURE, msg_id, body(SIG_B))
        self.assertTrue(agent.expect_nothing(0.3))
        answer = controller.execute({"op": "lan_verifications", "count": 2, "timeout": 5})
        self.assertEqual([(v["signature"], v["verdict"]) for v in answer["verifications"]],
                         [(SIG_A, "srv_ok"), (SIG_B, "held")])
        self.assertEqual(answer["verifications"][1]["id"], msg_id)
        self.assertFalse(controller.execute({"op": "lan_verifications", "count": 3, "timeout": 0.1})["ok"])


if __name__ == "__main__":
    unittest.main()
