"""The LAN cache between real agents of three computers of one user (A, B, C) against the service
emulator over loopback: B's uploads are pushed into A's LAN cache, which keeps what its limit holds
(the least recently used file goes), keeps it across a restart, and serves it to C, whose copy then
comes from A with nothing from the service."""
import contextlib
import hashlib
import os
import sqlite3
import unittest

from session_harness import Account, EmulatorProcess, poll
from test_lan_road import LanComputer, content
from test_two_computers import LIMIT, OLD, write

SIZE = 400000           # above the 102,400 bytes below which a push is not wanted
LIMIT_MB = 1            # room for two such files, not three
MINIMUM_FREE = 500 << 20  # the cache refuses a push that would leave less free


def md5(data):
    return hashlib.md5(data).hexdigest()


class LanCacheCase(unittest.TestCase):
    def setUp(self):
        serial = "%d%02d" % (os.getpid() % 100000, len(self.id()) % 100)
        accounts = [Account(rcid="7%s%d" % (serial, n), key="k-%s%d" % (serial, n), agent_id="%s%d" % (serial, n))
                    for n in (1, 2, 3)]
        self.emu = EmulatorProcess(accounts)
        self.addCleanup(self.emu.close)
        self.emu.control("team_user", user_id="501", name="Ann", rcids=[a.rcid for a in accounts])
        self.emu.control("lan_road", enable=True)
        cache = {"lan_cache": True, "lan_cache_limit_mb": LIMIT_MB}
        self.a = LanComputer(self, self.emu, accounts[0], "501", True, settings=cache)
        self.b = LanComputer(self, self.emu, accounts[1], "501", True)
        self.c = LanComputer(self, self.emu, accounts[2], "501", True)
        stat = os.statvfs(self.a.home.root)
        if stat.f_bavail * stat.f_frsize < MINIMUM_FREE + 3 * SIZE + (64 << 20):
            self.skipTest("less than 500 MiB free: the LAN cache takes nothing")

    def wait(self, done, what, limit=LIMIT):
        value = poll(done, limit, 0.1)
        if not value:
            self.fail("%s not reached in %g s\nroad %s\n%s\n%s\n%s" % (
                what, limit, self.emu.control("lan_road"), self.a.dump(), self.b.dump(), self.c.dump()))
        return value

    def cache_folder(self):
        return os.path.join(self.a.home.env["XDG_CACHE_HOME"], "com.brimo.zmr", self.a.rcid, ".LanCache")

    def cached_files(self):
        """md5 name -> md5 of the content, of every file in A's LAN cache."""
        out = {}
        for name in os.listdir(self.cache_folder()):
            with open(os.path.join(self.cache_folder(), name), "rb") as f:
                out[name] = md5(f.read())
        return out

    def cached_rows(self):
        """A's recorded cache files (read while A is stopped): md5 -> size."""
        account = self.a.home.account_folder(self.a.account.agent_id)
        db = os.path.join(account, "sync_%s.db" % self.a.rcid)
        # Closed at once: an open connection would keep the restarted agent from its database.
        with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % db, uri=True)) as conn:
            return dict(conn.execute("select md5, size from fsa_cached_files").fetchall())

    @staticmethod
    def connected(computer, peer):
        return [e for e in computer.lan_events("connections", '"stat":"connected"')
                if '"rcid":%s,' % peer.rcid in e.get("item", "")]

    def recorded(self, digest, since):
        return any("FSA cache file recorded: " + digest in m for m in self.a.home.messages()[since:])

    def arrived(self, computer, name, data):
        def same():
            try:
                with open(computer.path("Cache", name), "rb") as f:
                    return md5(f.read()) == md5(data)
            except FileNotFoundError:
                return False
        return same

    def test_uploads_pushed_into_a_peers_cache_stay_within_its_limit_survive_a_restart_and_serve_a_third(self):
        pid = self.emu.control("project_add", owner="501", name="Cache", members={})["projectid"]
        # A holds no project: whatever it has of B's files came into its LAN cache.
        self.a.start()
        self.b.start()
        self.emu.control("fanout_subscribe", rcid=self.b.rcid, projectid=pid)
        self.wait(lambda: os.path.isdir(self.b.path("Cache")), "B's project folder")
        self.wait(lambda: self.connected(self.b, self.a), "B connected to A over the LAN")

        files = [("first.bin", content(SIZE, "first")), ("second.bin", content(SIZE, "second")),
                 ("third.bin", content(SIZE, "third"))]
        for n, (name, data) in enumerate(files):
            since = len(self.a.home.messages())
            write(self.b.path("Cache", name), data, OLD + n)
            self.wait(lambda d=md5(data), s=since: self.recorded(d, s), name + " cached at A", limit=LIMIT * 2)
        kept = {md5(data): md5(data) for _, data in files[1:]}
        self.assertEqual(self.cached_files(), kept, "the oldest file is evicted, the two newest kept")

        self.a.stop()
        self.assertEqual(self.cached_rows(), {digest: SIZE for digest in kept})
        since = len(self.a.home.messages())
        self.a.start()
        self.assertTrue(self.a.home.wait_for_log("FSA LAN transfer started", LIMIT, since=since), self.a.dump())
        self.assertFalse([m for m in self.a.home.messages()[since:] if "FSA LAN cache off" in m], self.a.dump())
        self.assertEqual(self.cached_files(), kept, "a restart keeps the cached files")

        # C's copy of the newest file is named to A, which has it only in its cache.
        ids = {name: fid for name, fid in self.file_ids(pid, [n for n, _ in files]).items()}
        self.emu.control("lan_road", hold={ids["third.bin"]: self.a.rcid})
        self.c.start()
        # Named a peer it has no link to yet, C would send the service back to the content.
        self.wait(lambda: self.connected(self.c, self.a) and self.connected(self.c, self.b),
                  "C connected to A and B over the LAN")
        self.emu.control("fanout_subscribe", rcid=self.c.rcid, projectid=pid)
        for name, data in files:
            self.wait(self.arrived(self.c, name, data), name + " on C", limit=LIMIT * 2)
        # The agent answers ok once the file is stored: the answer may follow the file's arrival.
        records = self.wait(lambda: (lambda rs: rs if rs and rs[-1]["answer"] is not None else None)(
            [r for r in self.emu.control("fanout_state", rcid=self.c.rcid)["records"]
             if r["type"] == 146 and r["item"] == ids["third.bin"]]), "the answer to the download of third.bin")
        road = self.emu.control("lan_road")
        self.assertEqual(road["served"].get(ids["third.bin"], 0), 0,
                         "%s\n%s\n%s" % (records, self.a.dump(400), self.c.dump(400)))
        self.assertTrue(records and all(r["parameters"].get("fsahint") == self.a.rcid for r in records), records)
        self.assertEqual(records[-1]["answer"], "cl_ok", records)
        # A asked the service whether C's key opens that content, and was told it does.
        self.assertIn((ids["third.bin"], "srv_ok"), [(k["fileid"], k["verdict"]) for k in road["key_checks"]])

        self.a.stop()
        self.assertEqual(self.cached_rows(), {digest: SIZE for digest in kept})
        self.assertEqual(self.cached_files(), kept)

    def file_ids(self, pid, names):
        items = self.emu.control("project_model")["projects"][pid]["items"]
        return {name: items[name]["id"] for name in names}


if __name__ == "__main__":
    unittest.main()
