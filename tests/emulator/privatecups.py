"""A private CUPS scheduler for the tests and the demo: cupsd with a temporary ServerRoot on one
loopback port, and raw queues that keep every document they receive, with the job's attributes.

    cups = PrivateCups(folder, [("office", "Office laser", True)])   # (name, info, default)
    env["CUPS_SERVER"] = cups.server()
    ...
    cups.jobs()     # {job id: (document bytes, {"job-name": ..., "copies": ...})}
    cups.stop()

cupsd runs as a child of `children` (its own group, ended with the process that started it).
"""
import os
import socket
import struct
import subprocess
import time

import children

CUPSD = "/usr/sbin/cupsd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrivateCups:
    """cupsd with a temporary ServerRoot on one loopback port, raw queues that keep documents."""

    def __init__(self, root, queues):
        self.root = root
        self.port = free_port()
        os.makedirs(root, mode=0o755, exist_ok=True)
        os.chmod(root, 0o755)
        for sub in ("conf", "spool", "cache", "state", "tmp", "logs"):
            os.makedirs(os.path.join(root, sub), mode=0o755, exist_ok=True)
            os.chmod(os.path.join(root, sub), 0o755)
        self._write("conf/cupsd.conf",
                    "Listen 127.0.0.1:%d\nLogLevel info\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                    "PreserveJobFiles Yes\nPreserveJobHistory Yes\nDirtyCleanInterval 0\n"
                    "<Location />\nOrder allow,deny\nAllow from 127.0.0.1\n</Location>\n" % self.port)
        self._write("conf/cups-files.conf", "".join("%s %s/%s\n" % (k, root, v) for k, v in (
            ("ServerRoot", "conf"), ("RequestRoot", "spool"), ("CacheDir", "cache"), ("StateDir", "state"),
            ("TempDir", "tmp"), ("AccessLog", "logs/access_log"), ("ErrorLog", "logs/error_log"),
            ("PageLog", "logs/page_log"), ("Printcap", "state/printcap"))) + "FileDevice Yes\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n")
        self._write("conf/printers.conf", "".join(
            "<%s %s>\nInfo %s\nDeviceURI file:///dev/null\nState Idle\nAccepting Yes\nShared No\n</%s>\n" % (
                "DefaultPrinter" if default else "Printer", name, info, "DefaultPrinter" if default else "Printer")
            for name, info, default in queues))
        self.proc = children.start([CUPSD, "-f", "-c", root + "/conf/cupsd.conf", "-s", root + "/conf/cups-files.conf"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, grace=5)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("cupsd did not start: " + self.error_log())

    def _write(self, name, text):
        with open(os.path.join(self.root, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(self.root, name), 0o644)

    def server(self):
        return "127.0.0.1:%d" % self.port

    def error_log(self):
        try:
            with open(os.path.join(self.root, "logs/error_log")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def jobs(self):
        """{job id: (document bytes, job attributes)} of every kept job."""
        out = {}
        spool = os.path.join(self.root, "spool")
        for name in sorted(os.listdir(spool)):
            if name.startswith("c") and name[1:].isdigit():
                job = int(name[1:])
                with open(os.path.join(spool, name), "rb") as f:
                    attributes = ipp_attributes(f.read())
                document = os.path.join(spool, "d%05d-001" % job)
                with open(document, "rb") as f:
                    out[job] = (f.read(), attributes)
        return out

    def stop(self):
        self.proc.stop(grace=5)


def ipp_attributes(data):
    """name -> first value of an IPP message (the scheduler's job control file)."""
    values, at, name = {}, 8, None
    while at < len(data):
        tag = data[at]
        at += 1
        if tag < 0x10:  # a group delimiter
            if tag == 0x03:
                break
            continue
        (length,) = struct.unpack_from(">H", data, at)
        at += 2
        if length:
            name = data[at:at + length].decode("utf-8", "replace")
        at += length
        (length,) = struct.unpack_from(">H", data, at)
        at += 2
        value = data[at:at + length]
        at += length
        if name not in values:
            values[name] = struct.unpack(">i", value)[0] if tag == 0x21 and length == 4 else value.decode(
                "utf-8", "replace")
    return values
