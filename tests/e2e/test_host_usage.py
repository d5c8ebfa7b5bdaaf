"""The host's side of the usage path: the command tail, names that cannot be
opened (and must not hang), case twins, and the standard handles."""

import os
import re
import subprocess
import time
import unittest

from harness import (BIN, DOS, HOST, LINUX, WINDOWS, Case, full_pipe, have, hosts, strace,
                     strace_lines, usage)

LINE = b"A B C D E 2 F\r\n"


class CommandTail(Case):
    @hosts(LINUX, WINDOWS, DOS)
    def test_arguments_joined_by_one_blank(self):
        r = self.run_tool("one", "two", "three")
        self.assertEqual(r.out, usage(b"ONE TWO THREE"))
        self.assertEqual(r.status, 1)

    @hosts(LINUX, WINDOWS, DOS)
    def test_a_tail_longer_than_126_bytes_names_no_file(self):
        # The blank and 125 bytes fit. A longer command line gives the empty
        # tail, where DOS's own shell cuts it to 126 bytes.
        for length, shown in ((125, b"X" * 125), (126, b"X" * 125 if HOST == DOS else b"")):
            with self.subTest(length=length):
                r = self.run_tool("x" * length)
                self.assertEqual((r.status, r.out), (1, usage(shown)))

    @hosts(LINUX, WINDOWS)
    def test_a_cut_never_names_another_file(self):
        # The first 79 bytes (what the existence test sees) and the first 125
        # both name D.TXT; the whole name does not, and must not rewrite it.
        self.write("d.txt", LINE)
        probe = ".\\" * 37 + "d.txt"
        cut = probe + "\\..\\\\" + ".\\" * 18 + "d.txt"
        self.assertEqual((len(probe), len(cut)), (79, 125))
        r = self.run_tool(cut + "x")
        self.assertEqual((r.status, r.out), (1, usage(b"")))
        self.assertEqual(self.snapshot(), {"d.txt": LINE})


class NamesThatCannotBeOpened(Case):
    def test_directory_fifo_and_device_by_path(self):
        os.mkdir(self.path("sub"))
        os.mkfifo(self.path("fifo"))
        for name, shown in (("sub", b"SUB"), ("fifo", b"FIFO"), ("/dev/zero", b"/DEV/ZERO")):
            with self.subTest(name=name):
                r = self.run_tool(name, timeout=5)
                self.assertEqual(r.out, usage(shown))
                self.assertEqual(r.status, 1)

    def test_case_twins_are_refused_and_left_alone(self):
        self.write("data.txt", LINE)
        self.write("Data.txt", LINE + b"2")
        for extra in (False, True):
            with self.subTest(three=extra):
                if extra:
                    self.write("DATA.TXT", LINE + b"3")
                before = self.snapshot()
                r = self.run_tool("data.txt")
                self.assertEqual(r.out, usage(b"DATA.TXT"))
                self.assertEqual(r.status, 1)
                self.assertEqual(self.snapshot(), before)


class StandardHandles(Case):
    @unittest.skipUnless(have("strace"), "needs strace")
    def test_closed_stdout_is_never_given_to_a_file(self):
        self.write("data.txt", LINE)
        log = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".strace")
        try:
            subprocess.run(list(strace(
                "-e", "trace=execve,open,openat,dup,dup2,dup3,fcntl,fstat,newfstatat", log=log,
                follow=True)) + ["sh", "-c", 'exec "$0" data.txt >&-', BIN],
                           cwd=self.dir, stdin=subprocess.DEVNULL, timeout=20, check=False)
            lines = strace_lines(log)
        finally:
            if os.path.exists(log):
                os.remove(log)
        self.assertEqual(self.read("data.txt"), b"A B C D E 120 F\r\n")
        # The program's own work begins where it finds descriptor 1 closed
        # (a dynamic loader or a sanitizer's run-time may open and close
        # files, and look at them, before that).
        start = next((i for i, l in enumerate(lines)
                      if re.search(r"fstat\w*\(1, .*EBADF", l)), None)
        self.assertIsNotNone(start, "descriptor 1 was not found closed")
        ours = lines[start + 1:]
        self.assertTrue(ours)
        given_fd_1 = [l for l in ours if re.search(r"(open|openat|dup\d?|F_DUPFD\S*)\(.*\)\s*= 1$", l)]
        self.assertEqual(len(given_fd_1), 1, given_fd_1)
        self.assertIn('"/dev/null"', given_fd_1[0])

    def test_full_pipe_on_stdout_does_not_hold_the_run(self):
        with full_pipe() as out:
            began = time.monotonic()
            p = subprocess.run([BIN, "missing.txt"], cwd=self.dir, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=subprocess.DEVNULL, timeout=10)
            took = time.monotonic() - began
        self.assertEqual(p.returncode, 1)
        self.assertLess(took, 5)


if __name__ == "__main__":
    unittest.main()
