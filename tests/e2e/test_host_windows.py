"""The Windows host, end to end under wine: the raw command line, drives and
their working directories, names that reach no disk file, sharing with
another program, and a pipe that is never read."""

import os
import secrets
import shutil
import subprocess
import time
import unittest

from harness import (BIN, HOST, LINUX, NEW, OLD, WINDOWS, Case, command, environment, full_pipe,
                     hosts, report, usage)

HOLD_FILE = os.path.join(os.path.dirname(BIN), "hold_file.exe")


class CommandLine(Case):
    @hosts(LINUX, WINDOWS)
    def test_argument_holding_a_blank_or_a_tab(self):
        # Windows keeps the raw command line, where such an argument is quoted.
        for args, linux, windows in ((("a b",), b"A B", b'"A B"'),
                                     (("a\tb", "c"), b"A\tB C", b'"A\tB" C')):
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.out, usage(windows if HOST == WINDOWS else linux))
                self.assertEqual(r.status, 1)

    @hosts(LINUX, WINDOWS)
    def test_blanks_before_a_separator_name_nothing(self):
        # The tail is " SUB /DATA.TXT": the blank ends the directory's name.
        os.mkdir(self.path("sub"))
        with open(self.path("sub/data.txt"), "wb") as f:
            f.write(OLD)
        r = self.run_tool("SUB", "/DATA.TXT")
        self.assertEqual((r.status, r.out), (0, b""))
        with open(self.path("sub/data.txt"), "rb") as f:
            self.assertEqual(f.read(), NEW)


@hosts(WINDOWS)
class Drives(Case):
    def test_rooted_names_with_and_without_the_drive(self):
        # Under wine, drive Z: is the host's root directory. Every component
        # of a rooted name was typed, so the directories have 8.3 names.
        top = "TV" + secrets.token_hex(3).upper()
        try:
            os.makedirs("/" + top + "/Inner")
        except PermissionError:
            self.skipTest("cannot make a directory at the root")
        try:
            for name in ("z:\\" + top.lower() + "\\inner\\data.txt", "\\" + top + "/INNER/DATA.TXT"):
                with self.subTest(name=name):
                    with open("/" + top + "/Inner/data.txt", "wb") as f:
                        f.write(OLD)
                    r = self.run_tool(name)
                    self.assertEqual((r.status, r.out), (0, b""))
                    with open("/" + top + "/Inner/data.txt", "rb") as f:
                        self.assertEqual(f.read(), NEW)
                    self.assertEqual(os.listdir("/" + top + "/Inner"), ["data.txt"])
        finally:
            shutil.rmtree("/" + top, ignore_errors=True)

    def test_other_drive_uses_its_own_working_directory(self):
        # Drive C: is the prefix's drive_c, and its working directory is its
        # root: the program runs elsewhere, on drive Z:.
        prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
        drive_c = os.path.join(prefix, "drive_c")
        if not os.path.isdir(drive_c):
            self.skipTest("no drive_c in the wine prefix")
        name = "TV" + secrets.token_hex(3).upper() + ".TXT"
        try:
            with open(os.path.join(drive_c, name), "wb") as f:
                f.write(OLD)
            r = self.run_tool("c:" + name.lower())
            self.assertEqual((r.status, r.out), (0, b""))
            with open(os.path.join(drive_c, name), "rb") as f:
                self.assertEqual(f.read(), NEW)
        finally:
            os.remove(os.path.join(drive_c, name))

    def test_a_drive_that_does_not_exist(self):
        for name, shown in (("q:\\data.txt", b"Q:\\DATA.TXT"), ("q:data.txt", b"Q:DATA.TXT")):
            with self.subTest(name=name):
                r = self.run_tool(name)
                self.assertEqual((r.status, r.out), (1, usage(shown)))


@hosts(WINDOWS)
class NamesThatReachNoDiskFile(Case):
    def test_directory_and_device_by_path_give_the_usage(self):
        # /dev/zero is reached through drive Z:; it could never end a line.
        os.mkdir(self.path("sub"))
        for name, shown in (("sub", b"SUB"), ("/dev/zero", b"/DEV/ZERO")):
            with self.subTest(name=name):
                r = self.run_tool(name, timeout=5)
                self.assertEqual((r.status, r.out), (1, usage(shown)))
        self.assertEqual(os.listdir(self.dir), ["sub"])


@hosts(WINDOWS)
@unittest.skipUnless(os.path.exists(HOLD_FILE), "needs hold_file.exe beside the program")
class SharingWithAnotherProgram(Case):
    def hold(self, name, sharing):
        p = subprocess.Popen([command()[0], HOLD_FILE, name, sharing], cwd=self.dir,
                             env=environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.wait, 30)
        self.addCleanup(p.stdin.close)
        self.assertEqual(p.stdout.readline(), b"held\r\n")
        return p

    def test_held_without_write_sharing_is_refused_at_the_rewrite(self):
        self.write("data.txt", OLD)
        self.hold("data.txt", "read")
        r = self.run_tool("data.txt")
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Permission denied"))
        self.assertEqual(self.snapshot(), {"data.txt": OLD})

    def test_held_with_write_sharing_is_rewritten(self):
        # A holder that lets others write (as a virus scanner or an indexer
        # opens a file for a moment): the replacement is tried again for a
        # second, then the file is written in place.
        for sharing in ("readwrite", "all"):
            with self.subTest(sharing=sharing):
                self.write("data.txt", OLD)
                p = self.hold("data.txt", sharing)
                r = self.run_tool("data.txt")
                p.stdin.close()
                p.wait(30)
                self.assertEqual((r.status, r.out), (0, b""))
                self.assertEqual(self.snapshot(), {"data.txt": NEW})

    def test_held_without_any_sharing_cannot_be_opened(self):
        self.write("data.txt", OLD)
        self.hold("data.txt", "none")
        r = self.run_tool("data.txt")
        self.assertEqual((r.status, r.out), (1, usage(b"DATA.TXT")))
        self.assertEqual(self.snapshot(), {"data.txt": OLD})


@hosts(WINDOWS)
class StandardOutput(Case):
    def test_full_pipe_does_not_hold_the_run(self):
        with full_pipe() as out:
            began = time.monotonic()
            p = subprocess.run(command("missing.txt"), cwd=self.dir, env=environment(),
                               stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.DEVNULL, timeout=30)
            took = time.monotonic() - began
        self.assertEqual(p.returncode, 1)
        self.assertLess(took, 10)


if __name__ == "__main__":
    unittest.main()
