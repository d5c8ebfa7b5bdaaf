"""The rewrite on the host never leaves a part of the file: faults, links,
permissions, and a kill at every system call of a rewrite."""

import collections
import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import BIN, DOS, LINUX, WINDOWS, Case, Run, hosts

OLD = b"A B C D E 2 F and an old tail\r\nsecond line\r\n"
NEW = b"A B C D E 120 F and an old tail\r\n"
PRIVATE = ".temvaro-rewrite-"


def report(message: bytes) -> re.Pattern:
    return re.compile(re.escape(b"\r\n" + message + b" in module TEMVARO  at address ")
                      + rb"[0-9A-F]{4}:[0-9A-F]{4}\r\n\Z")


def have(tool):
    return shutil.which(tool) is not None


class Faults(Case):
    @unittest.skipUnless(have("prlimit"), "needs prlimit")
    def test_file_size_limit_zero_keeps_the_old_bytes(self):
        self.write("data.txt", OLD)
        r = self.run_tool("data.txt", prefix=("prlimit", "--fsize=0"))
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Disk full"))
        self.assertEqual(self.snapshot(), {"data.txt": OLD})

    # Not on DOS: DOSBox, run as root, opens a file of mode 0444 for writing
    # and so rewrites it.
    @hosts(LINUX, WINDOWS)
    def test_read_only_target_fails_at_the_open(self):
        self.write("data.txt", OLD, mode=0o444)
        r = self.run_tool("data.txt")
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Path/File access error"))
        self.assertEqual(self.snapshot(), {"data.txt": OLD})

    @unittest.skipUnless(have("strace"), "needs strace")
    def test_refused_write_out_inside_the_line_gives_the_channel_up(self):
        # A line longer than the 512-byte buffer: its first write-out fails
        # inside the writing of the line (an I/O error). The channel is given
        # up at once, so the ending writes no part of the line: one report,
        # and the file as it was.
        old = b"A B C D E 2 " + b"x" * 600 + b"\r\nsecond line\r\n"
        self.write("data.txt", old)
        # Which write call is the first write-out (a run-time library may
        # write before the program does).
        log = self.dir + ".strace"
        try:
            self.run_tool("data.txt", prefix=("strace", "-qq", "-o", log, "-e", "trace=write"))
            with open(log) as f:
                writes = f.read().splitlines()
        finally:
            if os.path.exists(log):
                os.remove(log)
        when = next(i for i, l in enumerate(writes, 1) if l.endswith(", 512) = 512"))
        self.write("data.txt", old)
        r = self.run_tool("data.txt", prefix=("strace", "-qq", "-o", "/dev/null", "-e",
                                              "inject=write:error=EIO:when=%d" % when))
        one = b"\r\nDevice I/O error in module TEMVARO  at address 1000:00F0\r\n"
        self.assertEqual((r.status, r.out), (2, one))
        self.assertEqual(self.snapshot(), {"data.txt": old})

    @unittest.skipUnless(have("strace"), "needs strace")
    def test_a_catchable_signal_removes_the_private_file(self):
        # TERM and USR1 end with 128 + n; QUIT, raised again to dump core, ends
        # strace with it too (no core file is written: the limit is 0).
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        rt = signal.SIGRTMIN + 2
        for name, status in (("TERM", 143), ("USR1", 138), ("QUIT", -3), (str(rt), 128 + rt)):
            with self.subTest(signal=name):
                self.write("data.txt", OLD)
                # The first flush is the private file's, just before the rename.
                r = self.run_tool("data.txt", prefix=("strace", "-o", "/dev/null", "-e",
                                                      "inject=fsync:signal=%s:when=1" % name))
                self.assertEqual(r.status, status)
                self.assertEqual(self.snapshot(), {"data.txt": OLD})


class Links(Case):
    def test_symbolic_link_stays_a_link_and_its_target_is_rewritten(self):
        self.write("real/data.txt", OLD)
        os.symlink("real/data.txt", self.path("link.txt"))
        r = self.run_tool("link.txt")
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertTrue(os.path.islink(self.path("link.txt")))
        self.assertEqual(self.read("real/data.txt"), NEW)
        self.assertEqual(sorted(os.listdir(self.dir)), ["link.txt", "real"])
        self.assertEqual(os.listdir(self.path("real")), ["data.txt"])

    def test_second_hard_link_shows_the_new_bytes(self):
        self.write("data.txt", OLD)
        os.link(self.path("data.txt"), self.path("other.txt"))
        r = self.run_tool("data.txt")
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.snapshot(), {"data.txt": NEW, "other.txt": NEW})
        self.assertTrue(os.path.samefile(self.path("data.txt"), self.path("other.txt")))


