"""The real agent's backup inventory against the emulator: the selected tree arrives as a complete
inventory, changes follow as updates, the service's requests, refusals and silences lead back to
a complete inventory, and a killed agent or a damaged database still ends with the service's
model equal to the tree."""
import os
import plistlib
import signal
import sqlite3
import time
import unittest

from agent_harness import thread_names, unnamed_threads
from session_harness import TIME_SCALE, Account, AgentSessionCase, EmulatorProcess, write_account

SHARE = "Backup"


def walk(root):
    """The tree as the inventory must show it: no hidden entries, no links, no special files, no
    excluded folder; "share:relative" -> (size or None for folders)."""
    out = {SHARE + ":": None}

    def visit(folder, prefix):
        for entry in os.scandir(folder):
            if entry.name.startswith(".") or entry.is_symlink():
                continue
            path = os.path.join(folder, entry.name)
            if entry.is_dir(follow_symlinks=False):
                if entry.name == "excluded":
                    continue
                out[prefix + entry.name + "/"] = None
                visit(path, prefix + entry.name + "/")
            elif entry.is_file(follow_symlinks=False):
                out[prefix + entry.name] = entry.stat(follow_symlinks=False).st_size
    visit(root, SHARE + ":")
    return out


def model_view(listing):
    return {key: (None if key.endswith(":") or key.endswith("/") else values["size"])
            for key, values in listing.items()}


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class ShareInfoCase(AgentSessionCase):
    LIMIT = 60.0

    def start(self):
        self.account = Account(rcid="R" + self.serial, key="k-" + self.serial, agent_id=self.serial)
        self.emu = EmulatorProcess([self.account])
        self.emu.control("shareinfo_interval", seconds=15)
        self.paths = write_account(self.home, self.emu, self.account)
        self.folder = os.path.dirname(self.paths.user_info)
        self.tree = os.path.join(self.home.root, SHARE)
        self.make_tree()
        with open(os.path.join(self.folder, "storage_info.plist"), "wb") as f:
            plistlib.dump([[self.tree, True], [os.path.join(self.tree, "excluded"), False]], f)

    def make_tree(self):
        t = self.tree
        write(os.path.join(t, "plain.txt"), b"plain")
        write(os.path.join(t, "with blank & amp%25.txt"), b"odd")
        write(os.path.join(t, "\u00fcmlaut \u65e5\u672c.txt"), b"utf-8")
        write(os.fsdecode(os.path.join(os.fsencode(t), b"latin1-\xe9.bin")), b"not utf-8")
        write(os.path.join(t, ".hidden"), b"hidden")
        write(os.path.join(t, "docs", "a.txt"), b"a" * 100)
        write(os.path.join(t, "docs", "deep", "er", "b.txt"), b"b" * 10)
        write(os.path.join(t, ".hiddendir", "c.txt"), b"c")
        write(os.path.join(t, "excluded", "d.txt"), b"d")
        os.makedirs(os.path.join(t, "empty"))
        os.symlink("/etc", os.path.join(t, "link-out"))
        os.symlink("plain.txt", os.path.join(t, "link-in"))
        os.mkfifo(os.path.join(t, "fifo"))

    def run_agent(self):
        self.agent = self.home.start_agent(self.serial)

    def dump(self):
        keys = ("share", "Share", "sequence", "db", "Db", "CHECK_LOGIC", "exception", "Halt", "init")
        lines = [l for l in self.home.log_lines() if any(k in l for k in keys) and "SSL" not in l]
        return "\n".join(lines[-80:])

    def shareinfo(self, count=0, timeout=LIMIT):
        return self.emu.control("shareinfo", rcid=self.account.rcid, count=count, timeout=timeout)

    def uploads(self, where=lambda u: True):
        return [u for u in self.shareinfo()["uploads"] if where(u)]

    def wait_upload(self, where, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            found = self.uploads(where)
            if found:
                return found[-1]
            time.sleep(0.1)
        self.fail("no such share info upload; uploads: %s\n%s" % (self.uploads(), self.dump()))

    def assert_model_equals_tree(self, limit=LIMIT):
        deadline = time.monotonic() + limit
        expected = walk(self.tree)
        while True:
            model = model_view(self.shareinfo()["listing"])
            if model == expected:
                return
            if time.monotonic() > deadline:
                missing = sorted(set(expected) - set(model))[:10]
                extra = sorted(set(model) - set(expected))[:10]
                wrong = sorted(k for k in expected if k in model and model[k] != expected[k])[:10]
                self.fail("model differs: missing %s, extra %s, wrong %s\n%s" % (missing, extra, wrong, self.dump()))
            time.sleep(0.2)
            expected = walk(self.tree)

    def stored_sequence(self):
        db = os.path.join(self.folder, "shareinfo_%s.db" % self.account.rcid)
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5) as c:
            return c.execute("select value from properties where name='seqno'").fetchone()[0]

    def share_files_left(self):
        return sorted(n for n in os.listdir(self.folder) if "_change_" in n or "_complete_" in n)

    def assert_share_files_go(self, limit=LIMIT):
        deadline = time.monotonic() + limit
        while self.share_files_left() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.share_files_left(), [], self.dump())

    def first_init(self):
        init = self.wait_upload(lambda u: u["operation"] == "init" and u["granted"])
        self.assertEqual(init["sequence"], "0")
        self.assertEqual(init["flags"], 0x0A)
        self.assert_model_equals_tree()
        return init



