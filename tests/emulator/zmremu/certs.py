"""The emulator's TLS identity: a self-signed certificate made at start.

The agent trusts a self-signed service certificate only when the SHA-256 digest of
its DER form is one of its trusted fingerprints; a test account lists them in
"finger_prints.plist" as an array of hexadecimal strings (the agent writes and
expects lower case, and reads either case).
"""

import hashlib
import os
import plistlib
import ssl
import subprocess
import tempfile
from dataclasses import dataclass

OPENSSL = "openssl"
SUBJECT = "/CN=127.0.0.1"
# The web-API client verifies host names (the message connection pins instead), and
# name checks of an IP address look only at the subject alternative names.
ALT_NAMES = "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost"
FINGERPRINTS_FILE = "finger_prints.plist"


@dataclass(frozen=True)
class Certificate:
    cert_path: str
    key_path: str
    der: bytes

    @property
    def sha256(self):
        """The 32 raw bytes the agent compares."""
        return hashlib.sha256(self.der).digest()

    @property
    def fingerprint(self):
        """The form of a "finger_prints.plist" entry: lower-case hexadecimal."""
        return self.sha256.hex()

    @property
    def fingerprint_upper(self):
        return self.sha256.hex().upper()

    @property
    def fingerprint_colons(self):
        """As `openssl x509 -fingerprint -sha256` prints it."""
        return ":".join("%02X" % b for b in self.sha256)

    @classmethod
    def load(cls, cert_path, key_path):
        with open(cert_path, "r", encoding="ascii") as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        return cls(cert_path, key_path, der)


def make_certificate(directory, days=2, subject=SUBJECT, name="emulator"):
    """Create <name>.crt and <name>.key (mode 0600) in directory with openssl."""
    os.makedirs(directory, exist_ok=True)
    cert_path = os.path.join(directory, name + ".crt")
    key_path = os.path.join(directory, name + ".key")
    argv = [OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", str(days),
            "-subj", subject, "-addext", ALT_NAMES, "-keyout", key_path, "-out", cert_path]
    old_umask = os.umask(0o077)
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False, timeout=60)
    finally:
        os.umask(old_umask)
    if done.returncode != 0:
        raise RuntimeError("openssl req failed (%d): %s"
                           % (done.returncode, done.stderr.decode(errors="replace").strip()))
    return Certificate.load(cert_path, key_path)


def fingerprint_of_der(der):
    return hashlib.sha256(der).hexdigest()


def hex_to_fingerprint(text):
    """Raw bytes of a hexadecimal fingerprint in either case, with or without colons."""
    return bytes.fromhex(text.replace(":", ""))


def write_fingerprints_plist(path, fingerprints):
    """Write a "finger_prints.plist": an XML array of hexadecimal strings.
    Replaced atomically, as the agent expects of its settings files."""
    entries = [f if isinstance(f, str) else bytes(f).hex() for f in fingerprints]
    data = plistlib.dumps(entries, fmt=plistlib.FMT_XML)
    atomic_write(path, data)


def atomic_write(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
