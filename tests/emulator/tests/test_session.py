import json
import unittest
import xml.etree.ElementTree as ET

from zmremu import Account, AccountStore, Emulator, Plan, Session, msgtypes as mt
from zmremu import redirect_cluster_detail, xmltext

from .agent import Agent
from .support import certificate

KEY = "s3cret key"


def settings_map(payload):
    """The flat map the agent reads from an account-settings document."""
    out = {}
    for group in ET.fromstring(payload):
        for prop in group.iter("property"):
            out[group.tag + "." + prop.get("name")] = xmltext.percent_unescape(prop.text or "")
    return out


class SessionCase(unittest.TestCase):
    extra_hosts = ()

    def setUp(self):
        self.emu = Emulator(ports=[0], certificate=certificate(), echo=False,
                            extra_hosts=self.extra_hosts).start()
        self.addCleanup(self.emu.stop)
        self.account = Account(rcid="R1", key=KEY, email="a b@example.com",
                               settings={"account.cellid": "7", "desktop.remotename": "50% off"})
        self.session = Session(self.emu, AccountStore([self.account]))

    def agent(self, host="127.0.0.1"):
        agent = Agent(self.emu.ports[0], host=host, pin=self.emu.fingerprint)
        self.addCleanup(agent.close)
        return agent

    def events(self, name):
        return [e for e in self.emu.events if e["event"] == name]


class Login(SessionCase):
    def test_good_hash_gets_settings_and_is_recorded_without_the_hash(self):
        agent = self.agent()
        msg_id, (reply,) = agent.login("R1", KEY, agent={"hwid": "abc", "login-count": "1"})
        self.assertEqual((reply.type, reply.id), (mt.SRV_OK, msg_id))
        settings = settings_map(reply.payload)
        self.assertEqual(settings["account.cellid"], "7")
        self.assertEqual(settings["desktop.remotename"], "50% off")
        self.assertEqual(settings["desktop.email"], "a b@example.com")
        (login,) = self.session.wait_logins(1)
        self.assertEqual((login.verdict, login.answer, login.remotename), ("ok", "", "My desk"))
        self.assertIs(self.session.logged_in_connection().data["account"], self.account)
        (event,) = self.events("login")
        self.assertNotIn("passhash", json.dumps(event))
        self.assertEqual(event["agent"]["hwid"], "abc")

    def test_bad_logins_are_refused_with_their_verdict(self):
        cases = [  # (rcid, wrong hash, verdict, answer)
            ("R1", True, "mismatch", "BAD_HASH"),
            ("R9", False, "unknown account", "LOGIN_ERROR"),
        ]
        for rcid, wrong, verdict, answer in cases:
            with self.subTest(rcid=rcid):
                _, (reply,) = self.agent().login(rcid, KEY, wrong_hash=wrong)
                self.assertEqual((reply.type, reply.payload.decode()), (mt.SRV_ERROR, answer))
                self.assertEqual(self.session.logins[-1].verdict, verdict)
        # A login without a token (or reusing one) is never accepted.
        agent = self.agent()
        agent.send(mt.CL_LOGIN5, 5, b"<login protocol='435'><account><remoteclientid>R1"
                                    b"</remoteclientid><passhash>x</passhash></account></login>")
        (reply,) = agent.read_frames(1)
        self.assertEqual(reply.payload, b"BAD_HASH")
        self.assertEqual(self.session.logins[-1].verdict, "no token")

    def test_scripted_codes_are_answered_once_each_then_normal_logins(self):
        cases = [("WAIT_RETRY", "5"), ("WAIT_RETRY", ""), ("BLOCKED_SHOW_DIALOG", '{"a": 1}'),
                 ("LOGIN_DENIED_SCRIPT", "Not today, sorry."), ("AWAITING_HWCHANGE_APPROVAL", "")]
        for code, detail in cases:
            self.session.next_login(code, detail)
        agent = self.agent()
        for code, detail in cases:
            _, (reply,) = agent.login("R1", KEY)
            self.assertEqual(reply.type, mt.SRV_ERROR)
            self.assertEqual(reply.payload.decode(), (code + " " + detail).strip())
        _, (reply,) = agent.login("R1", KEY)
        self.assertEqual(reply.type, mt.SRV_OK)

    def test_scripted_success_still_needs_the_right_hash(self):
        self.session.next_login("", settings=b"<settings/>")
        _, (reply,) = self.agent().login("R1", KEY, wrong_hash=True)
        self.assertEqual(reply.payload, b"BAD_HASH")

    def test_delays_carry_the_login_id_then_the_answer(self):
        self.session.next_login(delays=(30, 30), reply_delay=0.05)
        msg_id, frames = self.agent().login("R1", KEY, count=3)
        self.assertEqual([(f.type, f.id, f.payload) for f in frames[:2]],
                         [(mt.SRV_NOTIFY_LOGIN_DELAY, msg_id, b"30")] * 2)
        self.assertEqual(frames[2].type, mt.SRV_OK)

    def test_unanswered_login_and_token_without_logintoken(self):
        self.session.next_login(reply=False)
        agent = self.agent()
        agent.token()
        agent.send(mt.CL_LOGIN5, 9, b"<login/>")
        self.assertTrue(agent.expect_nothing(0.3))
        self.session.next_token(b"<request id='x'><parameters/></request>")
        self.assertEqual(agent.token(), {})

    def test_account_standing_error_eula_and_hardware_checks(self):
        agent = self.agent()
        self.account.error = "AGENT_COUNT_EXCEEDED 3"
        self.assertEqual(agent.login("R1", KEY)[1][0].payload, b"AGENT_COUNT_EXCEEDED 3")
        self.account.error = ""
        self.account.require_eula = True
        self.assertEqual(agent.login("R1", KEY)[1][0].payload, b"EULA_NOT_ACCEPTED")
        self.assertEqual(agent.login("R1", KEY, eula="2.1")[1][0].type, mt.SRV_OK)
        self.assertEqual(self.session.logins[-1].eula, {"eulaversion": "2.1", "accepted": "true"})
        self.account.require_eula = False
        self.account.hw_check = True
        hw = lambda hwid, **more: dict(hwid=hwid, **more)
        self.assertEqual(agent.login("R1", KEY, agent=hw("h1"))[1][0].type, mt.SRV_OK)  # learned
        self.assertEqual(agent.login("R1", KEY, agent=hw("h2"))[1][0].payload, b"HW_ID_CHANGED")
        approved = hw("h2", accepthwid="true")
        self.assertEqual(agent.login("R1", KEY, agent=approved)[1][0].type, mt.SRV_OK)
        self.assertEqual(self.account.hwid, "h2")

    def test_wipe_then_wipe_complete(self):
        self.session.order_wipe("R1")
        agent = self.agent()
        self.assertEqual(agent.login("R1", KEY)[1][0].payload, b"WIPE_DATA")
        self.assertEqual(agent.login("R1", KEY)[1][0].payload, b"WIPE_DATA")  # until reported
        done = {"wipecomplete": "true"}
        self.assertEqual(agent.login("R1", KEY, agent=done)[1][0].payload, b"WIPE_COMPLETE")
        self.assertFalse(self.account.wipe)
        self.assertEqual(len(self.events("wipe acknowledged")), 1)


