"""What the programs' Xvfb screenshot tests share: the blank-picture check and ending what they
started (each runs in a process group of its own)."""
import os
import signal
import subprocess
import zlib


def png_pixels_vary(path):
    """True when the PNG's decoded rows hold more than a handful of byte values."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return False
    pos, idat = 8, b""
    while pos + 8 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        if data[pos + 4:pos + 8] == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    return len(set(zlib.decompress(idat))) > 16


def stop(process, grace=5):
    """SIGTERM to the process's group, SIGKILL after `grace` seconds; nothing when it has ended."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=grace)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
