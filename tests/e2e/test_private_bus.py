"""private_bus.py: each suite on a bus of its own, nothing left when it ends or is killed."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "emulator"))

import children  # noqa: E402

WRAPPER = os.path.join(HERE, "private_bus.py")
LIMIT = 30.0

# A stand-in suite: prints its bus address, then waits for a signal; SIGTERM leaves a mark.
WAITING_SUITE = """
import os, signal, sys
def ended(*_):
    with open(sys.argv[1], "w") as f:
        f.write("terminated")
    sys.exit(0)
signal.signal(signal.SIGTERM, ended)
print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
signal.pause()
"""


def poll(done, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.05)
    return done()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def children_of(pid):
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
            found += [int(p) for p in f.read().split()]
    return found


def command_name(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0].decode())
    except FileNotFoundError:
        return None


def socket_of(address):
    """The socket file of a "unix:path=...,guid=..." address."""
    for part in address.split(":", 1)[1].split(","):
        if part.startswith("path="):
            return part[len("path="):]
    return None


@unittest.skipUnless(shutil.which("dbus-daemon") and shutil.which("dbus-send"), "dbus-daemon is not installed")
class PrivateBusTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velko-busw-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_wrapped(self, script):
        done = subprocess.run([sys.executable, WRAPPER, "sh", "-c", script], capture_output=True, text=True,
                              timeout=LIMIT, env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"))
        return done.returncode, done.stdout.strip()

    def test_each_run_has_a_working_bus_of_its_own_that_ends_with_it(self):
        ask = ("echo \"$DBUS_SESSION_BUS_ADDRESS\"; dbus-send --session --print-reply --dest=org.freedesktop.DBus "
               "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null && echo answered")
        first, second = self.run_wrapped(ask), self.run_wrapped(ask)
        for status, out in (first, second):
            self.assertEqual(0, status, out)
            address, answer = out.split("\n")
            self.assertEqual("answered", answer)
            self.assertNotEqual("unix:path=/nonexistent", address)
            # The daemon and its folder are gone once the run ends.
            self.assertFalse(os.path.exists(socket_of(address)), address)
        self.assertNotEqual(first[1], second[1])

    def test_the_commands_exit_status_is_the_runs(self):
        for script, expected in (("exit 0", 0), ("exit 3", 3), ("kill -9 $$", 128 + signal.SIGKILL)):
            with self.subTest(script=script):
                self.assertEqual(expected, self.run_wrapped(script)[0])

    def test_a_killed_run_ends_its_daemon_and_stops_its_suite_with_sigterm(self):
        mark = os.path.join(self.folder, "mark")
        wrapper = children.start([sys.executable, WRAPPER, sys.executable, "-c", WAITING_SUITE, mark],
                                 stdout=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=self.folder))
        self.addCleanup(wrapper.stop)
        address = wrapper.stdout.readline().strip()
        self.assertTrue(address.startswith("unix:"), address)
        daemon = [p for p in children_of(wrapper.pid) if command_name(p) == "dbus-daemon"]
        self.assertEqual(1, len(daemon))
        wrapper.kill()
        wrapper.wait(LIMIT)
        self.assertTrue(poll(lambda: not alive(daemon[0])), "the daemon outlived its run")
        self.assertTrue(poll(lambda: os.path.exists(mark)), "the suite got no SIGTERM")
        # A killed run cannot remove its bus folder: it lies in the TMPDIR it was given (here this
        # test's folder, under CTest the one the leftovers check looks into).


if __name__ == "__main__":
    unittest.main()
