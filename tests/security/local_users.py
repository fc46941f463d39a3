"""Shared pieces of the tests between users of one computer: a throw-away second
user made for the test (root only), running a command as that user, and a SoftHSM2
token made by tests/fixtures/make-token."""

import os
import pwd
import shutil
import subprocess
import tempfile
import uuid


def need_root(test):
    if os.geteuid() != 0:
        test.skipTest("needs root to make a throw-away second user (useradd); running as uid %d" % os.geteuid())
    if not shutil.which("useradd"):
        test.skipTest("useradd is not installed, so no second user can be made")


class OtherUser:
    """A local user that exists only for one test class; removed by remove()."""

    def __init__(self):
        self.name = "hx" + uuid.uuid4().hex[:10]
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", self.name],
                       check=True, capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def remove(self):
        subprocess.run(["userdel", self.name], capture_output=True)

    def run(self, args, **kw):
        """Runs `args` as this user, with no supplementary groups."""
        return subprocess.run(args, user=self.uid, group=self.gid, extra_groups=[], **kw)

    def popen(self, args, **kw):
        return subprocess.Popen(args, user=self.uid, group=self.gid, extra_groups=[], **kw)

    def chown(self, path):
        os.chown(path, self.uid, self.gid)


def make_token(work, pin, fixtures=None):
    """Makes a SoftHSM2 token under `work`; returns the environment entries it needs."""
    fixtures = fixtures or os.environ["HALVEX_FIXTURES_DIR"]
    out = subprocess.run([os.path.join(fixtures, "make-token"), os.path.join(work, "token"), pin],
                         check=True, capture_output=True, text=True).stdout
    env = {}
    for line in out.splitlines():
        if line.startswith("export "):
            key, _, value = line[len("export "):].partition("=")
            env[key] = value.strip().strip('"').strip("'")
    return env


def mode_of(path):
    return os.stat(path, follow_symlinks=False).st_mode & 0o7777


def private_workdir(prefix):
    """A temporary folder only this user can enter (tempfile makes it 0700)."""
    return tempfile.mkdtemp(prefix=prefix)
