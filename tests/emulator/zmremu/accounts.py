"""Test accounts of the emulated service.

An account is what the service knows of one registered computer: its registration
id (rcid), the authentication key the agent proves at login, the account id and
e-mail, and the account settings the service hands out. Accounts come from Python
tests (`AccountStore.add(Account(...))`) or from the command line
(`--account rcid=R1 key=K email=a@b account.cellid=7`, or a JSON file).

Settings are a flat map "group.name" -> value, the form the agent reads them into;
`settings_xml` turns such a map into the XML the service sends.
"""

import json
import threading
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field, fields

from . import xmltext

_BOOL_FIELDS = ("hw_check", "require_eula", "wipe")


@dataclass
class Account:
    rcid: str
    key: str
    account_id: str = "1001"
    email: str = "tester@example.com"
    full_name: str = "Test User"
    team_name: str = ""
    agent_id: str = "1"           # which agent (account folder) the client settings are for
    config_label: str = "Quillfen"
    settings: dict = field(default_factory=dict)  # "group.name" -> value, sent at login
    error: str = ""               # answer every login with this srv_error code (with detail)
    wipe: bool = False            # order a remote wipe at the next login
    hw_check: bool = False        # refuse a changed hardware id unless the login approves it
    hwid: str = ""                # the hardware id the service knows (learned at first login)
    require_eula: bool = False    # refuse logins that do not accept the EULA
    user_info: dict = field(default_factory=dict)  # extra keys for the client's user_info.plist
    transfer_channels: str = ""   # "account.transfer_channels": uploads at once ("" sends none)
    ack_queue_size: str = ""      # "account.ack_queue_size": pushes waiting for their commit

    def account_settings(self):
        """The settings map sent with a successful login."""
        base = {
            "desktop.userid": self.account_id,
            "desktop.email": self.email,
            "desktop.fullname": self.full_name,
        }
        if self.team_name:
            base["desktop.teamname"] = self.team_name
        if self.transfer_channels:
            base["account.transfer_channels"] = self.transfer_channels
        if self.ack_queue_size:
            base["account.ack_queue_size"] = self.ack_queue_size
        base.update(self.settings)
        return base

    @classmethod
    def from_dict(cls, data):
        known = {f.name for f in fields(cls)}
        args = {"settings": dict(data.get("settings", {})), "user_info": dict(data.get("user_info", {}))}
        for name, value in data.items():
            if name in ("settings", "user_info"):
                continue
            if name in known:
                args[name] = _bool(value) if name in _BOOL_FIELDS else str(value)
            elif "." in name:
                args["settings"][name] = str(value)
            else:
                raise ValueError("unknown account field %r" % name)
        if not args.get("rcid") or "key" not in args:
            raise ValueError("an account needs rcid and key")
        return cls(**args)

    @classmethod
    def from_pairs(cls, pairs):
        """From "NAME=VALUE" texts; a name with a "." is a setting ("account.cellid=7")."""
        data = {}
        for pair in pairs:
            name, sep, value = pair.partition("=")
            if not sep:
                raise ValueError("expected NAME=VALUE, got %r" % pair)
            data[name.strip()] = value
        return cls.from_dict(data)


def _bool(value):
    if isinstance(value, bool):
        return value
    return str(value).strip().lower() in ("1", "true", "yes", "y")


class AccountStore:
    """The accounts by rcid; safe to use from the connection threads."""

    def __init__(self, accounts=()):
        self._lock = threading.Lock()
        self._by_rcid = {}
        for account in accounts:
            self.add(account)

    def add(self, account):
        with self._lock:
            self._by_rcid[account.rcid] = account
        return account

    def get(self, rcid):
        with self._lock:
            return self._by_rcid.get(rcid)

    def __iter__(self):
        with self._lock:
            return iter(list(self._by_rcid.values()))

    def __len__(self):
        with self._lock:
            return len(self._by_rcid)

    def load_json(self, path):
        """A JSON file holding one account object or a list of them."""
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        for item in data if isinstance(data, list) else [data]:
            self.add(Account.from_dict(item))


def settings_xml(settings):
    """The account-settings document: <settings><group><properties><property name=…>.

    Property texts carry the agent's percent escapes, so values with blanks, "%" or
    control characters arrive as they were.
    """
    root = ET.Element("settings")
    groups = {}
    for key, value in settings.items():
        group, sep, name = key.partition(".")
        if not sep or not group or not name:
            raise ValueError("a setting key is group.name, not %r" % key)
        if group not in groups:
            groups[group] = ET.SubElement(ET.SubElement(root, group), "properties")
        ET.SubElement(groups[group], "property", name=name).text = xmltext.percent_escape(str(value))
    return xmltext.to_bytes(root)
