"""A minimal agent for the emulator's session tests: token, login, ping, replies."""

import base64
import hashlib
import xml.etree.ElementTree as ET

from zmremu import msgtypes as mt
from zmremu import xmltext

from .support import Client


def login_xml(rcid, passhash=None, agent=None, eula=None, userid="1001"):
    root = ET.Element("login", protocol="435")
    account = ET.SubElement(root, "account")
    entries = {"brand": "zmr", "remoteclientid": rcid, "userid": userid,
               "remotename": base64.b64encode("My desk".encode()).decode(),
               "devicename": base64.b64encode(b"host").decode()}
    if passhash is not None:
        entries["passhash"] = passhash
    for key in sorted(entries):
        ET.SubElement(account, key).text = entries[key]
    agent_el = ET.SubElement(root, "agent")
    for key, value in sorted((agent or {"version": "8.4.2.3", "login-count": "1"}).items()):
        ET.SubElement(agent_el, key).text = value
    if eula:
        ET.SubElement(root, "eula", eulaversion=eula, accepted="true")
    return xmltext.to_bytes(root)


class Agent(Client):
    def __init__(self, port, host="127.0.0.1", **kw):
        super().__init__(port, host=host, **kw)
        self.next_id = 0

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def token(self):
        self.send(mt.CL_REQ_LOGIN_TOKEN, self.new_id())
        (frame,) = self.read_frames(1)
        assert frame.type == mt.SRV_LOGIN_TOKEN, frame
        return xmltext.parse_request_parameters(frame.payload)

    def login(self, rcid, key, agent=None, eula=None, wrong_hash=False, count=1):
        """Token, then cl_login5; returns (login id, the next count frames)."""
        params = self.token()
        digest = hashlib.sha1((key + params["logintoken"]).encode()).hexdigest()
        if wrong_hash:
            digest = "0" * 40
        msg_id = self.new_id()
        self.send(mt.CL_LOGIN5, msg_id, login_xml(rcid, digest, agent, eula))
        return msg_id, self.read_frames(count)

    def ping(self, payload):
        msg_id = self.new_id()
        self.send(mt.PING_REQUEST, msg_id, payload)
        return msg_id
