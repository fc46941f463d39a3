#!/usr/bin/env python3
"""The local-sign helper against a broken or hostile PKCS#11 module (the stand-in
module standin_hostile_pkcs11, next to a real SoftHSM2 token): module work is
time-boxed, what a module hands over is bounded, a failing module is named and hides
no other module's token, and the watch ends with its parent whatever state it is in.

Environment (set by CTest): HALVEX_LOCALSIGN_BIN, HALVEX_STANDIN_HOSTILE_MODULE,
HALVEX_FIXTURES_DIR."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HELPER = os.environ["HALVEX_LOCALSIGN_BIN"]
STANDIN = os.environ["HALVEX_STANDIN_HOSTILE_MODULE"]
FIXTURES = os.environ["HALVEX_FIXTURES_DIR"]
TIME_LIMIT = 10  # seconds a module may take for one listing or one look

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "security"))
from local_users import make_token  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_localsign_watch import Watch  # noqa: E402
import test_localsign as tl  # noqa: E402


class HostileModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="halvex-hostile-")
        cls.token_env = make_token(cls.work, "7531", FIXTURES)
        cls.softhsm = cls.token_env["HALVEX_TEST_PKCS11_MODULE"]
        tl.HELPER = HELPER

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def env(self, behaviour):
        return dict(os.environ, HALVEX_STANDIN_BEHAVIOUR=behaviour, **self.token_env)

    def list_certs(self, behaviour, timeout=TIME_LIMIT + 20):
        started = time.monotonic()
        proc = subprocess.run([HELPER], input=json.dumps({"cmd": "list_certs", "module": STANDIN}).encode(),
                              capture_output=True, env=self.env(behaviour), timeout=timeout)
        return proc, time.monotonic() - started

    def test_listing(self):
        # behaviour, expected ok, text the answer names
        cases = [
            ("hang", False, "did not answer within %d s" % TIME_LIMIT),
            ("many_slots", True, "slots"),
            ("junk_certs", True, "longer than 32768 bytes"),
        ]
        for behaviour, ok, text in cases:
            with self.subTest(behaviour):
                try:
                    proc, took = self.list_certs(behaviour)
                except subprocess.TimeoutExpired:
                    self.fail("the helper did not answer for a module that %s" % behaviour)
                self.assertLess(took, TIME_LIMIT + 5)
                # 1,024 certificates of 64 KiB would make an answer of 87 MB.
                self.assertLess(len(proc.stdout), 64 * 1024)
                answer = json.loads(proc.stdout)
                self.assertIs(answer["ok"], ok, answer)
                said = answer.get("error", "") + " ".join(answer.get("warnings", []))
                self.assertIn(text, said)
                if behaviour == "hang":
                    self.assertIn(STANDIN, said)
                else:
                    self.assertEqual(answer["certs"], [])

    def test_watch_survives_absurd_slot_counts(self):
        watch = Watch(self.env("many_slots"), modules=[STANDIN, self.softhsm])
        try:
            line = watch.line(timeout=15)
            self.assertIsNotNone(line, "the watch wrote nothing")
            self.assertTrue(line["ok"], line)
            self.assertIn("Halvex Token 1", [t["label"] for t in line["tokens"]])
            self.assertTrue(any("slots" in w for w in line.get("warnings", [])), line)
            time.sleep(0.5)
            self.assertIsNone(watch.proc.poll(), "the watch ended")
        finally:
            watch.proc.kill()
            watch.proc.wait()

    def test_hanging_module_hides_no_other_token(self):
        watch = Watch(self.env("hang"), modules=[STANDIN, self.softhsm])
        try:
            line = watch.line(timeout=TIME_LIMIT + 10)
            self.assertIsNotNone(line, "the watch wrote nothing while a module hung")
            self.assertIn("Halvex Token 1", [t["label"] for t in line["tokens"]])
            warnings = " ".join(line.get("warnings", []))
            self.assertIn(STANDIN, warnings)
            self.assertIn("no longer watched", warnings)
            # Later looks leave the stuck module out and keep going.
            self.assertIsNone(watch.line(timeout=1))
            self.assertIsNone(watch.proc.poll())
        finally:
            watch.proc.kill()
            watch.proc.wait()

    def test_watch_ends_with_its_parent(self):
        """In every state: before it has read its request, and while a module hangs."""
        for name, behaviour, parent_ends_first in [("parent gone before the request was read", "", True),
                                                   ("parent gone while a module hangs", "hang", False)]:
            with self.subTest(name):
                read_end, write_end = os.pipe()
                out = open(os.path.join(self.work, "watch-%s.out" % behaviour), "wb")
                # A parent that starts the watch, says who it is and ends (or waits).
                parent = subprocess.Popen(
                    [sys.executable, "-c",
                     "import os, subprocess, sys, time\n"
                     "p = subprocess.Popen([sys.argv[1]], stdin=int(sys.argv[2]), stdout=int(sys.argv[3]),"
                     " pass_fds=(int(sys.argv[2]), int(sys.argv[3])))\n"
                     "print(os.getpid(), p.pid, flush=True)\n"
                     "time.sleep(0 if sys.argv[4] == '1' else 600)\n",
                     HELPER, str(read_end), str(out.fileno()), "1" if parent_ends_first else "0"],
                    stdout=subprocess.PIPE, text=True, pass_fds=(read_end, out.fileno()), env=self.env(behaviour))
                os.close(read_end)
                parent_pid, watch_pid = (int(x) for x in parent.stdout.readline().split())
                parent.stdout.close()
                modules = [STANDIN, self.softhsm] if behaviour else [self.softhsm]
                request = json.dumps({"cmd": "watch", "modules": modules, "interval_ms": 100,
                                      "parent_pid": parent_pid}).encode()
                if parent_ends_first:
                    parent.wait()
                    os.write(write_end, request)
                    os.close(write_end)
                else:
                    os.write(write_end, request)
                    os.close(write_end)
                    time.sleep(1)  # the watch is inside the hanging module now
                    parent.kill()
                    parent.wait()
                try:
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and watch_running(watch_pid):
                        time.sleep(0.1)
                    self.assertFalse(watch_running(watch_pid), "the watch kept running without its parent")
                finally:
                    if watch_running(watch_pid):
                        os.kill(watch_pid, 9)
                    out.close()


def watch_running(pid):
    """Whether the process runs (a zombie no longer does)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    unittest.main()
