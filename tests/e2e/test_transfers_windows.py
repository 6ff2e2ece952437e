"""The transfers and restore windows against the real agent and the emulator, offscreen, through
velko_transfers_probe (the windows without the rest of the tray, on the session bus): a 50 MB
backup at a scripted 5 MB/s shows its row, its progress and an estimate, then a completed
record; a restore of 20 files reaches "restore_progress" 20 of 20 and the "Restore Finished"
popup; Cancel during another restore sends "cancel_restore" and the emulator sees the held file
cancelled."""
import json
import os
import plistlib
import subprocess
import threading
import time
import unittest

from agent_harness import BusMonitor
from test_backup_restore import MIB, BackupRestoreCase, pattern

import children  # noqa: E402  (on the path once the harness is imported)

RATE = 5_000_000


def probe_path():
    path = os.environ.get("VELKO_TRANSFERS_PROBE")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("VELKO_TRANSFERS_PROBE does not name the built probe")
    return path


class Probe:
    """The probe's JSON lines: the newest state, and every popup."""

    def __init__(self, env, agent_id, folder, runtime):
        # Without a runtime folder of its own Qt would leave "runtime-<user>" in the temporary folder.
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(env, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)
        self.proc = children.start([probe_path(), "--watch", agent_id, folder], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, grace=10)
        self.states, self.popups = [], []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                value = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                if "ready" in value:
                    self.ready.set()
                elif "popup" in value:
                    self.popups.append(value["popup"])
                else:
                    self.states.append(value)

    def seen(self, condition):
        with self.lock:
            return [s for s in self.states if condition(s)]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.proc.stop(grace=5)
        self.thread.join(5)


class TransfersWindowsTest(BackupRestoreCase):
    LIMIT = 180.0
    FILES = [("big file.bin", pattern(50 * MIB, 7))]

    def start_probe(self):
        # The agent's own limit above the scripted one, so that the estimate has a limit to use.
        with open(self.paths.user_info, "rb") as f:
            settings = plistlib.load(f)
        settings.update(max_allowed_upload_speed=20000)
        with open(self.paths.user_info, "wb") as f:
            plistlib.dump(settings, f)
        self.probe = Probe(self.home.env, self.serial, self.folder, os.path.join(self.home.root, "runtime"))
        self.addCleanup(self.probe.close)
        self.assertTrue(self.probe.ready.wait(self.LIMIT), "the probe did not start")
        # "restore_progress" goes to agent "1": a monitor of its own sees it.
        self.progress_monitor = BusMonitor(self.home.env, agent_ids=["1"])
        self.addCleanup(self.progress_monitor.close)

    def stray_events(self):
        """What another suite's agent "1" posts on the shared session bus: a backup row and a
        restore of its own, none of which may reach the watched agent's windows."""
        for event in ("'event_name': <'store_file_start'>, 'filename': <'/elsewhere/stray.bin'>, "
                      "'size': <'1000'>, 'file-id': <'77'>",
                      "'event_name': <'restore_start'>, 'restore-id': <'stray'>, 'path': <'/elsewhere'>, "
                      "'file-count': <'5'>, 'byte-count': <'5000'>"):
            subprocess.run(["gdbus", "emit", "--session", "--object-path", "/com/brimo/zmr",
                            "--signal", "com.velko.client.AgentEvent", "{'agent-id': <'1'>, %s}" % event],
                           env=self.home.env, check=True, stdout=subprocess.DEVNULL, timeout=self.LIMIT)

    def test_backup_restore_and_cancel_in_the_windows(self):
        self.start(self.FILES)
        self.start_probe()
        self.stray_events()
        self.run_agent()
        self.logged_in()
        self.inventory_granted()
        self.assertEqual(self.emu.control("rate_limit", up=RATE)["up"], RATE)

        # The backup: its row with progress and an estimate, then its completed record.
        big = os.path.join(self.tree, "big file.bin")
        started = time.monotonic()
        self.request("big file.bin")
        self.wait(lambda: self.probe.seen(lambda s: any(r["file"] == big and 0 < r["processed"] < 50 * MIB
                                                        for r in s["store"])), "the row with progress")
        self.wait(lambda: self.probe.seen(lambda s: s["progress"][1] > 0 and s["backup_seconds"] is not None
                                          and s["backup_seconds"] > 0), "the progress bar and an estimate")
        self.versions("big file.bin", 1)
        self.wait(lambda: self.probe.seen(lambda s: big in s["completed_store"] and not s["store"]),
                  "the completed record")
        # 50 MB at 5 MB/s: the scripted rate held the upload for seconds.
        self.assertGreater(time.monotonic() - started, 7)
        self.emu.control("rate_limit")

        # A restore of 20 small files, ended as soon as the last one is in (well within the
        # window's first 1 s refresh): 20 of 20 still reach the settings program, then the end's
        # popup.
        source = os.path.join(self.home.root, "restore source")
        os.makedirs(source)
        for n in range(20):
            with open(os.path.join(source, "file %02d.txt" % n), "wb") as f:
                f.write(pattern(4096 + n, n))
        target = os.path.join(self.home.root, "restored")
        result = self.control("restore", restore_id="R20", destination=target, source=source, timeout=self.LIMIT)
        self.assertEqual(len(result["files"]), 20)
        found = self.progress_monitor.wait_for("AgentEvent", limit=self.LIMIT, event_name="restore_progress",
                                               processed="20", count="20")
        self.assertTrue(found, "restore_progress 20 of 20")
        self.wait(lambda: [p for p in self.probe.popups if p.startswith("popup Restore Finished\n" + target)],
                  "the Restore Finished popup")
        self.wait(lambda: self.probe.seen(lambda s: s["restore"]["restored"] == 20 and not s["restore"]["menu"]),
                  "20 files in the restored list, the menu item hidden")
        self.assertFalse(self.probe.seen(lambda s: s["restore"]["files"] > 20), "another agent's restore counted")

        # Cancel while a file is held open: the agent hears it and ends the transfer.
        with open(os.path.join(self.home.root, "large.bin"), "wb") as f:
            f.write(pattern(4 * MIB, 99))
        held = os.path.join(self.home.root, "held")
        result = self.control("restore", restore_id="C1", destination=held,
                              source=os.path.join(self.home.root, "large.bin"), hold_file_after=10, end=False)
        self.assertTrue(result.get("held"), result)
        self.wait(lambda: self.probe.seen(lambda s: s["restore"]["running"] == 1 and s["restore"]["cancel"]),
                  "Cancel enabled during the restore")
        self.probe.send("cancel")
        held_id = result["files"][0]["id"]
        self.wait(lambda: [t for t in self.emu.control("transfers")["transfers"]
                           if t["id"] == held_id and t["answers"] == ["cl_error 9:Err_CancelledByUser"]],
                  "the cancelled file's answer")
        self.wait(lambda: [p for p in self.probe.popups if p.startswith("popup Restore Cancelled\n" + held)],
                  "the Restore Cancelled popup")


if __name__ == "__main__":
    unittest.main()
