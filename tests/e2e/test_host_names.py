"""DOS names on the host, end to end: case, absolute paths, "..", and the
null device."""

import os
import re
import secrets
import shutil
import time
import unittest

from harness import DOS, LINUX, WINDOWS, Case, hosts

OLD = b"A B C D E 2 F\r\nsecond line\r\n"
NEW = b"A B C D E 120 F\r\n"


def report(message: bytes) -> re.Pattern:
    return re.compile(re.escape(b"\r\n" + message + b" in module TEMVARO  at address ")
                      + rb"[0-9A-F]{4}:[0-9A-F]{4}\r\n\Z")


class Names(Case):
    @hosts(LINUX, WINDOWS, DOS)
    def test_subdirectory_and_file_differing_in_case(self):
        self.write("Sub/Data.Txt", OLD)
        r = self.run_tool("sub\\data.txt")
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.read("Sub/Data.Txt"), NEW)
        self.assertEqual(sorted(os.listdir(self.path("Sub"))), ["Data.Txt"])

    @hosts(LINUX, WINDOWS, DOS)
    def test_dotdot_from_a_subdirectory(self):
        self.write("data.txt", OLD)
        os.mkdir(self.path("sub"))
        r = self.run_tool("..\\data.txt", cwd=self.path("sub"))
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.read("data.txt"), NEW)

    def test_absolute_path_from_the_root(self):
        # Every component of an absolute name was typed and is checked, so the
        # directories are made with 8.3 names from the root down.
        top = "/TV" + secrets.token_hex(3).upper()
        try:
            os.makedirs(top + "/Inner")
        except PermissionError:
            self.skipTest("cannot make a directory at the root")
        try:
            with open(top + "/Inner/data.txt", "wb") as f:
                f.write(OLD)
            for name in (top + "/INNER/DATA.TXT", "C:" + top.replace("/", "\\") + "\\inner\\data.txt"):
                with self.subTest(name=name):
                    with open(top + "/Inner/data.txt", "wb") as f:
                        f.write(OLD)
                    r = self.run_tool(name)
                    self.assertEqual((r.status, r.out), (0, b""))
                    with open(top + "/Inner/data.txt", "rb") as f:
                        self.assertEqual(f.read(), NEW)
                    self.assertEqual(os.listdir(top + "/Inner"), ["data.txt"])
        finally:
            shutil.rmtree(top, ignore_errors=True)

    # Not on DOS: DOSBox, run as root, opens a file of mode 0444 for writing
    # and so rewrites it.
    @hosts(LINUX, WINDOWS)
    def test_read_only_file_is_refused_at_the_rewrite(self):
        self.write("data.txt", OLD, mode=0o444)
        r = self.run_tool("data.txt")
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Path/File access error"))
        self.assertEqual(self.snapshot(), {"data.txt": OLD})

    @hosts(LINUX, WINDOWS)
    def test_long_base_or_extension_is_refused_not_shortened(self):
        # The host keeps long names, so the probe finds these files. Shortened
        # by the 8.3 rules they would name the files beside them, which the
        # rewrite would then replace; the open refuses them instead.
        for name, shortened in (("longfilename", "longfile.nam"), ("data.text", "data.tex"),
                                ("sub\\longfilename", "sub/longfile.nam")):
            with self.subTest(name=name):
                self.write(name.replace("\\", "/"), OLD)
                self.write(shortened, OLD)
                before = self.snapshot()
                r = self.run_tool(name)
                self.assertEqual(r.status, 2)
                self.assertRegex(r.out, report(b"Bad file name"))
                self.assertEqual(self.snapshot(), before)

    # Not on DOS: DOSBox's NUL device answers a read with zero bytes, without
    # end, where DOS answers the end of the data; the line never ends.
    @hosts(LINUX, WINDOWS)
    def test_nul_reads_nothing(self):
        for name in ("nul", "sub\\..\\NUL.TXT"):
            with self.subTest(name=name):
                r = self.run_tool(name)
                self.assertEqual(r.status, 2)
                self.assertRegex(r.out, report(b"Input past end of file"))
        self.assertEqual(os.listdir(self.dir), [])


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class ListedOnce(Case):
    """The existence test, the open for reading and the open for writing share
    one listing of each directory on the way, while the directory stays as it
    was."""

    def listings(self, name):
        log = self.dir + ".strace"
        try:
            r = self.run_tool(name, prefix=("strace", "-qq", "-e", "trace=openat", "-o", log))
            with open(log) as f:
                lines = f.read().splitlines()
        finally:
            os.remove(log)
        counts = {}
        for line in lines:
            m = re.match(r'openat\(AT_FDCWD, "([^"]*)", O_RDONLY\|O_NONBLOCK\|O_CLOEXEC\|O_DIRECTORY',
                         line)
            if m:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
        return r, counts

    def test_each_directory_on_the_way_once(self):
        self.write("Sub/Inner/data.txt", OLD)
        time.sleep(0.1)  # older than the listing by more than the times' granularity
        r, counts = self.listings("sub\\inner\\data.txt")
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.read("Sub/Inner/data.txt"), NEW)
        real = os.path.realpath(self.dir)
        self.assertEqual(counts, {real + "/": 1, real + "/Sub/": 1, real + "/Sub/Inner/": 1})


if __name__ == "__main__":
    unittest.main()
