"""Critical errors in the DOS program, for tests/e2e/dos_session.py.

DOSBox raises no critical error of its own. These runs come last in the
session, after tests/e2e/dos/crit.asm (CRIT.COM) has made itself resident: it
hooks INT 21h and, on an open of a file named CRIT?.TXT, enters INT 24h as DOS
would, on a stack of its own (see crit.asm for the letters). What is tested
is the program's INT 24h entry and the handlers behind it: the probe's flag
and ignore (the entry must give DOS back its stack and registers), the
frame's handler leaving DOS for the program's own stack to report the error
and end, the device kind read from the header at BP:SI, the disk reset's
re-entry answered with ignore, and a rewrite whose second write fails
(status 3, the file cut where the bytes DOS confirmed end).

The frame's handler does not return to DOS. DOS's documented contract for
such a handler (docs/ports.md): until the program's first call above 0Ch,
DOS is still in its critical-error state, in which only functions 01h-0Ch,
30h and 59h may be called; that first call ends the state. CRIT.COM records
the program's INT 21h calls from the raised critical error to the end of the
process, and the record is checked against that contract and the frame's
order: the disk reset (after a write-protect error), the extended error, the
version, the report, the ending's closes, the break flag, the end.
"""

import os
import re
import unittest

import harness

LINE = b"a,b,c,d,e,2\r\n"      # a first line whose sixth field would convert
REPORT = re.compile(rb"\r\n(.*) in module TEMVARO  at address 1000:([0-9A-F]{4})\r\n\Z")


# X: a first line of 600 bytes, whose new line (602 bytes and CR LF) is
# written in two pieces, 512 bytes and the rest; the second one fails.
LONG_LINE = b"a b c d e 2 " + b"z" * 588
LONG_NEW = (LONG_LINE + b"\r\n").replace(b" e 2 ", b" e 120 ")


class CritRun:
    """One run against CRIT<letter>.TXT, with standard output into a file."""

    def __init__(self, letter):
        self.key = "critical " + letter
        self.line = LONG_LINE + b"\r\n" if letter == "X" else LINE
        self.file = f"CRIT{letter}.TXT"
        self.name = None
        self.result = None      # (status, out, the file's bytes afterwards)
        self.calls = []         # AX of each INT 21h call from the critical error on
        self.hung = False

    def batch_lines(self, ladder, home):
        with open(os.path.join(home, self.file), "wb") as f:
            f.write(self.line)
        return (["@ECHO OFF", f"CD \\{self.name}", "C:\\CRIT.COM",
                 f"C:\\TEMVARO.EXE {self.file} <NUL >C:\\OUT\\{self.name}.OUT"]
                + ladder(f"C:\\OUT\\{self.name}.ST")
                + [f"C:\\CRIT.COM D >C:\\OUT\\{self.name}.LOG", "CD \\"])

    def collect(self, drive):
        try:
            with open(os.path.join(drive, "OUT", self.name + ".ST"), "rb") as f:
                marks = [m for m in f.read().split(b"\r\n") if m.startswith(b"S")]
            with open(os.path.join(drive, "OUT", self.name + ".OUT"), "rb") as f:
                out = f.read()
            with open(os.path.join(drive, self.name, self.file), "rb") as f:
                data = f.read()
            with open(os.path.join(drive, "OUT", self.name + ".LOG"), "rb") as f:
                self.calls = [int(c, 16) for c in f.read().split(b"\r\n") if c]
        except OSError:
            return
        if marks:
            self.result = (int(marks[-1][1:]), out, data)


RUNS = {letter: CritRun(letter) for letter in "PNCAWX"}


class DosCritical(unittest.TestCase):
    def outcome(self, letter):
        return harness.dos_result(self, RUNS[letter])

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

    def test_a_write_that_fails_part_way_leaves_what_was_written_and_says_so(self):
        # The first 512 bytes of the new line went over the old ones; the
        # second write met the critical error. The file is cut where the
        # confirmed bytes end, and the status says it changed (3).
        status, out, data = self.outcome("X")
        self.assertEqual(status, 3)
        found = REPORT.match(out)
        self.assertIsNotNone(found, out)
        self.assertEqual(found.groups(), (b"Disk not ready", b"0100"))
        self.assertEqual(data, LONG_NEW[:512])

    def test_after_the_critical_error_dos_is_called_as_its_contract_allows(self):
        # The calls DOS allows while its critical-error state stands.
        allowed = set(range(0x01, 0x0D)) | {0x30, 0x59}
        for letter, first in (("N", [0x59, 0x30]), ("W", [0x0D, 0x59, 0x30])):
            with self.subTest(letter):
                self.outcome(letter)
                # DOSBox-X's own commit asks for the date and time (2Ah, 2Ch)
                # through the vector; the program never does.
                calls = [ax for ax in RUNS[letter].calls if ax >> 8 not in (0x2A, 0x2C)]
                functions = [ax >> 8 for ax in calls]
                # The handler's own calls first, then the report's direct
                # console output (06h) up to the ending.
                self.assertEqual(functions[:len(first)], first, functions)
                ending = next(i for i, f in enumerate(functions) if f not in allowed)
                self.assertTrue(set(functions[:ending]) <= allowed, functions)
                if letter == "W":
                    self.assertEqual(ending, 0, "the disk reset ends the state itself")
                else:
                    self.assertEqual(set(functions[len(first):ending]), {0x06}, functions)
                # The ending: standard output committed and closed, the break
                # flag put back, the end with status 2 (a measuring build
                # writes its stack depth in between).
                restored = calls.index(0x3301)
                self.assertEqual(calls[restored - 2:restored + 1] + calls[-1:],
                                 [0x6800, 0x3E00, 0x3301, 0x4C02], [hex(c) for c in calls])


def suite():
    return unittest.TestLoader().loadTestsFromTestCase(DosCritical)
