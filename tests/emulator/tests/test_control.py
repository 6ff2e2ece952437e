import json
import os
import plistlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

from zmremu import Account, AccountStore, Emulator, Session, control, frames as fr, msgtypes as mt, xmltext

from .agent import Agent
from .support import certificate, emulator_env, start_emulator, wait_state

KEY = "K-secret-77"


class ControlSocket(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key=KEY)]))
        self.controller = control.Controller(self.emu, self.session)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.server = control.ControlServer(self.controller, os.path.join(self.dir.name, "control.sock"))
        self.addCleanup(self.server.stop)

    def test_operations_answer_json_lines(self):
        answers = control.request(self.dir.name,
                                  {"op": "next_login", "code": "ACCOUNT_LOCKED"},
                                  {"op": "add_account", "rcid": "R2", "key": "x", "account.cellid": "3"},
                                  {"op": "account", "rcid": "R2", "error": "GUEST_ACCOUNT"},
                                  {"op": "nonsense"},
                                  {"op": "drop"},
                                  {"op": "summary"})
        self.assertEqual([a["ok"] for a in answers], [True, True, True, False, False, True])
        self.assertIn("unknown op", answers[3]["error"])
        self.assertEqual(self.session.accounts.get("R2").error, "GUEST_ACCOUNT")
        self.assertEqual(self.session.accounts.get("R2").settings, {"account.cellid": "3"})
        agent = Agent(self.emu.ports[0])
        self.addCleanup(agent.close)
        self.assertEqual(agent.login("R1", KEY)[1][0].payload, b"ACCOUNT_LOCKED")
        with socket.socket(socket.AF_UNIX) as s:  # a broken line does not end the channel
            s.connect(self.server.path)
            f = s.makefile("rwb")
            f.write(b"{not json\n")
            f.flush()
            self.assertFalse(json.loads(f.readline())["ok"])

    def test_a_brief_uploads_answer_counts_them_and_describes_only_the_latest(self):
        ups = [types.SimpleNamespace(size=n, received=n // 2, ended=n % 2 == 0) for n in range(40)]
        self.controller.uploads = types.SimpleNamespace(uploads=ups, _cond=threading.Condition())
        answer = control.request(self.dir.name, {"op": "uploads", "brief": True})[0]
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["count"], 40)
        self.assertEqual(answer["recent"], [{"size": n, "received": n // 2, "ended": n % 2 == 0}
                                            for n in range(40 - control.BRIEF_RECENT, 40)])

    def test_push_frame_sends_any_frame_compressed_or_not(self):
        agent = Agent(self.emu.ports[0])
        self.addCleanup(agent.close)
        agent.login("R1", KEY)
        answers = control.request(self.dir.name,
                                  {"op": "push_frame", "type": 5, "id": 77, "text": "a\r\nb", "fill": 10,
                                   "compressed": True},
                                  {"op": "push_frame", "type": 250})
        self.assertEqual([a["ok"] for a in answers], [True, True])
        self.assertEqual((answers[0]["id"], answers[0]["size"]), (77, 14))
        first, second = agent.read_frames(2)
        self.assertEqual((first.type, first.id, first.flags), (5, 77, 8))
        self.assertEqual(first.payload, b"a\r\nb" + b"A" * 10)
        self.assertEqual((second.type, second.id, second.payload), (250, answers[1]["id"], b""))

    def test_push_frame_compresses_piecewise_and_can_claim_another_size(self):
        agent = Agent(self.emu.ports[0])
        self.addCleanup(agent.close)
        agent.login("R1", KEY)
        fill = (3 << 20) + 5  # more than one piece, not a whole number of them
        answers = control.request(self.dir.name,
                                  {"op": "push_frame", "type": 250, "text": "<p>", "fill": fill, "unit": "ab",
                                   "tail": "</p>", "compressed": True},
                                  {"op": "push_frame", "type": 250, "fill": 1000, "compressed": True,
                                   "announce": 10})
        self.assertEqual([a["ok"] for a in answers], [True, True])
        self.assertEqual(answers[0]["size"], 3 + (fill // 2) * 2 + 4)
        (first,) = agent.read_frames(1)
        self.assertEqual(first.payload, b"<p>" + b"ab" * (fill // 2) + b"</p>")
        # The second claims 10 bytes and inflates to 1000: our own reader refuses it.
        with self.assertRaises(fr.FrameError):
            agent.read_frames(1)

    def test_push_oversized_announces_more_than_it_sends(self):
        agent = Agent(self.emu.ports[0])
        self.addCleanup(agent.close)
        agent.login("R1", KEY)
        (answer,) = control.request(self.dir.name, {"op": "push_oversized", "type": 250, "id": 9,
                                                    "length": 512 << 20, "send": (2 << 20) + 3})
        self.assertEqual((answer["ok"], answer["id"], answer["queued"]), (True, 9, (2 << 20) + 3))
        wanted = fr.HEADER_SIZE + (2 << 20) + 3
        data = b""
        while len(data) < wanted:
            chunk = agent.sock.recv(1 << 20)
            self.assertTrue(chunk)
            data += chunk
        self.assertEqual(data[:fr.HEADER_SIZE], fr.HEADER.pack(fr.MAGIC, 512 << 20, 0, 250, 9))
        self.assertEqual(data[fr.HEADER_SIZE:], b"A" * ((2 << 20) + 3))

    def test_push_frame_repeats_a_unit_and_push_many_numbers_its_frames(self):
        agent = Agent(self.emu.ports[0])
        self.addCleanup(agent.close)
        agent.login("R1", KEY)
        answers = control.request(self.dir.name,
                                  {"op": "push_frame", "type": 101, "text": "<p>", "fill": 7, "unit": "/a",
                                   "tail": "</p>"},
                                  {"op": "push_many", "type": 85, "text": "<r>{n}</r>", "count": 3, "start": 5})
        self.assertEqual([a["ok"] for a in answers], [True, True])
        self.assertEqual(answers[0]["size"], 3 + 6 + 4)
        self.assertEqual(answers[1]["count"], 3)
        frames = agent.read_frames(4)
        self.assertEqual(frames[0].payload, b"<p>/a/a/a</p>")
        self.assertEqual([f.payload for f in frames[1:]], [b"<r>5</r>", b"<r>6</r>", b"<r>7</r>"])
        self.assertEqual([f.id for f in frames[1:]], list(range(answers[1]["first_id"], answers[1]["last_id"] + 1)))
        self.assertEqual({f.type for f in frames[1:]}, {85})

    def test_script_waits_for_logins(self):
        stop = threading.Event()
        results = []
        items = [{"after_logins": 1, "op": "configuration", "name": "remotename", "value": "N"},
                 {"at": 0, "op": "ping_interval", "seconds": 60}]
        runner = threading.Thread(target=control.run_script,
                                  args=(self.controller, items, stop,
                                        lambda i, r: results.append(r)))
        runner.start()
        self.addCleanup(stop.set)
        time.sleep(0.1)
        self.assertEqual(results, [])  # nobody logged in yet
        agent = Agent(self.emu.ports[0])
        self.addCleanup(agent.close)
        agent.login("R1", KEY)
        (pushed,) = agent.read_frames(1)
        self.assertEqual(pushed.type, mt.SRV_NOTIFY_CONFIGURATION2)
        runner.join(5)
        self.assertEqual(self.session.ping_interval, 60)
        self.assertEqual(results[0], {"ok": True, "id": pushed.id})


class CommandLineSession(unittest.TestCase):
    def test_accounts_client_home_web_api_script_and_control(self):
        with tempfile.TemporaryDirectory() as work:
            state_dir, home = os.path.join(work, "state"), os.path.join(work, "home")
            script = os.path.join(work, "script.json")
            with open(script, "w") as f:
                json.dump([{"after_logins": 1, "op": "comm_config",
                            "parameters": {"ping-interval": "0"}}], f)
            env = emulator_env()
            proc = start_emulator(
                self, ["--ports", "0,0", "--state-dir", state_dir,
                       "--account", "rcid=R1", "key=" + KEY, "account.cellid=7",
                       "--web-api", "--client-home", home, "--script", script,
                       "--master-project-folder", os.path.join(home, "Projects")],
                cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                state = wait_state(self, proc, os.path.join(state_dir, "state.json"), 15)
                self.assertEqual(state["accounts"], ["R1"])
                folder = os.path.join(home, ".config", "com.brimo.zmr")
                with open(os.path.join(folder, "user_info.plist"), "rb") as f:
                    info = plistlib.load(f)
                self.assertEqual(info["ports"], ",".join(map(str, state["ports"])))
                with open(os.path.join(folder, "server_info.plist"), "rb") as f:
                    self.assertEqual(plistlib.load(f)["api_server"],
                                     "127.0.0.1:%d" % state["web_api_port"])
                secret = os.path.join(home, ".local", "share", "com.brimo.zmr", "keyring",
                                      "Quillfen.R1")
                with open(secret) as f:
                    self.assertEqual(f.read(), KEY)

                agent = Agent(state["ports"][1], pin=state["fingerprint"])
                self.addCleanup(agent.close)
                self.assertEqual(agent.login("R1", KEY)[1][0].type, mt.SRV_OK)
                (comm,) = agent.read_frames(1)  # pushed by the script after the login
                self.assertEqual(xmltext.parse_request_parameters(comm.payload),
                                 {"ping-interval": "0"})
                agent.send(mt.CL_OK, comm.id)

                ctl = subprocess.run(
                    [sys.executable, "-m", "zmremu.control", state_dir,
                     '{"op": "next_login", "code": "WAIT_RETRY", "detail": "5"}',
                     '{"op": "wait", "what": "logins", "count": 1}'],
                    env=env, capture_output=True, timeout=20)
                self.assertEqual(ctl.returncode, 0, ctl.stderr)
                self.assertEqual(agent.login("R1", KEY)[1][0].payload, b"WAIT_RETRY 5")

                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                out, err = proc.stdout.read(), proc.stderr.read()
                proc.stdout.close()
                proc.stderr.close()
            with open(state["events"]) as f:
                text = f.read()
            events = [json.loads(line) for line in text.splitlines()]
            logins = [e for e in events if e["event"] == "login"]
            self.assertEqual([(e["verdict"], e["answer"]) for e in logins],
                             [("ok", ""), ("ok", "WAIT_RETRY 5")])
            acks = [e for e in events if e["event"] == "ack"]
            self.assertEqual([(a["kind"], a["reply"]) for a in acks], [("comm config", "cl_ok")])
            self.assertIn("script", [e["event"] for e in events])
            for blob in (text, out.decode(), err.decode()):
                self.assertNotIn(KEY, blob)
                self.assertNotIn("passhash", blob)


if __name__ == "__main__":
    unittest.main()
