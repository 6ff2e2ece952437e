"""The desktop programs' "sync_request" commands sent to a running agent over the session bus
with Debian's gdbus (the same AgentEvent signal the programs broadcast), against the service
emulator: the answers the agent broadcasts back, and the requests that must do nothing."""
import os
import subprocess
import time
import unittest

from agent_harness import LIMIT
from session_harness import AgentSessionCase, start_sync_agent

ANSWERS = ("sync_response", "sync_status_list", "sync_item", "sync_info", "server_response")


def gvariant_text(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


class SyncBusRequestsTest(AgentSessionCase):
    def setUp(self):
        super().setUp()
        start_sync_agent(self, ready_log="Sync start Engine")
        self.fences = 0

    def dump(self):
        return "\n".join(self.home.log_lines()[-200:])

    def send(self, event, parameters):
        """Broadcasts the agent event as the programs do: gdbus, one a{sv} of strings."""
        entries = ["'agent-id': <%s>" % gvariant_text(self.serial), "'event_name': <%s>" % gvariant_text(event)]
        entries += ["%s: <%s>" % (gvariant_text(k), gvariant_text(v)) for k, v in parameters.items()]
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr",
                        "--signal", "com.velko.client.AgentEvent", "{" + ", ".join(entries) + "}"],
                       env=self.home.env, check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)

    def answers(self):
        """The agent's answer events so far, each its dictionary without the agent id."""
        out = []
        for values in self.monitor.seen("AgentEvent", **{"agent-id": self.serial}):
            if values.get("event_name") in ANSWERS:
                out.append({k: v for k, v in values.items() if k != "agent-id"})
        return out

    def wait_answer(self, **match):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            found = [a for a in self.answers() if all(a.get(k) == v for k, v in match.items())]
            if found:
                return found
            time.sleep(0.05)
        self.fail("no answer %s; answers: %s\n%s" % (match, self.answers(), self.dump()))

    def fence(self):
        """A request answered in turn after everything sent before it (it waits for the engine
        thread behind the calls already queued there)."""
        self.fences += 1
        fid = "fence-%d" % self.fences
        self.send("sync_request", {"command": "file-info", "file-id": fid})
        self.wait_answer(command="file-info", **{"file-id": fid})

    def request(self, parameters):
        """The answers a request brought, up to a fence behind it."""
        before = len(self.answers())
        self.send("sync_request", parameters)
        self.fence()
        got = self.answers()[before:]
        # The module asks for the subscribed projects itself (at start, when the list changes), and
        # their answers go to every program whenever they come.
        return [a for a in got if not (a.get("command") == "file-info" and a.get("file-id", "").startswith("fence-"))
                and a.get("command") != "subscribed-projects"]

    def test_each_command_answers_on_the_bus(self):
        nowhere = os.path.join(self.projects, "no such folder")
        cases = [
            ("file-info of an unknown id",
             {"command": "file-info", "file-id": "123456789"},
             [{"event_name": "sync_response", "command": "file-info", "file-id": "123456789", "file-path": ""}]),
            ("get-folder-info of a folder the engine does not know",
             {"command": "get-folder-info", "path": nowhere},
             [{"event_name": "sync_response", "command": "get-folder-info", "path": nowhere, "fid": "",
               "found": "0", "size": "0", "count": "0"}]),
            ("get-folder-info of an unknown id",
             {"command": "get-folder-info", "fid": "987"},
             [{"event_name": "sync_response", "command": "get-folder-info", "path": "", "fid": "987",
               "found": "0", "size": "0", "count": "0"}]),
            ("get-folder-info with both: two answers",
             {"command": "get-folder-info", "path": nowhere, "fid": "987"},
             [{"event_name": "sync_response", "command": "get-folder-info", "path": nowhere, "fid": "",
               "found": "0", "size": "0", "count": "0"},
              {"event_name": "sync_response", "command": "get-folder-info", "path": "", "fid": "987",
               "found": "0", "size": "0", "count": "0"}]),
        ]
        for what, parameters, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.request(parameters), expected, self.dump())

    def test_requests_that_answer_later_through_the_engine(self):
        # The module asks for the subscribed projects itself at start: a new answer is counted.
        cases = [
            ("subscribed projects", {"command": "subscribed-projects"},
             {"event_name": "sync_response", "command": "subscribed-projects", "result": "0"}),
            ("permission violations", {"command": "permissions-violations-list"},
             {"event_name": "sync_response", "command": "permissions-violations-list"}),
        ]
        # Its own answer can come after the engine has started: counted before, it would be
        # taken for the answer to ours.
        self.wait_answer(command="subscribed-projects", result="0")
        for what, parameters, match in cases:
            with self.subTest(what):
                def matching():
                    return [a for a in self.answers() if all(a.get(k) == v for k, v in match.items())]
                before = len(matching())
                self.send("sync_request", parameters)
                deadline = time.monotonic() + LIMIT
                while len(matching()) <= before and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(matching()), before + 1, "%s\n%s" % (self.answers(), self.dump()))

    def test_missing_parameters_and_unknown_commands_do_nothing(self):
        cases = [
            ("file-info without file-id", {"command": "file-info"}),
            ("get-folder-info without path or fid", {"command": "get-folder-info"}),
            ("status-list without path", {"command": "status-list"}),
            ("sync-status-item without path", {"command": "sync-status-item"}),
            ("sync-lists without list-name", {"command": "sync-lists"}),
            ("subscribe without project-id", {"command": "subscribe", "folder-id": "5"}),
            ("confirm-commit-update without item-id", {"command": "confirm-commit-update", "commit-command": "x"}),
            ("lock without expire, lock-type and details", {"command": "lock", "path": self.projects + "/a"}),
            ("an unknown command", {"command": "no-such-command", "path": self.projects}),
            ("no command at all", {"path": self.projects, "file-id": "1"}),
        ]
        for what, parameters in cases:
            with self.subTest(what):
                self.assertEqual(self.request(parameters), [], self.dump())
        # "lock" alone says what was missing.
        self.assertTrue(self.home.wait_for_log("Missing params for lock: "), self.dump())

    def test_a_password_never_reaches_the_log(self):
        secret = "pw-%s-'\"<&" % self.serial
        self.send("sync_request", {"command": "create-external", "path": os.path.join(self.home.root, "Ext"),
                                   "name": "Ext", "owner": "someone", "password": secret})
        self.fence()
        self.assertTrue(self.home.wait_for_log("Sync command: "), self.dump())
        self.assertEqual([m for m in self.home.messages() if "pw-" + self.serial in m], [])


if __name__ == "__main__":
    unittest.main()
