"""The remote wipe on the real agent against the service emulator: the agent deletes its master
project folder and its configuration folder and nothing else, reports the wipe at its next login
and ends itself once the service confirms."""
import os
import time
import unittest

from session_harness import Account, AgentSessionCase, EmulatorProcess, write_account

# The desktop programs a completed wipe sends SIGTERM to, by name, system-wide.
DESKTOP_PROGRAMS = ("brimo-quillfen", "quillfen-prefs")
ORIGINAL = b"the original content of a project file\n" * 64


def running_programs(names):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry, encoding="utf-8", errors="replace") as f:
                if f.read().strip() in names:
                    found.append(int(entry))
        except OSError:
            continue
    return found


def write_file(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(root):
    """Every entry below root, links not followed: path -> what it is and holds."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                entries[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entries[path] = ("folder", None)
            else:
                entries[path] = ("file", read_file(path))
    return entries


def inside(path, folder):
    return path == folder or path.startswith(folder + os.sep)


class WipeTest(AgentSessionCase):
    def setUp(self):
        # The agent ends these by name after the wipe; on a machine that runs them the test would
        # end programs that are not its own.
        if running_programs(DESKTOP_PROGRAMS):
            self.skipTest("a desktop program of the product is running on this machine")
        super().setUp()
        self.other_id = self.serial + "9"
        self.monitor.agent_ids.add(self.other_id)

    def build_tree(self, agent_id, secure):
        """The account's folders full of data, and everything around them that must survive."""
        root = self.home.root
        self.agent_id = agent_id
        self.monitor.agent_ids.add(agent_id)
        self.mpf = os.path.join(root, "Quillfen Projects")
        for name in ("plan.txt", "docs/report.txt", "docs/deep/notes.md", ".hidden"):
            write_file(os.path.join(self.mpf, name), ORIGINAL)
        os.chmod(os.path.join(self.mpf, "docs", "deep", "notes.md"), 0o400)
        self.outside_target = os.path.join(root, "outside.txt")
        write_file(self.outside_target, ORIGINAL)
        os.symlink(self.outside_target, os.path.join(self.mpf, "link-to-outside"))
        os.symlink(root, os.path.join(self.mpf, "docs", "link-to-home"))
        # A second name of a project file, outside the tree: it keeps the data after a plain
        # deletion, and holds none of it after a secure one.
        self.hard_link = os.path.join(root, "hard-link.txt")
        os.link(os.path.join(self.mpf, "docs", "report.txt"), self.hard_link)
        self.survivors = {
            os.path.join(root, "Quillfen Projects Old", "keep.txt"): ORIGINAL,
            os.path.join(root, "Quillfen Projects Old", "sub", "keep2.txt"): ORIGINAL,
            os.path.join(root, "notes.txt"): b"home file\n",
            self.outside_target: ORIGINAL,
            os.path.join(self.home.env["XDG_CONFIG_HOME"], "other-app", "settings.ini"): b"[a]\n",
        }
        if agent_id != "1":
            folder = self.home.write_account(self.other_id)
            self.survivors[os.path.join(folder, "marker")] = b"other account\n"
        for path, content in self.survivors.items():
            write_file(path, content)

        self.account = Account(rcid="R" + agent_id + "-" + self.other_id, key="k-" + self.other_id,
                               agent_id=agent_id,
                               user_info={"master_project_folder": self.mpf, "secure_wipe": secure})
        self.emu = EmulatorProcess([self.account])
        self.paths = write_account(self.home, self.emu, self.account)
        self.assertEqual(self.paths.folder, self.home.account_folder(agent_id))
        # Found only in the account's configuration folder, which the wipe deletes.
        write_file(os.path.join(self.paths.folder, "cache", "state.db"), ORIGINAL)
        self.before = snapshot(root)

    def run_agent(self):
        self.agent = self.home.start_agent(self.agent_id)

    def dump(self):
        return "\n".join(self.home.log_lines()[-60:])

    def wait_exit(self, limit):
        try:
            return self.agent.wait(limit)
        except Exception:
            self.fail("the agent did not end after WIPE_COMPLETE\n" + self.dump())

    def assert_wiped_and_ended(self, secure, logins_before=0):
        # The wipe login, then the report of the wipe, which the service confirms.
        acknowledged = self.emu.wait_events("wipe acknowledged", 1)
        self.assertTrue(acknowledged, self.dump())
        confirmed = time.monotonic()
        status = self.wait_exit(10)
        self.assertLess(time.monotonic() - confirmed, 10)
        if status != 0:
            errors = self.agent.stderr.read().decode(errors="replace")
            self.fail("exit status %s\n%s\n%s" % (status, self.dump(), errors))

        logins = self.emu.events("login")[logins_before:]
        self.assertEqual([l["answer"] for l in logins], ["WIPE_DATA", "WIPE_COMPLETE"], logins)
        self.assertNotIn("wipecomplete", logins[0]["agent"])
        self.assertEqual(logins[1]["agent"].get("wipecomplete"), "true")
        self.assertEqual(logins[1]["verdict"], "ok")  # the key was still known after the wipe

        messages = self.home.messages()
        command = "srm -rf " if secure else "rm -rf "
        for folder in (self.mpf, self.paths.folder):
            self.assertIn('Wipe: %s"%s" result: 0' % (command, folder), messages, self.dump())
        self.assertIn("Wipe successfull", messages)
        self.assertIn("Included wipecomplete", messages)
        self.assertNotIn("Wipe unsucessfull!", messages)
        self.assertIn("Agent stopped", messages)
        for tag in ("WIPE_DATA", "WIPE_COMPLETE"):
            self.assertTrue(self.monitor.wait_for("AgentError", tag=tag, **{"agent-id": self.agent_id}), tag)

        # Exactly the two folders are gone, and stay gone after the agent ended.
        self.assertFalse(os.path.lexists(self.mpf))
        self.assertFalse(os.path.lexists(self.paths.folder))
        for path, content in self.survivors.items():
            self.assertEqual(read_file(path), content, path)
        self.assertTrue(os.path.isdir(os.path.dirname(self.mpf)))
        self.assertTrue(os.path.isdir(os.path.dirname(self.paths.folder)))
        self.assertTrue(os.path.isfile(self.paths.secret))
        self.assertTrue(os.path.isfile(self.home.log_path))
        # Nothing outside the two folders was removed or changed (the agent may add its own).
        after = snapshot(self.home.root)
        for path, entry in self.before.items():
            if inside(path, self.mpf) or inside(path, self.paths.folder) or path == self.hard_link:
                continue
            self.assertEqual(after.get(path), entry, path)
        hard = read_file(self.hard_link)
        self.assertEqual(len(hard), len(ORIGINAL))
        if secure:
            self.assertEqual(hard, bytes(len(ORIGINAL)))
        else:
            self.assertEqual(hard, ORIGINAL)

    def test_wipe_ordered_while_online(self):
        self.build_tree(self.serial, secure=False)
        self.run_agent()
        self.assertEqual(self.emu.wait_events("login", 1)[0]["verdict"], "ok", self.dump())
        self.assertTrue(self.emu.wait_events("client configuration", 1), self.dump())
        self.emu.control("wipe", rcid=self.account.rcid)
        self.emu.control("drop")
        self.assert_wiped_and_ended(secure=False, logins_before=1)

    def test_secure_wipe_overwrites_before_removing(self):
        self.build_tree(self.serial, secure=True)
        self.emu.control("wipe", rcid=self.account.rcid)
        self.run_agent()
        self.assert_wiped_and_ended(secure=True)

    def test_wipe_of_agent_one_keeps_the_rest_of_the_configuration_home(self):
        self.build_tree("1", secure=False)
        self.emu.control("wipe", rcid=self.account.rcid)
        self.run_agent()
        self.assert_wiped_and_ended(secure=False)


if __name__ == "__main__":
    unittest.main()