class ShareInfoTest(ShareInfoCase):
    def test_the_selected_tree_arrives_as_init_then_changes_as_updates(self):
        self.start()
        self.run_agent()
        init = self.first_init()
        # Logged in, the inventory worker and the watcher running: every thread says what it is.
        self.assertEqual(unnamed_threads(self.agent.pid), [], thread_names(self.agent.pid))
        deadline = time.monotonic() + 10
        while self.stored_sequence() != init["granted"] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.stored_sequence(), init["granted"])

        t = self.tree
        write(os.path.join(t, "new.txt"), b"new")
        write(os.path.join(t, "plain.txt"), b"plain and longer")
        os.rename(os.path.join(t, "docs", "a.txt"), os.path.join(t, "docs", "a-renamed.txt"))
        os.rename(os.path.join(t, "with blank & amp%25.txt"), os.path.join(t, "docs", "moved.txt"))
        os.rename(os.path.join(t, "docs", "deep"), os.path.join(t, "docs", "shallow"))
        os.rename(os.path.join(t, "empty"), os.path.join(t, "docs", "empty-moved"))
        write(os.path.join(t, "fresh", "sub", "f.txt"), b"f")
        os.unlink(os.path.join(t, "\u00fcmlaut \u65e5\u672c.txt"))
        self.assert_model_equals_tree()
        updates = self.uploads(lambda u: u["operation"] == "update" and u["granted"])
        self.assertTrue(updates, self.uploads())

        # Deletions of a folder with content, then a burst in one folder.
        for name in ("f.txt",):
            os.unlink(os.path.join(t, "fresh", "sub", name))
        os.rmdir(os.path.join(t, "fresh", "sub"))
        os.rmdir(os.path.join(t, "fresh"))
        burst = os.path.join(t, "burst")
        os.makedirs(burst)
        for i in range(10000):
            with open(os.path.join(burst, "file-%05d.dat" % i), "wb") as f:
                f.write(b"%d" % i)
        self.assert_model_equals_tree(limit=180)
        # Every update carried the sequence granted before it.
        granted = [u for u in self.uploads() if u["granted"]]
        for before, after in zip(granted, granted[1:]):
            if after["operation"] == "update":
                self.assertEqual(after["sequence"], before["granted"])

        # The next login names the granted sequence.
        last = granted[-1]["granted"]
        # The emulator granted it; the agent commits it when the answer reaches its worker.
        self.assertTrue(self.home.wait_for_log("New sequence number %s" % last), self.dump())
        self.agent.stop()
        self.agent = None
        self.assertEqual(self.stored_sequence(), last, "%s\n%s" % (self.uploads(), self.dump()))
        self.run_agent()
        logins = self.emu.wait_events("login", 2, where=lambda e: e.get("verdict") == "ok")
        self.assertEqual(logins[-1]["agent"].get("shareinfo-sequence"), last, self.dump())



