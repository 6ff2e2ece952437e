"""Smart locking end to end with a real LibreOffice: the tray program with its real agent and the
service emulator as in test_smart_locking.py, but no office script: the tray follows LibreOffice
through its lock files and its UNO bridge.

With "smart_badge" on, the tray gives the user's LibreOffice profile a connection over a private
pipe. A headless LibreOffice (Debian's libreoffice-writer-nogui) is then started on the
document with that profile; text typed through the test's own UNO client makes the document
unsaved, and the tray's smart lock asks the service for the lock, seen at the emulator. Skipped
without LibreOffice or python3-uno. LibreOffice runs with a parent-death signal in a process
group of its own (its profile made ready first), is ended through UNO (so that it removes its pipes) or killed, and pipes it
left behind are removed."""
import ctypes
import json
import os
import re
import signal
import subprocess
import unittest

import test_smart_locking as base
from agent_harness import LIMIT

OFFICE = "/usr/lib/libreoffice/program/soffice.bin"
PYTHON = "/usr/bin/python3"
CLIENT = r'''
import sys
import uno
op, pipe, path = sys.argv[1], sys.argv[2], sys.argv[3]
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
context = resolver.resolve("uno:pipe,name=" + pipe + ";urp;StarOffice.ComponentContext")
desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
if op == "terminate":
    try:
        desktop.terminate()
    except Exception:
        pass
    sys.exit(0)
components = desktop.getComponents().createEnumeration()
while components.hasMoreElements():
    component = components.nextElement()
    if component.getURL() and uno.fileUrlToSystemPath(component.getURL()) == path:
        component.getText().getEnd().setString(" typed in LibreOffice")
        sys.exit(0)
sys.exit(3)
'''


def office_available():
    if not os.access(OFFICE, os.X_OK):
        return False
    return subprocess.run([PYTHON, "-I", "-c", "import uno"], capture_output=True).returncode == 0


def office_pipes_of(pid):
    """The local sockets pid listens on below /tmp (LibreOffice's pipes), from /proc."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return set()
    found = set()
    with open("/proc/net/unix") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) >= 8 and fields[6] in inodes and fields[7].startswith("/tmp/OSL_PIPE_"):
                found.add(fields[7])
    return found


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


@unittest.skipUnless(office_available(), "LibreOffice or its Python UNO module is not installed")
class LibreOfficeSmartLockingTest(base.SmartLockingTest):
    OFFICE_SCRIPT = False
    # The scripted office's cases belong to test_smart_locking.py.
    test_an_edit_locks_with_this_computers_rcid_and_the_close_unlocks_after_the_upload = None
    test_another_users_lock_shows_red_and_its_release_brings_the_automatic_lock = None
    test_a_new_version_downloaded_while_open_is_placed_only_after_the_window_closes = None

    def setUp(self):
        self.office = None
        self.pipe = None
        self.addCleanup(self.remove_own_pipe)
        super().setUp()

    def client(self, op, path="-"):
        return subprocess.run([PYTHON, "-I", "-c", CLIENT, op, self.pipe, path], capture_output=True, timeout=60,
                              preexec_fn=die_with_parent).returncode

    def start_office(self):
        env = dict(self.home.env)
        # LibreOffice leaves "lu*.tmp" folders in its temporary folder: one inside the test's home.
        env["TMPDIR"] = os.path.join(self.home.root, "office-tmp")
        os.makedirs(env["TMPDIR"], mode=0o700, exist_ok=True)
        start = {"env": env, "stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL,
                 "start_new_session": True, "preexec_fn": die_with_parent}
        # A new profile makes LibreOffice's first start end with 81 ("start me again"), possibly
        # after it opened the document: the profile is made ready first by starts that end once
        # initialised.
        for _ in range(3):
            ready = subprocess.Popen([OFFICE, "--headless", "--norestore", "--nologo", "--terminate_after_init"],
                                     **start)
            self.addCleanup(self.stop_office, ready)
            code = ready.wait(timeout=LIMIT)
            if code != 81:
                break
        self.assertEqual(code, 0, "LibreOffice ended with %d" % code)
        self.office = subprocess.Popen([OFFICE, "--headless", "--norestore", "--nologo", "--nodefault", self.doc],
                                       **start)
        self.addCleanup(self.stop_office, self.office)
        self.wait(lambda: os.path.exists(os.path.join(os.path.dirname(self.doc), ".~lock.plan.txt#")),
                  "LibreOffice's lock file")
        self.assertIsNone(self.office.poll(), "LibreOffice ended with %s" % self.office.returncode)

    def stop_office(self, office):
        # Ended the way a user ends it, so that it removes its pipes; else killed, and the pipes it
        # listened on removed (only its own: other LibreOffices may run beside the test).
        if office.poll() is None and self.pipe:
            self.client("terminate")
        try:
            office.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pipes = office_pipes_of(office.pid)
            os.killpg(office.pid, signal.SIGKILL)
            office.wait()
            for path in pipes:
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass

    def remove_own_pipe(self):
        if self.pipe:
            try:
                os.unlink("/tmp/OSL_PIPE_%d_%s" % (os.getuid(), self.pipe))
            except FileNotFoundError:
                pass

    def test_text_typed_in_libreoffice_makes_the_smart_lock_ask_for_the_lock(self):
        profile = os.path.join(self.home.env["XDG_CONFIG_HOME"], "libreoffice", "4", "user",
                               "registrymodifications.xcu")

        def item():
            try:
                with open(profile) as f:
                    found = re.search(r"<value>pipe,name=(quillfen_office_[0-9a-f]{32});urp;</value>", f.read())
            except FileNotFoundError:
                return None
            return found and found.group(1)
        self.pipe = self.wait(item, "the connection item in LibreOffice's profile")
        token = os.path.join(self.home.env["XDG_CONFIG_HOME"], "com.brimo.zmr", "office_bridge_token")
        self.assertEqual(os.stat(token).st_mode & 0o777, 0o600)

        self.start_office()
        self.wait(lambda: self.client("type", self.doc) == 0, "typing into the open document")
        locked = self.wait(lambda: self.requests(185), "the lock request")
        _, params, answer = locked[0]
        self.assertEqual(answer, "ok")
        self.assertEqual(params["fileid"], self.fileid)
        self.assertEqual(json.loads(params["details"]), {"badge_origin": self.account.rcid})
        self.assertEqual(self.emu.control("locks")["locks"][self.fileid]["userid"], base.ME)
        # The unsaved edit is LibreOffice's alone: the file on disk is unchanged.
        self.assertEqual(self.local(), b"first")


if __name__ == "__main__":
    unittest.main()
