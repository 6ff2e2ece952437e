import json
import os
import plistlib
import stat
import tempfile
import unittest
import xml.etree.ElementTree as ET

from zmremu import Account, AccountStore, keyring_item_name, settings_xml, write_client_settings
from zmremu import xmltext


class Escaping(unittest.TestCase):
    def test_agent_escaping_both_ways(self):
        self.assertEqual(xmltext.escape_string("\t %<a&b>"), "%9;%20;%25;&lt;a&amp;b&gt;")
        self.assertEqual(xmltext.escape_string("\t %", controls=False), "\t %")
        self.assertEqual(xmltext.percent_escape(b"\xff<"), "%FF;<")
        self.assertEqual(xmltext.percent_escape("é"), "é")
        self.assertEqual(xmltext.unescape_string("%41;&lt;"), "A<")
        for text in ("100%", "%41", "%141;x&amp;"):  # not escapes, or refused whole
            self.assertEqual(xmltext.unescape_string(text), text)
        for text in ("a b\n%c", "ümlaut & <tag>", "\x01"):
            self.assertEqual(xmltext.unescape_string(xmltext.escape_string(text)), text)

    def test_request_body_round_trip(self):
        body = xmltext.request_body("x", {"path": "/a&b c", "size": 5})
        self.assertIn(b"/a&amp;b%20;c", body)
        self.assertEqual(xmltext.parse_request_parameters(body), {"path": "/a&b c", "size": "5"})
        self.assertIsNone(xmltext.parse_request_parameters(b"<reply/>"))
        self.assertIsNone(xmltext.parse_request_parameters(b"<request id='x'/>"))
        self.assertIsNone(xmltext.parse_request_parameters(b"not xml"))


class Accounts(unittest.TestCase):
    def test_from_pairs_and_json(self):
        a = Account.from_pairs(["rcid=R1", "key=k=v", "email=e@x", "account.cellid=7", "wipe=yes"])
        self.assertEqual((a.rcid, a.key, a.email, a.wipe), ("R1", "k=v", "e@x", True))
        self.assertEqual(a.settings, {"account.cellid": "7"})
        with self.assertRaises(ValueError):
            Account.from_pairs(["rcid=R1"])
        with self.assertRaises(ValueError):
            Account.from_pairs(["rcid=R1", "key=k", "colour=blue"])
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a.json")
            with open(path, "w") as f:
                json.dump([{"rcid": "R2", "key": "x", "settings": {"desktop.remotename": "D"}},
                           {"rcid": "R3", "key": "y", "hw_check": True}], f)
            store = AccountStore()
            store.load_json(path)
            self.assertEqual(store.get("R2").account_settings()["desktop.remotename"], "D")
            self.assertTrue(store.get("R3").hw_check)

    def test_settings_document_groups_and_escapes(self):
        doc = ET.fromstring(settings_xml({"account.cellid": "7", "desktop.remotename": "a b%",
                                          "account.quota": "10"}))
        self.assertEqual(doc.tag, "settings")
        self.assertEqual([g.tag for g in doc], ["account", "desktop"])
        props = {g.tag + "." + p.get("name"): p.text for g in doc for p in g.iter("property")}
        self.assertEqual(props, {"account.cellid": "7", "account.quota": "10",
                                 "desktop.remotename": "a%20;b%25;"})
        with self.assertRaises(ValueError):
            settings_xml({"nogroup": "x"})


class ClientSettings(unittest.TestCase):
    def test_keyring_item_names(self):
        self.assertEqual(keyring_item_name("Quillfen", "R1"), "Quillfen.R1")
        self.assertEqual(keyring_item_name("my.label", "a.b"), "my%2Elabel.a.b")
        self.assertEqual(keyring_item_name(".x y", ".r/é"), "%2Ex%20y.%2Er%2F%C3%A9")

    def test_folder_files_and_secret(self):
        class FakeEmu:
            ports = [4433, 4434]
            fingerprint = "ab" * 32

        class FakeWeb:
            host, port = "127.0.0.1", 8443

        with tempfile.TemporaryDirectory() as home:
            config, data = os.path.join(home, "cfg"), os.path.join(home, "data")
            acc = Account(rcid="R.1", key="k€y", agent_id="3", config_label="Lab",
                          user_info={"trace_level": 4})
            paths = write_client_settings(acc, FakeEmu(), config, data, web_api=FakeWeb(),
                                          master_project_folder="/tmp/mpf")
            self.assertEqual(paths.folder, os.path.join(config, "com.brimo.zmr", "account_3"))
            with open(paths.user_info, "rb") as f:
                info = plistlib.load(f)
            self.assertEqual((info["server"], info["ports"], info["rcid"], info["config_label"],
                              info["trace_level"], info["master_project_folder"]),
                             ("127.0.0.1", "4433,4434", "R.1", "Lab", 4, "/tmp/mpf"))
            with open(paths.fingerprints, "rb") as f:
                self.assertEqual(plistlib.load(f), ["ab" * 32])
            with open(paths.server_info, "rb") as f:
                self.assertEqual(plistlib.load(f), {"api_server": "127.0.0.1:8443"})
            self.assertEqual(paths.secret,
                             os.path.join(data, "com.brimo.zmr", "keyring", "Lab.R.1"))
            with open(paths.secret, "rb") as f:
                self.assertEqual(f.read(), "k€y".encode())
            self.assertEqual(stat.S_IMODE(os.stat(paths.secret).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(paths.secret)).st_mode), 0o700)
            self.assertEqual(paths.wiped_paths(), ["/tmp/mpf", paths.folder])


if __name__ == "__main__":
    unittest.main()
