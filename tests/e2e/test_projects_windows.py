"""The subscribe dialog and the selective-sync window against the real agent and the emulator,
offscreen, through velko_projects_host (the windows and a projects list, without the rest of the
tray, on the session bus) and its UI automation interface: two projects subscribed from the dialog
both land in the master project folder; a selective subscription with one folder unchecked leaves
that folder's files on the service only."""
import os
import plistlib
import subprocess
import unittest

from sync_harness import FirstSyncCase, USER, local_tree

import children  # noqa: E402  (on the path once the harness is imported)

LIMIT = 120.0
DATE = 1500000000


def host_path():
    path = os.environ.get("ZMR_PROJECTS_HOST")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("ZMR_PROJECTS_HOST does not name the built velko_projects_host")
    return path


class ProjectsWindowsTest(FirstSyncCase):
    WAIT_LIMIT = LIMIT

    def setUp(self):
        self.host_program = host_path()
        super().setUp()
        self.host = None
        self.host_log_path = os.path.join(self.home.root, "projects-host.log")
        self.addCleanup(self.stop_host)
        self.start()
        self.smartlock_initialized()
        self.bus_name = "com.velko.UiAutomation.projects%s" % self.serial

    # --- the host and its windows -----------------------------------------------------------------

    def start_host(self):
        env = dict(self.home.env, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=os.path.join(self.home.root, "run"),
                   VELKO_UI_AUTOMATION_NAME=self.bus_name)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        with open(self.host_log_path, "w") as out:
            self.host = children.start([self.host_program, self.serial], env=env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=out, grace=LIMIT)
        self.wait_for(lambda: "projects host ready" in self.host_log(), "the projects host")

    def stop_host(self):
        if self.host:
            try:
                self.host.stdin.close()
            except OSError:
                pass
            self.host.stop()
            self.host = None

    def host_log(self):
        with open(self.host_log_path) as f:
            return f.read()

    def dump(self):
        log = self.host_log() if os.path.exists(self.host_log_path) else ""
        return super().dump() + "\n--- projects host ---\n" + log

    def automation(self, method, *args):
        done = subprocess.run(["gdbus", "call", "--session", "--dest", self.bus_name, "--object-path",
                               "/com/velko/UiAutomation", "--method", "com.velko.UiAutomation." + method, *args],
                              env=self.home.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=LIMIT)
        return done.stdout.strip() if done.returncode == 0 else ""

    def click(self, name, what):
        self.wait_for(lambda: self.automation("Click", name) == "(true,)", what)

    def select(self, row):
        self.wait_for(lambda: self.automation("SetText", "projects", row) == "(true,)", "the row " + row)

    def host_command(self, line):
        self.host.stdin.write((line + "\n").encode("utf-8"))
        self.host.stdin.flush()

    # --- the service --------------------------------------------------------------------------------

    def service_project(self, name, folders):
        """A project with these folders ({folder name: {file name: text}}) and a file at its top."""
        pid = self.emu.control("project_add", owner=USER, name=name)["projectid"]
        self.emu.control("project_file", user=USER, projectid=pid, parent=pid, name="top.txt",
                         content="top of %s\n" % name, timestamp=DATE)
        for folder, files in folders.items():
            fid = self.emu.control("project_folder", user=USER, projectid=pid, parent=pid, name=folder,
                                   timestamp=DATE)["fileid"]
            for file_name, text in files.items():
                self.emu.control("project_file", user=USER, projectid=pid, parent=fid, name=file_name,
                                 content=text, timestamp=DATE)
        return pid

    def agent_knows(self):
        """The agent learns the service's project list when it asks for it again (after a new
        login): until then the dialog would find nothing to list and close at once. Only a list
        request ended after the new connection counts: the one of the dropped connection may end
        late, while the agent is still disconnected, and a subscription then fails."""
        connections = self.log_count("Sync set connected")
        self.emu.control("drop")

        def listed():
            messages = self.home.messages()
            starts = [i for i, m in enumerate(messages) if "Sync set connected" in m]
            return len(starts) > connections and any("Delete sync command RequestProjectsCommand" in m
                                                     for m in messages[starts[connections]:])
        self.wait_for(listed, "the agent's new project list")

    def in_step(self, name):
        folder = os.path.join(self.projects, name)
        return os.path.isdir(folder) and local_tree(folder) == self.project(name)[1]

    # --- the tests ----------------------------------------------------------------------------------

    def test_two_projects_subscribed_from_the_dialog_land_in_the_master_folder(self):
        self.service_project("Alpha", {"Docs": {"a.txt": "alpha\n"}})
        self.service_project("Beta", {"Pics": {"b.txt": "beta\n"}})
        self.agent_knows()
        self.start_host()
        for name in ("Alpha", "Beta"):
            self.select(name)
            self.click("subscribe", "the subscribe button for " + name)
            self.wait_for(lambda: self.in_step(name), "the project %s in the master folder" % name)
        self.assertEqual(sorted(n for n in os.listdir(self.projects) if not n.startswith(".")), ["Alpha", "Beta"])

    def test_a_folder_left_out_of_a_selective_subscription_stays_on_the_service(self):
        with open(self.paths.user_info, "rb") as f:
            info = plistlib.load(f)
        info["selective_sync"] = True
        with open(self.paths.user_info, "wb") as f:
            plistlib.dump(info, f)
        self.service_project("Sel", {"Keep": {"k.txt": "kept\n"}, "Skip": {"s1.txt": "one\n", "s2.txt": "two\n"}})
        self.agent_knows()
        self.start_host()
        self.select("Sel")
        self.click("selective", "the selective sync button")
        self.wait_for(lambda: "PartialSubscription" in self.automation("List"), "the selective-sync window")
        self.wait_for(lambda: "'enabled': <true>" in self.automation("State", "folders"), "the folder tree")

        def unchecked():
            self.host_command("uncheck Skip")
            return self.wait(lambda: "unchecked Skip" in self.host_log(), 2.0)
        self.wait_for(unchecked, "the Skip folder unchecked")
        self.click("syncFolders", "the selective window's sync button")
        folder = os.path.join(self.projects, "Sel")
        self.wait_for(lambda: os.path.exists(os.path.join(folder, "Keep", "k.txt")) and
                      os.path.exists(os.path.join(folder, "top.txt")), "the selected folders")
        # What was left out never arrives, though the service holds it.
        self.assertTrue(self.fan_idle())
        tree = local_tree(folder)
        self.assertNotIn("Skip/s1.txt", tree, self.dump())
        self.assertNotIn("Skip/s2.txt", tree, tree)
        self.assertIn("Skip/s1.txt", self.project("Sel")[1])
        self.assertEqual(tree["Keep/k.txt"], self.project("Sel")[1]["Keep/k.txt"])

    def test_unsyncing_a_folder_with_files_not_uploaded_warns_and_continue_sends_nothing(self):
        pid = self.service_project("Dirty", {"Work": {"w.txt": "work\n"}})
        self.agent_knows()
        self.send_bus("sync_request", {"command": "subscribe", "project-id": pid})
        self.wait_for(lambda: self.in_step("Dirty"), "the project Dirty in the master folder")
        self.start_host()

        def opened():
            self.host_command("selective " + pid)
            return self.wait(lambda: "selective opened" in self.host_log(), 2.0)
        self.wait_for(opened, "the selective-sync window of Dirty")
        self.wait_for(lambda: "'enabled': <true>" in self.automation("State", "folders"), "the folder tree")

        def unchecked():
            self.host_command("uncheck Work")
            return self.wait(lambda: "unchecked Work" in self.host_log(), 2.0)
        self.wait_for(unchecked, "the Work folder unchecked")
        self.click("syncFolders", "the selective window's sync button")
        # The service never answers the next pushes: the new file stays waiting for its upload for
        # the whole test, however quickly the agent tries again.
        self.emu.control("sync_push_script", answers=[{"answer": "none"}] * 1000)
        pushed = len(self.emu.control("sync_pushes")["pushes"])
        with open(os.path.join(self.projects, "Dirty", "Work", "new.txt"), "w") as f:
            f.write("not uploaded yet\n")
        # The new file's own push, not one counted before it; the question follows at once, as a
        # user's quick answer would: mostly before the agent's periodic recount of the folder.
        self.emu.control("sync_pushes", count=pushed + 1, timeout=LIMIT)
        self.click("QPushButton_OK", "the unsync confirmation")
        self.wait_for(lambda: self.log_count('"command":"get-folder-info"') > 0, "the upload state question")
        self.click("QPushButton_Continue Syncing", "the pending-files warning")
        # Nothing was sent and the window stays open.
        self.wait(lambda: self.log_count('"command":"set-partial-subscribe"') > 0, 3.0)
        self.assertEqual(self.log_count('"command":"set-partial-subscribe"'), 0, self.dump())
        self.assertIn("'visible': <true>", self.automation("State", "PartialSubscription"))
        self.assertTrue(os.path.exists(os.path.join(self.projects, "Dirty", "Work", "new.txt")))

    def fan_idle(self):
        state = self.emu.control("fanout_state", rcid=self.account.rcid, wait_idle=LIMIT)
        return state.get("idle", False)


if __name__ == "__main__":
    unittest.main()
