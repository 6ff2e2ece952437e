import json
import os
import signal
import subprocess
import tempfile
import unittest

from zmremu import msgtypes

from .support import Client, start_emulator, wait_state



class CommandLine(unittest.TestCase):
    def test_state_file_events_and_sigterm(self):
        with tempfile.TemporaryDirectory() as work:
            state_dir = os.path.join(work, "state")
            proc = start_emulator(self, ["--ports", "0,0,0", "--closed", "2", "--state-dir", state_dir],
                                  cwd=work, stderr=subprocess.PIPE)
            try:
                state_path = os.path.join(state_dir, "state.json")
                state = wait_state(self, proc, state_path, 10)
                self.assertEqual(state["pid"], proc.pid)
                self.assertEqual(state["host"], "127.0.0.1")
                self.assertEqual(len(state["ports"]), 3)
                self.assertTrue(os.path.isfile(state["cert"]))
                self.assertEqual(state["fingerprint_upper"], state["fingerprint"].upper())

                for port in state["ports"][:2]:
                    with Client(port, pin=state["fingerprint"]) as client:
                        client.send(msgtypes.PING_REQUEST, 3, b"hi")
                        (echo,) = client.read_frames(1)
                        self.assertEqual(echo.payload, b"hi")
                with self.assertRaises(ConnectionRefusedError):
                    Client(state["ports"][2])

                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stderr.close()
            with open(state["events"]) as f:
                events = [json.loads(line) for line in f]
            kinds = [e["event"] for e in events]
            self.assertEqual((kinds[0], kinds[-1]), ("started", "stopped"))
            frames = [e for e in events if e["event"] == "frame"]
            self.assertEqual([(e["name"], e["id"], e["payload_hex"]) for e in frames],
                             [("ping_request", 3, "6869")] * 2)


if __name__ == "__main__":
    unittest.main()
