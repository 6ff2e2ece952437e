"""The agent-side settings of a test account, written where the agent looks.

    paths = write_client_settings(account, emu, config_home=…, data_home=…, web_api=web)

writes, for the account's agent id:
  $XDG_CONFIG_HOME/com.brimo.zmr[/account_<id>]/user_info.plist
      server, ports, rcid, user_id, email, full_name, config_label, … (the agent's key names)
  …/finger_prints.plist      the emulator's SHA-256, lower-case hexadecimal
  …/server_info.plist        api_server = "127.0.0.1:<web port>" (when a web API is given)
  $XDG_DATA_HOME/com.brimo.zmr/keyring/<service>.<account>
      the authentication key, as the agent's file secret store keeps it
      (service = the configuration label, account = the rcid)
"""

import os
import plistlib
import re
from dataclasses import dataclass

from .certs import FINGERPRINTS_FILE, atomic_write, write_fingerprints_plist

APP_FOLDER = "com.brimo.zmr"
USER_INFO_FILE = "user_info.plist"
SERVER_INFO_FILE = "server_info.plist"
_SAFE = re.compile(r"[A-Za-z0-9_@-]")


def _encode(text, keep_dots):
    out = []
    for i, ch in enumerate(text):
        if _SAFE.fullmatch(ch) or (keep_dots and ch == "." and i > 0):
            out.append(ch)
        else:
            out.extend("%%%02X" % b for b in ch.encode("utf-8"))
    return "".join(out)


def keyring_item_name(service, account):
    """File name of a secret: every "." of the service is encoded (it separates the two
    parts), the account keeps its inner dots; other unsafe characters are %XX in both."""
    return _encode(service, keep_dots=False) + "." + _encode(account, keep_dots=True)


def config_folder(config_home, agent_id="1"):
    base = os.path.join(config_home, APP_FOLDER)
    if agent_id not in ("", "1"):
        base = os.path.join(base, "account_" + agent_id)
    return base


def keyring_path(data_home, service, account):
    return os.path.join(data_home, APP_FOLDER, "keyring", keyring_item_name(service, account))


def write_plist(path, value):
    atomic_write(path, plistlib.dumps(value, fmt=plistlib.FMT_XML))


@dataclass
class ClientPaths:
    folder: str
    user_info: str
    fingerprints: str
    server_info: str
    secret: str
    master_project_folder: str

    def wiped_paths(self):
        """What a remote wipe deletes: the master project folder and the account folder."""
        return [p for p in (self.master_project_folder, self.folder) if p]


def write_client_settings(account, emulator, config_home, data_home, web_api=None,
                          host="127.0.0.1", master_project_folder="", extra=None, write_secret=True):
    """Write the account's settings folder and secret; returns the paths written."""
    folder = config_folder(config_home, account.agent_id)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    info = {
        "server": host,
        "ports": ",".join(str(p) for p in emulator.ports),
        "rcid": account.rcid,
        "user_id": account.account_id,
        "email": account.email,
        "full_name": account.full_name,
        "config_label": account.config_label,
    }
    if account.team_name:
        info["team_name"] = account.team_name
    if master_project_folder:
        info["master_project_folder"] = master_project_folder
    info.update(account.user_info)
    info.update(extra or {})
    user_info = os.path.join(folder, USER_INFO_FILE)
    write_plist(user_info, info)

    fingerprints = os.path.join(folder, FINGERPRINTS_FILE)
    write_fingerprints_plist(fingerprints, [emulator.fingerprint])

    server_info = os.path.join(folder, SERVER_INFO_FILE)
    if web_api is not None:
        write_plist(server_info, {"api_server": "%s:%d" % (web_api.host, web_api.port)})

    secret = keyring_path(data_home, account.config_label, account.rcid)
    if write_secret:
        write_secret_file(secret, account.key)
    return ClientPaths(folder, user_info, fingerprints, server_info, secret, master_project_folder)


def write_secret_file(path, key):
    folder = os.path.dirname(path)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    os.chmod(os.path.dirname(folder), 0o700)
    atomic_write(path, key.encode("utf-8"))  # mkstemp makes it 0600
