"""The screenshot scripts' X session: its displays, and nothing of it left however the script ends."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import xvfb_shot  # noqa: E402

# A child with a child of its own (a sleep it waits for), to see the whole group ended; with an
# argument it prints the grandchild's pid first.
PARENT_OF_A_SLEEP = ("import subprocess, sys\n"
                     "sleep = subprocess.Popen(['sleep', '600'])\n"
                     "if len(sys.argv) > 1: print(sleep.pid, flush=True)\n"
                     "sleep.wait()\n")

# A script like the screenshot scripts: an X session, a child with a grandchild of its own in its
# group, then the ending the test asks for.
SCRIPT = r'''
import json, os, sys
sys.path.insert(0, %(here)r)
from xvfb_shot import XSession
how = sys.argv[1]
with XSession("session-test-") as x:
    if not x.start():
        sys.exit(3)
    child = x.spawn([sys.executable, "-c", %(sleeper)r, "print"], x.env(), stdout=__import__("subprocess").PIPE)
    grandchild = int(child.stdout.readline())
    server = x.procs[0].pid
    print(json.dumps({"pids": [server, child.pid, grandchild], "home": x.home, "display": x.display}), flush=True)
    sys.stdin.readline()  # the test looks first, then lets it go on or signals it
    if how == "raise":
        raise RuntimeError("the script fails")
'''


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(check, limit=15.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return check()


@unittest.skipUnless(shutil.which("Xvfb"), "Xvfb is not installed")
class XSessionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="xsession-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_nothing_is_left_however_the_script_ends(self):
        def go_on(proc):
            proc.stdin.write("\n")
            proc.stdin.flush()

        cases = [
            ("return", go_on, 0),
            ("raise", go_on, 1),
            ("sigterm", lambda proc: proc.send_signal(signal.SIGTERM), 128 + signal.SIGTERM),
            # No handler, no atexit, no finally: only the watcher is left to clean up.
            ("sigkill", lambda proc: proc.kill(), -signal.SIGKILL),
        ]
        for how, end, status in cases:
            with self.subTest(how):
                proc = subprocess.Popen([sys.executable, "-c", SCRIPT % {"here": HERE, "sleeper": PARENT_OF_A_SLEEP}, how],
                                        env=dict(os.environ, TMPDIR=self.tmp), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                try:
                    facts = json.loads(proc.stdout.readline())
                    self.assertTrue(os.path.isdir(facts["home"]))
                    self.assertTrue(all(not gone(pid) for pid in facts["pids"]))
                    end(proc)
                    self.assertEqual(proc.wait(30), status)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdin.close()
                    proc.stdout.close()
                self.assertTrue(wait_until(lambda: all(gone(pid) for pid in facts["pids"])), facts)
                self.assertTrue(wait_until(lambda: not os.path.exists(facts["home"])), facts)
                number = facts["display"][1:]
                self.assertTrue(wait_until(lambda: not os.path.exists("/tmp/.X11-unix/X" + number) and
                                           not os.path.exists("/tmp/.X%s-lock" % number)), facts)

    def test_sessions_side_by_side_get_displays_of_their_own(self):
        with xvfb_shot.XSession("session-test-") as a, xvfb_shot.XSession("session-test-") as b:
            self.assertTrue(a.start())
            self.assertTrue(b.start())
            self.assertNotEqual(a.display, b.display)
            for session in (a, b):
                status, text = session.run(["xdpyinfo"] if shutil.which("xdpyinfo") else ["true"],
                                           session.env(), timeout=30)
                self.assertEqual(status, 0, text)
            homes = (a.home, b.home)
        self.assertFalse(any(os.path.exists(home) for home in homes))

    @unittest.skipUnless(shutil.which("xdpyinfo"), "xdpyinfo is not installed")
    def test_clients_connect_while_readiness_checks_come_and_go(self):
        # Each check is a client of its own; the last client leaving must not reset the server
        # under one that is connecting (a panel started then found no display).
        with xvfb_shot.XSession("session-test-") as x:
            self.assertTrue(x.start())
            done = threading.Event()

            def poll():
                xlib = xvfb_shot._Xlib()
                while not done.is_set():
                    xlib.selection_owned(x.display, "_NET_SYSTEM_TRAY_S0")
            checker = threading.Thread(target=poll)
            checker.start()
            try:
                for _ in range(20):
                    status, text = x.run(["xdpyinfo"], x.env(), timeout=30)
                    self.assertEqual(status, 0, text)
            finally:
                done.set()
                checker.join()

    def test_run_that_overstays_is_ended_with_its_group(self):
        with xvfb_shot.XSession("session-test-") as x:
            self.assertTrue(x.start())
            status, _ = x.run([sys.executable, "-c", PARENT_OF_A_SLEEP], x.env(), timeout=0.5)
            self.assertIsNone(status)
            ended = x.procs[-1]
            self.assertIsNotNone(ended.poll())

            def group_gone():
                try:
                    os.killpg(ended.pid, 0)
                    return False
                except ProcessLookupError:
                    return True
            self.assertTrue(wait_until(group_gone))


if __name__ == "__main__":
    unittest.main()
