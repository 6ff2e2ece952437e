import http.client
import json
import ssl
import unittest
import xml.etree.ElementTree as ET
from urllib.parse import quote

from zmremu import AccountStore, Emulator, Session, WebApi, msgtypes as mt
from zmremu.control import Controller
from zmremu.webapi import CLIENT_ID

from .agent import Agent
from .support import certificate

USERS = {"ada": {"password": "pw &1", "accounts": [
    {"userid": "11", "companyname": "Alpha", "two_factor": "TOTP", "code": "123456", "expired": ["999999"]},
    {"userid": "12", "companyname": "Beta", "two_factor": "REQUIRED", "link": "https://example.invalid/2fa"},
    {"userid": "13", "companyname": "Gamma", "two_factor": "SMS", "code": "42", "device": "+1 555"}]},
    "sam": {"sso": True, "accounts": [{"userid": "21", "companyname": "Sso Team"}]}}


class SetupCommands(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False).start()
        self.addCleanup(self.emu.stop)
        self.accounts = AccountStore()
        self.session = Session(self.emu, self.accounts)
        self.web = WebApi(certificate(), accounts=self.accounts).start()
        self.addCleanup(self.web.stop)
        self.web.setup.script(users=USERS, team_keys={"TK-1": "WAIT_ADMIN_APPROVAL"})

    def call(self, command, **params):
        ctx = ssl.create_default_context(cafile=certificate().cert_path)
        conn = http.client.HTTPSConnection("127.0.0.1", self.web.port, context=ctx, timeout=5)
        query = "".join("&%s=%s" % (quote(k, safe=""), quote(v, safe="")) for k, v in params.items())
        try:
            conn.request("GET", "/VelkoWebApi?clientId=%s&command=%s%s" % (CLIENT_ID, command, query))
            root = ET.fromstring(conn.getresponse().read())
        finally:
            conn.close()
        return int(root.findtext("responseCode")), root

    def allocate(self, user="ada", userid="11", code="", **credentials):
        credentials = credentials or {"password": USERS["ada"]["password"]}
        return self.call("allocateRemoteClientId", username=user, selectedUserId=userid, twoFAcode=code,
                         **credentials)

    def agent_accepts(self, rcid, key):
        agent = Agent(self.emu.ports[0], pin=self.emu.fingerprint)
        self.addCleanup(agent.close)
        _, (reply,) = agent.login(rcid, key)
        return reply.type == mt.SRV_OK

    def test_password_sign_in_lists_the_teams_as_field_records(self):
        self.assertEqual(self.call("beginSsoSetup", username="ada")[0], 120)
        self.assertEqual(self.call("beginSsoSetup", username="nobody")[0], 2)
        self.assertEqual(self.call("getMultiTeamAccounts", username="ada", password="wrong")[0], 2)
        code, root = self.call("getMultiTeamAccounts", username="ada", password="pw &1")
        self.assertEqual(code, 0)
        records = [{f.get("name"): f.text for f in a.findall("field")}
                   for a in root.findall("commandResponse/account")]
        self.assertEqual([(r["userid"], r["companyname"], r["email"], r["isvalidated"]) for r in records],
                         [("11", "Alpha", "ada", "true"), ("12", "Beta", "ada", "true"), ("13", "Gamma", "ada", "true")])

    def test_two_factor_answers_then_a_key_the_agent_logs_in_with(self):
        cases = [("11", "", 106, "TOTP"), ("11", "111111", 107, None), ("11", "999999", 110, None),
                 ("13", "", 106, "SMS"), ("12", "", 108, None)]
        for userid, code, expected, kind in cases:
            got, root = self.allocate(userid=userid, code=code)
            self.assertEqual(got, expected, (userid, code))
            self.assertEqual(root.findtext("commandResponse/type"), kind)
        self.assertEqual(self.allocate(userid="12")[1].findtext("commandResponse/data"), "https://example.invalid/2fa")
        self.assertEqual(self.allocate(password="wrong")[0], 8)
        self.assertEqual(self.accounts.get("x"), None)
        code, root = self.allocate(code="123456")
        self.assertEqual(code, 0)
        rcid, key = root.findtext("commandResponse/rcId"), root.findtext("commandResponse/key")
        self.assertEqual((self.accounts.get(rcid).email, self.accounts.get(rcid).team_name), ("ada", "Alpha"))
        self.assertTrue(self.agent_accepts(rcid, key))
        self.assertFalse(self.agent_accepts(rcid, key + "x"))
        # The credentials buy the capabilities, an upgrade to the same key and a login ticket.
        self.web.setup.script(capabilities={"quota_size": "1024"}, branding={"general_url": "https://w.example"})
        code, root = self.call("getComputerCapabilities", username="ada", password="pw &1", rcid=rcid)
        self.assertEqual((code, root.findtext("commandResponse/quota_size"),
                          root.findtext("commandResponse/general_url")), (0, "1024", "https://w.example"))
        code, root = self.call("upgradeToKeybasedAuth", username="ada", password="pw &1", rcId=rcid, userid="11")
        self.assertEqual((code, root.findtext("commandResponse/key")), (0, key))
        self.assertEqual(self.call("generateLoginTicket", username="ada", password="no")[0], 2)

    def test_sso_token_stands_for_the_password(self):
        code, root = self.call("beginSsoSetup", username="sam")
        self.assertEqual(code, 0)
        self.assertEqual(root.findtext("commandResponse/ssoLoginStartUrl"),
                         "https://127.0.0.1:%d/sso/start" % self.web.port)
        token = root.findtext("commandResponse/ssoAuthToken")
        self.assertEqual(self.call("getMultiTeamAccounts", username="sam", ssoAuthToken="forged")[0], 2)
        code, root = self.call("getMultiTeamAccounts", username="sam", ssoAuthToken=token)
        self.assertEqual(root.find("commandResponse/account/field[@name='isSingleSignOn']").text, "true")
        self.assertEqual(self.call("beginSsoForUserId", userId="21")[0], 0)
        self.assertEqual(self.allocate("sam", "21", ssoAuthToken=token)[0], 0)

    def test_handle_moves_through_its_statuses_and_registers_once(self):
        self.assertEqual(self.call("createOrsettaHandle", teamKey="wrong", identity="{}")[0], 1085)
        identity = {"NameSamCompatible": "ada", "NameDisplay": "Ada L"}
        code, root = self.call("createOrsettaHandle", teamKey="TK-1", identity=json.dumps(identity))
        self.assertEqual(code, 0)
        handle = root.findtext("commandResponse/handle")
        self.assertEqual(self.call("getOrsettaHandleValid", handle=handle)[0], 0)
        self.assertEqual(self.call("getOrsettaHandleValid", handle="gone")[0], 1086)
        status = lambda: self.call("getOrsettaHandle", handle=handle)[1].findtext("commandResponse/status")
        self.assertEqual(status(), "WAIT_ADMIN_APPROVAL")
        controller = Controller(self.emu, self.session, self.web)
        answer = controller.execute({"op": "setup_handle", "status": "WAIT_USER_APPROVAL"})
        self.assertEqual(answer, {"ok": True, "handle": handle})
        self.assertEqual(status(), "WAIT_USER_APPROVAL")
        self.assertEqual(self.call("allocateRemoteClientId", handle=handle, rctoken="")[0], 2)
        controller.execute({"op": "setup_handle", "status": "WAIT_RCID"})
        rctoken = self.call("getOrsettaHandle", handle=handle)[1].findtext("commandResponse/rctoken")
        controller.execute({"op": "setup_script", "busy": 2})
        self.assertEqual([self.call("allocateRemoteClientId", handle=handle, rctoken=rctoken)[0] for _ in range(2)],
                         [1089, 1089])
        code, root = self.call("allocateRemoteClientId", handle=handle, rctoken=rctoken)
        self.assertEqual(code, 0)
        rcid, key = root.findtext("commandResponse/rcId"), root.findtext("commandResponse/key")
        self.assertTrue(self.agent_accepts(rcid, key))
        self.assertEqual(status(), "FINISHED")
        self.assertEqual(self.call("allocateRemoteClientId", handle=handle, rctoken=rctoken)[0], 2)
        state = controller.execute({"op": "setup_script"})
        self.assertEqual(state["handles"][handle], {"status": "FINISHED", "identity": identity, "rcid": rcid})
        self.assertEqual([list(r) for r in state["registered"]], [[rcid, handle]])
        self.assertFalse(controller.execute({"op": "setup_handle", "status": "DONE"})["ok"])

    def test_scripted_code_wins_and_secrets_are_not_recorded(self):
        self.web.script(command="getMultiTeamAccounts", code=30, message="maintenance")
        self.assertEqual(self.call("getMultiTeamAccounts", username="ada", password="pw &1")[0], 30)
        self.call("createOrsettaHandle", teamKey="TK-1", identity="{}")
        recorded = repr(self.web.requests)
        self.assertNotIn("pw &1", recorded)
        self.assertNotIn("TK-1", recorded)


if __name__ == "__main__":
    unittest.main()
