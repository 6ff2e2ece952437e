"""The real agent backs a tree up to the emulator and restores it: every file arrives with md5sum's
MD5 and is marked uploaded, a change under a "fast" delta rule travels as a delta, the tree and
single files come back byte for byte with their times, a restore cut by a dropped connection
resumes from its ".restore" file, a cancelled restore leaves no ".restore" file and refuses what
follows, and pending pushes outlive a restart in "push_list.plist"."""
import hashlib
import json
import os
import plistlib
import socket
import sqlite3
import subprocess
import time
import unittest

from agent_harness import LIMIT
from session_harness import Account, AgentSessionCase, EmulatorProcess, write_account

MIB = 1024 * 1024
CHUNK = 65536
SHARE = "Backup"
DELTA_RULES = ('<request><delta-configuration><filter destination="fast" minimumsize="0">'
               '<fileextension>bin</fileextension></filter></delta-configuration></request>')


def pattern(size, seed):
    """size bytes that neither repeat within a delta block nor compress."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:size])


def md5sum(path):
    """The MD5 a user would get: md5sum's, not ours."""
    out = subprocess.run(["md5sum", "--", path], check=True, capture_output=True, timeout=LIMIT).stdout
    return out.split(b" ", 1)[0].decode()


def write(path, data, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


class BackupRestoreCase(AgentSessionCase):
    LIMIT = 120.0
    RESTORE_LIMIT = 480.0

    def start(self, files):
        self.account = Account(rcid="R" + self.serial, key="k-" + self.serial, agent_id=self.serial)
        self.emu = EmulatorProcess([self.account])
        self.paths = write_account(self.home, self.emu, self.account)
        self.folder = os.path.dirname(self.paths.user_info)
        # No bandwidth limit: the settings' default (1000 KiB/s) would make this a slow test.
        with open(self.paths.user_info, "rb") as f:
            settings = plistlib.load(f)
        settings.update(max_allowed_upload_speed=0, max_allowed_download_speed=0)
        with open(self.paths.user_info, "wb") as f:
            plistlib.dump(settings, f)
        self.tree = os.path.join(self.home.root, SHARE)
        os.makedirs(self.tree)
        self.files = {}
        mtime = 1400000000
        for rel, data in files:
            write(os.path.join(self.tree, rel), data, mtime)
            self.files[rel] = mtime
            mtime += 86400
        with open(os.path.join(self.folder, "storage_info.plist"), "wb") as f:
            plistlib.dump([[self.tree, True]], f)

    def run_agent(self):
        self.agent = self.home.start_agent(self.serial)

    def dump(self):
        return "\n".join(self.home.log_lines()[-60:])

    def wait(self, condition, what, limit=None):
        deadline = time.monotonic() + (limit or self.LIMIT)
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail("%s did not happen\n%s" % (what, self.dump()))
            time.sleep(0.1)

    def logins(self):
        return self.emu.events("login")

    def logged_in(self, count=1):
        return self.wait(lambda: len([e for e in self.logins() if e.get("verdict") == "ok"]) >= count,
                         "login %d" % count)

    def control(self, op, limit=None, **args):
        """A control request that may take longer than the harness's limit (a restore)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout((limit or self.LIMIT) + 30)
            s.connect(self.emu.state["control"])
            s.sendall((json.dumps(dict(op=op, **args)) + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        reply = json.loads(answer)
        self.assertTrue(reply.get("ok"), reply)
        return reply

    def ack(self, msg_id):
        answer = self.control("ack", id=msg_id, timeout=self.LIMIT)
        return answer["ack"] + (" " + answer["text"] if answer.get("text") else "")

    def request(self, rel, **parameters):
        """The service asks for a file's content, naming the size and time it knows."""
        path = os.path.join(self.tree, rel)
        st = os.stat(path)
        parameters.setdefault("size", st.st_size)
        parameters.setdefault("timestamp", int(st.st_mtime))
        return self.emu.control("backup_request", path=path, **parameters)["id"]

    def versions(self, rel, count):
        path = os.path.join(self.tree, rel)
        return self.wait(lambda: (lambda v: v if len(v) >= count else None)(
            self.emu.control("backups")["versions"].get(path, [])), "version %d of %s" % (count, rel))

    def uploaded_marks(self):
        """name -> uploaded bit of every file in the share-info database."""
        db = os.path.join(self.folder, "shareinfo_%s.db" % self.account.rcid)
        if not os.path.exists(db):
            return {}
        try:
            with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5) as c:
                return {name: bool(flags & 1) for name, flags in c.execute("select name, flags from files")}
        except sqlite3.Error:
            return {}  # being written: asked again

    def inventory_granted(self):
        self.wait(lambda: [u for u in self.emu.control("shareinfo", rcid=self.account.rcid, count=0,
                                                       timeout=1)["uploads"]
                           if u["operation"] == "init" and u["granted"]], "the first inventory")

    def restore(self, restore_id, destination, source, **options):
        # Some 60 MiB through TLS, written and hashed: minutes in the ThreadSanitizer build.
        return self.control("restore", limit=self.RESTORE_LIMIT, restore_id=restore_id, destination=destination,
                            source=source, from_backups=True, timeout=self.RESTORE_LIMIT, **options)

    def assert_restored(self, destination, names):
        for rel in names:
            with self.subTest(rel):
                original, copy = os.path.join(self.tree, rel), os.path.join(destination, os.path.basename(rel)
                                                                            if len(names) == 1 else rel)
                self.assertEqual(os.path.getsize(copy), os.path.getsize(original))
                self.assertEqual(subprocess.run(["cmp", "--", original, copy], timeout=LIMIT).returncode, 0)
                self.assertEqual(int(os.stat(copy).st_mtime), self.files[rel])
                self.assertFalse(os.path.exists(copy + ".restore"))


