"""A real agent with two-way sync on, its master project folder, and the emulator's project model
as the service side; the local tree and the service's tree compared by path, type and MD5 (the
local MD5s from md5sum)."""
import os
import subprocess

from agent_harness import emit_agent_event
from session_harness import AgentSessionCase, poll, start_logged_in_agent, start_sync_agent

LIMIT = 60.0
USER = "1001"


def md5sums(paths):
    """md5sum's MD5 of each path, by path (its NUL-separated form keeps any name intact)."""
    out = {}
    for at in range(0, len(paths), 200):
        batch = paths[at:at + 200]
        text = subprocess.run(["md5sum", "-z", "--", *batch], check=True, stdout=subprocess.PIPE,
                              timeout=LIMIT).stdout.decode("utf-8")
        for entry in filter(None, text.split("\0")):
            digest, name = entry.split("  ", 1)
            out[name] = digest
    return out


def local_tree(folder):
    """{relative path: ("folder", None) | ("file", md5)} of everything below folder."""
    tree, files = {}, []
    for dirpath, dirnames, filenames in os.walk(folder):
        for d in dirnames:
            tree[os.path.relpath(os.path.join(dirpath, d), folder)] = ("folder", None)
        for f in filenames:
            files.append(os.path.join(dirpath, f))
    for path, digest in md5sums(files).items():
        tree[os.path.relpath(path, folder)] = ("file", digest)
    return tree


class FirstSyncCase(AgentSessionCase):
    """Starts the emulator and an agent whose computer belongs to team user 1001."""

    def start(self, user_level=None):
        start_sync_agent(self, before_start=lambda: self.emu.control("team_user", user_id=USER, name="Ann",
                                                                     rcids=[self.account.rcid]),
                         start=self.start_agent)

    def start_agent(self):
        # The superuser reads a folder of mode 000 all the same: the agent runs without the
        # capabilities that override file modes, as a user's agent would.
        prefix = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
                  "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []
        start_logged_in_agent(self, prefix)
        # The master project folder is a sync root and watched: what is made in it from now on
        # is the user's (a tree there before it became a root would be refused as not empty).
        self.assertTrue(self.home.wait_for_log("Sync watcher started: " + self.projects, LIMIT), self.dump())

    def dump(self):
        # ZMR_E2E_LOG_TO: a folder that receives the agent's whole log, one file per test.
        if os.environ.get("ZMR_E2E_LOG_TO"):
            with open(os.path.join(os.environ["ZMR_E2E_LOG_TO"], self.id() + ".log"), "w") as f:
                f.write("\n".join(self.home.log_lines()))
        return "\n".join(self.home.log_lines()[-300:])

    def wait(self, done, limit=LIMIT):
        return poll(done, limit)

    WAIT_LIMIT = LIMIT  # what wait_for allows unless told

    def wait_for(self, done, what, limit=None):
        limit = self.WAIT_LIMIT if limit is None else limit
        value = self.wait(done, limit)
        if not value:
            self.fail("%s: not within %g s\n%s" % (what, limit, self.dump()))
        return value

    def send_bus(self, event, parameters):
        emit_agent_event(self.home.env, self.serial, event, parameters)

    def smartlock_initialized(self):
        # Without it, every download of the agent's first minutes waits for its commit.
        smartlock_initialized(self.home, self.serial)

    def log_count(self, text):
        return sum(1 for m in self.home.messages() if text in m)

    def restart(self, hooks=None):
        """Starts the agent again on the same home (with test hooks: it kills itself at their
        point) and waits until its engine watches the master project folder."""
        watching = self.log_count("Sync watcher started: " + self.projects)
        self.home.env.pop("ZMR_TEST_HOOKS", None)
        if hooks:
            self.home.env["ZMR_TEST_HOOKS"] = hooks
        try:
            self.start_agent()
        finally:
            self.home.env.pop("ZMR_TEST_HOOKS", None)
        self.wait_for(lambda: self.log_count("Sync watcher started: " + self.projects) > watching,
                      "the restarted engine")
        self.smartlock_initialized()

    def model(self):
        return self.emu.control("project_model")

    def project(self, name):
        """The service's project of that name: (id, {path: ("folder", None) | ("file", md5)})."""
        for pid, project in self.model()["projects"].items():
            if project["name"] == name:
                return pid, {path: (item["type"], item.get("md5") if item["type"] == "file" else None)
                             for path, item in project["items"].items()}
        return None, None

    def assert_service_has(self, name, limit=LIMIT):
        """Waits until the service's project of that name equals the local folder of that name."""
        folder = os.path.join(self.projects, name)
        state = {}

        def equal():
            state["local"] = local_tree(folder)
            state["service"] = self.project(name)[1]
            return state["service"] == state["local"]
        if not self.wait(equal, limit):
            local, service = state["local"], state["service"] or {}
            diff = ["only here: %s %s" % (p, local[p]) for p in sorted(set(local) - set(service))]
            diff += ["only there: %s %s" % (p, service[p]) for p in sorted(set(service) - set(local))]
            diff += ["differs: %s %s / %s" % (p, local[p], service[p]) for p in sorted(set(local) & set(service))
                     if local[p] != service[p]]
            self.fail("the service's project %r is not the folder:\n%s\n%s" % (name, "\n".join(diff), self.dump()))

    def requests(self, msg_type):
        return self.emu.control("project_requests", type=msg_type)["requests"]


# The agent's log line (level 4) once it took the command.
SMARTLOCK_TAKEN = '"command":"smartlock-initialized"'


def smartlock_initialized(home, agent_id):
    """Tells the agent, as the desktop program does once it has registered the files it holds
    open, that downloads need not wait for its commit."""
    emit_agent_event(home.env, agent_id, "sync_request", {"command": "smartlock-initialized"})


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


__all__ = ["FirstSyncCase", "LIMIT", "USER", "local_tree", "md5sums", "smartlock_initialized", "write"]
