"""The DOS program with no more memory than its EXE header asks for, for
tests/e2e/dos_session.py.

A copy of the program whose header wants no more than it needs (the largest
allocation set to the smallest) gets from DOS exactly what `make` prints as
the memory to load: the program segment prefix, the image and a text store
of 2,048 bytes. It runs there, with a store that small: a short line
converts, a longer one fails while it is read.
"""

import os
import re
import struct
import unittest

from test_text import line

# The EXE header's words: the paragraphs needed past the image, and wanted.
LEAST_AT, MOST_AT = 0x0A, 0x0C
FITS, TOO_LONG = 500, 1000
OUT_OF_STRING_SPACE = re.compile(
    rb"\r\nOut of string space in module TEMVARO  at address 1000:0050\r\n\Z")


def least_copy(exe):
    b = bytearray(exe)
    struct.pack_into("<H", b, MOST_AT, struct.unpack_from("<H", b, LEAST_AT)[0])
    return bytes(b)


class LeastRun:
    """One run of LEAST.EXE on DATA.TXT, standard output into a file."""

    def __init__(self, length):
        self.key = f"least memory, {length} bytes"
        self.length = length
        self.line = line(length, length - 2)
        self.name = None
        self.result = None      # (status, out, the file's bytes afterwards)
        self.hung = False

    def batch_lines(self, ladder, home):
        with open(os.path.join(os.path.dirname(home), "TEMVARO.EXE"), "rb") as f:
            exe = f.read()
        with open(os.path.join(home, "LEAST.EXE"), "wb") as f:
            f.write(least_copy(exe))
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


RUNS = {n: LeastRun(n) for n in (FITS, TOO_LONG)}


class DosLeastMemory(unittest.TestCase):
    def outcome(self, length):
        run = RUNS[length]
        if run.hung:
            self.fail("the DOS program did not end")
        if run.result is None:
            self.fail("the DOS session ended before this run (see the DOSBox log)")
        return run, run.result

    def test_a_short_line_converts(self):
        run, (status, out, data) = self.outcome(FITS)
        self.assertEqual((status, out), (0, b""))
        self.assertEqual(data, run.line[:FITS - 2] + b"2700\r\n")

    def test_a_longer_line_runs_out_of_string_space(self):
        run, (status, out, data) = self.outcome(TOO_LONG)
        self.assertEqual(status, 2)
        self.assertRegex(out, OUT_OF_STRING_SPACE)
        self.assertEqual(data, run.line + b"\r\n")


def suite():
    return unittest.TestLoader().loadTestsFromTestCase(DosLeastMemory)
