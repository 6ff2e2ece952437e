"""The demo's desktop scene: computer C set up unattended by `orsetta` with a team key, then the
tray program running it.

    [desktop]  each step of the set-up as the service's web API sees it, the tray's picture

The deployment's files go into C's home first, as an administrator's would: the service's
address and certificate (server_info.plist, finger_prints.plist) and the emulator's ports, but no
registration. The team key goes into a file of the user's own (0600). Then

    orsetta default silentInstall --team-key-file <file>

asks the web API for a handle of the team key, reads its status, registers the computer and
writes its settings; it starts the tray program, whose agent logs in with the key it received.

Nothing of the programs is made for the demo (a release build has no test switches), so:

- the web API's certificate is the emulator's own. orsetta verifies it against the system's
  certificate store, which the demo shows it in a private mount namespace only (`unshare`): the
  store's file bound over by a copy with the emulator's certificate added, for orsetta and what it
  starts, never for the machine.
- the tray program refuses to run as root. Run as root, the demo runs C's programs as the
  unprivileged user "nobody" (`setpriv`), with a home, bus and X display of their own.
- without a display (or as root), the display is a private Xvfb with the `trayer` panel: the tray
  started by orsetta opens its menu under its icon and saves the screen (QUILLFEN_SCREENSHOT) in
  the demo's output folder; then the tray runs on. With a display of the user's, it runs there.
- on that private display, once C is logged in, the settings program `quillfen-prefs` saves its
  window on C's account ("--screenshot"), once on its general tab and once on its bandwidth tab.

The scene's checks: the computer registered through the team key (the status report "finished",
an rcid in the settings), the tray's picture with its icon in the panel, computer C logged in at
the service with its new key, and the settings program's two pictures.
"""

import os
import plistlib
import pwd
import shutil
import signal
import subprocess
import sys
import threading
import time
from xml.etree import ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb_shot import XSession, missing, png_pixels_vary  # noqa: E402

PRODUCT = "com.brimo.zmr"
TEAM_KEY = "TK-DEMO-DESKTOP"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PICTURE = "brimo-quillfen-tray.png"
# The settings program's pictures: its tab, the picture's name, as the scene's line names it.
PREFS_PICTURES = (("General", "quillfen-prefs-general.png", "general tab"),
                  ("Bandwidth", "quillfen-prefs-bandwidth.png", "bandwidth tab"))
# C's home inside the demo's; no blank or bracket, since its bus address names a folder in it.
C_HOME = "computer-C-desktop"
# Binds the bundle over the system's store in this mount namespace only, then runs the rest.
BIND = 'mount --bind "$1" %s || exit 97; shift; exec "$@"' % SYSTEM_BUNDLE


def find_desktop_programs(agent_path):
    """orsetta and brimo-quillfen beside the agent (the tray starts zmrAgent from its own folder),
    and quillfen-prefs when it is built there too."""
    folder = os.path.dirname(agent_path)
    programs = {name: os.path.realpath(os.path.join(folder, name)) for name in ("orsetta", "brimo-quillfen")}
    if not all(os.access(p, os.X_OK) for p in programs.values()):
        return None
    prefs = os.path.realpath(os.path.join(folder, "quillfen-prefs"))
    programs["quillfen-prefs"] = prefs if os.access(prefs, os.X_OK) else None
    return programs


def _write_plist(path, value, uid, gid):
    with open(path, "wb") as f:
        plistlib.dump(value, f)
    os.chown(path, uid, gid)