class Redirect(SessionCase):
    extra_hosts = ("127.0.0.2",)

    def test_redirect_to_another_loopback_host_on_the_same_port(self):
        self.session.next_login("REDIRECT_LOGIN", "127.0.0.2")
        _, (reply,) = self.agent().login("R1", KEY)
        self.assertEqual(reply.payload, b"REDIRECT_LOGIN 127.0.0.2")
        _, (reply,) = self.agent("127.0.0.2").login("R1", KEY)
        self.assertEqual(reply.type, mt.SRV_OK)
        self.assertEqual([l.host for l in self.session.logins], ["127.0.0.1", "127.0.0.2"])

    def test_cluster_detail_is_a_properties_body(self):
        detail = redirect_cluster_detail("d.example", "127.0.0.2", "api.example")
        self.session.next_login("REDIRECT_LOGIN_CLUSTER", detail)
        _, (reply,) = self.agent().login("R1", KEY)
        code, _, body = reply.payload.decode().partition(" ")
        self.assertEqual(code, "REDIRECT_LOGIN_CLUSTER")
        root = ET.fromstring(body)
        self.assertEqual({p.get("name"): p.text for p in root},
                         {"domain": "d.example", "clientpoolhostname": "127.0.0.2",
                          "apiDomainName": "api.example"})


