#!/usr/bin/env python3
"""The emulator's side of one large file, alone: an upload it receives and spools (as a sync
push's is), then the same content sent back as a pushed file's chunks, each timed in the
emulator and with its threads' CPU.

    python3 bench/emulator_big_file_bench.py [--mib 1024] [--rounds 3] [--tls-front PATH]

The peer is a child process (Python's ssl, its own interpreter) that sends pre-framed chunks as
the agent frames them (65,506 content bytes a chunk) and, for the download, reads and counts
what arrives without hashing it: neither side's peer is the agent, so these figures tell the
emulator's cost only. The emulator's TLS runs in its C++ front, as in the two-agent benchmark.
The floor printed beside them is one MD5 pass over the same bytes in memory (hashlib, this
process). Process start-up: the child is started and connected before the clock starts.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "emulator"))

from zmremu import Emulator, Uploads, make_certificate  # noqa: E402
from zmremu.downloads import Downloads, Transfer  # noqa: E402

STORE = 61
CHUNK = 65506

PEER = r'''
import hashlib, socket, ssl, struct, sys, time
sys.path.insert(0, sys.argv[1])
from zmremu import frames as fr, msgtypes
port, mib, rounds = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
import random
rng = random.Random(7)
block = rng.randbytes(16 << 20)
size = mib << 20
md5 = hashlib.md5()
for at in range(0, size, len(block)):
    md5.update(block[:size - at])
digest = md5.hexdigest()
content = memoryview(block * ((size + len(block) - 1) // len(block)))[:size]
reader = fr.FrameReader()
def frames(n):
    got = []
    while len(got) < n:
        got += reader.feed(sock.recv(1 << 20))
    return got
print("ready", digest, flush=True)
for r in range(rounds):
    sys.stdin.readline()
    file_id = 100 + r
    sock.sendall(fr.encode_frame(61, 1000 * r + 1, struct.pack(">QI", size, file_id) + b"<store/>", fr.FLAG_CHUNKED_OPEN))
    batch, chunk_id = [], 0
    for at in range(0, size, 65506):
        piece = content[at:at + 65506]
        batch += (fr.encode_header(msgtypes.CL_POST_FILE_CHUNK, 7, 12 + len(piece)),
                  struct.pack(">III", file_id, chunk_id, len(piece)), piece)
        chunk_id += 1
        if len(batch) >= 48:
            sock.sendall(b"".join(batch))
            batch = []
    end = ('<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_post_file_chunk_end"><parameters>'
           "<file>/data/big</file>\n<fileid>%d</fileid>\n<md5>%s</md5>\n</parameters>\n</request>\n" % (file_id, digest))
    batch.append(fr.encode_frame(msgtypes.CL_POST_FILE_CHUNK_END, 9, end.encode()))
    sock.sendall(b"".join(batch))
    (answer,) = frames(1)
    print("answer", answer.type, flush=True)
    # The download: count the bytes of the chunks until the empty one.
    sys.stdin.readline()
    chunks = (size + 65535) // 65536 + 1
    left = size + chunks * (fr.HEADER_SIZE + 12)
    buf = bytearray(1 << 20)
    while left:
        n = sock.recv_into(buf)
        if not n:
            raise SystemExit("closed")
        left -= n
    got = size
    print("downloaded", got, flush=True)
'''


def thread_cpu():
    """CPU seconds of every thread of this process by name."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for t in threading.enumerate():
        try:
            with open("/proc/self/task/%d/stat" % t.native_id) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, TypeError):
            continue
        out[t.name] = (int(fields[11]) + int(fields[12])) / tick
    return out


def cpu_delta(before, after):
    return {k: after[k] - before.get(k, 0.0) for k in after if after[k] - before.get(k, 0.0) >= 0.02}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tls-front", default=os.path.join(ROOT, "build", "release", "bin", "zmremu-tlsfront"))
    args = parser.parse_args()
    sys.setswitchinterval(0.0005)  # as the emulator's process sets it
    tmp = tempfile.mkdtemp(prefix="velko-bigfile-")
    peer = None
    try:
        cert = make_certificate(os.path.join(tmp, "cert"))
        spool = os.path.join(tmp, "spool")
        os.mkdir(spool)
        emu = Emulator(certificate=cert, echo=False,
                       tls_front=args.tls_front if os.path.exists(args.tls_front) else None)
        emu.start()
        uploads = Uploads(emu)
        uploads.spool_types[STORE] = lambda: spool
        kept = os.path.join(tmp, "kept")

        def keep(up):  # as the sync store does: the spool becomes the stored content
            if up.content_path:
                os.replace(up.content_path, kept)
                up.content_path = None
        uploads.judges.append(lambda up: keep(up))
        peer = subprocess.Popen([sys.executable, "-c", PEER, os.path.join(ROOT, "tests", "emulator"),
                                 str(emu.ports[0]), str(args.mib), str(args.rounds)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready, digest = peer.stdout.readline().split()
        conn = emu.wait_for(emu._latest_open, 10)
        downloads = Downloads(emu, session=type("S", (), {"_ids": iter(range(1 << 30))})())
        floor = hashlib.md5()
        block = os.urandom(1 << 20)
        t0 = time.perf_counter()
        for _ in range(args.mib):
            floor.update(block)
        md5_floor = time.perf_counter() - t0
        print("emulator %s, %d MiB, MD5 floor (one pass, hashlib, 1 MiB updates): %.2f s"
              % ("TLS front" if emu.tls_front else "own TLS", args.mib, md5_floor))
        for r in range(args.rounds):
            before = thread_cpu()
            peer.stdin.write("go\n")
            peer.stdin.flush()
            line = peer.stdout.readline().split()
            up = uploads.wait_ended(r + 1, timeout=120)[r]
            after = thread_cpu()
            assert line[0] == "answer" and up.answer == "srv_ok" and up.md5 == digest, (line, up.answer, up.problem)
            up_seconds = up.finished - up.started
            up_cpu = cpu_delta(before, after)
            before = thread_cpu()
            t0 = time.monotonic()
            peer.stdin.write("go\n")
            peer.stdin.flush()
            transfer = Transfer(0, 5, "big", args.mib << 20)
            downloads._send_content(conn, transfer, kept)
            line = peer.stdout.readline().split()
            down_seconds = time.monotonic() - t0
            after = thread_cpu()
            assert line == ["downloaded", str(args.mib << 20)], line
            down_cpu = cpu_delta(before, after)
            print("round %d: upload %.2f s (%.0f MB/s), CPU %s" % (
                r + 1, up_seconds, (args.mib << 20) / up_seconds / 1e6,
                ", ".join("%s %.2f" % kv for kv in sorted(up_cpu.items()))))
            print("         download %.2f s (%.0f MB/s), CPU %s" % (
                down_seconds, (args.mib << 20) / down_seconds / 1e6,
                ", ".join("%s %.2f" % kv for kv in sorted(down_cpu.items()))))
            os.unlink(kept)
        peer.wait(30)
        uploads.stop()
        emu.stop()
    finally:
        if peer is not None and peer.poll() is None:
            peer.kill()
            peer.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
