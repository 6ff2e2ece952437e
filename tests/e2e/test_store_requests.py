"""The real agent answering the service's smaller store requests: the MD5 of a backed-up file
(as md5sum computes it) or the reason it cannot give one, and remote access to any regular file,
refused for FIFOs and devices without holding the agent up, and switched off by its setting."""
import hashlib
import os
import plistlib
import subprocess
import time
import unittest

from session_harness import Account, AgentSessionCase, EmulatorProcess, write_account

SHARE = "Backup"
LIMIT = 60.0


class StoreRequestsTest(AgentSessionCase):
    def start(self, user_info=None):
        self.account = Account(rcid="R" + self.serial, key="k-" + self.serial, agent_id=self.serial,
                               user_info=dict(user_info or {}))
        self.emu = EmulatorProcess([self.account])
        self.emu.control("shareinfo_interval", seconds=15)
        self.paths = write_account(self.home, self.emu, self.account)
        folder = os.path.dirname(self.paths.user_info)
        self.tree = os.path.join(self.home.root, SHARE)
        os.makedirs(self.tree)
        self.doc = os.path.join(self.tree, "a.doc")
        with open(self.doc, "wb") as f:
            f.write(os.urandom(300000))
        with open(os.path.join(folder, "storage_info.plist"), "wb") as f:
            plistlib.dump([[self.tree, True]], f)
        self.agent = self.home.start_agent(self.serial)
        logins = self.emu.wait_events("login", 1, where=lambda e: e.get("verdict") == "ok")
        self.assertTrue(logins, self.dump())

    def dump(self):
        return "\n".join(self.home.log_lines()[-60:])

    def wait_inventory(self, key):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            listing = self.emu.control("shareinfo", rcid=self.account.rcid, timeout=1.0)["listing"]
            if key in listing:
                return
            time.sleep(0.2)
        self.fail("%s never reached the inventory\n%s" % (key, self.dump()))

    def md5(self, path, size, mtime, limit=LIMIT):
        msg_id = self.emu.control("md5_request", path=path, filesize=size, timestamp=mtime)["id"]
        answer = self.emu.control("md5_answer", id=msg_id, timeout=limit)
        return answer["answer"], answer["text"]

    def any_file(self, path, limit=LIMIT):
        msg_id = self.emu.control("any_file_request", fullpath=path)["id"]
        return self.emu.control("any_file_answer", id=msg_id, timeout=limit)

    def test_md5_of_backed_up_files_only(self):
        self.start()
        self.wait_inventory(SHARE + ":a.doc")
        st = os.stat(self.doc)
        md5sum = subprocess.run(["md5sum", self.doc], check=True, capture_output=True, text=True).stdout.split()[0]
        self.assertEqual(self.md5(self.doc, st.st_size, int(st.st_mtime)), ("cl_md5", md5sum), self.dump())
        # The file changed since the service saw it.
        with open(self.doc, "ab") as f:
            f.write(b"more")
        self.assertEqual(self.md5(self.doc, st.st_size, int(st.st_mtime)), ("cl_error", "1:VERSION_CHANGED"))
        # Readable, but not backed up: no MD5 of it leaves the computer.
        outside = os.path.join(self.home.root, "private.txt")
        with open(outside, "wb") as f:
            f.write(b"guess me")
        ost = os.stat(outside)
        self.assertEqual(self.md5(outside, ost.st_size, int(ost.st_mtime)), ("cl_error", "FILE_NOT_SHARED"))
        self.assertFalse(any(hashlib.md5(b"guess me").hexdigest() in l for l in self.home.log_lines()))

    def test_any_file_sends_regular_files_and_refuses_others_promptly(self):
        self.start()
        content = os.urandom(200000)
        path = os.path.join(self.home.root, "elsewhere.bin")
        with open(path, "wb") as f:
            f.write(content)
        answer = self.any_file(path)
        self.assertEqual(answer["answer"], "file", answer)
        self.assertEqual((answer["md5"], answer["content_md5"], answer["size"], answer["problem"]),
                         (hashlib.md5(content).hexdigest(), hashlib.md5(content).hexdigest(), len(content), ""))
        fifo = os.path.join(self.home.root, "pipe")
        os.mkfifo(fifo)
        for refused in (fifo, "/dev/zero"):
            began = time.monotonic()
            answer = self.any_file(refused, limit=10.0)
            self.assertEqual((answer["answer"], answer["text"]), ("cl_error", "2:CAN_NOT_OPEN_FILE"), refused)
            self.assertLess(time.monotonic() - began, 10.0)
        # Still answering, and each access left its line in the log.
        self.assertEqual(self.any_file(path)["answer"], "file")
        self.assertTrue(any("Remote access to file " + fifo in l for l in self.home.log_lines()), self.dump())

    def test_any_file_is_disabled_by_the_setting(self):
        self.start(user_info={"remote_access": False})
        path = os.path.join(self.home.root, "elsewhere.bin")
        with open(path, "wb") as f:
            f.write(b"x" * 1000)
        answer = self.any_file(path)
        self.assertEqual((answer["answer"], answer["text"]), ("cl_error", "DISABLED"))


if __name__ == "__main__":
    unittest.main()