class LoggedIn(SessionCase):
    def setUp(self):
        super().setUp()
        self.client = self.agent()
        self.client.login("R1", KEY)

    def test_ping_attributes_and_intervals(self):
        c = self.client
        msg_id = c.ping(b"RID=R1;COM_PING=300;SPD=1000;")
        (reply,) = c.read_frames(1)
        self.assertEqual((reply.type, reply.id, reply.payload),
                         (mt.PING_RESPONSE, msg_id, b"R1;300;" + self.session.server_version.encode()))
        self.assertEqual(self.session.pings[0]["attributes"],
                         {"RID": "R1", "COM_PING": "300", "SPD": "1000"})
        self.session.set_ping_interval(120)
        c.ping(b"SPD=5;")
        self.assertTrue(c.read_frames(1)[0].payload.startswith(b"R1;120;"))
        self.session.next_ping_reply(b"R1")
        c.ping(b"")
        self.assertEqual(c.read_frames(1)[0].payload, b"R1")
        self.session.next_ping_reply(reply=False)
        c.ping(b"")
        self.assertTrue(c.expect_nothing(0.1))
        self.session.ping_reply = False
        c.ping(b"")
        self.assertTrue(c.expect_nothing(0.2))
        event = self.events("ping")[-1]
        self.assertEqual((event["answered"], event["logged_in"]), (False, True))

    def test_pushes_reach_the_agent_and_acks_are_matched(self):
        c = self.client
        comm = self.session.push_comm_config(**{"ping-interval": 0})
        settings = self.session.push_account_settings({"account.accounttype": "guest"})
        config = self.session.push_configuration("remotename", "New name")
        other = self.session.push_configuration("colour", "blue")
        close = self.session.push_close_connection("maintenance")
        frames = c.read_frames(5)
        self.assertEqual([f.type for f in frames],
                         [mt.SRV_NOTIFY_COMM_CONFIG, mt.SRV_NOTIFY_ACCOUNT_SETTINGS,
                          mt.SRV_NOTIFY_CONFIGURATION2, mt.SRV_NOTIFY_CONFIGURATION2,
                          mt.SRV_CLOSE_CONNECTION])
        self.assertEqual(xmltext.parse_request_parameters(frames[0].payload), {"ping-interval": "0"})
        self.assertEqual(settings_map(frames[1].payload), {"account.accounttype": "guest"})
        self.assertEqual(xmltext.parse_request_parameters(frames[2].payload),
                         {"name": "remotename", "value": "New name"})
        self.assertEqual(frames[4].payload, b"maintenance")
        for push in (comm, settings, config):
            c.send(mt.CL_OK, push.msg_id)
        c.send(mt.CL_ERROR, other.msg_id, b"Unknown param")
        self.assertEqual(self.session.wait_ack(other).ack_text, "Unknown param")
        for push in (comm, settings, config):
            self.assertEqual(self.session.wait_ack(push).ack, "cl_ok")
        self.assertIsNone(close.ack)
        self.assertEqual(self.session.errors, [(other.msg_id, "Unknown param")])

    def test_client_configuration_is_read_and_can_be_rejected(self):
        c = self.client
        body = (b'<?xml version="1.0" encoding="UTF-8"?><configuration><settings>'
                b'<setting name="desktop_name">My%20;Mac &amp; co</setting>'
                b'<setting name="username">u</setting></settings></configuration>')
        c.send(mt.CL_NOTIFY_CONFIGURATION, 41, body)
        self.assertEqual(c.read_frames(1)[0].type, mt.SRV_OK)
        self.assertEqual(self.session.client_configs[0]["settings"],
                         {"desktop_name": "My Mac & co", "username": "u"})
        self.session.reject_next_configuration("NOPE")
        c.send(mt.CL_NOTIFY_CONFIGURATION, 42, body)
        (reply,) = c.read_frames(1)
        self.assertEqual((reply.type, reply.id, reply.payload), (mt.SRV_ERROR, 42, b"NOPE"))

    def test_immediate_backup_is_recorded(self):
        body = xmltext.request_body("cl_req_immediate_backup", {"path": "/home/u/a b/",
                                                                "filename": "x.txt"})
        self.client.send(mt.CL_REQ_IMMEDIATE_BACKUP, 50, body)
        self.emu.wait_for(lambda: self.session.immediate_backups)
        self.assertEqual(self.session.immediate_backups[0],
                         {"path": "/home/u/a b/", "filename": "x.txt"})

    def test_plan_without_replies_silences_the_login(self):
        self.emu.queue_plan(Plan(reply=False))
        agent = self.agent()
        agent.send(mt.CL_REQ_LOGIN_TOKEN, 1)
        self.assertTrue(agent.expect_nothing(0.2))


if __name__ == "__main__":
    unittest.main()
