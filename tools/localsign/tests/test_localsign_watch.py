#!/usr/bin/env python3
"""Tests of halvex-localsign's watch request against real SoftHSM2 tokens.

A token is "pulled out" by moving its SoftHSM2 token store out of the token
directory and "plugged in" by moving it back. Environment as for
test_localsign.py (set by CTest).
"""

import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import test_localsign as tl

INTERVAL_MS = 50


def setUpModule():
    if not tl.HELPER or not os.path.exists(tl.HELPER):
        raise unittest.SkipTest("HALVEX_LOCALSIGN_BIN does not name the built helper")
    tl.TMP = tempfile.mkdtemp(prefix="halvex-localsign-watch-")


def tearDownModule():
    if tl.TMP:
        shutil.rmtree(tl.TMP, ignore_errors=True)


class Watch:
    """One watch helper; lines are read with a time limit."""

    def __init__(self, env, **request):
        request.setdefault("interval_ms", INTERVAL_MS)
        self.proc = subprocess.Popen([tl.HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.proc.stdin.write(json.dumps(dict(cmd="watch", **request)).encode())
        self.proc.stdin.close()
        self.buffer = b""

    def line(self, timeout=10.0):
        """The next line as an object, or None when none came in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(raw)

    def tokens(self, timeout=10.0):
        """The next "tokens" line, skipping heartbeats."""
        while True:
            line = self.line(timeout)
            if line is None or line.get("event") != "alive":
                return line

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class WatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = tl.make_tokens("watch")
        cls.tokendir = os.path.join(tl.TMP, "watch", "tokens")
        cls.aside = os.path.join(tl.TMP, "watch-aside")
        os.makedirs(cls.aside, exist_ok=True)

    def setUp(self):
        self.plug_in()
        self.watches = []

    def tearDown(self):
        for w in self.watches:
            w.close()

    def watch(self, **request):
        w = Watch(self.env, **request)
        self.watches.append(w)
        return w

    def pull_out(self):
        for store in os.listdir(self.tokendir):
            os.rename(os.path.join(self.tokendir, store), os.path.join(self.aside, store))

    def plug_in(self):
        for store in os.listdir(self.aside):
            os.rename(os.path.join(self.aside, store), os.path.join(self.tokendir, store))

    def assert_token(self, line, module):
        self.assertIsNotNone(line, "no line from the watch")
        self.assertIs(line["ok"], True)
        self.assertEqual(line["event"], "tokens")
        self.assertEqual([(t["label"], t["module"]) for t in line["tokens"]], [("Halvex Token 1", module)])
        self.assertTrue(line["tokens"][0]["serial"])

    def test_one_line_per_change(self):
        for module in (tl.SOFTHSM, tl.PROXY) if tl.PROXY_REACHES_SOFTHSM else (tl.SOFTHSM,):
            with self.subTest(module=module):
                w = self.watch(modules=[module], heartbeat_ms=60000)
                self.assert_token(w.tokens(), module)
                # Nothing changes: nothing is written.
                self.assertIsNone(w.line(timeout=10 * INTERVAL_MS / 1000))
                self.pull_out()
                self.assertEqual(w.tokens()["tokens"], [])
                self.assertIsNone(w.line(timeout=5 * INTERVAL_MS / 1000))
                self.plug_in()
                self.assert_token(w.tokens(), module)
                w.close()

    def test_module_that_cannot_be_loaded(self):
        # Reported and watched on: once a module appears at the path, its tokens do.
        path = os.path.join(tl.TMP, "later", "libvendor-pkcs11.so")
        w = self.watch(modules=[path], heartbeat_ms=60000)
        line = w.tokens()
        self.assertIs(line["ok"], True)
        self.assertEqual(line["tokens"], [])
        self.assertEqual(len(line["warnings"]), 1)
        self.assertIn("cannot load PKCS#11 module " + path, line["warnings"][0])
        self.assertIsNone(w.line(timeout=5 * INTERVAL_MS / 1000))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(tl.SOFTHSM, path)
        self.assert_token(w.tokens(), path)
        self.assertNotIn("warnings", w.tokens(timeout=5 * INTERVAL_MS / 1000) or {})

    def test_heartbeat_when_nothing_changes(self):
        w = self.watch(modules=[tl.SOFTHSM], heartbeat_ms=200)
        self.assert_token(w.line(), tl.SOFTHSM)
        self.assertEqual(w.line(), {"ok": True, "event": "alive"})
        self.assertEqual(w.line(), {"ok": True, "event": "alive"})

    def test_no_look_while_the_token_lock_is_held(self):
        lock_path = os.path.join(tl.TMP, "token.lock")
        with open(lock_path, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            w = self.watch(modules=[tl.SOFTHSM], lock=lock_path, heartbeat_ms=60000)
            self.assertIsNone(w.line(timeout=10 * INTERVAL_MS / 1000))
            fcntl.flock(held, fcntl.LOCK_UN)
            self.assert_token(w.tokens(), tl.SOFTHSM)

    def test_at_rest_only_the_looks_wake_it(self):
        """Between looks every thread of the watch sleeps: the one that waits for the
        parent to end is woken by nothing but that end."""
        w = self.watch(modules=[tl.SOFTHSM], interval_ms=1500, heartbeat_ms=60000)
        self.assert_token(w.line(), tl.SOFTHSM)

        def runs():
            out = {}
            for tid in os.listdir("/proc/%d/task" % w.proc.pid):
                try:
                    with open("/proc/%d/task/%s/schedstat" % (w.proc.pid, tid)) as f:
                        out[tid] = int(f.read().split()[2])
                except (FileNotFoundError, ProcessLookupError):
                    pass
            return out

        before = runs()
        time.sleep(4.5)  # three looks
        after = runs()
        woken = {tid: after[tid] - before[tid] for tid in before if tid in after}
        # The main thread: a sleep and a wait for the look's thread, per look. A thread
        # that polled for its parent five times a second would count over twenty.
        self.assertTrue(woken)
        self.assertLessEqual(max(woken.values()), 12, woken)

    def test_ends_with_its_reader(self):
        w = self.watch(modules=[tl.SOFTHSM], heartbeat_ms=100)
        self.assert_token(w.line(), tl.SOFTHSM)
        w.proc.stdout.close()
        self.assertEqual(w.proc.wait(10), -13)  # SIGPIPE at the next heartbeat
        w.proc.stdout = open(os.devnull, "rb")

    def test_bad_requests(self):
        cases = [
            ({"modules": "x.so"}, "\"modules\" must be a list of texts"),
            ({"modules": [1]}, "\"modules\" must be a list of texts"),
            ({"modules": ["a\u0000b"]}, "must not contain a NUL"),
            ({"modules": ["m%d" % i for i in range(17)]}, "more than 16 modules"),
            ({"interval_ms": 5}, "\"interval_ms\" must be between 10 and 60000"),
            ({"interval_ms": "1500"}, "\"interval_ms\" must be a whole number"),
            ({"heartbeat_ms": 99}, "\"heartbeat_ms\" must be between 100"),
            ({"lock": 7}, "\"lock\" must be a text"),
        ]
        for extra, error in cases:
            with self.subTest(request=extra):
                code, answer, _ = tl.run_helper(self.env, dict(cmd="watch", **extra))
                self.assertEqual(code, 2)
                self.assertIs(answer["ok"], False)
                self.assertIn(error, answer["error"])


if __name__ == "__main__":
    unittest.main()
