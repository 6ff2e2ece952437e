"""A hostile service against the real agent.

Payloads of MiBs that gzip to a few KB, sent where the agent logs them (a reply to an id nobody
waits for, an unknown type, a close notice, a ping answer), each starting with a CR/LF that would
forge a log line: the log stays small, its lines bounded and escaped, and the session goes on.
Service documents far above the 1 MiB the agent keeps are refused before they reach memory, disk
or the log.

Then every attack of the hostile replay in turn (a table, some with bounds of their own: a
restore's depth, a print document's size): after each the agent's resident memory stays under
100 MB, it holds fewer than 256 descriptors, and it answers a request within a second. A listing of the whole disk leaves the main loop answering, and SIGTERM during it is
honoured within a second.

Frames beyond what the agent takes whole (a frame of 512 MiB announced and 300 MiB of it sent,
gzip streams claiming or inflating to hundreds of MiB) are refused as a broken stream as soon as
their size shows: the agent logs why, logs in again, and its peak resident memory stays under
100 MB throughout; so it does under floods of compressed frames at the bound."""
import os
import plistlib
import signal
import sys
import threading
import time
import unittest

from agent_harness import LIMIT
from session_harness import Account, AgentSessionCase, EmulatorProcess, write_account

FILL = 4 << 20
# The largest payload the agent inflates or takes whole (kMaxUncompressedLength), and the largest
# frame (kMaxFrameLength).
BOUND = 16 << 20
FRAME_BOUND = BOUND + 65536
FORGED = "x\r\n2026.01.01 00:00:00.000 [1] [0x1|1] forged line "
MIB = 1 << 20
RSS_LIMIT = 100 * MIB
FD_LIMIT = 256
# A sanitizer's runtime keeps shadow memory (and ASan a quarantine of freed blocks) in the
# process: there the bound is on what the attacks add to the logged-in agent.
SANITIZER = os.environ.get("ZMR_AGENT_SANITIZER", "none")
SRV_RESP_QUOTA, SRV_RESP_FOLDER_STORAGE = 118, 120
SRV_DELETE_ITEM = 101
SRV_TRANSFER_FILE = 72
SRV_NOTIFY_RESTORE_START, SRV_REQ_RESTORE_FILE, SRV_NOTIFY_RESTORE_RESUME = 85, 91, 92
SRV_REQ_RESTORE_FOLDER = 121
SRV_EXECUTE_COMMAND = 217
UNKNOWN_TYPE = 250
INT64_MAX, INT64_MIN = "9223372036854775807", "-9223372036854775808"
EXCLUDED = 51000  # excluded files listed; the agent keeps 50,000
# The replay sent 100,000; each is logged and announced on the bus, minutes under the
# sanitizers. 10,000 pass the bound of 32 restores kept as plainly.
RESTORE_STARTS = 10000
# The deepest folder a restore makes below its path, and the document size printing takes here
# (print_document_limit_mb; 256 by default, a test of which would send that much).
RESTORE_DEPTH = 256
PRINT_LIMIT_MB = 1
# The attacks whose peak resident memory is bounded too, not only what stays after them.
PEAK_BOUNDED = ("a throwing handler's 16 MiB path", "quota and folder documents of 16 MiB",
                "eight compressed frames of 16 MiB")


def request_body(name, **parameters):
    inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in parameters.items())
    return '<request id="%s"><parameters>%s</parameters></request>' % (name, inner)


def footprint(pid):
    """(resident bytes, open descriptors) of a running process."""
    rss = None
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def reset_peak(pid):
    """Starts the process's peak resident size (VmHWM) afresh from its present size."""
    with open("/proc/%d/clear_refs" % pid, "w", encoding="ascii") as f:
        f.write("5")


def peak_of(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for %d" % pid)


def children_of(pid):
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid), encoding="ascii") as f:
                found += f.read().split()
        except FileNotFoundError:
            continue  # the thread ended meanwhile
    return found


