"""The one way the tests start and stop their child processes (the emulator, the agent, openssl,
dbus-monitor): every child runs in a process group of its own, dies with the test process
(a parent-death signal, so a crashed or killed test run never leaves one behind), and is ended,
group and all, on every exit path: its own `stop()`, a test's cleanup, or the interpreter's exit.

    child = children.start(["openssl", "s_server", ...], stdout=subprocess.PIPE)
    ...
    child.stop()            # SIGTERM to the group, SIGKILL after `grace` seconds

The parent-death signal belongs to the thread that started the child: start children from the
thread that outlives them (the test's main thread), not from a short-lived helper thread.
"""

import atexit
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import threading

PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)
_prctl = _libc.prctl  # bound here: the child runs as little Python as possible between fork and exec
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_prctl.restype = ctypes.c_int

_lock = threading.Lock()
_running = set()


def _preexec(death_signal, parent):
    def run():
        # A group of its own: a stop reaches the child's own children too, and a Ctrl-C in the
        # terminal reaches only the test runner, which then stops its children in order.
        os.setpgid(0, 0)
        if _prctl(PR_SET_PDEATHSIG, int(death_signal), 0, 0, 0) != 0:
            os._exit(127)
        # The parent may have died between fork and prctl: then no signal would ever come.
        if os.getppid() != parent:
            os._exit(127)
    return run


class Child(subprocess.Popen):
    """A subprocess.Popen with `stop()`; usable as a context manager (stops on exit)."""

    def __init__(self, argv, death_signal=signal.SIGKILL, grace=10.0, **kwargs):
        if "preexec_fn" in kwargs or "start_new_session" in kwargs or "process_group" in kwargs:
            raise ValueError("children.start owns the process group and the parent-death signal")
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        self.grace = grace
        super().__init__(argv, preexec_fn=_preexec(death_signal, os.getpid()), **kwargs)
        with _lock:
            _running.add(self)

    def signal_group(self, sig):
        try:
            os.killpg(self.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def stop(self, sig=signal.SIGTERM, grace=None):
        """Ends the child and whatever it started in its group; returns its exit status (None
        when it had to be killed). Safe to call more than once."""
        grace = self.grace if grace is None else grace
        status = self.poll()
        if status is None:
            self.signal_group(sig)
            try:
                status = self.wait(grace)
            except subprocess.TimeoutExpired:
                status = None
        # Stragglers of the group (a child's child) go too, even when the leader ended by itself.
        self.signal_group(signal.SIGKILL)
        if self.poll() is None:
            self.kill()
            self.wait()
        for stream in (self.stdin, self.stdout, self.stderr):
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass
        with _lock:
            _running.discard(self)
        return status

    def __exit__(self, *exc):
        self.stop()
        return False


def start(argv, **kwargs):
    return Child(argv, **kwargs)


def stop_all():
    """Every child still running, stopped at once (the interpreter's exit, a test's tearDown)."""
    with _lock:
        left = list(_running)
    for child in left:
        child.stop(grace=2.0)


_folders = set()


def private_folder(prefix):
    """A new temporary folder (mode 0700) removed by `remove_folder` or, at the latest, when the
    test process exits: homes and emulator state hold private keys."""
    path = tempfile.mkdtemp(prefix=prefix)
    with _lock:
        _folders.add(path)
    return path


def remove_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    with _lock:
        _folders.discard(path)


def _at_exit():
    stop_all()  # first: a running child may still write into a folder
    with _lock:
        left = list(_folders)
    for path in left:
        remove_folder(path)


def _terminated(signum, _frame):
    # CTest's and a user's stop of the test run: unwind like Ctrl-C, so cleanups and the exit
    # handler run (the default action would end the process without either).
    raise KeyboardInterrupt("signal %d" % signum)


atexit.register(_at_exit)
if threading.current_thread() is threading.main_thread() and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
    signal.signal(signal.SIGTERM, _terminated)