@unittest.skipUnless(os.geteuid() == 0 and have("setpriv"), "needs root and setpriv")
class Unprivileged(Case):
    """Cases where a rename would take something from the user, so the file
    is written in place; run as an ordinary user."""

    @classmethod
    def setUpClass(cls):
        # A copy of the program that the user can reach wherever the build is.
        cls.bin_dir = tempfile.mkdtemp(prefix="temvaro-bin-")
        os.chmod(cls.bin_dir, 0o755)
        cls.bin = os.path.join(cls.bin_dir, "temvaro")
        shutil.copy(BIN, cls.bin)
        os.chmod(cls.bin, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.user = pwd.getpwnam("nobody")
        os.chmod(self.dir, 0o755)  # the user may enter the fixtures

    def run_as_user(self, *args, cwd):
        p = subprocess.run(
            ["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
             "--clear-groups", self.bin] + list(args),
            cwd=cwd, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        return Run(p.returncode, p.stdout, p.stderr)

    def test_directory_without_write_permission(self):
        p = self.write("locked/data.txt", OLD)
        os.chown(p, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.path("locked"), 0o755)  # root's: the user cannot make a file there
        r = self.run_as_user("data.txt", cwd=self.path("locked"))
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.snapshot(), {"locked/data.txt": NEW})
        self.assertEqual(os.stat(p).st_uid, self.user.pw_uid)

    def test_owner_that_cannot_be_given(self):
        p = self.write("open/data.txt", OLD, mode=0o666)  # root's, writable by all
        os.chmod(self.path("open"), 0o777)
        ino = os.stat(p).st_ino
        r = self.run_as_user("data.txt", cwd=self.path("open"))
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.snapshot(), {"open/data.txt": NEW})
        st = os.stat(p)
        self.assertEqual((st.st_uid, st.st_ino), (0, ino))


@unittest.skipUnless(have("strace"), "needs strace")
class KillAtEverySystemCall(Case):
    """A kill that cannot be caught, at each system call of a rewrite on the
    rename path in turn: the target holds its old or its new bytes, whole,
    and nothing else is left but possibly the private file."""

    def trace(self):
        # Traced exactly as the runs below are made, so that each system call
        # occurs as often.
        self.write("data.txt", OLD)
        log = self.dir + ".strace"
        try:
            r = self.run_tool("data.txt", timeout=30, prefix=("strace", "-qq", "-o", log))
            with open(log) as f:
                lines = f.read().splitlines()
        finally:
            if os.path.exists(log):
                os.remove(log)
        self.assertEqual((r.status, self.read("data.txt")), (0, NEW))
        return lines

    def test_old_or_new_whole(self):
        lines = self.trace()
        names = [m.group(1) for m in (re.match(r"(\w+)\(", l) for l in lines) if m]
        # The rewrite begins where the target is opened for writing.
        begin = next(i for i, l in enumerate(lines) if "O_WRONLY" in l and "data.txt" in l)
        seen = collections.Counter()
        points = []
        for i, name in enumerate(names):
            seen[name] += 1
            if i >= begin and name != "exit_group":
                points.append((name, seen[name]))
        self.assertIn(("renameat", 1), points)
        outcomes = collections.Counter()
        for name, when in points:
            with self.subTest(syscall=name, when=when):
                self.write("data.txt", OLD)
                r = self.run_tool("data.txt", timeout=30, prefix=(
                    "strace", "-qq", "-o", "/dev/null",
                    "-e", "inject=%s:signal=KILL:when=%d" % (name, when)))
                self.assertIn(r.status, (-9, 128 + 9, 137))
                data = self.read("data.txt")
                self.assertIn(data, (OLD, NEW))
                outcomes[data] += 1
                left = [n for n in os.listdir(self.dir) if n != "data.txt"]
                self.assertTrue(all(n.startswith(PRIVATE) for n in left), left)
                for n in left:
                    os.remove(self.path(n))
        self.assertGreater(outcomes[OLD], 0)
        self.assertGreater(outcomes[NEW], 0)
        # The figure for docs/reliability.md.
        print("\nkill points tried: %d; the target held its old bytes after %d, the new after %d,"
              " anything else after 0" % (len(points), outcomes[OLD], outcomes[NEW]), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
