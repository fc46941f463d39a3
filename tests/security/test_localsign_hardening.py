#!/usr/bin/env python3
"""The local-sign helper against hostile input and crashes: deeply nested JSON is
refused with exit code 2 instead of exhausting the stack, and a crashed helper leaves
no core file behind (the PIN passes through its memory).

Needs HALVEX_LOCALSIGN_BIN."""

import json
import os
import resource
import signal
import subprocess
import tempfile
import time
import unittest

HELPER = os.environ["HALVEX_LOCALSIGN_BIN"]
PIN = "9876-secret"


def run(raw, cwd=None):
    proc = subprocess.run([HELPER], input=raw, capture_output=True, timeout=60, cwd=cwd,
                          env=dict(os.environ, SOFTHSM2_CONF="/nonexistent/softhsm2.conf"))
    return proc


class NestingTest(unittest.TestCase):
    def test_nesting(self):
        sign = {"cmd": "sign", "thumbprint": "ab" * 20, "hash_hex": "cd" * 32, "pin": PIN}
        flat = json.dumps(sign)
        cases = [
            # name, request, expected exit code, text in the error ("" when accepted
            # past the nesting check)
            ("100,000 nested arrays (about 200 KB)", "[" * 100000 + "]" * 100000, 2, "deeper than 16"),
            ("100,000 nested arrays, never closed", "[" * 100000, 2, "deeper than 16"),
            ("deep objects in a sign request, with the PIN",
             flat[:-1] + ', "x": ' + '{"a":' * 5000 + "1" + "}" * 5000 + "}", 2, "deeper than 16"),
            ("17 levels", flat[:-1] + ', "x": ' + "[" * 16 + "]" * 16 + "}", 2, "deeper than 16"),
            ("16 levels pass the check", flat[:-1] + ', "x": ' + "[" * 15 + "]" * 15 + "}", 1, ""),
            ("brackets inside a text do not count",
             '{"cmd":"list_certs","module":"/nonexistent/' + "[" * 3000 + '.so","x":"\\"{{{"}', 0, ""),
        ]
        for name, text, code, error in cases:
            with self.subTest(name):
                proc = run(text.encode())
                self.assertEqual(proc.returncode, code, proc.stdout[:300])
                answer = json.loads(proc.stdout)
                if error:
                    self.assertIs(answer["ok"], False)
                    self.assertIn(error, answer["error"])
                else:
                    self.assertNotIn("deeper", answer.get("error", ""))
                self.assertNotIn(PIN.encode(), proc.stdout + proc.stderr)


class CrashLeavesNoCoreTest(unittest.TestCase):
    def test_no_core_file(self):
        # Allow cores for the helper as far as this environment permits, then crash it
        # while it waits for its request: it must have switched core files off itself.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        if hard == 0:
            self.skipTest("core files are forbidden here already")
        work = tempfile.mkdtemp()

        def allow_cores():
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

        proc = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=work,
                                preexec_fn=allow_cores)
        try:
            proc.stdin.write(b'{"cmd":"sign","pin":"' + PIN.encode() + b'",')
            proc.stdin.flush()
            deadline = time.time() + 20
            limits = ""
            while time.time() < deadline:
                with open(f"/proc/{proc.pid}/limits") as f:
                    limits = f.read()
                if "Max core file size        0                    0" in limits:
                    break
                time.sleep(0.05)
            self.assertRegex(limits, r"Max core file size\s+0\s+0\s", limits)
            os.kill(proc.pid, signal.SIGABRT)
            _, status = os.waitpid(proc.pid, 0)
            proc.returncode = 0
        finally:
            if proc.returncode is None:
                proc.kill()
                proc.wait()
        self.assertTrue(os.WIFSIGNALED(status))
        self.assertFalse(os.WCOREDUMP(status), "the crash wrote a core file")
        self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    unittest.main()
