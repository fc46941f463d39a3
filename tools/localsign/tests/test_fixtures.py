#!/usr/bin/env python3
"""Checks the shared test PKI of tests/fixtures/make-pki with the openssl CLI:
the chain, the URLs written into the certificates, the CRL, the files served
from www/, and a real `openssl ocsp` responder started with the generated
run-ocsp script. The token side (make-token) is exercised by test_localsign.py.

Environment: HALVEX_FIXTURES_DIR (set by CTest).
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

FIXTURES = os.environ.get(
    "HALVEX_FIXTURES_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "fixtures"))

LEAVES = ["leaf-rsa", "leaf-ec", "leaf-rsa-2", "leaf-nokey", "leaf-revoked", "leaf-expired"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True)


class MakePkiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="halvex-fixtures-test-")
        cls.pki = os.path.join(cls.tmp, "pki")
        cls.ocsp_port = free_port()
        cls.base = "http://127.0.0.1:%d" % free_port()
        cls.ocsp_url = "http://127.0.0.1:%d/ocsp" % cls.ocsp_port
        subprocess.run([os.path.join(FIXTURES, "make-pki"), cls.pki, cls.base, cls.ocsp_url],
                       check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.pki, name)

    def test_chain_validity_and_crl(self):
        # leaf -> expected openssl verify error (None: verifies)
        cases = {leaf: None for leaf in LEAVES}
        cases["leaf-revoked"] = "certificate revoked"
        cases["leaf-expired"] = "certificate has expired"
        for leaf, error in cases.items():
            with self.subTest(leaf=leaf):
                proc = openssl("verify", "-crl_check", "-CRLfile", self.path("intermediate-ca.crl.pem"),
                               "-CAfile", self.path("root-ca.pem"), "-untrusted", self.path("intermediate-ca.pem"),
                               self.path(leaf + ".pem"))
                if error is None:
                    self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                else:
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertIn(error, proc.stdout + proc.stderr)
        # The DER CRL (the form served) lists exactly the revoked leaf.
        crl = openssl("crl", "-inform", "DER", "-in", self.path("www/crl/intermediate-ca.crl"), "-noout", "-text").stdout
        self.assertIn("Serial Number: C8A1C0DE000000000000000000001005", crl)
        self.assertEqual(crl.count("Serial Number:"), 1)

    def test_leaf_extensions_and_urls(self):
        for leaf in LEAVES:
            with self.subTest(leaf=leaf):
                text = openssl("x509", "-in", self.path(leaf + ".pem"), "-noout", "-ext",
                               "basicConstraints,keyUsage,authorityInfoAccess,crlDistributionPoints").stdout
                self.assertIn("CA:FALSE", text)
                self.assertIn("Digital Signature, Non Repudiation", text)
                self.assertIn("CA Issuers - URI:%s/ca/intermediate-ca.cer" % self.base, text)
                self.assertIn("OCSP - URI:%s" % self.ocsp_url, text)
                self.assertIn("URI:%s/crl/intermediate-ca.crl" % self.base, text)
                subject = openssl("x509", "-in", self.path(leaf + ".pem"), "-noout", "-subject", "-issuer").stdout
                self.assertIn("CN = Halvex Test Issuing CA", subject)
                key = openssl("x509", "-in", self.path(leaf + ".pem"), "-noout", "-text").stdout
                self.assertIn("rsaEncryption" if "rsa" in leaf or leaf == "leaf-revoked" else "id-ecPublicKey", key)
                with open(self.path(leaf + ".der"), "rb") as f:
                    der = f.read()
                pem_as_der = subprocess.run(["openssl", "x509", "-in", self.path(leaf + ".pem"), "-outform", "DER"],
                                            capture_output=True).stdout
                self.assertEqual(der, pem_as_der)
        ca = openssl("x509", "-in", self.path("intermediate-ca.pem"), "-noout", "-ext", "basicConstraints,keyUsage,authorityInfoAccess").stdout
        self.assertIn("CA:TRUE", ca)
        self.assertIn("Certificate Sign, CRL Sign", ca)
        self.assertIn("CA Issuers - URI:%s/ca/root-ca.cer" % self.base, ca)

    def test_served_files_are_der(self):
        for served, source in [("www/ca/root-ca.cer", "root-ca.der"),
                               ("www/ca/intermediate-ca.cer", "intermediate-ca.der"),
                               ("www/crl/intermediate-ca.crl", "intermediate-ca.crl.der"),
                               ("www/crl/root-ca.crl", "root-ca.crl.der"),
                               ("ca-only/root-ca.der", "root-ca.der"),
                               ("ca-only/intermediate-ca.der", "intermediate-ca.der")]:
            with self.subTest(served):
                with open(self.path(served), "rb") as a, open(self.path(source), "rb") as b:
                    data = a.read()
                    self.assertEqual(data, b.read())
                    self.assertEqual(data[0], 0x30)

    def query_ocsp(self, leaf):
        return openssl("ocsp", "-issuer", self.path("intermediate-ca.pem"), "-cert", self.path(leaf + ".pem"),
                       "-url", self.ocsp_url, "-CAfile", self.path("ca-chain.pem"), "-no_nonce", "-timeout", "10")

    def test_ocsp_responder_answers_from_the_index(self):
        responder = subprocess.Popen([self.path("run-ocsp"), "-nrequest", "2"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The first question is repeated until the responder listens; a refused
            # connection is not one of its requests.
            deadline = time.monotonic() + 10
            while True:
                proc = self.query_ocsp("leaf-revoked")
                if "Response verify OK" in proc.stdout + proc.stderr or time.monotonic() > deadline:
                    break
                if responder.poll() is not None:
                    self.fail("OCSP responder ended early")
                time.sleep(0.05)
            answers = {"leaf-revoked": proc, "leaf-rsa": self.query_ocsp("leaf-rsa")}
            for leaf, status in [("leaf-revoked", "revoked"), ("leaf-rsa", "good")]:
                with self.subTest(leaf=leaf):
                    out = answers[leaf].stdout + answers[leaf].stderr
                    self.assertIn("Response verify OK", out)
                    self.assertIn("%s.pem: %s" % (leaf, status), out)
        finally:
            responder.kill()
            responder.wait()

    def test_rejects_urls_that_are_not_plain(self):
        for url in ["ftp://127.0.0.1/x", "http://127.0.0.1/a b", "http://127.0.0.1/x\nextra = 1"]:
            with self.subTest(url=url):
                proc = subprocess.run([os.path.join(FIXTURES, "make-pki"), os.path.join(self.tmp, "bad"), url],
                                      capture_output=True, text=True)
                self.assertEqual(proc.returncode, 2)
                self.assertIn("not a plain http(s) URL", proc.stderr)


if __name__ == "__main__":
    unittest.main()
