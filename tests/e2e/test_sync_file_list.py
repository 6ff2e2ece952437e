"""The service's request for the list of local project files (190) answered by the real agent: its
chunked document (221) reaches the service emulator, which parses it, and lists exactly the files
and folders of the project folders on disk (hidden entries left out)."""
import os
import plistlib
import time
import types
import unittest

from session_harness import Account, AgentSessionCase, EmulatorProcess
from zmremu import write_client_settings

LIMIT = 60.0


def tree_on_disk(folder):
    """{"files": {name: size}, "folders": {name: tree}} of a folder, hidden entries left out."""
    out = {"files": {}, "folders": {}}
    for name in sorted(os.listdir(folder)):
        if name.startswith("."):
            continue
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            out["folders"][name] = tree_on_disk(path)
        else:
            out["files"][name] = str(os.path.getsize(path))
    return out


def tree_listed(element):
    """The same shape from a parsed project or folder element of the document."""
    return {"files": {f["name"]: f.get("size") for f in element["files"]},
            "folders": {f["attrs"]["name"]: tree_listed(f) for f in element["folders"]}}


class SyncFileListTest(AgentSessionCase):
    def start(self):
        self.account = Account(rcid="R" + self.serial, key="k-" + self.serial, agent_id=self.serial)
        self.emu = EmulatorProcess([self.account])
        self.projects = os.path.join(self.home.root, "Projects")
        os.makedirs(self.projects)
        view = types.SimpleNamespace(ports=self.emu.ports, fingerprint=self.emu.fingerprint)
        self.paths = write_client_settings(self.account, view, config_home=self.home.env["XDG_CONFIG_HOME"],
                                           data_home=self.home.env["XDG_DATA_HOME"], host="127.0.0.1",
                                           master_project_folder=self.projects,
                                           extra={"trace_level": 4, "two_way_sync": True})
        if not os.path.exists(self.paths.server_info):
            with open(self.paths.server_info, "wb") as f:
                plistlib.dump({"api_server": "127.0.0.1:1"}, f)
        self.agent = self.home.start_agent(self.serial)
        logins = self.emu.wait_events("login", 1, where=lambda e: e.get("verdict") == "ok")
        self.assertTrue(logins, self.dump())
        self.assertTrue(self.home.wait_for_log("Sync start Engine"), self.dump())
        # The folder is the agent's master project folder once its marker is there.
        marker = os.path.join(self.projects, ".FileCache", "project_list_" + self.account.rcid)
        self.assertTrue(self.wait(lambda: os.path.exists(marker)), self.dump())

    def dump(self):
        return "\n".join(self.home.log_lines()[-300:])

    def wait(self, done, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = done()
            if value:
                return value
            time.sleep(0.2)
        return done()

    def write(self, relative, content):
        path = os.path.join(self.projects, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)

    def file_list(self):
        """One 190 and the parsed document that answered it (None when none came)."""
        msg_id = self.emu.control("file_list_request")["id"]
        documents = self.emu.control("file_lists", id=msg_id, timeout=LIMIT / 2)["documents"]
        return documents[0] if documents else None

    def test_the_file_list_names_the_projects_files_as_they_are_on_disk(self):
        self.start()
        self.write("Alpha/a.txt", b"alpha")
        self.write("Alpha/sub/b.txt", b"bravo!")
        self.write("Alpha/sub/deeper/c.bin", b"\0" * 3000)
        self.write("Alpha/sub/.hidden", b"not listed")
        os.makedirs(os.path.join(self.projects, "Alpha", "empty"))
        self.write("Beta/only.txt", b"beta")
        expected = {name: tree_on_disk(os.path.join(self.projects, name)) for name in ("Alpha", "Beta")}

        # The agent makes each new top folder a project of the service (164); the list names a
        # project by its id once the service gave it one.
        def listed():
            doc = self.file_list()
            if not doc or doc["problem"]:
                return None
            projects = {p["attrs"].get("name"): p for p in doc["projects"]}
            if set(projects) != set(expected) or not all(p["attrs"].get("id") for p in projects.values()):
                return None
            return projects
        projects = self.wait(listed)
        self.assertTrue(projects, self.dump())
        for name, tree in expected.items():
            self.assertEqual(tree_listed(projects[name]), tree, name)
        # Each is listed under the id of the service's project of that name.
        model = self.emu.control("project_model")["projects"]
        for name, project in projects.items():
            self.assertEqual(model[project["attrs"]["id"]]["name"], name, model)
        # Nothing is left of the document in the configuration folder.
        config = os.path.dirname(self.paths.user_info)
        self.assertEqual([n for n in os.listdir(config) if n.startswith("sync_file_list_")], [])


if __name__ == "__main__":
    unittest.main()
