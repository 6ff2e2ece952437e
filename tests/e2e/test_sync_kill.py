"""The real agent killed with SIGKILL while two-way sync works, then started again on the same
home, against the service emulator: once the project is in step, every file is at the service
once with the content on disk (nothing lost, nothing sent twice), the project and its folders
were made once, the sync database passes SQLite's integrity check and no cache copy is left."""
import contextlib
import glob
import hashlib
import os
import re
import signal
import sqlite3
import time
import unittest

from session_harness import AgentSessionCase, start_logged_in_agent, start_sync_agent

LIMIT = 240.0


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class SyncKillTest(AgentSessionCase):
    def setUp(self):
        super().setUp()

        def join_team():
            self.user = str(self.account.account_id)
            self.emu.control("team_user", user_id=self.user, name="Killed", rcids=[self.account.rcid])
        # A master project folder that is not empty when the engine first takes it is refused.
        start_sync_agent(self, before_start=join_team,
                         ready_log="Sync watcher started: " + os.path.join(self.home.root, "Projects"))

    def start_agent(self):
        start_logged_in_agent(self)

    def kill_agent(self):
        self.agent.signal_group(signal.SIGKILL)
        self.agent.wait(30)

    def dump(self):
        return "\n".join(self.home.log_lines()[-200:])

    def wait(self, done, what, limit=LIMIT, detail=None):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = done()
            if value:
                return value
            time.sleep(0.2)
        self.fail("%s: not within %g s\n%s%s" % (what, limit, detail() + "\n" if detail else "", self.dump()))

    def service_project(self, name):
        for pid, project in self.emu.control("project_model")["projects"].items():
            if project["name"] == name:
                return pid, project
        return None, None

    def local_files(self, root):
        out = {}
        for folder, _, names in os.walk(root):
            for n in names:
                path = os.path.join(folder, n)
                out[os.path.relpath(path, root)] = md5_of(path)
        return out

    def open_database(self):
        account = self.home.account_folder(self.serial)
        db = os.path.join(account, "sync_%s.db" % self.account.rcid)
        self.assertTrue(os.path.exists(db), sorted(os.listdir(account)))
        conn = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=10)
        # The agent's case-insensitive name collation; the names here are plain ASCII, which
        # case folding orders as the agent does.
        conn.create_collation("utf8ci", lambda a, b: (a.casefold() > b.casefold()) - (a.casefold() < b.casefold()))
        return conn

    def commands_running(self):
        """The sync commands the running agent has made and not yet ended, by the log (the
        database is the agent's alone while it runs)."""
        running, process = {}, None
        for line in self.home.log_lines():
            found = re.match(r"\S+ \S+ \[(\d+)\] \[[^]]*\] (?:(?:Create|Insert sync command) (\w+)|Delete sync command (\w+)) ID (\d+) ptr (\w+)", line)
            if not found:
                continue
            if found.group(1) != process:  # the log goes on across the kill
                running, process = {}, found.group(1)
            if found.group(2):
                running[found.group(5)] = "%s %s" % (found.group(2), found.group(4))
            else:
                running.pop(found.group(5), None)
        return sorted(running.values())

    def assert_in_step_once(self, name, made_by_agent=1, in_sync=()):
        """Waits until the service holds every file of the project with its content, then checks
        that each went once, the project and its folders were made once (made_by_agent: by the
        agent's requests answered), and stops the agent; the rows named in_sync must then be in
        step in the sync database."""
        root = os.path.join(self.projects, name)
        local = self.local_files(root)

        def in_step():
            _, project = self.service_project(name)
            if not project:
                return None
            held = {p: i.get("md5") for p, i in project["items"].items() if i["type"] == "file"}
            return project if held == local else None

        def difference():
            _, project = self.service_project(name)
            held = {p: i.get("md5") for p, i in (project or {}).get("items", {}).items() if i["type"] == "file"}
            return "at the service, not here: %s\nhere, not at the service: %s" % (
                sorted(set(held.items()) - set(local.items())), sorted(set(local.items()) - set(held.items())))
        project = self.wait(in_step, "the project %s at the service" % name, detail=difference)
        files = {p: i for p, i in project["items"].items() if i["type"] == "file"}
        self.assertEqual({p: i["versions"] for p, i in files.items() if i["versions"] != 1}, {},
                         "files sent more than once")
        requests = self.emu.control("project_requests")["requests"]
        made = [r["parameters"].get("project") for r in requests if r["type"] == 164 and r["answer"] == "srv_ok"]
        self.assertEqual(made.count(name), made_by_agent, requests)
        # No second project beside it under a generated name ("<name> 1"), empty or not.
        names = sorted(p["name"] for p in self.emu.control("project_model")["projects"].values())
        self.assertEqual([n for n in names if n == name or n.startswith(name + " ")], [name], names)
        folders = [p for p, i in project["items"].items() if i["type"] == "folder"]
        created = [r for r in requests if r["type"] == 161 and r["answer"] == "srv_ok"]
        self.assertEqual(len(created), len(folders), requests)
        # An upload's copy goes once the agent has taken the service's answer, which may come
        # after the service holds the file, and a file the service held before the kill may be
        # sent again (and taken as the same) after it: once no command runs nothing is copied
        # any more, and every copy has gone while the agent runs.
        account = self.home.account_folder(self.serial)
        self.wait(lambda: not self.commands_running(), "every sync command ended",
                  detail=lambda: "still running: %s" % self.commands_running())
        def copies():
            return glob.glob(os.path.join(account, "**", "*.copy"), recursive=True)

        def copies_and_their_story():
            # The log's last 200 lines (the dump) are the agent's idle chatter by then.
            names = {os.path.basename(c)[:-len(".copy")] for c in copies()}
            told = [m for m in self.home.log_lines() if any(n in m for n in names)]
            return "left: %s\nthe log on them:\n%s" % (copies(), "\n".join(told[-60:]))
        self.wait(lambda: not copies(), "the upload copies removed", detail=copies_and_their_story)
        # Stopped the way the desktop programs stop it, then the database and the cache copies.
        self.agent.stop()
        self.agent = None
        with contextlib.closing(self.open_database()) as conn:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            for name in in_sync:
                # In step with the service (status 0): nothing left to send again later.
                self.assertEqual(conn.execute("select status, flags from sync_items where name=?", (name,)).fetchall(),
                                 [(0, 0)], name)
        self.assertEqual(glob.glob(os.path.join(account, "**", "*.copy"), recursive=True), [])

    def test_killed_during_an_upload(self):
        # The service stops reading the next upload after two chunks: the agent is inside it.
        self.emu.control("upload_plan", stall_after_chunks=2)
        root = os.path.join(self.projects, "Upload")
        os.makedirs(os.path.join(root, "inner"))
        with open(os.path.join(root, "inner", "large.bin"), "wb") as f:
            f.write(os.urandom(24 << 20))
        self.wait(lambda: any(u.get("chunks", 0) >= 2 for u in self.emu.control("uploads")["uploads"]),
                  "the upload under way")
        self.kill_agent()
        with open(os.path.join(root, "after the kill.txt"), "w") as f:
            f.write("written while the agent was down\n")
        self.start_agent()
        self.assert_in_step_once("Upload")

    def test_killed_during_a_scan(self):
        root = os.path.join(self.projects, "Scan")
        for d in range(6):
            os.makedirs(os.path.join(root, "d%d" % d))
            for f in range(50):
                with open(os.path.join(root, "d%d" % d, "f%d.txt" % f), "w") as out:
                    out.write("%d/%d\n" % (d, f))
        # Killed once the scan has written some of the rows (each folder in a transaction of its own).
        self.wait(lambda: sum("Create sync item: file" in m for m in self.home.messages()) >= 50, "rows being created")
        self.kill_agent()
        self.start_agent()
        self.assert_in_step_once("Scan")

    def test_killed_after_the_service_made_the_project(self):
        # The service makes the project and its answer never arrives: the agent is killed before
        # it has committed one. Started again, it asks for the project once more and the name is
        # taken, by the project made for this very folder: that one is taken over.
        self.emu.control("sync_script", type=164, reply="none")
        root = os.path.join(self.projects, "Made")
        os.makedirs(os.path.join(root, "inner"))
        for n in range(3):
            with open(os.path.join(root, "inner" if n else "", "f%d.txt" % n), "w") as out:
                out.write("made %d\n" % n)
        self.wait(lambda: any(r["parameters"].get("project") == "Made"
                              for r in self.emu.control("sync_agent_requests", type=164)["requests"]),
                  "the project asked for")
        pid = self.emu.control("project_add", owner=self.user, name="Made")["projectid"]
        self.emu.control("project_list", subscribe={self.account.rcid: [pid]})
        self.kill_agent()
        self.start_agent()
        self.assert_in_step_once("Made", made_by_agent=0)
        self.assertIn(pid, self.emu.control("project_model")["projects"])

    def test_killed_after_the_service_made_a_folder(self):
        # The service makes a folder inside the project and its answer never arrives: the agent is
        # killed before it has committed one. Started again, it asks for the folder once more and
        # the name is taken below that parent, by the folder made for this very one: that one is
        # taken over, and the file inside goes to it.
        root = os.path.join(self.projects, "Folder")
        os.makedirs(root)
        with open(os.path.join(root, "top.txt"), "w") as out:
            out.write("top\n")
        self.wait(lambda: (self.service_project("Folder")[1] or {}).get("items", {}).get("top.txt"),
                  "the project with its first file")
        self.emu.control("sync_script", type=161, reply="lost")
        os.makedirs(os.path.join(root, "inner"))
        with open(os.path.join(root, "inner", "inside.txt"), "w") as out:
            out.write("inside\n")
        self.wait(lambda: (self.service_project("Folder")[1] or {}).get("items", {}).get("inner"),
                  "the folder made at the service")
        self.kill_agent()
        self.start_agent()
        self.assert_in_step_once("Folder", in_sync=["inside.txt"])

    def test_killed_after_the_service_took_an_upload(self):
        # The service stores a new file and its answer never arrives: the agent is killed before it
        # has committed one. Started again, it sends the file once more and the name is taken, by
        # the file it sent: the service's file is that one, and nothing goes a second time.
        root = os.path.join(self.projects, "Took")
        os.makedirs(root)
        with open(os.path.join(root, "first.txt"), "w") as out:
            out.write("first\n")
        self.wait(lambda: (self.service_project("Took")[1] or {}).get("items", {}).get("first.txt"),
                  "the project with its first file")
        pid, _ = self.service_project("Took")
        self.emu.control("sync_push_script", answers=[{"answer": "none"}])
        content = "taken but never answered\n"
        with open(os.path.join(root, "lost.txt"), "w") as out:
            out.write(content)
        self.wait(lambda: any("lost.txt" in p["body"] for p in self.emu.control("sync_pushes")["pushes"]),
                  "the second file pushed")
        self.emu.control("project_file", user=self.user, projectid=pid, parent=pid, name="lost.txt", content=content)
        self.kill_agent()
        self.start_agent()
        # The service held the file all along: the agent's own commit is what is awaited.
        self.wait(lambda: any(m.startswith("Update sync item: file") and " name=lost.txt " in m and
                              " status=InSync " in m for m in self.home.messages()),
                  "lost.txt linked to the service's file")
        self.assert_in_step_once("Took", in_sync=["lost.txt"])

    def test_killed_between_an_upload_copy_and_its_end(self):
        # An upload's cache copy goes with the upload's end, on the store's thread; a kill in
        # between leaves it beside a file that is in step, so nothing asks for it again. The
        # moment is a matter of milliseconds: the copy is left here as the kill leaves it.
        root = os.path.join(self.projects, "Stale")
        os.makedirs(root)
        top = os.path.join(root, "top.txt")
        with open(top, "w") as out:
            out.write("top\n")
        self.wait(lambda: (self.service_project("Stale")[1] or {}).get("items", {}).get("top.txt"),
                  "the project with its file")
        self.wait(lambda: not self.commands_running(), "every sync command ended")
        self.kill_agent()
        work = os.path.join(self.home.account_folder(self.serial), self.account.rcid, "sync") + os.path.abspath(top)
        os.makedirs(os.path.dirname(work), exist_ok=True)
        with open(work + ".copy", "w") as out:
            out.write("top\n")
        with open(work + ".md5", "w") as out:
            out.write(md5_of(top) + "\n")
        stat = os.stat(top)
        os.utime(work + ".copy", ns=(stat.st_atime_ns, stat.st_mtime_ns))
        self.start_agent()
        self.assert_in_step_once("Stale", in_sync=["top.txt"])
        self.assertFalse(os.path.exists(work + ".md5"))


if __name__ == "__main__":
    unittest.main()
