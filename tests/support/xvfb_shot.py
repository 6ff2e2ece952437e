"""What the programs' Xvfb screenshot scripts (and the demo's desktop scene) share: a private X
server on a display it picks itself, a window manager or a tray panel on it when asked, the
session's environment, the blank-picture check, and ending everything they started, even when
the script dies.

    with XSession("quillfen-xvfb-") as x:      # a temporary HOME of its own (x.home)
        if not x.start():
            ...
        x.start_panel(env)                      # trayer, once it owns the tray selection
        status, text = x.run([...], x.env(), timeout=60)

Every child runs in a process group of its own. A watcher process (started with the first
child) learns each group and the temporary HOME; when the script's end of its pipe closes, at
its normal end or because it was killed outright (SIGKILL runs no handler), the watcher ends the
groups left and removes the HOME. SIGTERM and SIGHUP become SystemExit, so `finally` and `with`
blocks run as on Ctrl-C. No parent-death signal: it belongs to the thread that started the
child, and the demo starts its display from a thread that ends long before the display should.
"""
import atexit
import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SKIP = 77
START_LIMIT = 30.0

_SANITIZERS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")

# The watcher: reads "+<group>", "-<group>", "home <path>", "forget <path>" lines until end of
# file, then ends what is left, SIGTERM first and SIGKILL after a grace.
_WATCHER = r'''
import os, shutil, signal, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
groups, homes = set(), set()
for line in sys.stdin:
    word = line.rstrip("\n")
    if word.startswith("+"):
        groups.add(int(word[1:]))
    elif word.startswith("-"):
        groups.discard(int(word[1:]))
    elif word.startswith("home "):
        homes.add(word[5:])
    elif word.startswith("forget "):
        homes.discard(word[7:])

def alive(group):
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True

for group in groups:
    try:
        os.killpg(group, signal.SIGTERM)
    except OSError:
        pass
deadline = time.monotonic() + 5
while time.monotonic() < deadline:
    groups = {g for g in groups if alive(g)}
    if not groups:
        break
    time.sleep(0.05)
for group in groups:
    try:
        os.killpg(group, signal.SIGKILL)
    except OSError:
        pass
for home in homes:
    shutil.rmtree(home, ignore_errors=True)
'''


