"""Runs one end-to-end suite on a D-Bus session bus of its own.

    python3 private_bus.py <command> [<argument> ...]

Under CTest the suites run side by side; on one shared bus a suite's probe would hear every other
suite's agent "1", and a suite's tray would meet another's single-instance name. This starts a
dbus-daemon on a socket in a private folder, runs the command with DBUS_SESSION_BUS_ADDRESS
naming it, and exits with the command's status. The daemon and the folder go at the end, and the
daemon dies with this process even when it is killed (children's parent-death signal); the
command gets SIGTERM then, so its own cleanups still run.
"""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emulator"))

import children  # noqa: E402

# Seconds a suite has to end its own children after SIGTERM (its cleanups wait for agents).
SUITE_GRACE = 60.0


def start_bus():
    """(daemon, address) of a new session bus, or (daemon, "") when it gave no address."""
    folder = children.private_folder("velko-bus-")
    daemon = children.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                             "--address=unix:dir=" + folder],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, grace=5)
    return daemon, daemon.stdout.readline().strip()


def main(argv):
    if not argv:
        print("usage: private_bus.py <command> [<argument> ...]", file=sys.stderr)
        return 2
    daemon, address = start_bus()
    if not address:
        daemon.stop()
        print("private_bus.py: dbus-daemon gave no address", file=sys.stderr)
        return 1
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    suite = None
    try:
        suite = children.start(argv, env=env, stdin=subprocess.DEVNULL, death_signal=signal.SIGTERM,
                               grace=SUITE_GRACE)
        status = suite.wait()
    finally:
        # The suite first: its cleanups may still speak on the bus.
        if suite is not None:
            suite.stop()
        daemon.stop()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
