#!/usr/bin/env python3
"""Tests of halvex-localsign against real SoftHSM2 tokens.

Each run makes its own test PKI and tokens with tests/fixtures/make-pki and
make-token in a temporary directory. Signatures are checked with
`openssl pkeyutl -verify` against the certificates.

Environment (set by CTest): HALVEX_LOCALSIGN_BIN, HALVEX_FAKE_PIN_MODULE,
HALVEX_FIXTURES_DIR, HALVEX_P11KIT_PROXY; optional HALVEX_SOFTHSM2_MODULE.
Run one group: test_localsign.py -v SignTest
"""

import base64
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HELPER = os.environ.get("HALVEX_LOCALSIGN_BIN", "")
FAKE_PIN_MODULE = os.environ.get("HALVEX_FAKE_PIN_MODULE", "")
FIXTURES = os.environ.get(
    "HALVEX_FIXTURES_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "fixtures"))
PROXY = os.environ.get("HALVEX_P11KIT_PROXY", "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so")
SOFTHSM = os.environ.get("HALVEX_SOFTHSM2_MODULE", "/usr/lib/softhsm/libsofthsm2.so")
PROXY_REACHES_SOFTHSM = os.path.exists(PROXY) and os.path.exists("/usr/share/p11-kit/modules/softhsm2.module")

PIN = "S3cr3t-PIN-4711"
SO_PIN = "S0-S3cr3t-0815"
WRONG_PIN = "W0ng-PIN-0000"

TMP = None
PKI = None


def setUpModule():
    global TMP
    if not HELPER or not os.path.exists(HELPER):
        raise unittest.SkipTest("HALVEX_LOCALSIGN_BIN does not name the built helper")
    TMP = tempfile.mkdtemp(prefix="halvex-localsign-test-")


def ensure_pki():
    """The test PKI, made on first use (the bad-request group does without)."""
    global PKI
    if PKI is None:
        pki = os.path.join(TMP, "pki")
        subprocess.run([os.path.join(FIXTURES, "make-pki"), pki], check=True, stdout=subprocess.DEVNULL)
        PKI = pki
    return PKI


def tearDownModule():
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)


def make_tokens(name, *options):
    """Makes tokens under TMP/name; returns the environment that reaches them."""
    tokdir = os.path.join(TMP, name)
    ensure_pki()
    subprocess.run([os.path.join(FIXTURES, "make-token"), "--pki", PKI, *options, tokdir, PIN, SO_PIN],
                   check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ)
    env["SOFTHSM2_CONF"] = os.path.join(tokdir, "softhsm2.conf")
    return env


def pki_der(name):
    with open(os.path.join(PKI, name + ".der"), "rb") as f:
        return f.read()


def thumbprint(name):
    return hashlib.sha1(pki_der(name)).hexdigest()


def run_helper(env, request=None, raw=None):
    """Runs the helper once; returns (exit code, answer object, stdout+stderr bytes)."""
    data = raw if raw is not None else json.dumps(request).encode()
    proc = subprocess.run([HELPER], input=data, capture_output=True, env=env, timeout=60)
    answer = json.loads(proc.stdout)
    return proc.returncode, answer, proc.stdout + proc.stderr


def sign_request(thumb, digest, pin=PIN, module=SOFTHSM):
    req = {"cmd": "sign", "thumbprint": thumb, "hash_hex": digest.hex(), "pin": pin}
    if module is not None:
        req["module"] = module
    return req


class VerifyMixin:
    def assert_signature_verifies(self, leaf, digest, alg, signature_hex):
        work = tempfile.mkdtemp(dir=TMP)
        dg = os.path.join(work, "digest.bin")
        sig = os.path.join(work, "sig.bin")
        with open(dg, "wb") as f:
            f.write(digest)
        with open(sig, "wb") as f:
            f.write(bytes.fromhex(signature_hex))
        cmd = ["openssl", "pkeyutl", "-verify", "-certin", "-inkey", os.path.join(PKI, leaf + ".pem"),
               "-in", dg, "-sigfile", sig]
        if leaf.startswith("leaf-rsa"):
            # PKCS#1 v1.5 with the DigestInfo of this hash algorithm.
            cmd += ["-pkeyopt", "digest:" + alg]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, f"openssl rejected the {leaf}/{alg} signature: {proc.stdout}{proc.stderr}")
        self.assertIn("Signature Verified Successfully", proc.stdout)


