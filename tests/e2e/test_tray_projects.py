"""Subscribing to a project from local files in the tray end to end: the real tray (offscreen,
automation interface) with its agent and the emulator. The agent's "add_projects_window" opens
the subscribe dialog, whose "use local files" follows the account's setting while it is open.
The user picks the project, ticks "use local files" and Sync, and the populate dialog takes a
folder that holds part of the project's files (some the same, one changed, one the service never
had). The tray copies the folder and hands it to the agent: the project ends in step with the
service, the service sends only what the folder lacked, the folder itself is left as it was, the
dialog closes with no project left to list, and a file made in the populated project then
reaches the service."""
import os
import plistlib
import unittest

import test_statusapp
from agent_harness import LIMIT, emit_agent_event, emit_settings_changed
from session_harness import EmulatorProcess, write_account
from sync_harness import USER, local_tree
from test_statusapp import automation, poll
from zmremu import Account

DATE = 1500000000


class TrayProjectsTest(test_statusapp.StatusAppTest):
    def ui(self, method, *args):
        return automation(self.home.env, self.ui_name, method, *args)

    def visible(self, name):
        return "'visible': <true>" in self.ui("State", name)

    def wait_for(self, done, what, limit=LIMIT):
        value = poll(done, limit)
        if not value:
            self.fail("%s: not within %g s\n%s" % (what, limit, self.dump()))
        return value

    def click(self, name, what):
        self.wait_for(lambda: self.ui("Click", name) == "(true,)", what)

    def project(self, name):
        """The service's project of that name: (id, {path: ("folder", None) | ("file", md5)})."""
        for pid, project in self.emu.control("project_model")["projects"].items():
            if project["name"] == name:
                return pid, {path: (item["type"], item.get("md5") if item["type"] == "file" else None)
                             for path, item in project["items"].items()}
        return None, None

    def service_project(self, name, top, docs):
        """A project with files at its top and in a folder "Docs" ({name: text})."""
        pid = self.emu.control("project_add", owner=USER, name=name)["projectid"]
        folder = self.emu.control("project_folder", user=USER, projectid=pid, parent=pid, name="Docs",
                                  timestamp=DATE)["fileid"]
        for parent, files in ((pid, top), (folder, docs)):
            for file_name, text in files.items():
                self.emu.control("project_file", user=USER, projectid=pid, parent=parent, name=file_name,
                                 content=text, timestamp=DATE)
        return pid

    def test_subscribing_with_local_files_populates_the_project_from_them(self):
        self.emu = EmulatorProcess([Account(rcid="R1", key="k-1", agent_id="1", account_id="101")])
        self.emu.control("team_user", user_id=USER, name="Ann", rcids=["R1"])
        projects = os.path.join(self.home.root, "Projects")
        os.makedirs(projects)
        paths = write_account(self.home, self.emu, Account(rcid="R1", key="k-1", agent_id="1", account_id="101"),
                              master_project_folder=projects, extra={"two_way_sync": True, "trace_level": 4})
        top = {"file-%d.txt" % i: "file %d of the field notes\n" % i * (1 + i) for i in range(6)}
        docs = {"plan.txt": "the plan\n", "budget.txt": "the budget\n"}
        pid = self.service_project("Field", top, docs)
        # The folder: three top files and one of Docs the same, one changed, one the service lacks.
        source = os.path.join(self.home.root, "Copies", "Field")
        os.makedirs(os.path.join(source, "Docs"))
        local = {"file-0.txt": top["file-0.txt"], "file-1.txt": top["file-1.txt"], "file-2.txt": top["file-2.txt"],
                 "file-3.txt": "changed here\n", "only-here.txt": "never on the service\n",
                 "Docs/plan.txt": docs["plan.txt"]}
        for path, text in local.items():
            with open(os.path.join(source, path), "w") as f:
                f.write(text)
        source_before = local_tree(source)

        self.ui_name = "com.velko.UiAutomation.trayprojects%d" % os.getpid()
        self.home.env["VELKO_UI_AUTOMATION_NAME"] = self.ui_name
        tray = self.start_tray()
        self.assertTrue(self.ok_logins(1), self.dump())
        self.assertTrue(self.home.wait_for_log("Sync watcher started: " + projects, LIMIT), self.dump())
        # As the desktop program does once it holds no files open: downloads need not wait.
        emit_agent_event(self.home.env, "1", "sync_request", {"command": "smartlock-initialized"})

        # The agent asks for the dialog; it lists the project once the agent's list arrives.
        emit_agent_event(self.home.env, "1", "add_projects_window")
        self.wait_for(lambda: self.visible("SubscribeProjects"), "the subscribe dialog")
        # The box and its help follow the account's setting while the dialog is open.
        self.wait_for(lambda: self.visible("useLocalFiles") and self.visible("useLocalFilesHelp"), "the box offered")
        for offered in (False, True):
            with open(paths.user_info, "rb") as f:
                info = plistlib.load(f)
            info["project_loader"] = offered
            with open(paths.user_info, "wb") as f:
                plistlib.dump(info, f)
            emit_settings_changed(self.home.env, "1", 0xFE87)
            self.wait_for(lambda: self.visible("useLocalFiles") == self.visible("useLocalFilesHelp") == offered,
                          "the local-files box %s" % ("offered" if offered else "hidden"))
        self.wait_for(lambda: self.ui("SetText", "projects", "Field") == "(true,)", "the row Field")
        self.assertTrue(self.visible("useLocalFilesHelp"), self.ui("List"))
        self.click("useLocalFiles", "the local-files box")
        self.assertIn("'checked': <true>", self.ui("State", "useLocalFiles"))
        self.click("subscribe", "the subscribe button")
        self.wait_for(lambda: self.visible("PopulateProject"), "the populate dialog")
        self.assertEqual(self.ui("SetText", "location", source), "(true,)")
        self.click("start", "the populate dialog's start")

        # The service sent nothing the folder held: the project, its folder and the four files.
        served = self.wait_for(lambda: [e for e in self.emu.events("import served") if e.get("projectid") == pid],
                               "the service's serving of the import")
        self.assertEqual(served[-1]["held"], 1 + 1 + 4, served)
        folder = os.path.join(projects, "Field")
        self.wait_for(lambda: os.path.isdir(folder) and local_tree(folder) == self.project("Field")[1],
                      "the project in step with the service")
        self.wait_for(lambda: not os.path.exists(os.path.join(projects, ".Import")), "the staging folder's removal")
        self.assertEqual(local_tree(source), source_before, "the local folder changed")
        self.assertNotIn("only-here.txt", local_tree(folder))
        self.wait_for(lambda: not self.visible("SubscribeProjects"), "the dialog closing with nothing left")

        # The populated project syncs both ways: a file made in it reaches the service.
        with open(os.path.join(folder, "Docs", "new.txt"), "w") as f:
            f.write("made after the import\n")
        self.wait_for(lambda: self.project("Field")[1] == local_tree(folder), "the new file at the service")
        self.assertIn("Docs/new.txt", self.project("Field")[1])
        self.assertIsNone(tray.poll(), "the tray ended")


def load_tests(loader, standard, pattern):
    """Only this file's tests: the tray's own ones run in test_statusapp."""
    return unittest.TestSuite(TrayProjectsTest(n) for n in sorted(vars(TrayProjectsTest)) if n.startswith("test_"))


if __name__ == "__main__":
    unittest.main()
