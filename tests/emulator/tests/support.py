"""Shared by the emulator's tests: one certificate per run, a small TLS client, the emulator run
as a program (through the tests' one start and stop of children, `children`)."""

import atexit
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import children
import zmremu
from zmremu import certs
from zmremu import frames as fr

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(zmremu.__file__)))

_cert = None
_dir = None


def certificate():
    """Making an RSA key costs a fraction of a second: do it once per run."""
    global _cert, _dir
    if _cert is None:
        _dir = tempfile.TemporaryDirectory(prefix="zmremu-test-")
        atexit.register(_dir.cleanup)
        _cert = certs.make_certificate(_dir.name)
    return _cert


def emulator_env():
    """The environment for `python -m zmremu` run as a child process."""
    return dict(os.environ, PYTHONPATH=PACKAGE_PARENT, PYTHONDONTWRITEBYTECODE="1")


def start_emulator(test, args, **kwargs):
    """`python -m zmremu ARGS` as a child of the test: in its own process group, ended with the
    test process at the latest, and stopped by the test's cleanup whatever the test's outcome."""
    kwargs.setdefault("env", emulator_env())
    proc = children.start([sys.executable, "-m", "zmremu", *args], **kwargs)
    test.addCleanup(proc.stop)
    return proc


def wait_state(test, proc, path, seconds):
    """Waits for the emulator's state file and returns it; fails the test if the emulator exits
    first or the file does not come in time."""
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        test.assertIsNone(proc.poll(), "emulator exited early")
        test.assertLess(time.monotonic(), deadline, "no state file")
        time.sleep(0.05)
    with open(path) as f:
        return json.load(f)


def client_context(**versions):
    # Like the agent: no trust store, the certificate is judged by its pin afterwards.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for key, value in versions.items():
        setattr(ctx, key, value)
    return ctx


class Client:
    """A TLS client that checks the pin and reads frames."""

    def __init__(self, port, pin=None, timeout=5.0, host="127.0.0.1", **versions):
        raw = socket.create_connection((host, port), timeout=timeout)
        self.sock = client_context(**versions).wrap_socket(raw)
        self.digest = hashlib.sha256(self.sock.getpeercert(binary_form=True)).hexdigest()
        if pin is not None and self.digest != pin:
            self.sock.close()
            raise ssl.SSLError("certificate not pinned: " + self.digest)
        self.reader = fr.FrameReader()
        self.frames = []
        self.reads = []  # size of every recv, to see how the server split its writes

    def send(self, msg_type, msg_id, payload=b"", flags=0):
        self.sock.sendall(fr.encode_frame(msg_type, msg_id, payload, flags))

    def read_frames(self, count):
        while len(self.frames) < count:
            if self.reader.failed:
                raise fr.FrameError(self.reader.failed)
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed after %d frames" % len(self.frames))
            self.reads.append(len(data))
            self.frames += self.reader.feed(data)
        got, self.frames = self.frames[:count], self.frames[count:]
        return got

    def expect_nothing(self, seconds=0.2):
        """True when no frame arrives within seconds."""
        self.sock.settimeout(seconds)
        try:
            return not self.read_frames(1)
        except (socket.timeout, TimeoutError):
            return True
        finally:
            self.sock.settimeout(5.0)

    def read_all(self):
        """Every byte until the server closes."""
        data = bytearray()
        while True:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLEOFError):
                break
            if not chunk:
                break
            data += chunk
        return bytes(data)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