class ListCertsTest(unittest.TestCase):
    """list_certs over several tokens, with and without a module."""

    # certificate -> (token label, has_private_key)
    EXPECTED = {
        "leaf-rsa": ("Halvex Token 1", True),
        "leaf-ec": ("Halvex Token 1", True),
        "leaf-rsa-2": ("Halvex Token 2", True),
        "leaf-nokey": ("Halvex NoKey", False),
        "intermediate-ca": ("Halvex CA Only", False),
        "root-ca": ("Halvex CA Only", False),
    }

    @classmethod
    def setUpClass(cls):
        cls.env = make_tokens("list", "--second", "--no-key", "--ca-only")

    def check_listing(self, answer, module):
        self.assertIs(answer["ok"], True)
        self.assertNotIn("warnings", answer)
        by_der = {pki_der(name): name for name in self.EXPECTED}
        seen = set()
        serial_by_label = {}
        for cert in answer["certs"]:
            der = base64.b64decode(cert["der_b64"], validate=True)
            self.assertIn(der, by_der, "listed a certificate that was not put on a token")
            name = by_der[der]
            seen.add(name)
            label, has_key = self.EXPECTED[name]
            self.assertEqual(cert["thumbprint"], hashlib.sha1(der).hexdigest(), name)
            self.assertEqual(cert["module"], module, name)
            self.assertEqual(cert["token_label"], label, name)
            self.assertIs(cert["has_private_key"], has_key, name)
            serial = cert["token_serial"]
            self.assertTrue(serial and serial == serial.strip() and len(serial) <= 16, repr(serial))
            serial_by_label.setdefault(label, set()).add(serial)
        self.assertEqual(seen, set(self.EXPECTED))
        self.assertEqual(len(answer["certs"]), len(self.EXPECTED))
        # One serial per token, and different tokens have different serials.
        self.assertTrue(all(len(s) == 1 for s in serial_by_label.values()), serial_by_label)
        self.assertEqual(len({next(iter(s)) for s in serial_by_label.values()}), len(serial_by_label))

    def test_listing_with_module(self):
        code, answer, _ = run_helper(self.env, {"cmd": "list_certs", "module": SOFTHSM})
        self.assertEqual(code, 0)
        self.check_listing(answer, SOFTHSM)

    @unittest.skipUnless(PROXY_REACHES_SOFTHSM, "p11-kit proxy or its softhsm2.module registration missing")
    def test_listing_without_module_goes_through_p11kit_proxy(self):
        for request in ({"cmd": "list_certs"}, {"cmd": "list_certs", "module": ""}):
            with self.subTest(request=request):
                code, answer, _ = run_helper(self.env, request)
                self.assertEqual(code, 0)
                self.check_listing(answer, PROXY)

    def test_unusable_module_lists_nothing_without_failing(self):
        not_pkcs11 = (glob.glob("/usr/lib/*/libz.so.1") + glob.glob("/lib/*/libz.so.1"))[:1]
        cases = [os.path.join(TMP, "no-such-module.so")] + not_pkcs11
        for module in cases:
            with self.subTest(module=module):
                code, answer, _ = run_helper(self.env, {"cmd": "list_certs", "module": module})
                self.assertEqual(code, 0)
                self.assertIs(answer["ok"], True)
                self.assertEqual(answer["certs"], [])
                self.assertTrue(answer["warnings"] and module in answer["warnings"][0], answer)

    def test_store_without_tokens_lists_nothing(self):
        # SoftHSM2 still offers one blank, uninitialised token here.
        empty = os.path.join(TMP, "empty-store")
        os.makedirs(os.path.join(empty, "tokens"), exist_ok=True)
        conf = os.path.join(empty, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write(f"directories.tokendir = {empty}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
        env = dict(self.env, SOFTHSM2_CONF=conf)
        code, answer, _ = run_helper(env, {"cmd": "list_certs", "module": SOFTHSM})
        self.assertEqual(code, 0)
        self.assertEqual(answer, {"ok": True, "module": SOFTHSM, "certs": []})


class SignTest(unittest.TestCase, VerifyMixin):
    """sign with RSA and EC keys on two tokens, and the ways it is refused."""

    @classmethod
    def setUpClass(cls):
        cls.env = make_tokens("sign", "--second", "--no-key")

    def test_signatures_verify_with_openssl(self):
        message = b"halvex local-sign test document"
        cases = [
            ("leaf-rsa", "sha1"), ("leaf-rsa", "sha224"), ("leaf-rsa", "sha256"),
            ("leaf-rsa", "sha384"), ("leaf-rsa", "sha512"),
            ("leaf-ec", "sha256"), ("leaf-ec", "sha384"), ("leaf-ec", "sha512"),
            ("leaf-rsa-2", "sha256"),  # on the second token
        ]
        for leaf, alg in cases:
            with self.subTest(leaf=leaf, alg=alg):
                digest = hashlib.new(alg, message).digest()
                # The thumbprint is matched in either case.
                thumb = thumbprint(leaf).upper() if alg == "sha384" else thumbprint(leaf)
                code, answer, out = run_helper(self.env, sign_request(thumb, digest))
                self.assertEqual(code, 0, answer)
                self.assertIs(answer["ok"], True)
                self.assertEqual(answer["module"], SOFTHSM)
                self.assertEqual(base64.b64decode(answer["cert_der_b64"]), pki_der(leaf))
                self.assertRegex(answer["signature_hex"], "^([0-9a-f]{2})+$")
                self.assert_signature_verifies(leaf, digest, alg, answer["signature_hex"])
                self.assertNotIn(PIN.encode(), out)

    @unittest.skipUnless(PROXY_REACHES_SOFTHSM, "p11-kit proxy or its softhsm2.module registration missing")
    def test_sign_without_module_answers_the_module_used(self):
        digest = hashlib.sha256(b"through the proxy").digest()
        code, answer, _ = run_helper(self.env, sign_request(thumbprint("leaf-ec"), digest, module=None))
        self.assertEqual(code, 0, answer)
        self.assertEqual(answer["module"], PROXY)
        self.assert_signature_verifies("leaf-ec", digest, "sha256", answer["signature_hex"])

    def test_refusals(self):
        digest = hashlib.sha256(b"refused").digest()
        cases = [
            # SoftHSM2 only ever reports "count low", so the tries left are not known.
            ("wrong PIN", sign_request(thumbprint("leaf-rsa"), digest, pin=WRONG_PIN), "WRONG_PIN:", True),
            ("certificate without key", sign_request(thumbprint("leaf-nokey"), digest), "no private key", False),
            ("certificate not on any token", sign_request(thumbprint("leaf-revoked"), digest), "not found", False),
        ]
        for name, request, error, exact in cases:
            with self.subTest(name):
                code, answer, out = run_helper(self.env, request)
                self.assertEqual(code, 1)
                self.assertIs(answer["ok"], False)
                if exact:
                    self.assertEqual(answer["error"], error)
                else:
                    self.assertIn(error, answer["error"])
                    self.assertFalse(answer["error"].startswith("WRONG_PIN:"))
                self.assertNotIn(request["pin"].encode(), out)
        # A refused PIN changes nothing: the right one still signs.
        code, answer, _ = run_helper(self.env, sign_request(thumbprint("leaf-rsa"), digest))
        self.assertEqual(code, 0, answer)


class PinStateTest(unittest.TestCase, VerifyMixin):
    """PIN states SoftHSM2 cannot report, through the FakePinState module, and the
    clean-up the helper owes the token on every path."""

    @classmethod
    def setUpClass(cls):
        cls.env = make_tokens("pinstate")
        if not FAKE_PIN_MODULE or not os.path.exists(FAKE_PIN_MODULE):
            raise unittest.SkipTest("HALVEX_FAKE_PIN_MODULE does not name the built fake module")

    def run_fake(self, state, request):
        log = os.path.join(tempfile.mkdtemp(dir=TMP), "calls.log")
        env = dict(self.env, HALVEX_FAKE_PIN_STATE=state, HALVEX_FAKE_PIN_LOG=log,
                   HALVEX_FAKE_PIN_REAL_MODULE=SOFTHSM)
        code, answer, out = run_helper(env, request)
        lines = []
        if os.path.exists(log):
            with open(log) as f:
                lines = f.read().split()
        return code, answer, out, " ".join(lines), lines

    def assert_cleaned_up(self, log, lines):
        opened = [lines[i + 1] for i, w in enumerate(lines) if w == "C_OpenSession"]
        closed = [lines[i + 1] for i, w in enumerate(lines) if w == "C_CloseSession"]
        self.assertTrue(opened, log)
        self.assertEqual(sorted(opened), sorted(closed), "every session is closed: " + log)
        if "C_Login user 0" in log:
            self.assertIn("C_Logout", log)
            self.assertLess(log.index("C_Logout"), log.rindex("C_CloseSession"), log)
        self.assertEqual(lines[-1], "C_Finalize", log)

    def test_refused_and_locked_pins(self):
        digest = hashlib.sha256(b"pin states").digest()
        thumb = thumbprint("leaf-rsa")
        cases = [
            # state, PIN, exact error or None, text the error must contain
            ("", WRONG_PIN, "WRONG_PIN:", None),
            ("final_try", WRONG_PIN, "WRONG_PIN:1", None),
            ("locks_on_failure", WRONG_PIN, "WRONG_PIN:0", None),
            ("locked", PIN, None, "locked"),
            ("login_locked", PIN, None, "locked"),
        ]
        for state, pin, exact, contains in cases:
            with self.subTest(state=state or "normal"):
                code, answer, out, log, lines = self.run_fake(
                    state, sign_request(thumb, digest, pin=pin, module=FAKE_PIN_MODULE))
                self.assertEqual(code, 1)
                self.assertIs(answer["ok"], False)
                if exact is not None:
                    self.assertEqual(answer["error"], exact)
                else:
                    self.assertIn(contains, answer["error"])
                    self.assertFalse(answer["error"].startswith("WRONG_PIN:"))
                self.assertNotIn(pin.encode(), out)
                self.assert_cleaned_up(log, lines)
                if state == "locked":
                    # A token that already says locked is not sent the PIN.
                    self.assertNotIn("C_Login", log)

    def test_success_logs_out_closes_and_finalizes(self):
        digest = hashlib.sha256(b"clean-up").digest()
        code, answer, _, log, lines = self.run_fake(
            "", sign_request(thumbprint("leaf-ec"), digest, module=FAKE_PIN_MODULE))
        self.assertEqual(code, 0, answer)
        self.assertIn("C_Login user 0", log)
        self.assert_cleaned_up(log, lines)

    def test_key_that_needs_the_pin_for_each_use(self):
        digest = hashlib.sha256(b"always authenticate").digest()
        code, answer, _, log, lines = self.run_fake(
            "always_auth", sign_request(thumbprint("leaf-rsa"), digest, module=FAKE_PIN_MODULE))
        self.assertEqual(code, 0, answer)
        self.assertIn("C_Login context 0", log)
        self.assert_signature_verifies("leaf-rsa", digest, "sha256", answer["signature_hex"])
        self.assert_cleaned_up(log, lines)

    def test_bad_request_never_reaches_the_token(self):
        code, answer, _, log, _ = self.run_fake(
            "", sign_request(thumbprint("leaf-rsa"), b"\x01" * 31, module=FAKE_PIN_MODULE))
        self.assertEqual(code, 2)
        self.assertIs(answer["ok"], False)
        self.assertEqual(log, "", "the module must not even be loaded")


class BadRequestTest(unittest.TestCase):
    """Requests the helper refuses before touching any module."""

    def test_bad_requests(self):
        env = dict(os.environ, SOFTHSM2_CONF=os.path.join(TMP, "absent.conf"))
        thumb = "ab" * 20
        digest = "cd" * 32

        def sign(**fields):
            req = {"cmd": "sign", "thumbprint": thumb, "hash_hex": digest, "pin": PIN}
            req.update(fields)
            return json.dumps({k: v for k, v in req.items() if v is not None}).encode()

        cases = [
            ("empty input", b"", "empty request"),
            ("blank input", b" \n", "empty request"),
            ("not JSON", b"list_certs please", "not valid JSON"),
            ("cut-off JSON holding the PIN", ('{"cmd":"sign","pin":"' + PIN + '",').encode(), "not valid JSON"),
            ("JSON then garbage", b'{"cmd":"list_certs"} trailing', "not valid JSON"),
            ("array", b'["list_certs"]', "must be a JSON object"),
            ("no cmd", b'{"module":"x.so"}', 'missing "cmd"'),
            ("cmd not text", b'{"cmd":5}', '"cmd" must be a text'),
            ("unknown cmd", b'{"cmd":"format_token"}', 'unknown cmd "format_token"'),
            ("module not text", b'{"cmd":"list_certs","module":["a"]}', '"module" must be a text'),
            ("module with NUL", b'{"cmd":"list_certs","module":"/tmp/a\\u0000b.so"}', "NUL"),
            ("sign without pin", sign(pin=None), 'missing "pin"'),
            ("sign without thumbprint", sign(thumbprint=None), 'missing "thumbprint"'),
            ("sign without hash_hex", sign(hash_hex=None), 'missing "hash_hex"'),
            ("pin not text", sign(pin=123456), '"pin" must be a text'),
            ("empty pin", sign(pin=""), '"pin" is empty'),
            ("short thumbprint", sign(thumbprint="abc123"), "40 hexadecimal digits"),
            ("thumbprint not hex", sign(thumbprint="zz" * 20), "40 hexadecimal digits"),
            ("hash not hex", sign(hash_hex="xy" * 32), "hexadecimal"),
            ("hash odd digits", sign(hash_hex="abc"), "hexadecimal"),
            ("hash of no known length", sign(hash_hex="00" * 31), "31 bytes"),
            ("oversized", b'{"cmd":"list_certs","pad":"' + b"a" * (1 << 20) + b'"}', "too large"),
        ]
        for name, raw, error in cases:
            with self.subTest(name):
                code, answer, out = run_helper(env, raw=raw)
                self.assertEqual(code, 2, answer)
                self.assertIs(answer["ok"], False)
                self.assertIn(error, answer["error"])
                self.assertEqual(set(answer), {"ok", "error"})
                self.assertNotIn(PIN.encode(), out)


if __name__ == "__main__":
    unittest.main()
