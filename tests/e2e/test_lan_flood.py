"""Two computers of one user on the LAN road (as in test_lan_road), and a third host of the LAN
that keeps A's listener full of TCP connections that never say a word, opening each again as the
listener closes it: B still connects to A and takes a file from it, none of it from the service."""
import os
import re
import socket
import threading
import unittest

from test_lan_road import LanRoadCase, content
from test_two_computers import LIMIT, OLD, write


class SilentFlood:
    """Connections from a loopback address of their own to a listener that never say a word, as
    many as `count` kept open: each the listener closes is opened again within a second."""

    def __init__(self, port, count, source="127.0.0.2"):
        self.port, self.count, self.source = port, count, source
        self.opened = 0
        self._sockets = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5, source_address=(self.source, 0))
        except OSError:
            return
        s.setblocking(False)
        self._sockets.append(s)
        self.opened += 1

    def _closed(self, s):
        try:
            return s.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def _run(self):
        while not self._stop.is_set():
            for s in [s for s in self._sockets if self._closed(s)]:
                s.close()
                self._sockets.remove(s)
            while len(self._sockets) < self.count and not self._stop.is_set():
                self._open()
            self._stop.wait(1.0)

    def close(self):
        self._stop.set()
        self._thread.join(30)
        for s in self._sockets:
            s.close()


class LanFloodCase(LanRoadCase):
    def test_silent_connections_renewed_by_one_host_do_not_keep_the_peer_out(self):
        self.a.start()

        def lan_port():
            for message in self.a.home.messages():
                found = re.search(r"FSA listening on .*:(\d+)$", message)
                if found:
                    return int(found.group(1))
            return None
        port = self.wait(lan_port, "A listening on the LAN")
        flood = SilentFlood(port, 70)
        self.addCleanup(flood.close)
        self.wait(lambda: flood.opened >= 70, "the listener flooded")
        pid = self.emu.control("project_add", owner="501", name="Lan", members={})["projectid"]
        self.b.start()
        for computer in (self.a, self.b):
            self.emu.control("fanout_subscribe", rcid=computer.rcid, projectid=pid)
        self.wait(lambda: all(os.path.isdir(c.path("Lan")) for c in (self.a, self.b)), "project folders")
        self.wait(lambda: self.b.lan_events("connections", '"stat":"connected"'), "B connected to A over the LAN")
        data = content(600000, "flood")
        write(self.a.path("Lan", "flood.bin"), data, OLD)
        self.wait(self.arrived("flood.bin", data), "flood.bin on B", limit=LIMIT * 3)
        fid = self.file_ids(pid, ["flood.bin"])["flood.bin"]
        self.assertEqual(self.emu.control("lan_road")["served"].get(fid, 0), 0, self.a.dump(400))
        # The host kept at it all along: more connections than the listener has room for.
        self.assertGreater(flood.opened, 70)


if __name__ == "__main__":
    unittest.main()
