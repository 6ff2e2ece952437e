"""Real agents of two computers of one user (A and B) and of another team member (C), each with
its own HOME, against the service emulator over loopback: what one computer changes in a
project reaches the others through the emulator's fan-out (zmremu/fanout.py), byte for byte and
with its modification times."""
import hashlib
import os
import shutil
import subprocess
import types
import unittest

from agent_harness import LIMIT as BUS_LIMIT
from agent_harness import AgentHome, require_bus_and_agent
from session_harness import TIME_SCALE, Account, EmulatorProcess, poll
from sync_harness import SMARTLOCK_TAKEN
from zmremu import write_client_settings
from zmremu.clientsettings import write_plist

LIMIT = 60.0  # seconds for one change to reach every computer; only reached when it does not
OLD = 1500000000  # a modification time long past: never "racy" for the agents' scans


def tree(root):
    """Every folder and file below root (hidden names left out, as the agents leave them):
    path -> None for a folder, (md5, size, mtime) for a file."""
    out = {}
    if not os.path.isdir(root):
        return out
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root) + "/"] = None
        for f in files:
            if f.startswith("."):
                continue
            path = os.path.join(folder, f)
            try:
                with open(path, "rb") as handle:
                    data = handle.read()
                out[os.path.relpath(path, root)] = (hashlib.md5(data).hexdigest(), len(data),
                                                    int(os.stat(path).st_mtime))
            except FileNotFoundError:
                continue  # replaced meanwhile
    return out


