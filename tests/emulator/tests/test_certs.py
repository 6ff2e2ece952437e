import hashlib
import os
import plistlib
import ssl
import stat
import subprocess
import tempfile
import unittest

from zmremu import certs

from . import support


class CertificateTest(unittest.TestCase):
    def test_fingerprint_is_the_sha256_of_the_der_form(self):
        cert = support.certificate()
        with open(cert.cert_path) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        self.assertEqual(cert.sha256, hashlib.sha256(der).digest())
        self.assertEqual(cert.fingerprint, cert.sha256.hex())
        self.assertEqual(cert.fingerprint_upper, cert.fingerprint.upper())
        self.assertEqual(certs.hex_to_fingerprint(cert.fingerprint_colons), cert.sha256)

    def test_fingerprint_matches_what_openssl_prints(self):
        cert = support.certificate()
        out = subprocess.run(["openssl", "x509", "-in", cert.cert_path, "-noout", "-fingerprint",
                              "-sha256", "-subject"], capture_output=True, text=True, check=True).stdout
        self.assertIn("=" + cert.fingerprint_colons + "\n", out)
        self.assertIn("CN = 127.0.0.1", out)

    def test_key_is_private(self):
        mode = stat.S_IMODE(os.stat(support.certificate().key_path).st_mode)
        self.assertEqual(mode & 0o077, 0)

    def test_fingerprints_plist(self):
        cert = support.certificate()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, certs.FINGERPRINTS_FILE)
            certs.write_fingerprints_plist(path, [cert.fingerprint, b"\x01" * 32])
            with open(path, "rb") as f:
                self.assertEqual(plistlib.load(f), [cert.fingerprint, "01" * 32])
            self.assertEqual(os.listdir(d), [certs.FINGERPRINTS_FILE])


if __name__ == "__main__":
    unittest.main()