class DesktopShow(threading.Thread):
    # Registered with the team key, the tray's picture and the settings program's (only where the
    # demo made the display), computer C logged in.
    CHECKS = 3 + len(PREFS_PICTURES)
    LIMIT = 90.0

    def __init__(self, emu, session, web_api, programs, home, output, printer, keep_running=True):
        super().__init__(daemon=True)
        self.emu, self.session, self.web, self.programs = emu, session, web_api, programs
        self.home, self.output, self.printer = home, output, printer
        self.keep_running = keep_running
        self.stop = threading.Event()
        self.results = []
        self.procs = []  # (label, process): ended in reverse order
        self.lock = threading.Lock()
        self.rcid = None
        self.promised = self.CHECKS
        # The pictures promised: none on the user's own display, the settings program's only
        # where it is built.
        self.tray_pictured = self.prefs_pictured = True
        self.x = None  # the private display, when the demo made one
        self.skipped = None  # why the scene could not run here (no namespace, no bus), if so
        self.as_root = os.geteuid() == 0
        if self.as_root:
            user = pwd.getpwnam("nobody")
            self.uid, self.gid = user.pw_uid, user.pw_gid
        else:
            self.uid, self.gid = os.getuid(), os.getgid()

    def say(self, text):
        self.printer("desktop", text)

    # --- Processes of C's user.

    def as_user(self, argv):
        if not self.as_root:
            return list(argv)
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups", "--"] + list(argv)

    def spawn(self, label, argv, env, **kwargs):
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        with self.lock:
            self.procs.append((label, proc))
        return proc

    def make_home(self):
        root = os.path.join(self.home, C_HOME)
        env = {"PATH": "/usr/bin:/bin", "HOME": root, "LANG": "C.UTF-8", "XDG_RUNTIME_DIR": os.path.join(root, "run")}
        for var, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_STATE_HOME", ".local/state"),
                         ("XDG_DATA_HOME", ".local/share"), ("XDG_CACHE_HOME", ".cache")):
            env[var] = os.path.join(root, sub)
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        folders = [root, env["XDG_RUNTIME_DIR"], os.path.join(root, "bus")] + [
            env[v] for v in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")]
        if self.as_root:
            os.chmod(self.home, 0o711)  # C's user passes through the demo's home to its own
        for folder in folders:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            os.chown(folder, self.uid, self.gid)
        return root, env

    def deploy(self, root, env):
        """What an administrator's deployment leaves: the service's address, ports and
        certificate, and the team key in a file of the user's own."""
        from zmremu.certs import FINGERPRINTS_FILE, write_fingerprints_plist
        folder = os.path.join(env["XDG_CONFIG_HOME"], PRODUCT)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chown(folder, self.uid, self.gid)
        _write_plist(os.path.join(folder, "server_info.plist"), {"api_server": "127.0.0.1:%d" % self.web.port},
                     self.uid, self.gid)
        _write_plist(os.path.join(folder, "user_info.plist"),
                     {"ports": ",".join(str(p) for p in self.emu.ports), "desktop.remotename": "Demo desktop"},
                     self.uid, self.gid)
        write_fingerprints_plist(os.path.join(folder, FINGERPRINTS_FILE), [self.emu.fingerprint])
        os.chown(os.path.join(folder, FINGERPRINTS_FILE), self.uid, self.gid)
        key_file = os.path.join(root, "teamkey")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(TEAM_KEY + "\n")
        os.chown(key_file, self.uid, self.gid)
        # The system's store with the emulator's certificate: bound over the store for orsetta only.
        bundle = os.path.join(root, "ca-certificates.crt")
        with open(bundle, "wb") as out:
            with open(SYSTEM_BUNDLE, "rb") as f:
                out.write(f.read())
            with open(self.emu.certificate.cert_path, "rb") as f:
                out.write(b"\n" + f.read())
        os.chmod(bundle, 0o644)
        return folder, key_file, bundle

    def start_display(self, env):
        live = os.environ.get("DISPLAY") if not self.as_root else None
        if live:
            env["DISPLAY"] = live
            self.say("the tray runs on your display %s" % live)
            return True
        if missing("Xvfb", "trayer"):
            self.say("Xvfb or trayer is not installed (scripts/install-deps.sh installs them): no display, no picture")
            return False
        with self.lock:
            if self.stop.is_set():
                return False
            self.x = XSession(screen="800x600x24")
        if not self.x.start():
            self.say("Xvfb did not start: no picture")
            return False
        env["DISPLAY"] = self.x.display
        env["QT_QPA_PLATFORM"] = "xcb"
        # The panel owns the tray selection before the icon looks for it.
        if self.x.start_panel(env, wrap=self.as_user):
            self.say("a private X display %s (Xvfb) with the trayer panel" % self.x.display)
        else:
            self.say("a private X display %s (Xvfb); the trayer panel did not start" % self.x.display)
        return True

    def start_bus(self, root, env):
        proc = self.spawn("bus", self.as_user(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                               "--print-address=1", "--address=unix:dir=" + os.path.join(root, "bus")]),
                          env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = proc.stdout.readline().strip()
        if address:
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        return bool(address)

    def on_web_request(self, event):
        """Each set-up step as the web API received it (parameters stay unprinted: keys, tokens)."""
        steps = {
            "createOrsettaHandle": "orsetta asks for a handle of the team key",
            "getOrsettaHandleValid": "orsetta checks its stored handle",
            "getOrsettaHandle": "orsetta asks the handle's status",
            "allocateRemoteClientId": "orsetta registers the computer",
            "getComputerCapabilities": "orsetta reads the computer's capabilities",
        }
        command = event.get("command")
        if command:
            self.say("web API: %s (%s)" % (command, steps.get(command, "asked")))

    def trays_running(self):
        """Process ids of the tray program (started by orsetta or by the demo)."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % entry) == self.programs["brimo-quillfen"]:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def wait(self, done, limit):
        deadline = time.monotonic() + limit
        while not self.stop.is_set() and time.monotonic() < deadline:
            value = done()
            if value:
                return value
            time.sleep(0.2)
        return done()

    def logged_in(self):
        with self.emu._cond:
            return any(login.rcid == self.rcid and login.verdict == "ok" for login in self.session.logins)

    def run(self):
        try:
            self.show()
        except (OSError, subprocess.SubprocessError, ValueError) as e:
            if not self.stop.is_set():
                self.say("stopped: %s" % e)

    def show(self):
        root, env = self.make_home()
        folder, key_file, bundle = self.deploy(root, env)
        self.say("computer C's home %s (as user %s), the deployment's files in %s" % (
            root, pwd.getpwuid(self.uid).pw_name, folder))
        self.web.setup.script(team_keys={TEAM_KEY: "WAIT_RCID"})
        self.web.on_event = self.on_web_request
        if not self.start_bus(root, env):
            self.skipped = "no session bus for computer C"
            self.say(self.skipped + ": the scene ends")
            return
        display = self.start_display(env)
        picture = os.path.join(root, PICTURE)
        if display and "QT_QPA_PLATFORM" in env:
            env["QUILLFEN_SCREENSHOT"] = picture  # the tray orsetta starts saves the screen, then ends
        argv = [self.programs["orsetta"], "default", "silentInstall", "--team-key-file", key_file]
        self.say("$ orsetta default silentInstall --team-key-file %s" % key_file)
        namespace = ["unshare", "--mount", "--propagation", "private"] if self.as_root else \
            ["unshare", "--map-root-user", "--mount", "--propagation", "private"]
        orsetta = self.spawn("orsetta", namespace + ["sh", "-c", BIND, "sh", bundle] + self.as_user(argv), env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            status = orsetta.wait(self.LIMIT)
        except subprocess.TimeoutExpired:
            status = None
        env.pop("QUILLFEN_SCREENSHOT", None)
        if status == 97 or (status == 1 and self.status_report(folder) is None and
                            not self.web.requests):
            self.skipped = "no private mount namespace here (unshare refused)"
            self.say(self.skipped + ": orsetta cannot trust the emulator's web API; the scene ends")
            return
        report = self.status_report(folder)
        with open(os.path.join(folder, "user_info.plist"), "rb") as f:
            settings = plistlib.load(f)
        self.rcid = settings.get("rcid")
        registered = status == 0 and report == "finished" and bool(self.rcid)
        self.results.append(registered)
        self.say("orsetta ended with status %s; the status report says \"%s\"; computer C is %s" % (
            status, report, "registered as " + self.rcid if self.rcid else "NOT registered"))
        if not registered:
            return

        if display and "QT_QPA_PLATFORM" in env:
            # The tray orsetta started takes the picture and ends; where it could not start (a
            # user namespace maps this user to root, which the tray refuses) the demo starts it.
            saved = self.wait(lambda: os.path.exists(picture + ".txt"), 60)
            if not saved and not self.trays_running():
                self.spawn("tray (picture)", self.as_user([self.programs["brimo-quillfen"]]),
                           dict(env, QUILLFEN_SCREENSHOT=picture), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
                saved = self.wait(lambda: os.path.exists(picture + ".txt"), 60)
            self.results.append(self.keep_picture(picture) if saved else False)
            if not saved:
                self.say("the tray saved no picture")
            self.wait(lambda: not self.trays_running(), 30)
        else:
            self.tray_pictured = False  # on the user's own display: no picture taken
        pictures = display and "QT_QPA_PLATFORM" in env
        if pictures and self.programs.get("quillfen-prefs") is None:
            self.say("quillfen-prefs is not built beside the agent: no picture of the settings program")
        self.prefs_pictured = bool(pictures and self.programs.get("quillfen-prefs"))
        self.promised = self.CHECKS - (0 if self.tray_pictured else 1) - (
            0 if self.prefs_pictured else len(PREFS_PICTURES))
        if self.stop.is_set():
            return
        self.spawn("tray", self.as_user([self.programs["brimo-quillfen"]]), env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        self.say("the tray runs (and starts computer C's agent) until the demo ends")
        ok = self.wait(self.logged_in, self.LIMIT)
        self.results.append(bool(ok))
        self.say("computer C %s at the service with the key orsetta received" % (
            "logged in" if ok else "did NOT log in"))
        if self.prefs_pictured:
            # The settings program shows the agent's own word: the service's "ok" reaches C's agent
            # (and its status report) a moment later.
            self.wait(lambda: self.status_report(folder, "agent-online") == "online", 30)
            for tab, name, shown in PREFS_PICTURES:
                if self.stop.is_set():
                    return
                self.results.append(self.picture_settings(root, env, tab, name, shown))

    def picture_settings(self, root, env, tab, name, shown):
        """The settings program on C's account, opened on `tab`, saves its window and ends; the
        picture goes to the output folder."""
        picture = os.path.join(root, name)
        proc = self.spawn("settings program", self.as_user([self.programs["quillfen-prefs"], "--tab", tab,
                                                            "--screenshot", picture]),
                          env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            status = proc.wait(60)
        except subprocess.TimeoutExpired:
            status = None
        if status != 0 or not os.path.exists(picture) or not png_pixels_vary(picture):
            self.say("the settings program saved no picture of its %s (status %s)" % (shown, status))
            return False
        os.makedirs(self.output, exist_ok=True)
        kept = os.path.join(self.output, name)
        shutil.copyfile(picture, kept)
        self.say("the settings program on computer C's account, its %s: %s" % (shown, kept))
        return True

    def summary(self):
        """The scene's checks as its line in the demo's tally names them."""
        parts = ["computer C registered by orsetta with the team key"]
        if self.tray_pictured:
            parts.append("the tray's icon and menu pictured")
        parts.append("logged in with its new key")
        if self.prefs_pictured:
            parts.append("the settings program's %s pictured" % " and ".join(p[2] for p in PREFS_PICTURES))
        return ", ".join(parts)

    def status_report(self, folder, key="setup-deployment-status"):
        try:
            root = ElementTree.parse(os.path.join(folder, "Status Report.xml")).getroot()
        except (OSError, ElementTree.ParseError):
            return None
        return {v.get("name"): (v.text or "") for v in root.iter("value")}.get(key)

    def keep_picture(self, picture):
        with open(picture + ".txt") as f:
            facts = dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)
        os.makedirs(self.output, exist_ok=True)
        kept = os.path.join(self.output, PICTURE)
        shutil.copyfile(picture, kept)
        shutil.copyfile(picture + ".txt", kept + ".txt")
        in_panel = facts.get("tray") == "panel" and int(facts.get("icon-colours", "0")) >= 3
        self.say("the tray's icon %s and its opened menu: %s" % (
            "in the panel" if in_panel else "NOT in the panel", kept))
        return in_panel

    def close(self):
        """Ends every process of the scene, the tray first (it stops C's agent), and any agent of
        C's home left behind."""
        self.stop.set()
        with self.lock:
            procs = list(reversed(self.procs))
        for label, proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(25 if label.startswith("tray") else 5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            if proc.stdout is not None:
                proc.stdout.close()
        with self.lock:
            display = self.x
        if display is not None:
            display.close()  # the panel, then Xvfb
        home = ("HOME=" + os.path.join(self.home, C_HOME)).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if home in f.read().split(b"\0"):
                        os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass
