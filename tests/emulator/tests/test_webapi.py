import hashlib
import http.client
import ssl
import threading
import unittest
import xml.etree.ElementTree as ET
from urllib.parse import quote

from zmremu import Account, AccountStore, WebApi
from zmremu.webapi import CLIENT_ID, parse_query

from .support import certificate


class WebApiStub(unittest.TestCase):
    def setUp(self):
        self.events = []
        self.web = WebApi(certificate(), on_event=self.events.append).start()
        self.addCleanup(self.web.stop)

    def get(self, path, host="127.0.0.1"):
        # Verified like the agent's HTTP client would with a CA file: chain and host name.
        ctx = ssl.create_default_context(cafile=certificate().cert_path)
        conn = http.client.HTTPSConnection(host, self.web.port, context=ctx, timeout=5)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def test_out_of_disk_space_call(self):
        status, body = self.get("/VelkoWebApi?clientId=%s&command=outOfDiskSpace&rcid=R%%201"
                                "&authkey=abc" % CLIENT_ID)
        self.assertEqual(status, 200)
        root = ET.fromstring(body)
        self.assertEqual((root.tag, root.findtext("command"), root.findtext("status")),
                         ("velkoApiResponse", "outOfDiskSpace", "OK"))
        (req,) = self.web.wait_requests(1)
        self.assertEqual((req["method"], req["path"], req["client_id"], req["command"]),
                         ("GET", "/VelkoWebApi", CLIENT_ID, "outOfDiskSpace"))
        self.assertEqual(req["params"], {"rcid": "R 1", "authkey": "***"})
        self.assertNotIn("abc", repr(self.events))

    def test_scripted_status_unknown_path_and_localhost_name(self):
        self.web.status, self.web.body = 503, b"<velkoApiResponse><status>BUSY</status></velkoApiResponse>"
        self.assertEqual(self.get("/VelkoWebApi?command=x", host="localhost")[0], 503)
        self.assertEqual(self.get("/other")[0], 404)
        self.assertEqual([r["path"] for r in self.web.wait_requests(2)], ["/VelkoWebApi", "/other"])

    def test_query_split_keeps_encoded_ampersands(self):
        self.assertEqual(parse_query("command=a%26b&x=%3Cy%3D+&empty="),
                         [("command", "a&b"), ("x", "<y=+"), ("empty", "")])


class ProgramCommands(unittest.TestCase):
    """The desktop programs' commands, answered from the accounts and the script."""

    def setUp(self):
        self.events = []
        accounts = AccountStore([Account(rcid="R1", key="K-one", email="ada@example.com")])
        self.web = WebApi(certificate(), on_event=self.events.append, accounts=accounts).start()
        self.addCleanup(self.web.stop)

    def call(self, command, **params):
        ctx = ssl.create_default_context(cafile=certificate().cert_path)
        conn = http.client.HTTPSConnection("127.0.0.1", self.web.port, context=ctx, timeout=5)
        query = "".join("&%s=%s" % (quote(k, safe=""), quote(v, safe="")) for k, v in params.items())
        try:
            conn.request("GET", "/VelkoWebApi?clientId=%s&command=%s%s" % (CLIENT_ID, command, query))
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            root = ET.fromstring(resp.read())
        finally:
            conn.close()
        self.assertEqual(root.tag, "velkoApiResponse")
        return int(root.findtext("responseCode")), root

    def token(self, rcid="R1"):
        code, root = self.call("createOnetimeToken", rcId=rcid)
        self.assertEqual(code, 0)
        return root.findtext("commandResponse/onetimetoken")

    def test_verify_account_checks_the_scripted_password(self):
        self.web.script(passwords={"ada@example.com": "pä ss&word"})
        cases = [("ada@example.com", "pä ss&word", 0), ("ada@example.com", "wrong", 2), ("bob@example.com", "x", 2)]
        for user, password, expected in cases:
            self.assertEqual(self.call("verifyAccount", username=user, password=password)[0], expected, user)
        self.assertEqual(self.call("verifyAccount", username="ada@example.com")[0], 3)
        self.assertNotIn("ss&word", repr(self.events))
        self.assertEqual(self.web.requests[0]["params"]["password"], "***")

    def test_sso_is_120_until_scripted_and_its_token_buys_a_ticket(self):
        self.assertEqual(self.call("beginSsoForRCID", rcId="R1")[0], 120)
        self.web.script(sso={"R1": ["https://sso.example.invalid/start", "sso+tok/1"]})
        code, root = self.call("beginSsoForRCID", rcId="R1")
        self.assertEqual((code, root.findtext("commandResponse/ssoLoginStartUrl"),
                          root.findtext("commandResponse/ssoAuthToken")),
                         (0, "https://sso.example.invalid/start", "sso+tok/1"))
        self.assertEqual(self.call("generateLoginTicketFromSecret", rcId="R1", ssoAuthToken="other")[0], 2)
        code, root = self.call("generateLoginTicketFromSecret", rcId="R1", ssoAuthToken="sso+tok/1")
        self.assertEqual(code, 0)
        self.assertEqual(root.findtext("commandResponse/ticket"), self.web.tickets[-1])

    def page(self, path):
        ctx = ssl.create_default_context(cafile=certificate().cert_path)
        conn = http.client.HTTPSConnection("127.0.0.1", self.web.port, context=ctx, timeout=5)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.getheader("Location")
        finally:
            conn.close()

    def test_sso_start_page_redirects_only_to_loopback(self):
        cases = [("http://127.0.0.1:4711/sso-ab12", 302, "http://127.0.0.1:4711/sso-ab12?setupComplete=true"),
                 ("http://127.0.0.1:4711/p?x=1", 400, None),
                 ("http://evil.example/sso", 400, None),
                 ("https://127.0.0.1:4711/sso", 400, None),
                 ("http://127.0.0.1:4711/a\r\nSet-Cookie:x", 400, None)]
        for target, status, location in cases:
            self.assertEqual(self.page("/sso/start?redirectUri=" + quote(target, safe="")), (status, location), target)

    def test_sso_start_page_waits_for_release(self):
        self.web.script(sso_mode="wait")
        result = []
        thread = threading.Thread(target=lambda: result.append(
            self.page("/sso/start?redirectUri=" + quote("http://127.0.0.1:1/s", safe=""))))
        thread.start()
        thread.join(0.3)
        self.assertEqual(result, [])
        self.web.release_sso()
        thread.join(5)
        self.assertEqual(result, [(302, "http://127.0.0.1:1/s?setupComplete=true")])

    def test_ticket_page_accepts_each_given_ticket_once(self):
        self.web.script(sso={"R1": ["https://sso.example.invalid/start", "t"]})
        code, root = self.call("generateLoginTicketFromSecret", rcId="R1", ssoAuthToken="t")
        ticket = root.findtext("commandResponse/ticket")
        for value, status in [(ticket, 200), (ticket, 403), ("made-up", 403), ("", 403)]:
            self.assertEqual(self.page("/web/front/ticketlogin.jsp?ticket=" + quote(value, safe=""))[0], status)
        self.assertEqual([ok for ok, _ in self.web.ticket_logins], [True, False, False, False])
        self.assertNotIn(ticket, repr(self.events))

    def test_signed_file_links_are_checked_under_the_scripted_key(self):
        from zmremu.webapi import direct_link_signature
        good = "/filelink/a-ff-%s-2" % direct_link_signature("a0112233445566778899", 10, 255)
        for path, status in [(good, 200), ("/c3" + good, 200), ("/filelink/a-ff-0102030405-2", 403),
                             ("/filelink/a-fe-" + good.split("-")[2] + "-2", 403)]:
            self.assertEqual(self.page(path)[0], status, path)
        self.web.script(direct_link_key="00112233445566778899")
        self.assertEqual(self.page(good)[0], 403)
        self.assertEqual(self.web.file_links, [(True, 10, 255, ""), (True, 10, 255, "c3"), (False, 10, 255, ""),
                                               (False, 10, 254, ""), (False, 10, 255, "")])
        with self.assertRaises(ValueError):
            self.web.script(direct_link_key="zz")

    def test_scripted_files_are_served_until_removed(self):
        def get(path):
            ctx = ssl.create_default_context(cafile=certificate().cert_path)
            conn = http.client.HTTPSConnection("127.0.0.1", self.web.port, context=ctx, timeout=5)
            try:
                conn.request("GET", path)
                resp = conn.getresponse()
                return resp.status, resp.read()
            finally:
                conn.close()
        self.web.script(files={"logo.png": "iVBORw0K"})
        self.assertEqual(get("/files/logo.png"), (200, b"\x89PNG\r\n"))
        self.assertEqual(get("/files/other.png")[0], 404)
        self.web.script(files={"logo.png": None})
        self.assertEqual(get("/files/logo.png")[0], 404)

    def test_a_passhash_is_sha1_of_key_and_token_and_uses_the_token_up(self):
        token = self.token()
        good = hashlib.sha1(("K-one" + token).encode()).hexdigest()
        self.assertEqual(self.call("generateLoginTicketFromSecret", rcId="R1", passhash="0" * 40)[0], 2)
        self.assertEqual(self.call("generateLoginTicketFromSecret", rcId="R1", passhash=good)[0], 0)
        self.assertEqual(self.call("generateLoginTicketFromSecret", rcId="R1", passhash=good)[0], 2)
        self.assertEqual(self.call("createOnetimeToken", rcId="unknown")[0], 2)

    def test_agent_state_needs_a_fresh_secret_and_reports_the_scripted_state(self):
        for state in (None, "DELETED"):
            if state:
                self.web.script(states={"R1": state})
            token = self.token()
            secret = hashlib.sha1(("K-one" + token).encode()).hexdigest()
            code, root = self.call("getAgentState", rcid="R1", secret=secret)
            self.assertEqual((code, root.findtext("commandResponse/state")), (0, state or "ACTIVE"))
        self.assertEqual(self.call("getAgentState", rcid="R1", secret=secret)[0], 2)

    def test_eula_links_support_info_and_scripted_codes(self):
        code, root = self.call("getEulaLinks", partnerid="zmr", userId="1001")
        self.assertEqual(code, 0)
        self.assertEqual(len(root.findall("commandResponse/links/link")), 2)
        self.assertEqual(root.findtext("commandResponse/version"), "1")
        self.web.script(support={"supportPartnerName": "Partner & Co"})
        code, root = self.call("getSupportInfo", userid="0")
        self.assertEqual((code, root.findtext("commandResponse/supportPartnerName")), (0, "Partner & Co"))
        self.web.script(command="getSupportInfo", code=30, message="busy")
        code, root = self.call("getSupportInfo", userid="0")
        self.assertEqual((code, root.findtext("defaultMessage")), (30, "busy"))
        self.web.script(command="getSupportInfo", code=None)
        self.assertEqual(self.call("getSupportInfo", userid="0")[0], 0)


if __name__ == "__main__":
    unittest.main()
