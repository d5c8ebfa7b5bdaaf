"""A handful of representative runs of the program under valgrind's memcheck:
each must end as it does without valgrind and with no memcheck error (no
invalid access, no use of an undefined value, no definite leak).

Run by CTest as "memcheck" (label memcheck) on the program linked
dynamically, since a static C library hides its allocator from valgrind.
Exits 77, which CTest reports as skipped, when valgrind is not installed.
"""

import os
import sys
import unittest

from harness import NEW, OLD, Case, cost, have, usage

MEMCHECK = ("valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite", "--track-origins=yes", "-q")


@cost(6)
@unittest.skipUnless(have("valgrind"), "needs valgrind")
class Memcheck(Case):
    def run_checked(self, *args, env=None):
        r = self.run_tool(*args, env=env, timeout=120, prefix=MEMCHECK)
        self.assertNotEqual(r.status, 99, r.err.decode(errors="replace"))
        self.assertEqual(r.err, b"", r.err.decode(errors="replace"))
        return r

    def test_rewrite_on_the_rename_path(self):
        self.write("data.txt", OLD)
        r = self.run_checked("data.txt", env={"NO87": "on"})
        self.assertEqual((r.status, r.out), (0, b"on\r\n"))
        self.assertEqual(self.snapshot(), {"data.txt": NEW})

    def test_rewrite_in_place_of_a_long_line(self):
        line = b"a b c d e 1.5 " + b"x" * 2000
        self.write("data.txt", line + b"\r\n")
        os.link(self.path("data.txt"), self.path("link.txt"))
        r = self.run_checked("data.txt")
        self.assertEqual((r.status, r.out), (0, b""))
        want = b"a b c d e 90 " + b"x" * 2000 + b"\r\n"
        self.assertEqual(self.snapshot(), {"data.txt": want, "link.txt": want})

    def test_usage_block(self):
        r = self.run_checked("missing.txt")
        self.assertEqual((r.status, r.out), (1, usage(b"MISSING.TXT")))

    def test_reports(self):
        cases = (
            (b"a b c\r\n", 0o644, b"Input past end of file"),
            (b"a b c d e 1E400 x\r\n", 0o644, b"Overflow"),
            (OLD, 0o444, b"Path/File access error"),
        )
        for old, mode, message in cases:
            with self.subTest(message=message):
                self.write("data.txt", old, mode=mode)
                r = self.run_checked("data.txt")
                self.assertEqual(r.status, 2)
                self.assertIn(b"\r\n" + message + b" in module TEMVARO  at address 1000:", r.out)
                self.assertEqual(self.read("data.txt"), old)
                os.chmod(self.path("data.txt"), 0o644)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
