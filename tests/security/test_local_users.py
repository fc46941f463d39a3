#!/usr/bin/env python3
"""Boundaries between the users of one computer, on the real programs: the log file. A throw-away second
user is made where the test runs as root; tests that need one skip otherwise and say
why.

Environment (set by CTest): HALVEX_USER_BIN, HALVEX_CLI_BIN, HALVEX_LOCALSIGN_BIN,
HALVEX_FIXTURES_DIR."""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_users import OtherUser, make_token, mode_of, need_root  # noqa: E402

USER_BIN = os.environ.get("HALVEX_USER_BIN", "")
CLI_BIN = os.environ.get("HALVEX_CLI_BIN", "")
HELPER_BIN = os.environ.get("HALVEX_LOCALSIGN_BIN", "")
# A Python the second user can run (this one may live in a private folder).
OTHER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def base_env(work):
    env = {k: v for k, v in os.environ.items() if k != "HALVEX_LOCALSIGN"}
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    os.chmod(home, 0o755)
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), ProgramData=os.path.join(work, "programdata"),
               QT_QPA_PLATFORM="offscreen", HALVEX_PREFERENCES_FILE=os.path.join(work, "prefs.ini"))
    return env


class LogFileTest(unittest.TestCase):
    """The log is created readable by its user alone, in folders only that user can
    enter, from the first byte on."""

    def setUp(self):
        if not USER_BIN:
            self.skipTest("HALVEX_USER_BIN not set")
        self.work = tempfile.mkdtemp(prefix="halvex-log-")
        os.chmod(self.work, 0o755)
        self.env = base_env(self.work)
        share = self.env["XDG_DATA_HOME"]
        self.folders = [os.path.join(share, "Halvex"), os.path.join(share, "Halvex", "Halvex User"),
                        os.path.join(share, "Halvex", "Halvex User", "logs")]
        self.log = os.path.join(self.folders[-1], "halvex-user.log")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def start_app(self, trace=None):
        """Runs the application until its log holds a line; `trace` records the
        system calls that create files and folders."""
        args = [USER_BIN, "--hidden"]
        if trace:
            args = ["strace", "-f", "-qq", "-e", "trace=open,openat,creat,mkdir,mkdirat", "-o", trace] + args
        before = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        app = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 30
            while time.time() < deadline:
                if os.path.exists(self.log) and os.path.getsize(self.log) > before:
                    break
                if app.poll() is not None:
                    break
                time.sleep(0.1)
            self.assertTrue(os.path.exists(self.log), "the application wrote no log")
        finally:
            if app.poll() is None:
                app.send_signal(signal.SIGTERM)
                try:
                    app.wait(10)
                except subprocess.TimeoutExpired:
                    app.kill()
                    app.wait()

    def test_new_log_and_folders_are_private_from_creation(self):
        trace = None
        if shutil.which("strace"):
            trace = os.path.join(self.work, "trace.txt")
        self.start_app(trace)
        for folder in self.folders:
            self.assertEqual(mode_of(folder), 0o700, folder)
        self.assertEqual(mode_of(self.log), 0o600)
        if trace is None:
            return
        # Every creation of the log and of its folders asked for the private mode
        # itself: nothing was created wider first.
        with open(trace) as f:
            calls = f.read().splitlines()
        ours = set(self.folders) | {self.log, self.log + ".1", self.log + ".2"}
        created = [c for c in calls if ("O_CREAT" in c or "mkdir" in c)
                   and any('"%s"' % path in c for path in ours)]
        self.assertTrue(any("halvex-user.log" in c for c in created), "\n".join(calls[-20:]))
        for call in created:
            mode = re.search(r", (0[0-7]+)\)", call)
            self.assertIsNotNone(mode, call)
            expected = "0700" if "mkdir" in call else "0600"
            self.assertEqual(mode.group(1), expected, call)

    def test_log_of_an_earlier_version_is_narrowed(self):
        os.makedirs(self.folders[-1], mode=0o755)
        for folder in self.folders:
            os.chmod(folder, 0o755)
        with open(self.log, "w") as f:
            f.write("an earlier line\n")
        os.chmod(self.log, 0o644)
        self.start_app()
        self.assertEqual(mode_of(self.folders[-1]), 0o700)
        self.assertEqual(mode_of(self.log), 0o600)

    def test_other_user_cannot_read_the_log(self):
        need_root(self)
        other = OtherUser()
        self.addCleanup(other.remove)
        self.start_app()
        probe = other.run([OTHER_PYTHON, "-c", "import sys; open(sys.argv[1]).read()", self.log],
                          capture_output=True, text=True)
        self.assertNotEqual(probe.returncode, 0, "another user read the log")
        self.assertIn("PermissionError", probe.stderr)



if __name__ == "__main__":
    unittest.main()