class BackupRestoreTest(BackupRestoreCase):
    FILES = [
        ("empty", b""),
        ("one byte.txt", b"x"),
        ("nested/odd size 65506.dat", pattern(65506, 1)),
        ("nested/deeper \u00fc \u65e5\u672c/ten MiB disk.bin", pattern(10 * MIB, 2)),
        ("nested/gro\u00dfe Datei.img", pattern(50 * MIB, 3)),
    ]
    DELTA = "nested/deeper \u00fc \u65e5\u672c/ten MiB disk.bin"
    LARGE = "nested/gro\u00dfe Datei.img"

    def test_a_tree_is_backed_up_changed_as_a_delta_and_restored_whole_and_resumed(self):
        self.start(self.FILES)
        self.run_agent()
        self.logged_in()
        self.inventory_granted()

        # Every file by the store road, with md5sum's MD5, and marked uploaded.
        for rel, _ in self.FILES:
            self.request(rel)
        for rel, _ in self.FILES:
            with self.subTest(rel):
                v = self.versions(rel, 1)[-1]
                self.assertEqual(v["md5"], md5sum(os.path.join(self.tree, rel)))
                self.assertEqual(v["road"], "store")
        names = [os.path.basename(rel) for rel, _ in self.FILES]
        self.wait(lambda: all(self.uploaded_marks().get(n) for n in names), "every file marked uploaded")

        # Under a "fast" rule: pushed whole once (its signature kept), then a change as a delta
        # the emulator applies to the version it holds.
        self.assertEqual(self.ack(self.emu.control("delta_conf", xml=DELTA_RULES)["id"]), "cl_ok")
        path = os.path.join(self.tree, self.DELTA)
        held = self.versions(self.DELTA, 1)[-1]["md5"]
        self.assertEqual(self.ack(self.request(self.DELTA, push="true", server_md5=held)), "cl_error PUSH_REQUIRED")
        whole = self.versions(self.DELTA, 2)[-1]
        self.assertEqual(whole["kind"], "native")
        with open(path, "r+b") as f:
            for at in (100, 5 * MIB, 10 * MIB - 7):
                f.seek(at)
                f.write(b"changed")
        self.files[self.DELTA] += 1
        os.utime(path, (self.files[self.DELTA], self.files[self.DELTA]))
        self.assertEqual(self.ack(self.request(self.DELTA, push="true", server_md5=whole["md5"])),
                         "cl_error PUSH_REQUIRED")
        delta = self.versions(self.DELTA, 3)[-1]
        self.assertEqual(delta["kind"], "lfs-diff")
        self.assertEqual(delta["md5"], md5sum(path))
        self.assertLess(delta["wire_bytes"], 64 * 1024)

        # The tree into another folder, single files into a third.
        tree_copy = os.path.join(self.home.root, "restored tree")
        result = self.restore("T1", tree_copy, self.tree)
        self.assertEqual((result["start"], result["end"]), ("cl_ok", "cl_ok"))
        for f in result["files"]:
            self.assertEqual(f["answers"], ["cl_ok"], f["name"])
        self.assert_restored(tree_copy, [rel for rel, _ in self.FILES])
        single = os.path.join(self.home.root, "single files")
        os.makedirs(single)
        for n, rel in enumerate(("one byte.txt", self.DELTA)):
            result = self.restore("S%d" % n, single, os.path.join(self.tree, rel))
            self.assertEqual(result["files"][0]["answers"], ["cl_ok"])
            self.assert_restored(single, [rel])

        # The connection drops mid-file: the next restore goes on from the ".restore" file.
        resumed = os.path.join(self.home.root, "resumed")
        before = len([e for e in self.logins() if e.get("verdict") == "ok"])
        result = self.restore("D1", resumed, os.path.join(self.tree, self.DELTA), drop_file_after=20)
        self.assertTrue(result.get("dropped"), result)
        self.logged_in(before + 1)
        partial = os.path.join(resumed, os.path.basename(self.DELTA) + ".restore")
        kept = os.path.getsize(partial)
        self.assertTrue(0 < kept <= 20 * CHUNK, kept)
        result = self.restore("D1", resumed, os.path.join(self.tree, self.DELTA), resume=True)
        self.assertEqual(result["files"][0]["offset"], kept)
        self.assertEqual(result["files"][0]["answers"], ["cl_ok"])
        self.assert_restored(resumed, [self.DELTA])

        # The user cancels a restore on the bus: its ".restore" file goes, later files are refused.
        cancelled = os.path.join(self.home.root, "cancelled")
        result = self.restore("C1", cancelled, os.path.join(self.tree, self.LARGE), hold_file_after=10)
        self.assertTrue(result.get("held"), result)
        partial = os.path.join(cancelled, os.path.basename(self.LARGE) + ".restore")
        self.wait(lambda: os.path.exists(partial) and os.path.getsize(partial) == 10 * CHUNK, "a partial restore")
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr",
                        "--signal", "com.velko.client.AgentEvent",
                        "{'agent-id': <'%s'>, 'event_name': <'cancel_restore'>, 'restore-id': <'C1'>}"
                        % self.serial], env=self.home.env, check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)
        self.wait(lambda: not os.path.exists(partial), "the partial file removed")
        held_id = result["files"][0]["id"]
        self.wait(lambda: [t for t in self.emu.control("transfers")["transfers"]
                           if t["id"] == held_id and t["answers"] == ["cl_error 9:Err_CancelledByUser"]],
                  "the cancelled file's answer")
        result = self.restore("C1", cancelled, os.path.join(self.tree, "one byte.txt"), start=False, end=False)
        self.assertEqual(result["files"][0]["answers"], ["cl_error 9:Err_CancelledByUser"])
        self.assertEqual(os.listdir(cancelled), [])