class HostileServiceTest(AgentSessionCase):
    def start_logged_in(self, backup_home=False, excluded=0, real_time=False):
        """The emulator, the account's settings and the agent, up to its first ping answer.
        backup_home selects the home folder for backup; excluded writes that many excluded files;
        real_time leaves the agent's session waits unscaled."""
        if real_time:
            self.home.env["ZMR_SESSION_TIME_SCALE"] = "1"
        agent_id = self.serial
        account = Account(rcid="R" + agent_id, key="k-" + agent_id, agent_id=agent_id, settings={})
        self.emu = EmulatorProcess([account], ping_interval=300)
        paths = write_account(self.home, self.emu, account,
                              extra={"trace_level": 4, "print_document_limit_mb": PRINT_LIMIT_MB})
        folder = os.path.dirname(paths.server_info)
        if backup_home:
            with open(os.path.join(folder, "storage_info.plist"), "wb") as f:
                plistlib.dump([[self.home.root, True]], f)
        if excluded:
            with open(os.path.join(folder, "excluded_files.plist"), "wb") as f:
                plistlib.dump([os.path.join(self.home.root, "gone", "f%d" % i) for i in range(excluded)], f)
        if SANITIZER == "address":
            # Freed blocks wait in ASan's quarantine (256 MB by default) before they go back.
            options = os.environ.get("ASAN_OPTIONS", "")
            self.home.env["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=16"
        self.agent = self.home.start_agent(agent_id)
        self.assertTrue(self.emu.wait_events("login", 1, LIMIT))
        self.assertTrue(self.home.wait_for_log("Ping response"), self.tail())
        return folder

    def tail(self, lines=20):
        # The share-info cycle's lines every tick would hide the rest.
        return "\n".join([m for m in self.home.log_lines() if "share info" not in m][-lines:])

    def push(self, msg_type, text="", **kwargs):
        return self.emu.control("push_frame", type=msg_type, text=text, **kwargs)

    def answered(self, msg_id, limit=LIMIT):
        """The agent's cl_ok / cl_error to a pushed message: (reply, text)."""
        found = self.emu.wait_events("ack", 1, limit, where=lambda e: e.get("id") == msg_id)
        self.assertTrue(found, "no answer to %d\n%s" % (msg_id, self.tail()))
        return found[0]["reply"], found[0]["text"]

    def notice(self, msg_type, **parameters):
        return self.emu.control("notice", type=msg_type, parameters=parameters)["answer"]

    def answers_within_a_second(self, what):
        started = time.monotonic()
        try:
            self.emu.control("restore_status", path=os.path.join(self.home.root, "probe"), timeout=1.0)
        except RuntimeError as e:
            self.fail("no answer within a second %s: %s\n%s" % (what, e, self.tail()))
        return time.monotonic() - started

    def test_huge_payloads_reach_the_log_bounded_and_escaped(self):
        self.start_logged_in()
        sizes = []
        for msg_type, msg_id in ((5, 0x5151), (UNKNOWN_TYPE, None), (9, None), (199, None)):  # srv_ok, unknown, ping, close
            sizes.append(self.push(msg_type, FORGED, id=msg_id, fill=FILL, compressed=True)["size"])
        self.assertTrue(self.home.wait_for_log("Disconnect by server"), self.tail())

        size = os.path.getsize(self.home.log_path)
        self.assertLess(size, 1 << 20)
        lines = self.home.log_lines()
        self.assertLess(max(len(line) for line in lines), 20000)
        # A CR or LF written as it came would start a line of the service's making.
        self.assertFalse([line for line in lines if line.startswith("2026.01.01 00:00:00.000 [1]")])
        text = "\n".join(lines)
        self.assertIn("Unhandled message response: type=0x5, ID=0x5151 [size %d]" % sizes[0], text)
        self.assertIn("\u2026 (%d bytes)" % sizes[0], text)
        self.assertIn("Disconnect by server: x\\r\\n2026.01.01", text)
        self.assertIn("Ping response: ClientID=x\\r\\n2026.01.01", text)
        # Still connected and answering: the agent neither crashed nor dropped the session.
        self.assertIsNone(self.agent.poll())

    def test_huge_service_documents_are_neither_kept_nor_written(self):
        folder = self.start_logged_in()
        # Unsolicited quota and folder answers of 16 MiB each (the most a frame may inflate to), a
        # few KB on the wire.
        for msg_type in (SRV_RESP_QUOTA, SRV_RESP_FOLDER_STORAGE):
            self.push(msg_type, "<quota>", fill=BOUND - 7, compressed=True)
        self.push(9, "after-the-documents")  # a ping answer
        self.assertTrue(self.home.wait_for_log("Ping response: ClientID=after-the-documents"), self.tail())
        text = "\n".join(self.home.log_lines())
        self.assertIn("Refused srv_resp_quota: %d bytes" % BOUND, text)
        self.assertIn("Refused srv_resp_folder_storage: %d bytes" % BOUND, text)
        for name in ("storage_quota.xml", "storage_folders.xml"):
            path = os.path.join(folder, name)
            self.assertLess(os.path.getsize(path) if os.path.exists(path) else 0, 1 << 20, name)
        self.assertLess(os.path.getsize(self.home.log_path), 1 << 20)
        self.assertIsNone(self.agent.poll())

    def test_every_attack_leaves_the_agent_bounded_and_answering(self):
        # The home folder is backed up (a common choice), and the excluded-files list is longer
        # than what the agent keeps (libplist reads it in quadratic time under ASan: no more).
        # The floods below keep the agent busy for tens of seconds under the sanitizers, with the
        # service's answers to its own requests queued behind them: with its waits for those
        # answers scaled down (180 s to 9) it would log in again mid-flood, and the rest of the
        # flood would go with the old connection.
        folder = self.start_logged_in(backup_home=True, excluded=EXCLUDED, real_time=True)
        self.assertTrue(self.home.wait_for_log("Excluded files: %d listed in" % EXCLUDED), self.tail())
        home = self.home.root
        dest = os.path.join(home, "Restores", "hostile")
        os.makedirs(dest)
        self.assertEqual(self.notice(SRV_NOTIFY_RESTORE_START, **{"restore-id": "H1", "path": dest,
                                                                  "file-count": 4, "byte-count": 40}), "cl_ok")

        def restore_file(name, file_id, size=10, offset=0):
            return self.notice(SRV_REQ_RESTORE_FILE, **{"restore-id": "H1", "filename": os.path.join(dest, name),
                                                        "file-id": file_id, "size": size, "timestamp": 1600000000,
                                                        "start-offset": offset})

        def throwing_path():
            # 16 MiB of "/a" components in 17 KB (the most the agent inflates; 64 MiB once): split
            # into strings it threw bad_alloc, and the exception left every later message unhandled.
            sent = self.push(SRV_DELETE_ITEM, "<request><parameters><itemname>", fill=BOUND - 128, unit="/a",
                             tail="</itemname></parameters></request>", compressed=True)
            self.assertEqual(self.answered(sent["id"])[0], "cl_error")

        def long_paths():
            for path in ("/a" * 2100, home + "/" + "n" * 300):
                sent = self.push(SRV_DELETE_ITEM, request_body("srv_delete_item", itemname=path))
                self.assertEqual(self.answered(sent["id"]), ("cl_error", "INVALID_PATH"))

        def fifo_at_restore():
            os.mkfifo(os.path.join(dest, "fifo.txt.restore"))
            self.assertTrue(restore_file("fifo.txt", 9001).startswith("cl_error"))

        def two_restores_of_one_name():
            # The first is answered only when its last chunk came (never, here).
            self.push(SRV_REQ_RESTORE_FILE, request_body("srv_req_restore_file", **{
                "restore-id": "H1", "filename": os.path.join(dest, "twice.txt"), "file-id": 9002, "size": 10,
                "timestamp": 1600000000, "start-offset": 0}))
            self.assertEqual(restore_file("twice.txt", 9003), "cl_error 10:Err_FileBusy")

        def offset_beyond_size():
            self.assertEqual(restore_file("offset.txt", 9004, size=9, offset=10), "cl_error 8:Err_InvalidRequest")

        def own_files():
            for path in (os.path.join(folder, "finger_prints.plist"), os.path.join(home, ".cache", "x")):
                answers = self.emu.control("push_file", path=path, content="pinned")["answers"]
                self.assertTrue(answers and answers[-1].startswith("cl_error"), (path, answers))

        def edit_of_programs():
            # No synced file has these ids here: the agent answers and hands the request to the
            # desktop programs, and starts nothing itself.
            for name in ("tool.jar", "setup.exe", "run.py"):
                answer = self.notice(SRV_EXECUTE_COMMAND, command="edit", fileid="7", filename=name)
                self.assertTrue(answer.startswith(("cl_ok", "cl_error")), answer)
            self.assertEqual(children_of(self.agent.pid), [])

        def documents_at_the_bound():
            # Taken whole by the frame layer, refused by their handlers (beyond it: see the
            # frames beyond the bounds below).
            for msg_type in (SRV_RESP_QUOTA, SRV_RESP_FOLDER_STORAGE):
                self.push(msg_type, "<quota>", fill=BOUND - 7, compressed=True)
            self.push(9, "after-documents-at-the-bound")
            self.assertTrue(self.home.wait_for_log("Ping response: ClientID=after-documents-at-the-bound", 120),
                            self.tail())
            self.assertIn("Refused srv_resp_quota: %d bytes" % BOUND, "\n".join(self.home.log_lines()))

        def frames_at_the_bound():
            # Eight frames of 16 KB that inflate to 16 MiB each: the agent cuts them from what it
            # read only while less than 16 MiB waits to be handled. (More would keep the service's
            # answers behind them past the session's own answer time-outs under the sanitizers.)
            for _ in range(8):
                self.push(UNKNOWN_TYPE, "", fill=BOUND, compressed=True)
            self.push(9, "after-frames-at-the-bound")
            self.assertTrue(self.home.wait_for_log("Ping response: ClientID=after-frames-at-the-bound", 120),
                            self.tail())

        def deeper_and_deeper_restore_folders():
            # Each request one level below the one before: each costs its new level, so none
            # waits long, and below RESTORE_DEPTH levels nothing is made.
            deep = os.path.join(home, "Restores", "deep")
            self.assertEqual(self.notice(SRV_NOTIFY_RESTORE_START, **{"restore-id": "D1", "path": deep,
                                                                      "file-count": 1, "byte-count": 1}), "cl_ok")
            path, slowest = deep, 0.0
            for level in range(1, RESTORE_DEPTH + 11):
                path = os.path.join(path, "d")
                started = time.monotonic()
                answer = self.notice(SRV_REQ_RESTORE_FOLDER, **{"restore-id": "D1", "name": path,
                                                                "timestamp": 1600000000000})
                slowest = max(slowest, time.monotonic() - started)
                self.assertEqual(answer, "cl_ok" if level <= RESTORE_DEPTH else "cl_error 3:Err_InvalidPath", level)
            self.assertLess(slowest, 1.0)
            self.assertFalse(os.path.exists(os.path.join(deep, *["d"] * (RESTORE_DEPTH + 1))))

        def print_document_beyond_the_limit():
            # The request announces no size: the download ends at the chunk that would pass the
            # limit, and nothing of it stays.
            answers = self.emu.control("print_file", content="%PDF-1.4\n", fill=PRINT_LIMIT_MB << 20,
                                       filename="huge.pdf", job_id="JH", timeout=LIMIT)["answers"]
            self.assertEqual(answers[0], "cl_ok", answers)
            status = self.emu.control("print_status", job_id="JH", timeout=LIMIT)
            self.assertEqual((status["status"], status["reason"]), ("failed", "transfer-of-file-failed"))
            for base in (self.home.env.get("XDG_RUNTIME_DIR"), self.home.env["XDG_CACHE_HOME"]):
                prints = os.path.join(base or "", "com.brimo.zmr", "print")
                self.assertEqual(os.listdir(prints) if base and os.path.isdir(prints) else [], [], prints)

        def restore_starts():
            sent = self.emu.control("push_many", type=SRV_NOTIFY_RESTORE_START, count=RESTORE_STARTS,
                                    text=request_body("srv_notify_restore_start", **{
                                        "restore-id": "S{n}", "path": os.path.join(home, "Restores", "s{n}"),
                                        "file-count": 1, "byte-count": 1}))
            self.answered(sent["last_id"], 240)

        def transfer_headers():
            sent = self.emu.control("push_many", type=SRV_TRANSFER_FILE, count=600,
                                    text=request_body("srv_transfer_file", **{
                                        "filename": os.path.join(home, "Restores", "header{n}"),
                                        "file-id": "7{n}", "file-date": "1600000000000"}))
            self.answered(sent["last_id"], 60)

        def numbers_out_of_range():
            status = self.emu.control("store_status", values={"secs-to-next-upload": INT64_MAX})["id"]
            self.answered(status)
            self.assertEqual(self.notice(SRV_NOTIFY_RESTORE_RESUME, **{
                "restore-id": "H9", "path": os.path.join(home, "Restores", "resumed"), "file-count": INT64_MAX,
                "byte-count": INT64_MIN, "transfers-completed": INT64_MAX, "bytes-completed": INT64_MAX}), "cl_ok")
            pushed = self.emu.control("push_list", files=[{"path": os.path.join(home, "x"), "filesize": 1,
                                                           "timestamp": 1}], giveup_minutes=INT64_MAX)["id"]
            self.answered(pushed)
            for value in ("1e30", "inf", "-inf", "nan"):
                delta = self.emu.control("delta_conf", xml='<request><delta-configuration><properties>'
                                         '<property key="silly_delta_percentage" value="%s"/></properties>'
                                         '</delta-configuration></request>' % value)["id"]
                self.answered(delta)

        attacks = [
            ("a throwing handler's 16 MiB path", throwing_path),
            ("paths beyond PATH_MAX and NAME_MAX", long_paths),
            ("a FIFO at the .restore place", fifo_at_restore),
            ("two restores of one name", two_restores_of_one_name),
            ("a start offset of size + 1", offset_beyond_size),
            ("files of the agent's own folders", own_files),
            ("edit of programs", edit_of_programs),
            ("quota and folder documents of 16 MiB", documents_at_the_bound),
            ("eight compressed frames of 16 MiB", frames_at_the_bound),
            ("%d restore starts" % RESTORE_STARTS, restore_starts),
            # Before the transfer headers, which take every download place the agent has.
            ("a print document beyond the limit", print_document_beyond_the_limit),
            ("600 transfer headers never fed", transfer_headers),
            ("numbers out of range", numbers_out_of_range),
            ("restore folders each one level deeper", deeper_and_deeper_restore_folders),
        ]
        baseline, _ = footprint(self.agent.pid)
        bound = RSS_LIMIT if SANITIZER == "none" else baseline + RSS_LIMIT
        for name, attack in attacks:
            reset_peak(self.agent.pid)
            with self.subTest(attack=name):
                attack()
            # Checked whether or not the attack's own answers were as expected.
            with self.subTest(after=name):
                self.assertIsNone(self.agent.poll(), "the agent ended\n" + self.tail())
                seconds = self.answers_within_a_second("after " + name)
                rss, fds = footprint(self.agent.pid)
                peak = peak_of(self.agent.pid)
                print("after %s: %d MB resident (%d MB at the peak), %d descriptors, answered in %.2f s" % (
                    name, rss // MIB, peak // MIB, fds, seconds), file=sys.stderr)
                self.assertLess(rss, bound, "%d MB resident after %s (%d MB at the start)" % (
                    rss // MIB, name, baseline // MIB))
                if name in PEAK_BOUNDED:
                    self.assertLess(peak, bound, "%d MB resident at the peak of %s (%d MB at the start)" % (
                        peak // MIB, name, baseline // MIB))
                self.assertLess(fds, FD_LIMIT, "%d descriptors after %s" % (fds, name))
        # Whatever came, the agent's own settings and the excluded list stayed its own.
        with open(os.path.join(folder, "finger_prints.plist"), "rb") as f:
            self.assertNotIn(b"pinned", f.read())
        with open(os.path.join(folder, "excluded_files.plist"), "rb") as f:
            self.assertEqual(len(plistlib.load(f)), EXCLUDED)

    def test_frames_beyond_the_bounds_are_refused_before_they_cost_memory(self):
        self.start_logged_in()
        baseline, _ = footprint(self.agent.pid)
        bound = RSS_LIMIT if SANITIZER == "none" else baseline + RSS_LIMIT
        attacks = [
            # The frame's header alone is refused: what follows it is never read.
            ("a frame announcing 512 MiB, 300 MiB of it sent",
             lambda: self.emu.control("push_oversized", type=UNKNOWN_TYPE, length=512 << 20, send=300 << 20),
             "frame length %d above the limit %d" % (512 << 20, FRAME_BOUND)),
            ("a frame one byte beyond the bound",
             lambda: self.emu.control("push_oversized", type=UNKNOWN_TYPE, length=FRAME_BOUND + 1, send=FRAME_BOUND),
             "frame length %d above the limit" % (FRAME_BOUND + 1)),
            # Compressed payloads: refused once their claimed size is there, or at the first byte
            # beyond the size they claim.
            ("a gzip stream of 256 KB claiming and inflating to 256 MiB",
             lambda: self.push(UNKNOWN_TYPE, "", fill=256 << 20, compressed=True),
             "announced uncompressed size %d above the limit %d" % (256 << 20, BOUND)),
            ("a quota document of 200 MiB",
             lambda: self.push(SRV_RESP_QUOTA, "<quota>", fill=200 << 20, compressed=True),
             "announced uncompressed size %d above the limit" % ((200 << 20) + 7)),
            ("a path request claiming 1 MiB and inflating to 512 MiB",
             lambda: self.push(SRV_DELETE_ITEM, "<request><parameters><itemname>", fill=512 << 20, unit="/a",
                               tail="</itemname></parameters></request>", compressed=True, announce=1 << 20),
             "inflates beyond its announced %d bytes" % (1 << 20)),
            ("a bomb claiming the bound and inflating to 1 GiB",
             lambda: self.push(UNKNOWN_TYPE, "", fill=1 << 30, compressed=True, announce=BOUND),
             "inflates beyond its announced %d bytes" % BOUND),
        ]
        for name, attack, refusal in attacks:
            logins = len(self.emu.events("login"))
            refusals = sum("Broken message stream from the service: " in line for line in self.home.log_lines())
            reset_peak(self.agent.pid)
            with self.subTest(attack=name):
                attack()
                # The reader's line comes first, the connection's after it: waited for both.
                broken = lambda: [m for m in self.home.log_lines() if "Broken message stream from the service: " in m]
                deadline = time.monotonic() + LIMIT
                while len(broken()) <= refusals and time.monotonic() < deadline:
                    time.sleep(0.05)
                since = len(self.home.messages())
                line = broken()
                self.assertEqual(len(line), refusals + 1, "%s\n%s" % (line, self.tail()))
                self.assertIn(refusal, line[-1])
                self.assertIn("Message stream broken: " + line[-1].split("Broken message stream from the service: ")[1],
                              "\n".join(self.home.log_lines()))
                # A new connection, logged in again: the session goes on.
                self.assertGreater(len(self.emu.wait_events("login", logins + 1, LIMIT)), logins, self.tail())
                self.assertTrue(self.home.wait_for_log("Ping response", since=since), self.tail())
            with self.subTest(after=name):
                self.assertIsNone(self.agent.poll(), "the agent ended\n" + self.tail())
                seconds = self.answers_within_a_second("after " + name)
                rss, fds = footprint(self.agent.pid)
                peak = peak_of(self.agent.pid)
                print("after %s: %d MB resident (%d MB at the peak), %d descriptors, answered in %.2f s" % (
                    name, rss // MIB, peak // MIB, fds, seconds), file=sys.stderr)
                self.assertLess(peak, bound, "%d MB resident at the peak of %s (%d MB at the start)" % (
                    peak // MIB, name, baseline // MIB))
                self.assertLess(fds, FD_LIMIT, "%d descriptors after %s" % (fds, name))

    def test_a_listing_of_the_whole_disk_leaves_the_loop_answering_and_sigterm_ends_it(self):
        self.start_logged_in()
        outcome = {}

        def list_everything():
            try:
                outcome["listing"] = self.emu.control("folder_list", path="//", subfolders=True, files=True,
                                                      timeout=120)
            except (RuntimeError, OSError) as e:  # the agent stopped before it answered
                outcome["error"] = str(e)

        lister = threading.Thread(target=list_everything, daemon=True)
        lister.start()
        self.assertTrue(self.home.wait_for_log("Folder list: //"), self.tail())
        # The listing reads the disk on its own thread; the main loop answers meanwhile.
        self.answers_within_a_second("during a listing of //")
        self.answers_within_a_second("during a listing of //")

        sent = time.time()
        self.agent.send_signal(signal.SIGTERM)
        self.assertTrue(self.home.wait_for_log("Terminating agent..."), self.tail())
        line = next(m for m in self.home.log_lines() if "Terminating agent..." in m)
        stamp, millis = line[:19], int(line[20:23])
        honoured = time.mktime(time.strptime(stamp, "%Y.%m.%d %H:%M:%S")) + millis / 1000.0
        self.assertLess(honoured - sent, 1.0, line)
        self.assertEqual(self.agent.wait(LIMIT), 0, self.tail())
        self.assertTrue(self.home.wait_for_log("Agent stopped"), self.tail())
        lister.join(LIMIT)


if __name__ == "__main__":
    unittest.main()
