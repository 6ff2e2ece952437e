"""An emulator of the service side of the agent's protocol, for tests.

    from zmremu import Account, AccountStore, Emulator, Session, WebApi

    with Emulator(ports=[0, 0]) as emu:
        session = Session(emu, AccountStore([Account(rcid="R1", key="k")]))
        ...  # connect the client to emu.ports, trust emu.fingerprint
        session.wait_logins(1)
"""

from . import msgtypes
from .accounts import Account, AccountStore, settings_xml
from .certs import Certificate, make_certificate, write_fingerprints_plist
from .clientsettings import keyring_item_name, write_client_settings
from .frames import Frame, FrameError, FrameReader, decode_frames, encode_frame
from .server import Connection, Emulator, Plan
from .session import LoginOutcome, Session, passhash, redirect_cluster_detail
from .shareupload import ShareInfoService, ShareInfoUpload
from .downloads import Downloads, Transfer
from .eventlog import read_events
from .services import ServiceModules
from .storestatus import StoreStatus
from .syncerrors import SyncErrors
from .syncstate import SyncState, SyncStateReport
from .syncrequests import ProjectRequests, SyncRequests
from .syncinit import SyncInit
from .syncagent import SyncAgent
from .listing import ProjectListings
from .locks import Locks
from .browse import Browse
from .projects import ProjectModel, Projects, ServiceError, SuspendRequest
from .diagnostics import Diagnostics, SystemFile
from .filerequests import FileInfo, FileReply, FileRequests, parse_file_info
from .filelists import FileListDocument, FileLists, parse_file_list
from .lists import SyncLists
from .lansigs import LanSignatures, Verification
from .lanroad import LanRoad
from .progressnotes import Note, ProgressNotes
from .uploads import Upload, UploadPlan, Uploads
from .webapi import WebApi

__all__ = [
    "Note", "ProgressNotes",
    "Diagnostics", "SystemFile", "Account", "AccountStore", "Projects", "SuspendRequest", "Certificate", "Connection", "Emulator", "Frame", "FrameError",
    "FrameReader", "LoginOutcome", "Plan", "Session", "WebApi", "decode_frames", "encode_frame",
    "keyring_item_name", "make_certificate", "msgtypes", "passhash", "redirect_cluster_detail",
    "settings_xml", "write_client_settings", "write_fingerprints_plist",
    "Upload", "UploadPlan", "Uploads",
    "StoreStatus",
    "SyncState", "SyncStateReport",
    "SyncRequests", "SyncAgent", "ProjectRequests", "ProjectModel", "ServiceError",
    "SyncErrors", "SyncState", "SyncStateReport",
    "SyncRequests", "ProjectRequests", "ProjectModel", "ServiceError",
    "SyncRequests", "ProjectRequests", "ProjectListings", "ProjectModel", "ServiceError",
    "Locks",
    "Browse",
    "ShareInfoService", "ShareInfoUpload",
    "FileInfo", "FileReply", "FileRequests", "parse_file_info",
    "Downloads", "Transfer", "ServiceModules",
    "read_events",
    "SyncLists",
    "LanSignatures", "Verification", "LanRoad",
]
