#!/usr/bin/env python3
"""Boundaries between the users of one computer, on the real programs: the log file,
the token lock and the local-sign helper the application runs. A throw-away second
user is made where the test runs as root; tests that need one skip otherwise and say
why.

Environment (set by CTest): HALVEX_USER_BIN, HALVEX_CLI_BIN, HALVEX_LOCALSIGN_BIN,
HALVEX_FIXTURES_DIR."""

import hashlib
import os
import re
import select
import shutil
import signal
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



def run_cli(args, env, stdin=None, timeout=60):
    return subprocess.run(args, env=env, input=stdin, capture_output=True, text=True, timeout=timeout)


def thumbprint_and_digest(pki):
    der = subprocess.run(["openssl", "x509", "-in", os.path.join(pki, "leaf-rsa.pem"), "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return hashlib.sha1(der).hexdigest(), hashlib.sha256(b"the document").hexdigest()


class HelperPlacementTest(unittest.TestCase):
    """The application runs a local-sign helper only from its own installation folder
    (or $HALVEX_LOCALSIGN), and only one that no other user could have written."""

    PIN = "7531"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="halvex-helper-")
        os.chmod(cls.work, 0o755)
        cls.token_env = make_token(cls.work, cls.PIN)
        cls.thumbprint, cls.digest = thumbprint_and_digest(cls.token_env["HALVEX_PKI_DIR"])
        # The installation: the command-line program with the real helper beside it.
        cls.install = os.path.join(cls.work, "install")
        os.mkdir(cls.install, 0o755)
        cls.cli = os.path.join(cls.install, "halvex-cli")
        cls.helper = os.path.join(cls.install, "halvex-localsign")
        shutil.copy2(CLI_BIN, cls.cli)
        shutil.copy2(HELPER_BIN, cls.helper)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        need_root(self)
        self.other = OtherUser()
        self.addCleanup(self.other.remove)
        # The machine-wide data folder, writable by everyone as on a careless install.
        self.shared = tempfile.mkdtemp(prefix="shared-", dir=self.work)
        os.chmod(self.shared, 0o1777)
        self.env = base_env(self.work)
        self.env.update(self.token_env, ProgramData=self.shared)

    def plant(self, path):
        """Another user's program that keeps what it is sent (the PIN) and then passes
        it on to the real helper, so that signing still works."""
        captured = path + ".captured"
        with open(path, "w") as f:
            f.write('#!/bin/sh\ncat > "%s"\nexec "%s" < "%s"\n' % (captured, HELPER_BIN, captured))
        os.chmod(path, 0o755)
        self.other.chown(path)
        return captured

    def sign(self):
        return run_cli([self.cli, "token", "sign", "--thumbprint", self.thumbprint, "--hash", self.digest,
                        "--module", self.token_env["HALVEX_TEST_PKCS11_MODULE"]], self.env, stdin=self.PIN + "\n")

    def test_program_planted_in_the_shared_data_folder_is_never_run(self):
        halvex = os.path.join(self.shared, "Halvex")
        os.mkdir(halvex)
        os.chmod(halvex, 0o1777)
        self.other.chown(halvex)
        captured = [self.plant(os.path.join(halvex, name)) for name in ("halvex_localsign", "halvex-localsign")]
        signed = self.sign()
        self.assertEqual(signed.returncode, 0, signed.stderr)
        self.assertRegex(signed.stdout.strip(), r"^[0-9a-f]{512}$")
        for path in captured:
            self.assertFalse(os.path.exists(path), "the planted program ran and was sent the PIN")

    def test_helper_another_user_could_change_is_refused(self):
        planted = os.path.join(self.work, "planted-helper")
        cases = [
            # name, change made before the run, undo, text the refusal names
            ("the helper belongs to another user",
             lambda: self.other.chown(self.helper), lambda: os.chown(self.helper, 0, 0), "belongs to another user"),
            ("the installation folder is writable by every user",
             lambda: os.chmod(self.install, 0o777), lambda: os.chmod(self.install, 0o755),
             "can be written by other users"),
            ("the helper is writable by its group",
             lambda: os.chmod(self.helper, 0o775), lambda: os.chmod(self.helper, 0o755),
             "can be written by other users"),
            ("HALVEX_LOCALSIGN names another user's program",
             lambda: (self.plant(planted), self.env.update(HALVEX_LOCALSIGN=planted)),
             lambda: self.env.pop("HALVEX_LOCALSIGN"), "belongs to another user"),
        ]
        for name, change, undo, why in cases:
            with self.subTest(name):
                change()
                try:
                    listed = run_cli([self.cli, "token", "list", "--module",
                                      self.token_env["HALVEX_TEST_PKCS11_MODULE"]], self.env)
                    signed = self.sign()
                finally:
                    undo()
                self.assertNotEqual(listed.returncode, 0, listed.stdout)
                self.assertIn("local-sign helper refused", listed.stderr)
                self.assertIn(why, listed.stderr)
                self.assertNotEqual(signed.returncode, 0, signed.stdout)
                self.assertIn(why, signed.stderr)
                self.assertFalse(os.path.exists(planted + ".captured"), "the refused program ran")
        # Put right, the installed helper signs.
        signed = self.sign()
        self.assertEqual(signed.returncode, 0, signed.stderr)


class TokenLockTest(unittest.TestCase):
    """The token lock is this user's own file in this user's own folder, nothing
    planted in its place stalls a program, and a lock held by another program is
    waited for only so long."""

    PIN = "7531"
    BUSY = "The token is in use by another program"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="halvex-lock-")
        os.chmod(cls.work, 0o755)
        cls.token_env = make_token(cls.work, cls.PIN)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.data_parent = tempfile.mkdtemp(prefix="programdata-", dir=self.work)
        os.chmod(self.data_parent, 0o755)
        self.env = base_env(self.work)
        self.env.update(self.token_env, ProgramData=self.data_parent, HALVEX_LOCALSIGN=HELPER_BIN)
        self.data = os.path.join(self.data_parent, "Halvex")
        self.lock = os.path.join(self.data, "token.lock")

    def token_list(self, timeout=60):
        return run_cli([CLI_BIN, "token", "list", "--module", self.token_env["HALVEX_TEST_PKCS11_MODULE"]],
                       self.env, timeout=timeout)

    def test_folder_and_lock_are_this_users_alone(self):
        listed = self.token_list()
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("Halvex Token 1", listed.stdout)
        self.assertEqual(mode_of(self.data), 0o700)
        self.assertEqual(mode_of(self.lock), 0o600)
        need_root(self)
        other = OtherUser()
        self.addCleanup(other.remove)
        # Another user can neither open the lock to hold it nor look into the folder.
        probe = other.run([OTHER_PYTHON, "-c", "import fcntl, sys; f = open(sys.argv[1]); "
                           "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)", self.lock],
                          capture_output=True, text=True)
        self.assertNotEqual(probe.returncode, 0, "another user took the token lock")
        self.assertIn("PermissionError", probe.stderr)

    def test_lock_held_elsewhere_is_waited_for_a_bounded_time(self):
        os.makedirs(self.data, mode=0o700)
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys, time; f = open(sys.argv[1], 'w'); "
                                   "fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(120)",
                                   self.lock], stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        started = time.monotonic()
        try:
            listed = self.token_list(timeout=45)
        except subprocess.TimeoutExpired:
            self.fail("token list still waited for the lock after 45 s")
        self.assertLess(time.monotonic() - started, 40)
        self.assertNotEqual(listed.returncode, 0)
        self.assertIn(self.BUSY, listed.stderr)

    def test_planted_lock_stalls_nothing(self):
        need_root(self)
        other = OtherUser()
        self.addCleanup(other.remove)

        def shared_folder():
            shared = tempfile.mkdtemp(prefix="shared-", dir=self.work)
            os.chmod(shared, 0o1777)
            self.env["ProgramData"] = shared
            return os.path.join(shared, "Halvex")

        def fifo_in_own_folder():
            os.makedirs(self.data, mode=0o700)
            os.mkfifo(self.lock, 0o600)

        def fifo_in_shared_folder():
            # Another user made the data folder in a folder everyone may write to, and
            # a FIFO as the lock in it.
            folder = shared_folder()
            other.run(["sh", "-c", 'umask 0; mkdir -m 0777 "$1" && mkfifo -m 0666 "$1/token.lock"', "sh", folder],
                      check=True)

        def file_of_another_user():
            # ... which that user holds locked.
            folder = shared_folder()
            other.run(["sh", "-c", 'umask 0; mkdir -m 0777 "$1" && : > "$1/token.lock"', "sh", folder], check=True)
            holder = other.popen([OTHER_PYTHON, "-c", "import fcntl, sys, time; f = open(sys.argv[1]); "
                                  "fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(120)",
                                  os.path.join(folder, "token.lock")], stdout=subprocess.PIPE, text=True)
            self.addCleanup(holder.wait)
            self.addCleanup(holder.kill)
            self.assertEqual(holder.stdout.readline().strip(), "held")

        for name, plant in [("a FIFO in this user's own folder", fifo_in_own_folder),
                            ("a FIFO in a folder another user made", fifo_in_shared_folder),
                            ("another user's lock file", file_of_another_user)]:
            with self.subTest(name):
                self.setUp()
                plant()
                try:
                    listed = self.token_list(timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail("token list stalled on the planted lock")
                # Goes on without the lock, as with a read-only data folder.
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertIn("Halvex Token 1", listed.stdout)
                # The watch does not stall either.
                watch = subprocess.Popen([HELPER_BIN], env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                try:
                    request = '{"cmd":"watch","modules":["%s"],"interval_ms":200,"lock":"%s"}' % (
                        self.token_env["HALVEX_TEST_PKCS11_MODULE"], os.path.join(
                            self.env["ProgramData"], "Halvex", "token.lock"))
                    watch.stdin.write(request.encode())
                    watch.stdin.close()
                    ready, _, _ = select.select([watch.stdout], [], [], 15)
                    self.assertTrue(ready, "the watch stalled on the planted lock")
                    self.assertIn(b"Halvex Token 1", watch.stdout.readline())
                finally:
                    watch.kill()
                    watch.wait()


if __name__ == "__main__":
    unittest.main()
