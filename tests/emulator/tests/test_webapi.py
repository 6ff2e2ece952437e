import http.client
import ssl
import unittest
import xml.etree.ElementTree as ET

from zmremu import WebApi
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


if __name__ == "__main__":
    unittest.main()
