"""Critical errors in the DOS program, for tests/e2e/dos_session.py.

DOSBox raises no critical error of its own. These runs come last in the
session, after tests/e2e/dos/crit.asm (CRIT.COM) has made itself resident: it
hooks INT 21h and, on an open of a file named CRIT?.TXT, enters INT 24h as DOS
would, on a stack of its own (see crit.asm for the letters). What is tested
is the program's INT 24h entry and the handlers behind it: the probe's flag
and ignore (the entry must give DOS back its stack and registers), the
frame's handler leaving DOS for the program's own stack to report the error
and end, the device kind read from the header at BP:SI, and the disk reset's
re-entry answered with ignore.
"""

import os
import re
import unittest

import harness

LINE = b"a,b,c,d,e,2\r\n"      # a first line whose sixth field would convert
REPORT = re.compile(rb"\r\n(.*) in module TEMVARO  at address 1000:([0-9A-F]{4})\r\n\Z")


class CritRun:
    """One run against CRIT<letter>.TXT, with standard output into a file."""

    def __init__(self, letter):
        self.key = "critical " + letter
        self.file = f"CRIT{letter}.TXT"
        self.name = None
        self.result = None      # (status, out, the file's bytes afterwards)
        self.hung = False

    def batch_lines(self, ladder, home):
        with open(os.path.join(home, self.file), "wb") as f:
            f.write(LINE)
        return (["@ECHO OFF", f"CD \\{self.name}", "C:\\CRIT.COM",
                 f"C:\\TEMVARO.EXE {self.file} <NUL >C:\\OUT\\{self.name}.OUT"]
                + ladder(f"C:\\OUT\\{self.name}.ST") + ["CD \\"])

    def collect(self, drive):
        try:
            with open(os.path.join(drive, "OUT", self.name + ".ST"), "rb") as f:
                marks = [m for m in f.read().split(b"\r\n") if m.startswith(b"S")]
            with open(os.path.join(drive, "OUT", self.name + ".OUT"), "rb") as f:
                out = f.read()
            with open(os.path.join(drive, self.name, self.file), "rb") as f:
                data = f.read()
        except OSError:
            return
        if marks:
            self.result = (int(marks[-1][1:]), out, data)


RUNS = {letter: CritRun(letter) for letter in "PNCAW"}


class DosCritical(unittest.TestCase):
    def outcome(self, letter):
        run = RUNS[letter]
        if run.hung:
            self.fail("the DOS program did not end")
        if run.result is None:
            self.fail("the DOS session ended before this run (see the DOSBox log)")
        return run.result

    def test_probe_flags_and_ignores(self):
        status, out, data = self.outcome("P")
        self.assertEqual((status, out), (1, harness.usage(b"CRITP.TXT")))
        self.assertEqual(data, LINE)

    def test_frame_reports_the_critical_error_and_ends(self):
        sites = set()
        for letter, text in (("N", b"Disk not ready"), ("C", b"Device timeout"),
                             ("A", b"Disk not ready"),
                             # the reset's own critical error (not ready) is
                             # ignored: the write-protect error is reported
                             ("W", b"Permission denied")):
            with self.subTest(letter):
                status, out, data = self.outcome(letter)
                self.assertEqual(status, 2)
                found = REPORT.match(out)
                self.assertIsNotNone(found, out)
                self.assertEqual(found.group(1), text)
                sites.add(found.group(2))
                self.assertEqual(data, LINE)
        self.assertEqual(len(sites), 1, "every report names the opening's call site")


def suite():
    return unittest.TestLoader().loadTestsFromTestCase(DosCritical)
