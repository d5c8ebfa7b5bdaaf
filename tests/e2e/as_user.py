#!/usr/bin/env python3
"""Runs the terminal tests (tmux panes) as an ordinary user whose login
shell is dash: the user `nobody`, with SHELL=/bin/sh, so that tmux starts
each pane's command through dash. Exits 77 (skipped) where that cannot be
done: not root, no setpriv, no dash, or a test tree the user cannot read.

    as_user.py MODULE...
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile

from harness import BIN

SKIP = 77


def skip(why):
    print("as_user: skipped: " + why)
    return SKIP


def main():
    if os.geteuid() != 0:
        return skip("not root, so no other user can be taken")
    if shutil.which("setpriv") is None or not os.path.realpath("/bin/sh").endswith("dash"):
        return skip("needs setpriv, and dash as /bin/sh")
    user = pwd.getpwnam("nobody")
    here = os.path.dirname(os.path.abspath(__file__))
    as_user = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
               "--clear-groups"]
    if subprocess.run(as_user + ["test", "-r", os.path.join(here, "harness.py")]).returncode:
        return skip("the user cannot read the tests where they are (%s)" % here)
    # A copy of the program that the user can reach wherever the build is.
    bin_dir = tempfile.mkdtemp(prefix="temvaro-bin-")
    try:
        os.chmod(bin_dir, 0o755)
        program = os.path.join(bin_dir, "temvaro")
        shutil.copy(BIN, program)
        os.chmod(program, 0o755)
        env = {"PATH": "/usr/bin:/bin", "SHELL": "/bin/sh", "HOME": bin_dir,
               "TEMVARO_BIN": program, "PYTHONDONTWRITEBYTECODE": "1"}
        return subprocess.run(as_user + [sys.executable, "-m", "unittest", "-v"] + sys.argv[1:],
                              cwd=here, env=env).returncode
    finally:
        shutil.rmtree(bin_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
