"""The demo, run for a few seconds against a built agent (VELKO_AGENT_BINARY names it)."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo.py")
AGENT = os.environ.get("VELKO_AGENT_BINARY", "")
CUPSD = "/usr/sbin/cupsd"


@unittest.skipUnless(AGENT and os.access(AGENT, os.X_OK), "VELKO_AGENT_BINARY does not name a built zmrAgent")
class DemoTest(unittest.TestCase):
    def run_demo(self, seconds, until_done=False):
        # A quiet machine for the agent's load monitor (test builds read /proc from there): the
        # tests run beside others, and a busy machine rightly holds the backup back for minutes.
        with tempfile.TemporaryDirectory(prefix="zmr-demo-load-") as load_root:
            os.makedirs(os.path.join(load_root, "proc"))
            with open(os.path.join(load_root, "proc", "stat"), "w") as f:
                f.write("cpu  100 0 100 100000 0 0 0 0 0 0\n")
            with open(os.path.join(load_root, "proc", "diskstats"), "w") as f:
                f.write("")
            env = dict(os.environ, ZMR_TEST_LOAD_ROOT=load_root)
            # The desktop scene's windows go to its private X display, never to a desktop's.
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            # The desktop scene's picture goes there, not into a build folder of the sources.
            output = os.path.join(load_root, "output")
            proc = subprocess.run([sys.executable, DEMO, "--agent", AGENT, "--seconds", str(seconds),
                                   "--output", output] + (["--until-done"] if until_done else []),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, timeout=seconds + 90, env=env)
            self.pictured = os.path.exists(os.path.join(output, "brimo-quillfen-tray.png"))
        return proc.returncode, proc.stdout

    def test_shows_the_agent_connecting_and_stops_it(self):
        rc, out = self.run_demo(4)
        lines = out.splitlines()

        def channel(name):
            prefix = "[%s]" % name
            return [line[len(prefix):].strip() for line in lines if line.startswith(prefix)]

        statuses = channel("status")
        service = channel("service")
        log = channel("log")
        demo = channel("demo")
        # The agent connects to the emulator; once it can log in, the login shows as well.
        self.assertIn("connecting", statuses, out)
        self.assertTrue(any(line.startswith("listening on 127.0.0.1 ports ") for line in service), out)
        self.assertTrue(any(re.search(r"connection \d+: TLS open", line) for line in service), out)
        self.assertTrue(any(line.endswith("] Connect") for line in log), out)
        logins = [line for line in service if " login of account " in line]
        if any(line.endswith(": ok") for line in logins):
            self.assertIn("logged in", statuses, out)
        # Stopped the way the desktop programs stop it, not killed.
        self.assertIn("stopping the agent (SIGTERM)", demo, out)
        self.assertTrue(any(line.startswith("the agent stopped with status ") for line in demo), out)
        self.assertTrue(any(line.endswith("] Agent stopped") for line in log), out)
        self.assertEqual(statuses[-1], "disconnected", out)
        # The demo's status is the agents': clean only when both ended with 0. (Whether they do
        # is for the agent's own end-to-end tests to judge.)
        self.assertEqual(rc == 0, "the agent stopped with status 0" in demo and
                         "computer B's agent stopped with status 0" in demo, out)
        # The temporary home is gone.
        home = next(line.split(None, 1)[1] for line in demo if line.startswith("home "))
        self.assertFalse(os.path.exists(home), out)
        self.assertEqual(demo[-1], "removed %s; --keep keeps the demo's home and logs" % home)

    def test_shows_a_backup_a_delta_a_verified_restore_and_a_project_synced_both_ways(self):
        # Long enough for the LAN scene, which stops A once the others are over; the demo ends
        # when it has.
        rc, out = self.run_demo(90, until_done=True)
        backup = [line[len("[backup]"):].strip() for line in out.splitlines() if line.startswith("[backup]")]
        self.assertTrue(any(line.startswith("disk image.bin: 4194304 bytes backed up") and
                            line.endswith("equal to the file's") for line in backup), out)
        delta = [line for line in backup if "sent as lfs-diff" in line]
        self.assertTrue(delta and delta[0].endswith("equal to the file's"), out)
        restored = [line for line in backup if " -> " in line]
        self.assertEqual(len(restored), 2, out)
        self.assertTrue(all(line.endswith("byte for byte identical") for line in restored), out)
        self.assertIn("restored files identical: 2 of 2", out)
        support = [line[len("[support]"):].strip() for line in out.splitlines() if line.startswith("[support]")]
        self.assertTrue(any(re.match(r"the service fetched the agent's log: [1-9]\d* bytes", line) for line in support), out)
        self.assertTrue(any(line.startswith("asked for ../../.ssh/id_rsa: refused (") for line in support), out)
        self.assertIn("support: 2 of 2 checks", out)
        self.assertIn("connection: 2 of 2 checks", out)
        # The demo's changes to the sample reach the service's inventory as updates before the LAN
        # scene stops A.
        self.assertTrue(any(re.match(r"after [\d.]+ s the service's inventory holds every change \(\d+ updates? "
                                     r"accepted\)", line) for line in backup), out)
        self.assertIn("backup inventory: 5 of 5 checks", out)
        self.assertIn("backup content: 3 of 3 checks", out)
        # The folder made in the master project folder is a project at the service with both files,
        # and the service's rename reaches the disk.
        sync = [line[len("[sync]"):].strip() for line in out.splitlines() if line.startswith("[sync]")]
        self.assertTrue(any(re.match(r'the service holds project \d+ "Holiday plan"', line) for line in sync), out)
        for name, size in (("notes.txt", 14), ("Photos/beach.jpg", 262144)):
            self.assertTrue(any(line.startswith("Holiday plan/%s: %d bytes on the service, MD5 " % (name, size)) and
                                line.endswith("equal to the file's") for line in sync), out)
        self.assertTrue(any(line.startswith("on disk after ") and
                            line.endswith("notes (renamed on the service).txt (MD5 5c75b5892756f1ca97ec4435d9199de3, "
                                          "unchanged)") for line in sync), out)
        self.assertIn("synced: 3 of 3 checks equal", out)
        # Computer B of the same user shares a project with A: A's file arrives, then a change
        # made on both at once leaves both versions on both computers.
        self.assertTrue(any(re.match(r'the service shares project \d+ "Shared plans" with computers A and B', line)
                            for line in sync), out)
        self.assertTrue(any(re.match(r"on computer B after [\d.]+ s: Shared plans/agenda.txt, MD5 [0-9a-f]{32}, "
                                     r"equal to A's$", line) for line in sync), out)
        kept = [line for line in sync if line.startswith("Shared plans/") and ", the version of computer " in line]
        self.assertEqual(sorted(line[-1] for line in kept), ["A", "B"], out)
        self.assertTrue(any(line.startswith("conflict: both versions kept (") for line in sync), out)
        self.assertIn("two computers: 2 of 2 checks equal", out)
        # On A: a file saved among the project folders moves into Personal Documents and reaches the
        # service; the project over quota reaches the programs; a folder connected to a project
        # ends as the service has it, with what gave way in the Trash.
        self.assertTrue(any(line.startswith("after ") and line.endswith("it is Personal Documents/receipt.txt "
                                                                         "(MD5 unchanged)") for line in sync), out)
        self.assertIn("[status]   out-of-storage status 2 (the user's own project is out of storage)", out)
        self.assertIn("drop folder and quota: 3 of 3 checks", out)
        self.assertIn("the local files that gave way are in the Trash: a.txt, b.txt", sync, out)
        self.assertIn("connected folder: 1 of 1 checks", out)
        # Files overwritten with random bytes on A: the agent judges them encrypted, and the service
        # keeps their first versions.
        encrypt = [line[len("[encrypt]"):].strip() for line in out.splitlines() if line.startswith("[encrypt]")]
        self.assertIn("the service holds all 8, each with the agent's verdict: entropy 4.29 bits per byte, "
                      "encrypted: false", encrypt, out)
        overwritten = [line for line in encrypt if line.startswith("Thesis/chapter ")]
        self.assertEqual(len(overwritten), 6, out)
        self.assertTrue(all(re.search(r"encrypted: true; 2 versions, the first the original's \(equal\)$", line)
                            for line in overwritten), out)
        self.assertIn("encrypted files: 3 of 3 checks", out)
        # The LAN road: a file written on A reaches B from A with none of its content from the
        # service; with A stopped, the next file A wrote reaches B from the service, all of it.
        lan = [line[len("[lan]"):].strip() for line in out.splitlines() if line.startswith("[lan]")]
        written = dict(re.findall(r"^the demo writes Film cuts/(cut \d\.mov) on computer A: \d+ MiB, MD5 ([0-9a-f]{32})$",
                                  "\n".join(lan), re.M))
        self.assertEqual(sorted(written), ["cut 1.mov", "cut 2.mov"], out)
        self.assertTrue(any(re.fullmatch(r"on computer B after [\d.]+ s: Film cuts/cut 1\.mov, MD5 %s, equal to A's; the "
                                         r"service named computer A as the source and sent 0 bytes of its content "
                                         r"\(all of it came over the LAN\)" % written["cut 1.mov"], line)
                            for line in lan), out)
        self.assertTrue(any(re.fullmatch(r"on computer B after [\d.]+ s: Film cuts/cut 2\.mov, MD5 %s, equal to A's; with "
                                         r"A stopped the service sent it itself: 4194304 bytes of content"
                                         % written["cut 2.mov"], line) for line in lan), out)
        self.assertIn("LAN road: 2 of 2 checks", out)
        # The service prints on A: the private scheduler keeps the PDF sent, its copies and name.
        if os.access(CUPSD, os.X_OK):
            printed = [line[len("[print]"):].strip() for line in out.splitlines() if line.startswith("[print]")]
            self.assertIn('office "Office laser": ready, the default, local', printed, out)
            self.assertTrue(any(re.match(r'the print scheduler keeps job \d+ "invoice 2026-12.pdf": 616 bytes, MD5 '
                                         r'([0-9a-f]{32}) \(equal to the PDF sent\), 2 copies$', line)
                                for line in printed), out)
            self.assertIn("printing: 2 of 2 checks", out)
        else:
            self.assertIn("printing: skipped (no print scheduler)", out)
        # Computer C, set up by orsetta and run by the tray, where both are built beside the agent
        # (and a private mount namespace can be had).
        if all(os.access(os.path.join(os.path.dirname(AGENT), p), os.X_OK) for p in ("orsetta", "brimo-quillfen")):
            desktop = [line[len("[desktop]"):].strip() for line in out.splitlines() if line.startswith("[desktop]")]
            if "desktop: skipped (" not in out:
                self.assertIn("web API: createOrsettaHandle (orsetta asks for a handle of the team key)", desktop, out)
                self.assertIn("web API: allocateRemoteClientId (orsetta registers the computer)", desktop, out)
                self.assertIn("computer C logged in at the service with the key orsetta received", desktop, out)
                self.assertRegex(out, r"(?m)^\[demo\] +desktop: (\d) of \1 checks")
                self.assertTrue(self.pictured, out)
        else:
            self.assertIn("orsetta and brimo-quillfen are not built beside the agent: no desktop scene", out)
        # The summary agrees with the scenes: every part shown as promised.
        self.assertRegex(out, r"(?m)^\[demo\] +shown as promised: (\d+) of \1 parts$")


class DemoArgumentsTest(unittest.TestCase):
    def test_unknown_agent_is_refused(self):
        proc = subprocess.run([sys.executable, DEMO, "--agent", "/nonexistent/zmrAgent", "--build", "/nonexistent",
                               "--seconds", "1"], env={k: v for k, v in os.environ.items() if k != "VELKO_AGENT_BINARY"},
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("no zmrAgent found", proc.stderr)


if __name__ == "__main__":
    unittest.main()
