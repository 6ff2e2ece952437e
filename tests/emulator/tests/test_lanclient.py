import hashlib
import io
import os
import tempfile
import threading
import unittest

from zmremu import lanclient, lanfiles, lanpeer
from tests.test_lanpeer import make_cert


class ScriptedClientCase(unittest.TestCase):
    """The scripted client against the file-serving peer: each command's answer line."""

    def test_commands_and_their_answers(self):
        with tempfile.TemporaryDirectory() as d:
            a_cert, a_key = make_cert(d, "a")
            b_cert, b_key = make_cert(d, "b")
            files = os.path.join(d, "files")
            os.mkdir(files)
            body = lanclient.content(300000, 3)
            with open(os.path.join(files, "f"), "wb") as f:
                f.write(body)
            server_peer = lanpeer.LanPeer(b_cert, b_key, peer_cert_path=a_cert)
            self.addCleanup(server_peer.close)
            port = server_peer.listen()
            pushed = {}

            def serve():
                conn = server_peer.accept(10)
                try:
                    conn.read_message(10)
                    conn.approve_as_server(cache_on=True)
                    server = lanfiles.FileServer(conn, files)
                    server.run(10)
                    pushed.update(server.pushed)
                finally:
                    conn.close()

            thread = threading.Thread(target=serve)
            thread.start()
            read_fd, write_fd = os.pipe()
            script = ["ping 5", "check f x k", "check none x k2", "get 3 f m k", "wait 3", "get 4 none m k", "wait 4",
                      "push 9 m 1000 7 k", "nonsense", "quit"]
            os.write(write_fd, ("\n".join(script) + "\n").encode())
            os.close(write_fd)
            out = io.StringIO()
            try:
                self.assertEqual(lanclient.main(["--port", str(port), "--cert", a_cert, "--key", a_key,
                                                 "--timeout", "10"], stdin_fd=read_fd, out=out), 0)
            finally:
                os.close(read_fd)
                thread.join(10)
            lines = out.getvalue().splitlines()
            self.assertEqual(lines[1:], [
                "approved CacheOn", "pong 5", "hasfile k yes", "hasfile k2 no",
                "file 3 %s 300000 3" % hashlib.md5(body).hexdigest(), "error 4 FILE_NOT_FOUND",
                "pushed 9 0", "bad nonsense"])
            self.assertEqual(pushed[9], lanclient.content(1000, 7))


if __name__ == "__main__":
    unittest.main()
