"""Real agents of two computers of one user (A and B) against the service emulator over loopback,
with the LAN road between them: what A uploads reaches B from A over the LAN (the emulator sends
none of its content), B falls back to the service when A dies in the middle of a file, and with
the setting off an agent listens nowhere and takes every file from the service."""
import hashlib
import os
import signal
import types
import unittest

from agent_harness import BusMonitor
from session_harness import Account, EmulatorProcess, poll
from test_two_computers import LIMIT, OLD, Computer, write
from zmremu import write_client_settings

BIG = 64 * 1024 * 1024


def content(size, seed):
    """Bytes of that size that differ from file to file, quickly made."""
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (size // len(block) + 1))[:size]


def listening_inodes():
    """Socket inodes in LISTEN state on IPv4 and IPv6."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":
                        inodes.add(fields[9])
        except FileNotFoundError:
            continue
    return inodes


def socket_inodes(pid):
    out = set()
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            out.add(target[len("socket:["):-1])
    return out


class LanComputer(Computer):
    def __init__(self, test, emu, account, user, lan, settings=None):
        super().__init__(test, emu, account, user)
        view = types.SimpleNamespace(ports=emu.ports, fingerprint=emu.fingerprint)
        extra = {"trace_level": 4, "two_way_sync": True}
        if lan:
            extra["lan_transfer"] = True
        extra.update(settings or {})
        write_client_settings(account, view, config_home=self.home.env["XDG_CONFIG_HOME"],
                              data_home=self.home.env["XDG_DATA_HOME"], host="127.0.0.1",
                              master_project_folder=self.projects, extra=extra)
        self.monitor = BusMonitor(self.home.env, agent_ids=[account.agent_id])
        test.addCleanup(self.monitor.close)

    def lan_events(self, lid, text=""):
        return [e for e in self.monitor.seen("AgentEvent", event_name="lan-event", lid=lid)
                if text in e.get("item", "")]


class LanRoadCase(unittest.TestCase):
    lan = True

    def setUp(self):
        # Peer ids on the LAN are numbers: the computers' ids are digits only.
        serial = "%d%02d" % (os.getpid() % 100000, len(self.id()) % 100)
        accounts = [Account(rcid="7%s%d" % (serial, n), key="k-%s%d" % (serial, n), agent_id="%s%d" % (serial, n))
                    for n in (1, 2)]
        self.emu = EmulatorProcess(accounts)
        self.addCleanup(self.emu.close)
        self.emu.control("team_user", user_id="501", name="Ann", rcids=[a.rcid for a in accounts])
        self.emu.control("lan_road", enable=True, force_hint=not self.lan)
        self.a, self.b = (LanComputer(self, self.emu, acc, "501", self.lan) for acc in accounts)

    def wait(self, done, what, limit=LIMIT):
        value = poll(done, limit, 0.1)
        if not value:
            state = self.emu.control("fanout_state")
            pending = [r for r in state["records"] if r["answer"] != "cl_ok"]
            self.fail("%s not reached in %g s\npending %s\nroad %s\n%s\n%s" % (
                what, limit, pending[-10:], self.emu.control("lan_road"), self.a.dump(), self.b.dump()))
        return value

    def project(self, name):
        pid = self.emu.control("project_add", owner="501", name=name, members={})["projectid"]
        for computer in (self.a, self.b):
            computer.start()
            self.emu.control("fanout_subscribe", rcid=computer.rcid, projectid=pid)
        self.wait(lambda: all(os.path.isdir(c.path(name)) for c in (self.a, self.b)), "project folders")
        return pid

    def download_requests(self, rcid, fid):
        """The service's download requests (146) of the file to that computer, once the last of
        them is answered: the agent answers ok only after the file is stored, so its answer may
        still be on the way when the file is already in place."""
        def answered():
            records = [r for r in self.emu.control("fanout_state", rcid=rcid)["records"]
                       if r["type"] == 146 and r["item"] == fid]
            return records if records and records[-1]["answer"] is not None else None
        return self.wait(answered, "the answer to the download of %s" % fid)

    def file_ids(self, pid, names):
        items = self.emu.control("project_model")["projects"][pid]["items"]
        return {name: items[name]["id"] for name in names}

    def arrived(self, name, data):
        path = self.b.path("Lan", name)

        def same():
            try:
                with open(path, "rb") as f:
                    return hashlib.md5(f.read()).hexdigest() == hashlib.md5(data).hexdigest()
            except FileNotFoundError:
                return False
        return same


class LanOnCase(LanRoadCase):
    def connected(self):
        self.wait(lambda: self.b.lan_events("connections", '"stat":"connected"'), "B connected to A over the LAN")

    def test_files_reach_the_other_computer_over_the_lan_with_nothing_from_the_service(self):
        pid = self.project("Lan")
        self.connected()
        files = {"one.bin": content(1, "one"), "mid.bin": content(600000, "mid"), "big.bin": content(BIG, "big")}
        for n, (name, data) in enumerate(sorted(files.items())):
            write(self.a.path("Lan", name), data, OLD + n)
        for name, data in files.items():
            self.wait(self.arrived(name, data), name + " on B", limit=LIMIT * 3)
        ids = self.file_ids(pid, files)
        served = self.emu.control("lan_road")["served"]
        records = [r for r in self.emu.control("fanout_state", rcid=self.b.rcid)["records"] if r["type"] == 146]
        self.assertEqual({name: served.get(fid, 0) for name, fid in ids.items()}, {name: 0 for name in files},
                         "%s\n%s\n%s" % ([(r["item"], r["answer"], r["text"]) for r in records],
                                          self.a.dump(400), self.b.dump(400)))
        # Each file asked of the peer under its own transfer, told to the programs.
        self.assertGreaterEqual(len(self.b.lan_events("transfers")), len(files))
        self.assertTrue(all("fsahint" in r["parameters"] for r in records), records)

    def test_a_peer_killed_mid_file_leaves_the_service_to_finish_it(self):
        pid = self.project("Lan")
        self.connected()
        data = content(BIG, "killed")
        before = len(self.b.lan_events("transfers"))
        write(self.a.path("Lan", "big.bin"), data)
        self.wait(lambda: len(self.b.lan_events("transfers")) > before, "B fetching from A")
        self.a.agent.signal_group(signal.SIGKILL)
        self.a.agent.wait(30)
        self.a.agent = None
        self.wait(self.arrived("big.bin", data), "big.bin on B", limit=LIMIT * 3)
        fid = self.file_ids(pid, ["big.bin"])["big.bin"]
        records = self.download_requests(self.b.rcid, fid)
        if records[0]["answer"] == "cl_ok":
            # The whole file had come over the LAN before the kill landed: nothing to fall back from.
            self.skipTest("the LAN transfer finished before A was killed")
        self.assertNotIn("fsahint", records[-1]["parameters"])
        self.assertEqual(records[-1]["answer"], "cl_ok")
        self.assertEqual(self.emu.control("lan_road")["served"].get(fid), BIG)


class LanOffCase(LanRoadCase):
    lan = False

    def test_without_the_setting_nothing_listens_and_a_named_peer_still_ends_in_a_service_download(self):
        pid = self.project("Lan")
        for computer in (self.a, self.b):
            mine = socket_inodes(computer.agent.pid)
            self.assertFalse(mine & listening_inodes(), computer.rcid + " listens")
            self.assertFalse(any("FSA listening" in m for m in computer.home.messages()))
        data = content(600000, "off")
        write(self.a.path("Lan", "off.bin"), data)
        self.wait(self.arrived("off.bin", data), "off.bin on B")
        fid = self.file_ids(pid, ["off.bin"])["off.bin"]
        records = self.download_requests(self.b.rcid, fid)
        self.assertIn("fsahint", records[0]["parameters"])
        self.assertEqual((records[0]["answer"], records[0]["text"]), ("cl_error", "CONTENT_NEEDED"))
        self.assertEqual(records[-1]["answer"], "cl_ok")
        self.assertEqual(self.emu.control("lan_road")["served"].get(fid), len(data))
        self.assertEqual(self.b.monitor.seen("AgentEvent", event_name="lan-event"), [])


if __name__ == "__main__":
    unittest.main()
