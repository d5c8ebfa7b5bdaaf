"""Runs the built program in fresh temporary directories and compares bytes."""

import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

# Running the program under strace: the project's one module for it, which the
# cases take from here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from tracing import strace, strace_lines  # noqa: E402,F401

BIN = os.environ.get("TEMVARO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "temvaro")
BIN = os.path.abspath(BIN)

# The host the program is built for: "linux" (the default), or "windows", where
# TEMVARO_BIN is temvaro.exe and runs through wine (TEMVARO_WINE, "wine" by
# default). A case runs only on the hosts it is marked with (`hosts`); a case
# not marked holds on Linux alone.
LINUX = "linux"
WINDOWS = "windows"
DOS = "dos"
HOST = os.environ.get("TEMVARO_HOST") or LINUX
WINE = os.environ.get("TEMVARO_WINE") or "wine"

# What wine needs from the caller's environment.
_WINE_ENV = ("WINEPREFIX", "WINESERVER", "WINELOADER", "WINEARCH", "WINEDLLOVERRIDES", "HOME",
             "USER", "XDG_RUNTIME_DIR")


def hosts(*names):
    """Marks a test case (a method or a class) with the hosts it holds on."""
    def mark(case):
        case.temvaro_hosts = frozenset(names)
        return case
    return mark


def cost(seconds):
    """Marks a test case (a method or a class) that takes about this long, so
    that CTest starts it among the first."""
    def mark(case):
        case.temvaro_cost = seconds
        return case
    return mark


def command(*args):
    """The command that runs the program with these arguments on this host."""
    if HOST == WINDOWS:
        return [WINE, BIN] + list(args)
    return [BIN] + list(args)


def environment(extra=None):
    """The program's environment: PATH, what the host's runner needs, and
    `extra`."""
    e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if HOST == WINDOWS:
        e.update({k: os.environ[k] for k in _WINE_ENV if k in os.environ})
        e["WINEDEBUG"] = os.environ.get("WINEDEBUG", "-all")
    if extra:
        e.update(extra)
    return e

def project_version():
    """The version that the build gives the program: the project's, named by
    the newest entry of debian/changelog."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                           "debian", "changelog")) as f:
        found = re.match(r"temvaro \(([0-9.]+)\) ", f.readline())
    return found.group(1)


VERSION = project_version().encode("ascii")
# Where the usage block's last line sends a user: the manual page on Linux,
# README.TXT beside the program on Windows and DOS.
MORE = b"More: man temvaro" if HOST == LINUX else b"More: README.TXT beside TEMVARO.EXE"
USAGE_TAIL = (b"Correct systax is: TEMVARO filename.ext\r\n"
              b"\r\n"
              b"TEMVARO " + VERSION
              + b": the sixth field of a file's first line, from minutes to seconds.\r\n"
              + MORE + b"\r\n")


def usage(name: bytes) -> bytes:
    return name + b" File NOT Found...\r\n" + USAGE_TAIL


# A file that converts, and what the run leaves in it: the first line with
# its sixth field in seconds and the rest of the line kept; the lines after
# it gone.
OLD = b"A B C D E 2 F and an old tail\r\nsecond line\r\n"
NEW = b"A B C D E 120 F and an old tail\r\n"


def report_text(message: bytes, site: bytes) -> bytes:
    """The run-time error report of `message` at call site `site`
    (b"1000:00E0"), as the program writes it."""
    return b"\r\n" + message + b" in module TEMVARO  at address " + site + b"\r\n"


def report(message: bytes, site: bytes = rb"[0-9A-F]{4}:[0-9A-F]{4}") -> re.Pattern:
    """The whole output of a run that ends with the report of `message`, at
    any call site unless `site` (a pattern) names it."""
    return re.compile(re.escape(report_text(message, b"@")).replace(b"@", site) + rb"\Z")


def line(length, before, field=b"45"):
    """Five fields of letters filling `before` bytes with their blanks, the
    sixth field, then a blank and a seventh field up to `length` bytes."""
    letters = before - 5
    s = b"".join(bytes([ord("a") + f]) * (letters // 5 + (1 if f < letters % 5 else 0)) + b" "
                 for f in range(5))
    s += field
    if len(s) < length:
        s += b" " + b"z" * (length - len(s) - 1)
    return s


def minutes_line(minutes: int, tail: int) -> bytes:
    """A first line whose sixth field is `minutes`, a tail of `tail` bytes."""
    return b"a b c d e %d " % minutes + b"x" * tail + b"\r\n"


def runs_at_once(case, runs: int, tail: int, in_place: bool, preexec=None):
    """`runs` runs started at the same moment on data.txt in the directory of
    `case`, a first line of `tail` bytes after its sixth field, in place (a
    second hard link) or not; every run must end with 0 and the line be
    converted once for each. `preexec` is called in each run's process before
    the program starts. The statuses and outputs."""
    old = minutes_line(1, tail)
    if os.path.exists(case.path("link.txt")):
        os.remove(case.path("link.txt"))
    case.write("data.txt", old)
    if in_place:
        os.link(case.path("data.txt"), case.path("link.txt"))
    # Every run waits for a line on a pipe before it starts the program,
    # so that they start together.
    r, w = os.pipe()
    start = ["sh", "-c", 'read _ <&%d; exec "$@" </dev/null' % r, "sh"] + command("data.txt")
    procs = [subprocess.Popen(start, cwd=case.dir, env=environment(), pass_fds=(r,),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=preexec)
             for _ in range(runs)]
    os.write(w, b"\n" * runs)
    os.close(r)
    os.close(w)
    ends = [p.communicate(timeout=60) for p in procs]
    outcomes = [(p.returncode, out) for p, (out, _) in zip(procs, ends)]
    data = case.read("data.txt")
    converted = sum(1 for status, _ in outcomes if status == 0)
    case.assertEqual(outcomes, [(0, b"")] * runs, [err for _, err in ends])
    case.assertEqual(data, minutes_line(60 ** converted, tail))
    names = ["data.txt", "link.txt"] if in_place else ["data.txt"]
    case.assertEqual(sorted(os.listdir(case.dir)), names)
    if in_place:
        case.assertTrue(os.path.samefile(case.path("data.txt"), case.path("link.txt")))
    if os.path.exists(case.path("link.txt")):
        os.remove(case.path("link.txt"))
    return outcomes


# The usage block as a screen shows it, by rows: the name's row ends with
# NOT_FOUND, the rest follow.
NOT_FOUND = " File NOT Found..."
USAGE_REST = [
    "Correct systax is: TEMVARO filename.ext",
    "",
    "TEMVARO %s: the sixth field of a file's first line, from minutes to seconds." % VERSION.decode(),
    MORE.decode(),
]


def dos_result(case, run):
    """What a run of the DOS session came to; the case fails where the program
    did not end or the session ended before the run."""
    if run.hung:
        case.fail("the DOS program did not end")
    if run.result is None:
        case.fail("the DOS session ended before this run (see the DOSBox log)")
    return run.result


def have(tool):
    return shutil.which(tool) is not None


@contextlib.contextmanager
def full_pipe():
    """The write end of a pipe that is already full and blocks: whatever
    writes to it waits until the reader reads, which it never does."""
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
        try:
            while True:
                os.write(write_end, b"x" * 65536)
        except BlockingIOError:
            pass
        fcntl.fcntl(write_end, fcntl.F_SETFL, 0)
        yield write_end
    finally:
        os.close(read_end)
        os.close(write_end)


class Run:
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err


class Case(unittest.TestCase):
    """A test case with a fresh working directory."""

    def setUp(self):
        method = getattr(self, self._testMethodName, None)
        marked = (getattr(method, "temvaro_hosts", None)
                  or getattr(type(self), "temvaro_hosts", None) or frozenset((LINUX,)))
        if HOST not in marked:
            self.skipTest("holds on %s, not on %s" % (", ".join(sorted(marked)), HOST))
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
        e = environment(env)
        if HOST == WINDOWS:
            timeout *= 3  # wine's own start-up
        p = subprocess.run(list(prefix) + command(*args), cwd=cwd or self.dir, env=e,
                           stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout)
        return Run(p.returncode, p.stdout, p.stderr)