class PushListTest(BackupRestoreCase):
    def test_a_pending_push_is_written_at_stop_and_read_at_the_next_start(self):
        self.start([("later.doc", pattern(1000, 4))])
        self.run_agent()
        self.logged_in()
        path = os.path.join(self.tree, "later.doc")
        # Pushed an hour from now: still pending when the agent stops.
        self.assertEqual(self.ack(self.request("later.doc", push="true", delay=3600)), "cl_error PUSH_REQUIRED")
        self.assertTrue(self.home.wait_for_log("Start push request " + path), self.dump())
        self.assertEqual(self.agent.stop(), 0)
        self.agent = None
        with open(os.path.join(self.folder, "push_list.plist"), "rb") as f:
            entries = plistlib.load(f)
        self.assertEqual([(e["path"], e["filesize"], e["timestamp"]) for e in entries],
                         [(path, 1000, self.files["later.doc"])])
        # The next start lists it again and keeps it across the login: only the service's next
        # push list starts or drops it.
        def removals():
            return self.monitor.seen("AgentEvent", event_name="store_push_remove", filename=path,
                                     **{"agent-id": self.serial})
        before = len(removals())
        self.run_agent()
        self.logged_in(2)
        self.assertTrue(self.home.wait_for_log("Loading push requests..."))
        # The login's answer and the first ping after it were handled (a dropped push is dropped there).
        def handled():
            lines = self.home.log_lines()
            return (sum("Protocol notification: login-result" in l for l in lines) >= 2 and
                    sum("Ping response:" in l for l in lines) >= 2)
        self.wait(handled, "the second login handled")
        self.assertEqual(len(removals()), before, self.dump())
        self.assertEqual(self.agent.stop(), 0)
        self.agent = None
        with open(os.path.join(self.folder, "push_list.plist"), "rb") as f:
            entries = plistlib.load(f)
        self.assertEqual([e["path"] for e in entries], [path])


if __name__ == "__main__":
    unittest.main()