def write(path, data, mtime=OLD):
    """A file written beside its place and moved in whole, with its modification time set: the
    watcher sees it once, complete."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    staging = os.path.join(os.path.dirname(path), ".staging-" + os.path.basename(path))
    with open(staging, "wb") as f:
        f.write(data)
    os.utime(staging, (mtime, mtime))
    os.replace(staging, path)


class Computer:
    def __init__(self, test, emu, account, user):
        self.test = test
        self.account = account
        self.user = user
        self.home = AgentHome()
        test.addCleanup(self.home.cleanup)
        self.home.env["ZMR_SESSION_TIME_SCALE"] = str(TIME_SCALE)
        self.projects = os.path.join(self.home.root, "Projects")
        os.makedirs(self.projects)
        view = types.SimpleNamespace(ports=emu.ports, fingerprint=emu.fingerprint)
        paths = write_client_settings(account, view, config_home=self.home.env["XDG_CONFIG_HOME"],
                                      data_home=self.home.env["XDG_DATA_HOME"], host="127.0.0.1",
                                      master_project_folder=self.projects,
                                      extra={"trace_level": 4, "two_way_sync": True})
        self.trace_level = 4
        if not os.path.exists(paths.server_info):
            write_plist(paths.server_info, {"api_server": "127.0.0.1:1"})
        self.agent = None

    @property
    def rcid(self):
        return self.account.rcid

    def start(self):
        # Started again, the agent adds to the log of its earlier run: only its new lines tell
        # that this one listens.
        since = len(self.home.messages())
        keep = os.environ.get("ZMR_E2E_KEEP_LOGS")
        if keep:
            # The agent's standard error (a sanitizer's report) kept beside its log.
            with open(os.path.join(keep, self.rcid + ".stderr"), "wb") as stderr:
                self.agent = self.home.start_agent(self.account.agent_id, stderr=stderr)
        else:
            self.agent = self.home.start_agent(self.account.agent_id)
        self.test.addCleanup(self.stop)
        self.test.assertTrue(self.home.wait_for_log("Sync start Engine", LIMIT, since=since), self.dump())
        # As the desktop program does once it has registered the files it holds open: without
        # it, every download of the agent's first minute would wait five more for its commit.
        # The signal is on its way once gdbus returns, not yet taken: the agent's note of it is
        # waited for, or a file the project brings at once could still find it unset.
        since = len(self.home.messages())
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr", "--signal",
                        "com.velko.client.AgentEvent",
                        "{'agent-id': <'%s'>, 'event_name': <'sync_request'>, 'command': <'smartlock-initialized'>}"
                        % self.account.agent_id],
                       env=self.home.env, check=True, stdout=subprocess.DEVNULL, timeout=BUS_LIMIT)
        if self.trace_level >= 4:  # else the agent does not log it
            self.test.assertTrue(self.home.wait_for_log(SMARTLOCK_TAKEN, LIMIT, since=since), self.dump())

    def stop(self):
        if self.agent:
            self.agent.stop()
            self.agent = None
        refused = [m for m in self.home.messages() if "Loopback guard" in m]
        self.test.assertEqual(refused, [], "the agent aimed beyond loopback")

    def path(self, project, relative=""):
        return os.path.join(self.projects, project, relative) if relative else os.path.join(self.projects, project)

    def tree(self, project):
        return tree(self.path(project))

    def dump(self, lines=200):
        if os.environ.get("ZMR_E2E_KEEP_LOGS"):
            with open(os.path.join(os.environ["ZMR_E2E_KEEP_LOGS"], self.rcid + ".log"), "w") as f:
                f.write("\n".join(self.home.messages()))
        return "%s:\n%s" % (self.rcid, "\n".join(self.home.messages()[-lines:]))


def computer_accounts(case, names, extra=None):
    """One account per computer name, their ids unique to this process and test; `extra`: more
    Account fields by name."""
    serial = "%d%02d" % (os.getpid() % 100000, len(case.id()) % 100)
    extra = extra or {}
    return [Account(rcid="R%s%s" % (name, serial), key="k-%s%s" % (name, serial),
                    agent_id="%s%d" % (serial, n + 1), **extra.get(name, {}))
            for n, name in enumerate(names)]


class TwoComputersCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_bus_and_agent()

    def setUp(self):
        accounts = computer_accounts(self, "ABC")
        self.emu = EmulatorProcess(accounts)
        self.addCleanup(self.emu.close)
        self.emu.control("team_user", user_id="501", name="Ann", rcids=[accounts[0].rcid, accounts[1].rcid])
        self.emu.control("team_user", user_id="502", name="Bob", rcids=[accounts[2].rcid])
        self.a, self.b, self.c = (Computer(self, self.emu, acc, user)
                                  for acc, user in zip(accounts, ("501", "501", "502")))

    def project(self, name, computers, members=None):
        """A project of Ann's that every computer named holds (its folder made empty)."""
        pid = self.emu.control("project_add", owner="501", name=name, members=members or {})["projectid"]
        for computer in computers:
            if computer.agent is None:
                computer.start()
            self.emu.control("fanout_subscribe", rcid=computer.rcid, projectid=pid)
        self.wait(lambda: all(os.path.isdir(c.path(name)) for c in computers), computers, "project folders")
        return pid

    def wait(self, done, computers, what, limit=LIMIT, project=None):
        value = poll(done, limit)
        if not value:
            state = self.emu.control("fanout_state")
            pending = [r for r in state["records"] if r["answer"] != "cl_ok"]
            trees = "\n".join("%s: %s" % (c.rcid, c.tree(project)) for c in computers) if project else ""
            self.fail("%s not reached in %g s\n%s\npending %s\n%s" % (
                what, limit, trees, pending[-20:], "\n".join(c.dump() for c in computers)))
        return value

    def same(self, project, computers, expected=None, limit=LIMIT):
        """Every computer holds the same tree (the expected one, when given)."""
        def check():
            trees = [c.tree(project) for c in computers]
            want = expected if expected is not None else trees[0]
            return all(t == want for t in trees) and trees[0]
        return self.wait(check, computers, "the same tree of %s on %s" % (project, [c.rcid for c in computers]),
                         limit=limit, project=project)

    def service(self, pid):
        return self.emu.control("project_model")["projects"][pid]["items"]

    def test_a_tree_made_on_one_computer_appears_on_the_others_with_its_times(self):
        computers = (self.a, self.b, self.c)
        pid = self.project("Alpha", computers, members={"502": "edit"})
        contents = {"readme.txt": b"hello\n", "empty.txt": b"", "docs/a b.txt": "caf\u00e9 \u00fc".encode(),
                    "docs/deep/er/big.bin": os.urandom(1536 * 1024), "docs/deep/small.bin": os.urandom(70000)}
        staging = os.path.join(self.a.home.root, "staging")
        for n, (relative, data) in enumerate(sorted(contents.items())):
            write(os.path.join(staging, relative), data, OLD + n * 3600)
        os.mkdir(os.path.join(staging, "docs", "empty folder"))
        # The whole tree moved in at once, as a user drops a folder into the project.
        os.rename(os.path.join(staging, "docs"), self.a.path("Alpha", "docs"))
        os.rename(os.path.join(staging, "readme.txt"), self.a.path("Alpha", "readme.txt"))
        os.rename(os.path.join(staging, "empty.txt"), self.a.path("Alpha", "empty.txt"))

        expected = {"docs/": None, "docs/deep/": None, "docs/deep/er/": None, "docs/empty folder/": None}
        for n, (relative, data) in enumerate(sorted(contents.items())):
            expected[relative] = (hashlib.md5(data).hexdigest(), len(data), OLD + n * 3600)
        self.same("Alpha", computers, expected)
        items = self.service(pid)
        self.assertEqual({p: (i["md5"], i["size"]) for p, i in items.items() if i["type"] == "file"},
                         {p: v[:2] for p, v in expected.items() if v})

    def test_edits_renames_swaps_moves_and_deletes_follow_from_either_side(self):
        computers = (self.a, self.b)
        self.project("Beta", computers)
        start = {"one.txt": b"one", "two.txt": b"two", "x.txt": b"x", "y.txt": b"y", "gone.txt": b"gone",
                 "d1/moved.txt": b"moved", "d1/stays.txt": b"stays", "d2/keep.txt": b"keep",
                 "old folder/inner/f.txt": b"f"}
        for relative, data in start.items():
            write(self.a.path("Beta", relative), data)
        self.same("Beta", computers)
        self.assertEqual(len([k for k in self.b.tree("Beta") if not k.endswith("/")]), len(start))

        # On A: an edit, a rename, a swap of two names, a delete.
        write(self.a.path("Beta", "one.txt"), b"one, edited on A", OLD + 10)
        os.rename(self.a.path("Beta", "two.txt"), self.a.path("Beta", "three.txt"))
        os.rename(self.a.path("Beta", "x.txt"), self.a.path("Beta", "swap-temp.txt"))
        os.rename(self.a.path("Beta", "y.txt"), self.a.path("Beta", "x.txt"))
        os.rename(self.a.path("Beta", "swap-temp.txt"), self.a.path("Beta", "y.txt"))
        os.remove(self.a.path("Beta", "gone.txt"))
        after_a = dict(self.a.tree("Beta"))
        self.same("Beta", computers, after_a)
        self.assertEqual(after_a["x.txt"][0], hashlib.md5(b"y").hexdigest())
        self.assertEqual(after_a["y.txt"][0], hashlib.md5(b"x").hexdigest())

        # On B: an edit, a move to another folder, a folder renamed, a folder deleted.
        write(self.b.path("Beta", "three.txt"), b"two, edited on B", OLD + 20)
        os.rename(self.b.path("Beta", "d1/moved.txt"), self.b.path("Beta", "d2/moved.txt"))
        os.rename(self.b.path("Beta", "d2"), self.b.path("Beta", "d2 renamed"))
        shutil.rmtree(self.b.path("Beta", "old folder"))
        expected = {"one.txt": after_a["one.txt"], "three.txt": (hashlib.md5(b"two, edited on B").hexdigest(), 16,
                                                                 OLD + 20),
                    "x.txt": after_a["x.txt"], "y.txt": after_a["y.txt"], "d1/": None,
                    "d1/stays.txt": after_a["d1/stays.txt"], "d2 renamed/": None,
                    "d2 renamed/keep.txt": after_a["d2/keep.txt"], "d2 renamed/moved.txt": after_a["d1/moved.txt"]}
        self.same("Beta", computers, expected)

    def test_one_file_changed_on_both_computers_within_a_second_keeps_both_versions(self):
        computers = (self.a, self.b)
        pid = self.project("Gamma", computers)
        write(self.a.path("Gamma", "shared.txt"), b"first")
        self.same("Gamma", computers)
        write(self.a.path("Gamma", "shared.txt"), b"version of A", OLD + 100)
        write(self.b.path("Gamma", "shared.txt"), b"version of B", OLD + 101)
        wanted = {hashlib.md5(b"version of A").hexdigest(), hashlib.md5(b"version of B").hexdigest()}

        def both_kept():
            trees = [c.tree("Gamma") for c in computers]
            md5s = [sorted(v[0] for v in t.values() if v) for t in trees]
            return trees[0] == trees[1] and set(md5s[0]) == wanted and len(md5s[0]) == 2 and trees[0]
        # A conflict whose first resolution comes while the other side's content is still being
        # placed or copied is tried again after a minute, by design: a loaded machine makes that
        # likely.
        final = self.wait(both_kept, computers, "both versions on both computers", limit=LIMIT + 60, project="Gamma")
        self.assertIn("shared.txt", final)
        conflict = [p for p in final if p != "shared.txt"]
        self.assertEqual(len(conflict), 1, final)
        self.assertTrue(conflict[0].startswith("shared"), conflict)
        self.wait(lambda: {i["md5"] for i in self.service(pid).values() if i["type"] == "file"} == wanted,
                  computers, "both versions on the service")

    def test_a_copy_of_content_the_other_computer_holds_is_taken_from_its_own_disk(self):
        computers = (self.a, self.b)
        self.project("Delta", computers)
        data = os.urandom(300000)
        write(self.a.path("Delta", "original.bin"), data)
        self.same("Delta", computers)
        # The same bytes under a new name and in a new folder, and a file whose content is new.
        write(self.a.path("Delta", "copy.bin"), data, OLD + 60)
        write(self.a.path("Delta", "elsewhere/copy 2.bin"), data, OLD + 120)
        write(self.a.path("Delta", "fresh.bin"), b"fresh", OLD + 180)
        digest = hashlib.md5(data).hexdigest()
        self.same("Delta", computers, {"original.bin": (digest, len(data), OLD),
                                       "copy.bin": (digest, len(data), OLD + 60),
                                       "elsewhere/": None, "elsewhere/copy 2.bin": (digest, len(data), OLD + 120),
                                       "fresh.bin": (hashlib.md5(b"fresh").hexdigest(), 5, OLD + 180)})
        messages = self.b.home.messages()
        found = [m for m in messages if "Sync req resolve content by local copy" in m]
        self.assertEqual(len(found), 2, "\n".join(messages[-200:]))
        received = [m for m in messages if "Sync request download file(" in m]
        self.assertEqual(len(received), 2, received)  # the original and the fresh file only


if __name__ == "__main__":
    unittest.main()
