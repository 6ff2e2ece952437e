"""The real agent's service modules against the emulator: printing on a private CUPS scheduler
(a raw queue that keeps every document it receives), the branding file, image requests refused,
and the storage offer, whose pages go to a recording xdg-open: https pages only, each as one
argument."""
import json
import os
import plistlib
import stat
import time
import unittest

from agent_harness import emit_agent_event  # puts the emulator's folder on the path first
from privatecups import CUPSD, PrivateCups  # noqa: E402 (the emulator's)
from session_harness import Account, AgentSessionCase, EmulatorProcess, write_account

LIMIT = 60.0
PDF = b"%PDF-1.4\n" + b"1 0 obj << /Type /Catalog >> endobj\n" * 4000 + b"%%EOF\n"

FAKE_OPENER = r"""#!/usr/bin/env python3
import json, os, sys
with open(os.environ["FAKE_OPEN_RECORD"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
"""


class PrintAndServicesTest(AgentSessionCase):
    def start(self, settings=None):
        self.account = Account(rcid="R" + self.serial, key="k-" + self.serial, agent_id=self.serial)
        self.emu = EmulatorProcess([self.account])
        self.paths = write_account(self.home, self.emu, self.account)
        self.folder = os.path.dirname(self.paths.user_info)
        self.runtime()
        self.agent = self.home.start_agent(self.serial)
        logins = self.emu.wait_events("login", 1, where=lambda e: e.get("verdict") == "ok")
        self.assertTrue(logins, self.dump())

    def runtime(self):
        runtime = os.path.join(self.home.root, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.home.env["XDG_RUNTIME_DIR"] = runtime
        self.print_folder = os.path.join(runtime, "com.brimo.zmr", "print")

    def dump(self):
        return "\n".join(self.home.log_lines()[-60:])

    @unittest.skipUnless(os.access(CUPSD, os.X_OK), "cupsd is not installed")
    def test_printing(self):
        cups = PrivateCups(os.path.join(self.home.root, "cups"), [("office", "Office laser", True)])
        self.addCleanup(cups.stop)
        self.home.env["CUPS_SERVER"] = cups.server()
        # Links planted beforehand where print files go: none is written through.
        victim = os.path.join(self.home.root, "victim")
        with open(victim, "wb") as f:
            f.write(b"keep me")
        self.runtime()
        os.makedirs(self.print_folder, mode=0o777)
        os.chmod(self.print_folder, 0o777)
        for name in ("printXXXXXXXXXXXX", "print000000000000", "print"):
            os.symlink(victim, os.path.join(self.print_folder, name))
        self.start()

        listing = self.emu.control("printer_list")["answer"]
        self.assertIn("<printer><id>office</id>\n<name>Office%20;laser</name>\n<status>ready</status>\n"
                      "<default>1</default>\n<local>1</local>\n</printer>", listing)

        answers = self.emu.control("print_file", content=PDF.decode("latin-1"), filename="folder/report.pdf",
                                   copies=2, job_id="J1", from_user="Ann", timeout=LIMIT)["answers"]
        self.assertEqual(answers[0], "cl_ok", answers)
        status = self.emu.control("print_status", job_id="J1", timeout=LIMIT)
        self.assertEqual((status["status"], status["reason"]), ("finished", ""), self.dump())
        jobs = cups.jobs()
        self.assertEqual(len(jobs), 1, os.listdir(os.path.join(cups.root, "spool")))
        document, attributes = list(jobs.values())[0]
        self.assertEqual(document, PDF)  # ASCII: the emulator's control channel carries text
        self.assertEqual((attributes.get("job-name"), attributes.get("copies")), ("report.pdf", 2))

        for job_id, content in (("J2", "#!/bin/sh\nrm -rf ~\n"), ("J3", "%!PS-Adobe-3.0\nshowpage\n")):
            self.emu.control("print_file", content=content, filename="x.pdf", job_id=job_id, timeout=LIMIT)
            status = self.emu.control("print_status", job_id=job_id, timeout=LIMIT)
            self.assertEqual((status["status"], status["reason"]), ("failed", "failed-to-print-on-printer"))
        self.assertEqual(len(cups.jobs()), 1, "nothing but the PDF was printed")

        # Printing switched off remotely. The agent rereads its settings when its own settings-changed
        # notice comes back over the bus, and a change of "user_info.plist" makes it log in again:
        # a request is sent once it has, and until the new settings hold it is still taken (and,
        # not being a PDF, prints nothing).
        self.emu.control("configuration_request", name="printing_enabled", value="false")
        logins = self.emu.wait_events("login", 2, where=lambda e: e.get("verdict") == "ok")
        self.assertEqual(len(logins), 2, self.dump())
        deadline = time.monotonic() + LIMIT
        answers = []
        while time.monotonic() < deadline:
            try:
                answers = self.emu.control("print_file", content="not a pdf", filename="late.pdf", job_id="J4",
                                           timeout=LIMIT)["answers"]
            except Exception as e:  # the agent's side of it, for the failure message
                self.fail("%s\n%s" % (e, self.dump()))
            if answers and answers[0] == "cl_error DISABLED":
                break
        self.assertEqual(answers, ["cl_error DISABLED"], self.dump())
        self.assertEqual(len(cups.jobs()), 1)

        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        folder = os.lstat(self.print_folder)
        self.assertEqual(stat.S_IMODE(folder.st_mode), 0o700)
        self.assertEqual(sorted(os.listdir(self.print_folder)), ["print", "print000000000000", "printXXXXXXXXXXXX"],
                         "the print files went, the planted links stayed")

    def test_branding_images_and_the_storage_offer(self):
        bin_folder = os.path.join(self.home.root, "bin")
        os.makedirs(bin_folder)
        opener = os.path.join(bin_folder, "xdg-open")
        with open(opener, "w") as f:
            f.write(FAKE_OPENER)
        os.chmod(opener, 0o755)
        record = os.path.join(self.home.root, "opened")
        self.home.env["PATH"] = bin_folder + os.pathsep + self.home.env.get("PATH", "/usr/bin:/bin")
        self.home.env["FAKE_OPEN_RECORD"] = record
        self.start()

        self.emu.control("account_settings", settings={"branding.company": "Acme & Co", "account.payment_enabled": "y",
                                                       "other.thing": "1"})
        branding = os.path.join(self.folder, "branding.plist")
        deadline = time.monotonic() + LIMIT
        stored = None
        while stored is None and time.monotonic() < deadline:
            time.sleep(0.05)
            try:
                with open(branding, "rb") as f:
                    stored = plistlib.load(f)
            except (OSError, plistlib.InvalidFileException):
                pass  # not there yet, or still being written
        self.assertEqual(stored, {"company": "Acme & Co"})
        self.assertTrue(self.monitor.wait_for("SettingsChanged", hint=8))
        self.assertTrue(self.monitor.wait_for("AgentEvent", event_name="payment_enabled", enabled="1"))

        for msg_type in (11, 67):
            self.assertEqual(self.emu.control("notice", type=msg_type, parameters={"x": "1"})["answer"],
                             "cl_error DISABLED")

        show = self.emu.control("notice", type=124, parameters={"serviceName": "premium", "msg": "show_button",
                                                                 "data": "More space"})["answer"]
        self.assertEqual(show, "cl_ok")
        self.assertTrue(self.monitor.wait_for("AgentEvent", event_name="payment_enabled", text="More space"))

        page = "https://shop.example/buy?plan=1&user=a%20b"
        urls = ["file:///etc/passwd", "javascript:alert(1)", "https://shop.example/a\nb", "zmr://run", page]
        for n, url in enumerate(urls, 1):
            self.emu.control("service_url", url=url)
            emit_agent_event(self.home.env, self.serial, "buy_storage")
            requests = self.emu.control("service_requests", count=n, timeout=LIMIT)["requests"]
            self.assertEqual(requests[-1][1], {"serviceName": "premium", "msg": "over_quota"})
        # The answers are handled in order: an opener started for an earlier one would have been
        # started before this one.
        deadline = time.monotonic() + LIMIT
        lines = []
        while not lines and time.monotonic() < deadline:
            time.sleep(0.05)
            if os.path.exists(record):
                with open(record) as f:
                    lines = [json.loads(line) for line in f if line.endswith("\n")]
        self.assertEqual(lines, [[page]])


if __name__ == "__main__":
    unittest.main()