class _Watcher:
    """The one watcher of this process, started on first use."""

    def __init__(self):
        self.lock = threading.Lock()
        self.proc = None

    def tell(self, line):
        with self.lock:
            if self.proc is None:
                # Its own session: a Ctrl-C in the terminal or a stop of the script's group must
                # not take it away before it has done its work.
                self.proc = subprocess.Popen([sys.executable, "-c", _WATCHER], stdin=subprocess.PIPE,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                             start_new_session=True, text=True, close_fds=True)
            try:
                self.proc.stdin.write(line + "\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

    def finish(self):
        with self.lock:
            proc, self.proc = self.proc, None
        if proc is not None:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass
            proc.wait()


_watcher = _Watcher()
_sessions = set()
_sessions_lock = threading.Lock()


def _exit_on_signal(number, _frame):
    raise SystemExit(128 + number)


def _install_handlers():
    if threading.current_thread() is not threading.main_thread():
        return
    for number in (signal.SIGTERM, signal.SIGHUP):
        # A program with handlers of its own (the demo) keeps them.
        if signal.getsignal(number) == signal.SIG_DFL:
            signal.signal(number, _exit_on_signal)


def _close_all():
    with _sessions_lock:
        sessions = list(_sessions)
    for session in sessions:
        session.close()
    _watcher.finish()


atexit.register(_close_all)


def missing(*tools):
    """The tools of `tools` not found on PATH."""
    return [tool for tool in tools if shutil.which(tool) is None]


def png_pixels_vary(path):
    """True when the PNG's decoded rows hold more than a handful of byte values."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return False
    pos, idat = 8, b""
    while pos + 8 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        if data[pos + 4:pos + 8] == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    return len(set(zlib.decompress(idat))) > 16


def stop(process, grace=5):
    """SIGTERM to the process's group, SIGKILL after `grace` seconds; nothing when it has ended."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=grace)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


class _Xlib:
    """The few libX11 calls the readiness checks need (ctypes: no X binding is installed)."""

    def __init__(self):
        lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XGetSelectionOwner.restype = ctypes.c_ulong
        lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def _with_display(self, display, ask):
        handle = self.lib.XOpenDisplay(display.encode())
        if not handle:
            return False
        try:
            return ask(handle)
        finally:
            self.lib.XCloseDisplay(handle)

    def selection_owned(self, display, name):
        def ask(handle):
            atom = self.lib.XInternAtom(handle, name.encode(), 0)
            return self.lib.XGetSelectionOwner(handle, atom) != 0
        return self._with_display(display, ask)

    def root_property_set(self, display, name):
        def ask(handle):
            atom = self.lib.XInternAtom(handle, name.encode(), 0)
            kind, form = ctypes.c_ulong(), ctypes.c_int()
            count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
            status = self.lib.XGetWindowProperty(handle, self.lib.XDefaultRootWindow(handle), atom, 0, 1, 0, 0,
                                                 ctypes.byref(kind), ctypes.byref(form), ctypes.byref(count),
                                                 ctypes.byref(after), ctypes.byref(data))
            if data:
                self.lib.XFree(data)
            return status == 0 and kind.value != 0
        return self._with_display(display, ask)


class XSession:
    """A private Xvfb and what runs on it; everything it started ends with `close()`."""

    def __init__(self, prefix=None, screen="1024x768x24"):
        """With `prefix`, a temporary HOME (`home`) made now and removed at the end."""
        self.screen = screen
        self.display = None
        self.lock = threading.Lock()
        self.procs = []
        self.closed = False
        self.home = None
        _install_handlers()
        with _sessions_lock:
            _sessions.add(self)
        if prefix is not None:
            self.home = tempfile.mkdtemp(prefix=prefix)
            _watcher.tell("home " + self.home)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def spawn(self, argv, env=None, **kwargs):
        """A child in a process group of its own, ended by `close()` (or the watcher)."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        with self.lock:
            if self.closed:
                raise RuntimeError("the X session has ended")
            proc = subprocess.Popen(argv, env=env, start_new_session=True, **kwargs)
            self.procs.append(proc)
        _watcher.tell("+%d" % proc.pid)
        return proc

    def end(self, proc, grace=5):
        """Ends the child's group (stragglers too, when the child ended by itself)."""
        stop(proc, grace)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if proc.stdout is not None:
            proc.stdout.close()
        _watcher.tell("-%d" % proc.pid)

    def start(self):
        """Xvfb on a display number it picks itself (-displayfd: no race for a free number) and
        only once it accepts clients; no TCP. False when it did not start."""
        read_end, write_end = os.pipe()
        try:
            # -noreset: the readiness checks' short connections must not reset the server under a
            # client that is just connecting (a panel then finds no display).
            self.spawn(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0",
                        self.screen],
                       pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            os.close(read_end)
            return False
        finally:
            os.close(write_end)
        with os.fdopen(read_end) as displayfd:
            ready, _, _ = select.select([displayfd], [], [], START_LIMIT)
            number = displayfd.readline().strip() if ready else ""
        if not number:
            return False
        self.display = ":" + number
        return True

    def env(self, home=None, qpa="xcb", **extra):
        """A session's environment: HOME and XDG folders inside `home` (the session's own by
        default), this display, the sanitizers' options of the script's own."""
        home = home or self.home
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": home,
            "DISPLAY": self.display,
            "QT_QPA_PLATFORM": qpa,
            "LANG": "C.UTF-8",
        }
        for name in _SANITIZERS:
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra)
        return env

    def _wait_for(self, ready, proc, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if ready():
                return True
            if proc.poll() is not None:
                return False
            time.sleep(0.05)
        return ready()

    def start_window_manager(self, env, limit=20.0, wrap=None):
        """openbox, once it manages the screen (it then sets _NET_SUPPORTING_WM_CHECK and its
        EWMH lists). False when it did not start in `limit` seconds."""
        argv = ["openbox", "--sm-disable"]
        proc = self.spawn(wrap(argv) if wrap else argv, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        xlib = _Xlib()
        return self._wait_for(lambda: xlib.root_property_set(self.display, "_NET_SUPPORTING_WM_CHECK"), proc, limit)

    def start_panel(self, env, limit=20.0, wrap=None):
        """The trayer panel (an XEmbed system tray) at the top right, once it owns the tray
        selection a tray icon looks for. False when it did not in `limit` seconds."""
        argv = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                "--transparent", "false", "--tint", "0x303030", "--SetDockType", "true"]
        proc = self.spawn(wrap(argv) if wrap else argv, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        xlib = _Xlib()
        return self._wait_for(lambda: xlib.selection_owned(self.display, "_NET_SYSTEM_TRAY_S0"), proc, limit)

    def run(self, argv, env, timeout):
        """Runs a program to its end; (exit status, what it printed), status None when it did
        not end within `timeout` seconds."""
        proc = self.spawn(argv, env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = proc.communicate(timeout=timeout)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            out, status = b"", None
        self.end(proc)
        return status, out.decode(errors="replace")

    def close(self, grace=5):
        """Ends every child, the last started first, and removes the temporary HOME."""
        with self.lock:
            if self.closed:
                return
            self.closed = True
            procs = list(reversed(self.procs))
        for proc in procs:
            self.end(proc, grace)
        if self.home is not None:
            shutil.rmtree(self.home, ignore_errors=True)
            _watcher.tell("forget " + self.home)
        with _sessions_lock:
            _sessions.discard(self)
