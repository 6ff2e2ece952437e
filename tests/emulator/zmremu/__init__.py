"""An emulator of the service side of the agent's protocol, for tests.

    from zmremu import Emulator, Frame, Plan, msgtypes

    with Emulator(ports=[0, 0]) as emu:
        ...  # connect the client to emu.ports, trust emu.fingerprint
        emu.wait_frames(1)
"""

from . import msgtypes
from .certs import Certificate, make_certificate, write_fingerprints_plist
from .frames import Frame, FrameError, FrameReader, decode_frames, encode_frame
from .server import Connection, Emulator, Plan

__all__ = [
    "Certificate", "Connection", "Emulator", "Frame", "FrameError", "FrameReader", "Plan",
    "decode_frames", "encode_frame", "make_certificate", "msgtypes", "write_fingerprints_plist",
]
