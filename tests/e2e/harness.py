"""Runs the built program in fresh temporary directories and compares bytes."""

import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("TEMVARO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "temvaro")
BIN = os.path.abspath(BIN)

# The host whose program the cases judge: "linux", or "dos" while
# dos_session.py runs the marked cases with the MS-DOS program's answers.
HOST = os.environ.get("TEMVARO_HOST", "linux")


def for_dos(test):
    """Marks a test method or class to be run by the MS-DOS program too, in
    DOSBox (dos_session.py). Its runs must suit DOS: 8.3 names for the
    directories it runs in, stdin from the null device, no trailing blanks in
    the tail or in environment values (DOSBox's shell drops them)."""
    test.for_dos = True
    return test

USAGE_TAIL = (b"Correct systax is: TEMVARO filename.ext\r\n"
              b"\r\n"
              b"TEMVARO rewrites the sixth field of a file's first line from minutes to seconds.\r\n"
              b"Its manual page, temvaro(1), tells more.\r\n")


def usage(name: bytes) -> bytes:
    return name + b" File NOT Found...\r\n" + USAGE_TAIL


class Run:
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err


class Case(unittest.TestCase):
    """A test case with a fresh working directory."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="temvaro-e2e-")

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                try:
                    os.chmod(os.path.join(root, d), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data: bytes, mode=None):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, name) -> bytes:
        with open(self.path(name), "rb") as f:
            return f.read()

    def snapshot(self):
        """Every file below the directory and its bytes."""
        files = {}
        for root, _, names in os.walk(self.dir):
            for n in names:
                p = os.path.join(root, n)
                rel = os.path.relpath(p, self.dir)
                if os.path.islink(p) or not os.path.isfile(p):
                    files[rel] = None
                else:
                    with open(p, "rb") as f:
                        files[rel] = f.read()
        return files

    def run_tool(self, *args, cwd=None, env=None, stdin=subprocess.DEVNULL, timeout=10,
                 prefix=()):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if env:
            e.update(env)
        p = subprocess.run(list(prefix) + [BIN] + [a for a in args], cwd=cwd or self.dir, env=e,
                           stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout)
        return Run(p.returncode, p.stdout, p.stderr)
