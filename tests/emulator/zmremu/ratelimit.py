"""Scripted transfer rates, one per direction, so that progress and time estimates can be
watched over seconds instead of vanishing in a loopback burst.

    emu.rates.set(up=5_000_000)          # uploads at 5 MB/s, downloads unlimited
    emu.rates.set(up=None, down=None)    # both unlimited again

A direction paces what passes it: each amount is let through once the amounts before it have
used up their share of the rate, so over any stretch longer than one amount the bytes that
passed stay within rate x seconds (plus that one amount)."""

import threading
import time


class Pacer:
    """One direction. `rate` is bytes per second; None (or 0) lets everything pass at once."""

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._lock = threading.Lock()
        self._rate = None
        self._free_at = 0.0  # when the bytes passed so far have used up their time
        self.passed = 0      # bytes paced since the rate was last set

    @property
    def rate(self):
        with self._lock:
            return self._rate

    def set(self, rate):
        rate = None if rate in (None, "", 0) else float(rate)
        if rate is not None and rate < 0:
            raise ValueError("a rate is bytes per second, not %r" % rate)
        with self._lock:
            self._rate = rate
            self._free_at = 0.0
            self.passed = 0

    def take(self, count):
        """Accounts `count` bytes and returns how long the caller waits before they may go."""
        with self._lock:
            self.passed += count
            if self._rate is None:
                return 0.0
            now = self._clock()
            start = max(now, self._free_at)
            self._free_at = start + count / self._rate
            return start - now

    def wait(self, count, sleep=time.sleep):
        delay = self.take(count)
        if delay > 0:
            sleep(delay)
        return delay


class RateLimits:
    """Both directions: "up" for what the agent sends (uploads), "down" for what it receives
    (downloads and restores)."""

    def __init__(self, clock=time.monotonic):
        self.up = Pacer(clock)
        self.down = Pacer(clock)
        self._timers = set()
        self._lock = threading.Lock()

    def set(self, up=None, down=None):
        self.up.set(up)
        self.down.set(down)

    def describe(self):
        return {"up": self.up.rate, "down": self.down.rate}

    def hold_reader(self, conn, count):
        """An upload's chunk of `count` bytes arrived on `conn`: when it came early for the up
        rate, the connection is not read until its time, so the agent's socket fills and its
        sending slows to the rate. The loop that reads every connection never sleeps."""
        delay = self.up.take(count)
        if delay <= 0:
            return 0.0
        conn.hold_reading()
        timer = threading.Timer(delay, self._release, (conn,))
        timer.daemon = True
        with self._lock:
            self._timers.add(timer)
        timer.args = (conn, timer)
        timer.start()
        return delay

    def _release(self, conn, timer):
        with self._lock:
            if timer not in self._timers:
                return  # stop released it already
            self._timers.discard(timer)
        conn.release_reading()

    def stop(self):
        """Releases every held connection now (the emulator stops)."""
        with self._lock:
            timers, self._timers = list(self._timers), set()
        for timer in timers:
            timer.cancel()
            timer.args[0].release_reading()
