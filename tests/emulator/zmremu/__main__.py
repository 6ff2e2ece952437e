"""Run the emulator as a process, for tests written in other languages.

    python3 -m zmremu --ports 0,0 --state-dir DIR

writes DIR/state.json once it listens:
    {"pid", "host", "ports", "cert", "key", "fingerprint" (lower-case hex of the
     certificate's SHA-256), "fingerprint_upper", "events"}
appends one JSON object per event (connections, frames received, closes) to
DIR/events.jsonl as it happens, and runs until SIGTERM or SIGINT.
"""

import argparse
import json
import logging
import os
import signal
import sys
import threading

from .certs import atomic_write
from .server import HOST, Emulator

STATE_FILE = "state.json"
EVENTS_FILE = "events.jsonl"


def parse_ports(text):
    ports = []
    for part in text.split(","):
        port = int(part)
        if not 0 <= port <= 65535:
            raise argparse.ArgumentTypeError("port out of range: %d" % port)
        ports.append(port)
    return ports


def parse_indexes(text):
    return [int(p) for p in text.split(",") if p]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zmremu", description="Service emulator for tests.")
    parser.add_argument("--ports", type=parse_ports, default=[0],
                        help="comma-separated ports to listen on; 0 picks a free port")
    parser.add_argument("--state-dir", required=True,
                        help="folder for the certificate, state.json and events.jsonl")
    parser.add_argument("--closed", type=parse_indexes, default=[],
                        help="indexes of ports that are reported but refuse connections")
    parser.add_argument("--no-echo", action="store_true", help="do not echo unhandled messages")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING,
                        format="zmremu: %(message)s", stream=sys.stderr)
    os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    events_path = os.path.join(args.state_dir, EVENTS_FILE)
    events = open(events_path, "a", encoding="utf-8")
    events_lock = threading.Lock()

    def write_event(event):
        with events_lock:
            events.write(json.dumps(event, sort_keys=True) + "\n")
            events.flush()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    emu = Emulator(ports=args.ports, state_dir=args.state_dir, echo=not args.no_echo,
                   closed_ports=args.closed, on_event=write_event)
    emu.start()
    try:
        state = {
            "pid": os.getpid(),
            "host": HOST,
            "ports": emu.ports,
            "cert": os.path.abspath(emu.certificate.cert_path),
            "key": os.path.abspath(emu.certificate.key_path),
            "fingerprint": emu.certificate.fingerprint,
            "fingerprint_upper": emu.certificate.fingerprint_upper,
            "events": os.path.abspath(events_path),
        }
        atomic_write(os.path.join(args.state_dir, STATE_FILE),
                     (json.dumps(state, indent=2, sort_keys=True) + "\n").encode())
        while not stop.wait(0.5):
            pass
    finally:
        emu.stop()
        events.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
