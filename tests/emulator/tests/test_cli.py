import json
import os
import signal
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

from zmremu import msgtypes, read_events
from zmremu.__main__ import EventFile
from zmremu.frames import encode_frame as fr_encode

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



class EventLines(unittest.TestCase):
    def test_lines_of_many_threads_are_whole_in_order_and_in_the_file_when_written(self):
        # Threads write at once; every line must be whole, each thread's in its order, keys
        # sorted, and handed to the file before write returns (whichever thread's call took it).
        threads, per_thread = 8, 200
        handed = set()
        real_write = os.write

        def noted_write(fd, data):
            n = real_write(fd, data)
            handed.update(bytes(data[:n]).splitlines(keepends=True))
            return n

        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "events.jsonl")
            with open(path, "w") as f:
                f.write('{"event": "before"}\n')  # appended to, never truncated
            events = EventFile(path)
            missing = []

            def writer(t):
                for n in range(per_thread):
                    event = {"thread": t, "n": n, "event": "frame", "text": "\u00e9x" * (n * 37 % 700)}
                    events.write(event)
                    if (json.dumps(event, sort_keys=True) + "\n").encode() not in handed:
                        missing.append((t, n))

            with mock.patch("os.write", noted_write):
                workers = [threading.Thread(target=writer, args=(t,)) for t in range(threads)]
                for w in workers:
                    w.start()
                for w in workers:
                    w.join()
            events.close()
            self.assertEqual(missing, [])
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            self.assertEqual(lines[-1], "")
            parsed = [json.loads(line) for line in lines[:-1]]
            self.assertEqual(parsed[0], {"event": "before"})
            self.assertEqual([json.dumps(e, sort_keys=True) for e in parsed], lines[:-1])
            for t in range(threads):
                self.assertEqual([e["n"] for e in parsed if e.get("thread") == t], list(range(per_thread)))
            with self.assertRaises(OSError):
                events.write({"event": "after the close"})

    def test_a_line_is_what_the_sorting_json_encoder_writes_whatever_the_values(self):
        from zmremu.__main__ import _line_encoder
        encode, reference = _line_encoder(), json.JSONEncoder(sort_keys=True).encode
        cases = [{"event": "frame", "time": 1765880000.123456, "b": [1, 2.5, None, True, False], "a": "x"},
                 {"text": "\u00e9\U0001f600\x00\"\\\n\ud800", "nested": {"z": {}, "y": [[]], "x": {"b": 1, "a": 2}}},
                 {"nan": float("nan"), "inf": float("inf"), "-inf": -float("inf"), "-0": -0.0, "big": 10 ** 30},
                 {}, {1: "a", 2: "b"}]
        for event in cases:
            with self.subTest(event=event):
                self.assertEqual(encode(event), reference(event))
        for refused in ({"x": object()}, {1: 2, "a": 1}):
            with self.subTest(refused=refused):
                with self.assertRaises(TypeError):
                    reference(refused)
                with self.assertRaises(TypeError):
                    encode(refused)

    def test_held_lines_go_out_together_in_call_order_when_the_holder_is_done(self):
        # One thread holds its lines (the loop, while it reads and handles) while others write
        # through: nothing is lost or reordered, another thread's write takes the held lines
        # with its own, and the holder's are all in the file once its context ends, even when
        # it ends by an exception.
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "events.jsonl")
            events = EventFile(path)
            self.addCleanup(events.close)

            def lines():
                with open(path, encoding="utf-8") as f:
                    return [json.loads(line)["n"] for line in f]
            calls = []
            real_write = os.write
            with mock.patch("os.write", lambda fd, data: calls.append(data) or real_write(fd, data)):
                with events.held():
                    for n in range(5):
                        events.write({"n": n})
                    self.assertEqual((lines(), calls), ([], []))
                self.assertEqual((lines(), len(calls)), (list(range(5)), 1))
                with events.held():
                    events.write({"n": 5})
                    other = threading.Thread(target=events.write, args=({"n": 6},))
                    other.start()
                    other.join()
                    self.assertEqual(lines(), list(range(7)))  # the other's write took 5 along
                    events.write({"n": 7})
                with self.assertRaises(RuntimeError):
                    with events.held():
                        events.write({"n": 8})
                        raise RuntimeError("a handler failed")
                self.assertEqual(lines(), list(range(9)))
                events.write({"n": 9})  # no longer held
                self.assertEqual(lines(), list(range(10)))

    def test_a_reader_leaves_a_line_still_being_written_for_a_later_read(self):
        # A reader can see one write of several lines half done (its first pages only): the
        # piece after the last newline is no event yet, while a whole line that is not JSON
        # is the writer's fault and is not passed over.
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "events.jsonl")
            with open(path, "wb") as f:
                f.write(b'{"event": "a", "n": 1}\n{"event": "b", "text": "half wri')
            self.assertEqual(read_events(path), [{"event": "a", "n": 1}])
            with open(path, "ab") as f:
                f.write(b'tten"}\n')
            self.assertEqual(read_events(path), [{"event": "a", "n": 1}, {"event": "b", "text": "half written"}])
            with open(path, "ab") as f:
                f.write(b'{"event": "c", "n": \n{"event": "d"}\n')
            with self.assertRaises(ValueError):
                read_events(path)
            with open(path, "wb"):
                pass
            self.assertEqual(read_events(path), [])

    def test_the_loop_writes_what_a_frame_recorded_before_it_answers(self):
        # A burst of frames read in one turn: their events go out in few writes, and each
        # frame's line is in the file before the client sees its answer.
        from zmremu.server import Emulator
        from .support import certificate
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "events.jsonl")
            events = EventFile(path)
            self.addCleanup(events.close)
            writes = []
            real_write = os.write
            emu = Emulator(ports=[0], certificate=certificate(), on_event=events.write,
                           events_held=events.held)
            with mock.patch("os.write", lambda fd, data: writes.append(1) or real_write(fd, data)):
                emu.start()
                self.addCleanup(emu.stop)
                with Client(emu.ports[0], pin=emu.fingerprint) as client:
                    count = 40
                    client.sock.sendall(b"".join(fr_encode(msgtypes.PING_REQUEST, i, b"x%d" % i)
                                                 for i in range(1, count + 1)))
                    for i in range(1, count + 1):
                        (echo,) = client.read_frames(1)
                        self.assertEqual(echo.id, i)
                        # The loop may be writing the next turn's lines as this reads.
                        recorded = [e["id"] for e in read_events(path) if e["event"] == "frame"]
                        self.assertIn(i, recorded)
                    frames_written = len(writes)
            self.assertLess(frames_written, count)

if __name__ == "__main__":
    unittest.main()
