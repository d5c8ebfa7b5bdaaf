"""The DOS program with exactly the least memory it needs, and with 16 bytes
less, for tests/e2e/dos_session.py.

The least memory is what DOS's loader allocates from the EXE header: the
load image (the header's page and last-page counts, less the header), the
paragraphs the header asks for at least past it, and the program segment
prefix; `make` prints it and docs/ports.md states it. A copy of the program
whose header wants no more than that least (the largest allocation set to
the smallest) gets exactly that much: a short line converts, a longer one
fails while it is read. A copy that asks for one paragraph less is refused
at once ("Not enough memory", status 2), its file untouched.
"""

import os
import struct
import unittest

import harness
from harness import line, report

# The EXE header's words: the paragraphs needed past the image, and wanted.
LEAST_AT, MOST_AT = 0x0A, 0x0C
FITS, TOO_LONG = 400, 1000
OUT_OF_STRING_SPACE = report(b"Out of string space", b"1000:0050")
NOT_ENOUGH_MEMORY = b"Not enough memory\r\n"


def limited_copy(exe, short=0):
    """The program with its header asking for `short` paragraphs less than
    the least, and wanting no more than that."""
    b = bytearray(exe)
    least = struct.unpack_from("<H", b, LEAST_AT)[0] - short
    struct.pack_into("<HH", b, LEAST_AT, least, least)
    return bytes(b)


class LimitedRun:
    """One run of a limited copy on DATA.TXT, standard output into a file."""

    def __init__(self, length, short=0):
        self.key = f"least memory less {short * 16} bytes, a {length}-byte line"
        self.length = length
        self.short = short
        self.line = line(length, length - 2)
        self.name = None
        self.result = None      # (status, out, the file's bytes afterwards)
        self.hung = False
        # Refused before the program's own code runs: no stack to measure.
        self.unmeasured = short > 0

    def batch_lines(self, ladder, home):
        with open(os.path.join(os.path.dirname(home), "TEMVARO.EXE"), "rb") as f:
            exe = f.read()
        with open(os.path.join(home, "LEAST.EXE"), "wb") as f:
            f.write(limited_copy(exe, self.short))
        with open(os.path.join(home, "DATA.TXT"), "wb") as f:
            f.write(self.line + b"\r\n")
        return (["@ECHO OFF", f"CD \\{self.name}",
                 f"C:\\{self.name}\\LEAST.EXE DATA.TXT <NUL >C:\\OUT\\{self.name}.OUT"]
                + ladder(f"C:\\OUT\\{self.name}.ST") + ["CD \\"])

    def collect(self, drive):
        try:
            with open(os.path.join(drive, "OUT", self.name + ".ST"), "rb") as f:
                marks = [m for m in f.read().split(b"\r\n") if m.startswith(b"S")]
            with open(os.path.join(drive, "OUT", self.name + ".OUT"), "rb") as f:
                out = f.read()
            with open(os.path.join(drive, self.name, "DATA.TXT"), "rb") as f:
                data = f.read()
        except OSError:
            return
        if marks:
            self.result = (int(marks[-1][1:]), out, data)


RUNS = {"fits": LimitedRun(FITS), "too long": LimitedRun(TOO_LONG),
        "short": LimitedRun(FITS, short=1)}


class DosLeastMemory(unittest.TestCase):
    def outcome(self, key):
        run = RUNS[key]
        return run, harness.dos_result(self, run)

    def test_a_short_line_converts(self):
        run, (status, out, data) = self.outcome("fits")
        self.assertEqual((status, out), (0, b""))
        self.assertEqual(data, run.line[:FITS - 2] + b"2700\r\n")

    def test_a_longer_line_runs_out_of_string_space(self):
        run, (status, out, data) = self.outcome("too long")
        self.assertEqual(status, 2)
        self.assertRegex(out, OUT_OF_STRING_SPACE)
        self.assertEqual(data, run.line + b"\r\n")

    def test_a_paragraph_less_is_refused_untouched(self):
        run, (status, out, data) = self.outcome("short")
        self.assertEqual((status, out), (2, NOT_ENOUGH_MEMORY))
        self.assertEqual(data, run.line + b"\r\n")


def suite():
    return unittest.TestLoader().loadTestsFromTestCase(DosLeastMemory)
