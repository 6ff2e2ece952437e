import os
import threading
import time
import unittest

from zmremu import Account, AccountStore, Downloads, Emulator, Session, control, msgtypes as mt
from zmremu.downloads import CHUNK_SIZE
from zmremu.ratelimit import Pacer, RateLimits

from .agent import Agent
from .support import certificate


class FakeClock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class FakeConnection:
    def __init__(self):
        self.holds = 0
        self.releases = 0

    def hold_reading(self):
        self.holds += 1

    def release_reading(self):
        self.releases += 1


class PacerCase(unittest.TestCase):
    def test_amounts_wait_for_the_share_of_those_before_them(self):
        # (rate, [(seconds passed before the amount, amount, expected wait)])
        cases = [
            (None, [(0, 10_000_000, 0.0), (0, 10_000_000, 0.0)]),
            (1000, [(0, 500, 0.0), (0, 500, 0.5), (0, 1000, 1.0)]),
            # A pause longer than the debt forgives nothing ahead: the next amount goes at once.
            (1000, [(0, 1000, 0.0), (5, 1000, 0.0), (0.25, 1000, 0.75)]),
            (5_000_000, [(0, 1_000_000, 0.0), (0, 1_000_000, 0.2), (0.1, 1_000_000, 0.3)]),
        ]
        for rate, steps in cases:
            with self.subTest(rate=rate):
                clock = FakeClock()
                pacer = Pacer(clock)
                pacer.set(rate)
                for passed, amount, expected in steps:
                    clock.now += passed
                    self.assertAlmostEqual(pacer.take(amount), expected)
                self.assertEqual(pacer.passed, sum(s[1] for s in steps))

    def test_setting_a_rate_starts_afresh_and_none_or_zero_is_unlimited(self):
        clock = FakeClock()
        pacer = Pacer(clock)
        pacer.set(100)
        pacer.take(1000)
        self.assertAlmostEqual(pacer.take(100), 10.0)
        for unlimited in (None, 0, ""):
            pacer.set(unlimited)
            self.assertIsNone(pacer.rate)
            self.assertEqual(pacer.take(10**9), 0.0)
        pacer.set("200")
        self.assertEqual(pacer.take(400), 0.0)
        self.assertAlmostEqual(pacer.take(1), 2.0)
        with self.assertRaises(ValueError):
            pacer.set(-5)

    def test_an_early_upload_chunk_holds_its_connection_until_its_time_or_the_stop(self):
        limits = RateLimits()
        limits.set(up=1000)
        conn = FakeConnection()
        self.assertEqual(limits.hold_reader(conn, 10), 0.0)  # the first amount goes at once
        self.assertEqual(conn.holds, 0)
        self.assertGreater(limits.hold_reader(conn, 10), 0.0)  # 10 ms later
        self.assertEqual(conn.holds, 1)
        deadline = time.monotonic() + 5
        while conn.releases < 1 and time.monotonic() < deadline:
            time.sleep(0.005)
        self.assertEqual(conn.releases, 1)
        limits.up.take(100_000)  # a debt of 100 s
        self.assertGreater(limits.hold_reader(conn, 1), 50)  # held for minutes ...
        limits.stop()  # ... but released by the stop, once
        self.assertEqual((conn.holds, conn.releases), (2, 2))
        limits.stop()
        self.assertEqual(conn.releases, 2)


class RateLimitEmulatorCase(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.session = Session(self.emu, AccountStore([Account(rcid="R1", key="k")]))
        self.downloads = Downloads(self.emu, self.session)
        self.client = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(self.client.close)
        self.client.login("R1", "k")

    def test_the_control_op_sets_both_directions(self):
        ctl = control.Controller(self.emu, self.session)
        answer = ctl.execute({"op": "rate_limit", "up": 5_000_000})
        self.assertEqual(answer, {"ok": True, "up": 5_000_000.0, "down": None})
        answer = ctl.execute({"op": "rate_limit", "down": 250_000})
        self.assertEqual(answer, {"ok": True, "up": None, "down": 250_000.0})
        self.assertFalse(ctl.execute({"op": "rate_limit", "up": -1})["ok"])

    def test_a_download_at_a_scripted_rate_takes_its_time_and_arrives_whole(self):
        # 40 chunks go as batches of 15, 15 and 10 (plus the empty end): at 4 MB/s the last
        # batch may leave only once the first two have had their 0.49 s.
        content = os.urandom(CHUNK_SIZE * 40)
        self.emu.rates.set(down=4_000_000)
        started = time.monotonic()
        pushed = []
        sender = threading.Thread(target=lambda: pushed.append(
            self.downloads.push_file("/home/u/r.bin", content=content, file_id=5)))
        sender.start()
        self.addCleanup(sender.join, 30)
        request = self.client.read_frames(1)[0]
        self.assertEqual(request.type, mt.SRV_TRANSFER_FILE)
        frames = self.client.read_frames(41)
        elapsed = time.monotonic() - started
        self.assertEqual(b"".join(f.payload[12:] for f in frames), content)
        sender.join(30)
        self.client.send(mt.CL_OK, request.id, b"/home/u/r.bin")
        self.client.send(mt.CL_OK, request.id)
        self.downloads.wait_transfer(pushed[0], timeout=10)
        self.assertEqual(self.emu.rates.down.passed, len(content))
        self.assertGreaterEqual(elapsed, 0.45)
        self.assertIsNone(self.emu.rates.up.rate)

if __name__ == "__main__":
    unittest.main()