class ShareInfoFaultTest(ShareInfoCase):
    def test_request_refusal_and_malformed_answer_each_lead_to_a_new_init(self):
        self.start()
        self.run_agent()
        self.first_init()
        inits = lambda: self.uploads(lambda u: u["operation"] == "init")

        self.emu.control("shareinfo_request")
        self.wait_upload(lambda u: u["operation"] == "init" and len(inits()) >= 2)
        self.assertTrue(self.home.wait_for_log("Server request full share_info"))

        for answer, count in (("error", 3), ("malformed", 4)):
            self.emu.control("shareinfo_script", answers=[answer])
            write(os.path.join(self.tree, answer + ".txt"), answer.encode())
            self.wait_upload(lambda u: u["answer"] == answer)
            self.wait_upload(lambda u: u["operation"] == "init" and len(inits()) >= count and u["granted"])
            self.assert_model_equals_tree()
        self.assertTrue(self.home.wait_for_log("Invalid srv_ok: wrong format"))
        self.assertTrue(self.home.wait_for_log("Server request error: wrong format"))

    def test_a_withheld_answer_postpones_updates_then_reconnects(self):
        self.start()
        self.run_agent()
        self.first_init()
        self.emu.control("shareinfo_script", answers=["withhold"])
        write(os.path.join(self.tree, "held.txt"), b"held")
        self.wait_upload(lambda u: u["answer"] == "withhold")
        write(os.path.join(self.tree, "waiting.txt"), b"waiting")
        self.assertTrue(self.home.wait_for_log("Postponing share info processing"), self.dump())
        # 180 ticks later the session reconnects; the next login forgets the file.
        logins = self.emu.wait_events("login", 2, limit=30 + 200 * TIME_SCALE,
                                      where=lambda e: e.get("verdict") == "ok")
        self.assertEqual(len(logins), 2, self.dump())
        self.assertTrue(self.home.wait_for_log("Share info update response timeout"))
        self.assert_model_equals_tree()
        # The worker forgets the file after the login that follows; it may still be on its way.
        self.assert_share_files_go(30)

    def test_a_killed_agent_with_an_update_in_flight_catches_up(self):
        self.start()
        self.run_agent()
        self.first_init()
        self.emu.control("shareinfo_script", answers=["withhold"])
        write(os.path.join(self.tree, "in-flight.txt"), b"flight")
        self.wait_upload(lambda u: u["answer"] == "withhold")
        self.agent.signal_group(signal.SIGKILL)
        self.agent.stop()
        self.agent = None
        os.unlink(os.path.join(self.tree, "plain.txt"))
        self.run_agent()
        self.assert_model_equals_tree()
        # The service takes a document into its model before it answers; the agent removes the
        # document when the answer comes.
        self.assert_share_files_go()

    def wait_in_step(self):
        """Until the agent has stored the sequence the service holds."""
        deadline = time.monotonic() + self.LIMIT
        while time.monotonic() < deadline:
            held = self.shareinfo().get("sequence")
            if held and self.stored_sequence() == held:
                return
            time.sleep(0.1)
        self.fail("the agent never committed the service's sequence\n%s" % self.dump())

    def undo_while_down(self, change, undo, key, in_model):
        """Killed inside the commit of an update the service accepted, the agent is one update
        behind the service. Undone while the agent is down, the change leaves the tree equal to
        the agent's mirror: no update follows whose refusal would repair the service, so the agent
        must find out at its start and send the complete inventory itself."""
        self.start()
        self.run_agent()
        self.first_init()
        self.wait_in_step()
        self.agent.stop()
        self.home.env["ZMR_TEST_HOOKS"] = "mirror-commit#1=kill"
        try:
            self.run_agent()
        finally:
            self.home.env.pop("ZMR_TEST_HOOKS", None)
        since = len(self.home.messages())
        change()
        deadline = time.monotonic() + self.LIMIT
        while self.agent.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        ended = self.agent.poll() is not None
        self.agent.stop()
        self.agent = None
        self.assertTrue(ended, "the agent did not reach the commit\n%s" % self.dump())
        self.assertTrue(self.home.wait_for_log("Test hook: killed at mirror-commit", 5, since), self.dump())
        # The window: the service took the change, the agent's mirror did not.
        self.assertEqual(key in self.shareinfo()["listing"], in_model, self.uploads())
        undo()
        self.run_agent()
        self.assert_model_equals_tree()

    def test_a_file_added_then_removed_while_down_after_an_uncommitted_update(self):
        added = os.path.join(self.home.root, SHARE, "docs", "added-then-removed.txt")
        self.undo_while_down(lambda: write(added, b"short-lived"), lambda: os.unlink(added),
                             SHARE + ":docs/added-then-removed.txt", True)

    def test_a_file_deleted_then_restored_while_down_after_an_uncommitted_update(self):
        # Moved away and back as a trash does: the same file, times and size.
        restored = os.path.join(self.home.root, SHARE, "docs", "a.txt")
        away = os.path.join(self.home.root, "a.txt")
        self.undo_while_down(lambda: os.rename(restored, away), lambda: os.rename(away, restored),
                             SHARE + ":docs/a.txt", False)

    def test_a_damaged_database_is_kept_as_core_and_rebuilt(self):
        self.start()
        self.run_agent()
        self.first_init()
        self.agent.stop()
        self.agent = None
        db = os.path.join(self.folder, "shareinfo_%s.db" % self.account.rcid)
        with open(db, "r+b") as f:
            f.write(b"this is no database file at all" * 4)
        self.run_agent()
        self.wait_upload(lambda u: u["operation"] == "init" and len(self.uploads(
            lambda v: v["operation"] == "init")) >= 2 and u["granted"])
        self.assertTrue(os.path.exists(db + ".core"), self.dump())
        with open(db + ".core", "rb") as f:
            self.assertTrue(f.read().startswith(b"this is no database"))
        self.assertTrue(self.home.wait_for_log("Too many db errors or request for destroydb"))
        self.assert_model_equals_tree()


if __name__ == "__main__":
    unittest.main()
