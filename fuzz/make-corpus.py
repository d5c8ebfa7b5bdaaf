#!/usr/bin/env python3
"""Writes the seed corpora, fuzz/corpus/<target>/, from the rows of the
tests' tables (tests/unit/test_number.cpp, test_extract.cpp,
test_channel_read.cpp, test_channel_names.cpp, test_driver.cpp), each row
encoded the way its target reads its input. Run it again after a table
grows; the files are small and named by their contents. Files named
"regression-..." are inputs that once made a target fail; they are kept."""

import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Field texts of the number tables.
NUMBERS = [
    b"45", b"1.5", b"0.0083", b"0.0084", b"0.375", b"0.625", b"0.09166666666666666",
    b"0.10833333333333334", b"-1.5", b"1E3", b"1e3", b"1d3", b"1E+3", b"1E", b"12abc", b"",
    b"abc", b"-", b"--5", b"E5", b"1.2.3", b".5", b"12%", b"1.5%", b"40000%", b"40000&",
    b"&H10", b"&HFFFF", b"&O17", b"&17", b"35791394.1", b"35791394.125", b"-35791394.125",
    b"1E400", b"1E99999", b"1E-400", b"0E99999", b"1234567.89012345678999", b"1\t5",
    b"-0.00001", b"1E-99999", b"%", b"-&", b"&H8000", b"&HFFFF&", b"&H123456789%",
    b" \t\n12", b"1 2", b"- 5", b"1 e 3", b"1\r\n2", b"\r5", b"\r&H10", b" &H10", b"12 %",
    b"1.5 %", b"+5", b"+-5", b"-0", b"-0.0E5",
]

# Lines of the field locator's table (delimiter " ", field 6).
EXTRACT_LINES = [
    b"a b c d e 45 x", b"a b c d e 45", b"a b c d e ", b"a  b c d e f", b"a b c", b"hello", b"",
]

# File bytes of the line input's table.
LINES = [
    b"", b"\x1a", b"\x1aabc\r\n", b"abc", b"abc\r\n", b"abc\ndef\r\n", b"abc\n\rdef\r\n",
    b"abc\n\n\n\rdef\r", b"abc\n\r\rdef", b"abc\r\rdef", b"abc\rX", b"abc\r\n\nx", b"abc\r",
    b"\r\n", b"\n", b"ab\0c\r\n", b"\0", b"a\n\0\rb", b"\r\0x", b"abc\x1adef\r\n", b"abc\r\n\x1a",
    b"abc\r\x1a\n", b"a\x80\xff\t\r\n", b"x" * 600 + b"\r\n", b"a" * 511 + b"\r\nb",
    b"a" * 511 + b"\rb",
]

# Typed names of the full-name table (working directory "WORK\Sub").
NAMES = [
    b"a.txt", b"Ab\\cD.eF", b"c:a.txt", b"c:", b"c:\\a.txt", b"\\dir\\a.txt", b"/dir/a.txt",
    b"dir/a.txt", b"d:\\x", b"d:x", b"a b", b"\x82\xe9.txt", b".", b".\\a", b"a\\.\\b",
    b"a/./b", b"..\\a", b"..\\..\\a", b"..\\..\\..\\a", b"\\..\\a", b"c:\\x\\..\\..", b"x\\..",
    b"x\\..\\y", b"\\x\\y\\..\\..\\z", b".x", b"..x", b"...", b"a\\.x\\b", b"a.",
    b"12345678.123", b"123456789", b"123456789.txt", b"12345678.1234", b"123456789\\a",
    b"abc.defg\\a", b"a.b.c", b"a..", b"*.txt", b"a?.txt", b"dir\\a*", b"*\\a.txt", b"d?r\\",
    b"ABCDEFGH\\" * 12 + b"ABCDEF",
]

# Targets of the driver's table, before the run.
TARGETS = [
    b"a b c d e 45 x\r\n", b"a b c d e 45", b"a b c d e 1.5 x\r\n", b"a b c d e -2 x\r\n",
    b"a b c d e abc x\r\n", b"a b c d e  x\r\n", b"a b c d e \r\n",
    b"a b c d e 45 x\r\nline 2\r\nline 3\r\n", b"a b c d e 4 5\nx y\r\n", b"a b c",
    b"a b c ", b"a b c d e", b"", b"\r\n", b"a b c d e 35791394.125 x\r\nmore\r\n",
    b"a b c d e 2 x\r\n", b"A B C D E 2 F and an old tail\r\nsecond line\r\n",
]

# Scripted failures of the whole run: (call index, occurrence, kind, value),
# the call index into open, create, close, read, write, seek, info, setinfo,
# cwd; kind 0 a critical error, 1 a refusal, 2 a success (a short read or
# write).
SCRIPTS = [
    [], [(4, 2, 2, 3)], [(4, 1, 1, 5)], [(2, 2, 0, 2)], [(5, 1, 1, 6)], [(3, 1, 2, 1)],
    [(0, 2, 1, 2)], [(8, 1, 1, 15)], [(2, 0, 0, 0)], [(4, 2, 1 | 4, 0)],
]


def write_corpus(target, inputs):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    # Inputs that a fuzzer once found ("regression-...") stay.
    for old in os.listdir(d):
        if not old.startswith("regression-"):
            os.remove(os.path.join(d, old))
    for data in inputs:
        name = hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def run_input(old, flags=0, scripts=(), name=None, env=b""):
    """The whole run's input: flags, scripts, the name, the environment
    entry and the target's bytes, each piece ended by FFh."""
    out = bytes([flags | (32 if name is not None else 0), len(scripts)])
    for call, when, kind, value in scripts:
        out += bytes([call, when, kind, value])
    out += (name or b"") + b"\xff" + env + b"\xff" + old
    return out


def main():
    write_corpus("fuzz_number", NUMBERS)
    write_corpus("fuzz_extract",
                 [struct.pack("<hB", 6, 1) + b" " + line for line in EXTRACT_LINES])
    read_line = []
    for data in LINES:
        read_line.append(b"\x00\x00" + data)              # a disk file
        read_line.append(b"\x02\x00" + data)              # CON, by its DOS name
        read_line.append(b"\x03\x00" + data)              # KYBD:, a named device
        read_line.append(b"\x00\x04\x01\x02\x07\xff" + data)  # short reads
        read_line.append(b"\x08\x00\x01\x01" + data)      # the second read refused
        read_line.append(b"\x04\x00\x10" + data)          # a small store
    write_corpus("fuzz_read_line", read_line)
    write_corpus("fuzz_full_name", [bytes([1]) + n for n in NAMES] +
                 [bytes([0]) + n for n in NAMES[:8]] + [bytes([8]) + b"a", bytes([0x30]) + b"a"])
    run = []
    for old in TARGETS:
        run.append(run_input(old))
        run.append(run_input(old, flags=8 | 16))              # the console
        run.append(run_input(old, env=b"NO87=  on"))
    for scripts in SCRIPTS:
        run.append(run_input(TARGETS[0], scripts=scripts))
    for name in (b"missing.txt", b"", b"other.txt", b".\\data.txt", b"NUL", b"KYBD:", b"d\x07ata"):
        run.append(run_input(TARGETS[0], name=name))
    for flags in (1, 2, 3, 4):
        run.append(run_input(TARGETS[0], flags=flags))        # DOS versions
    write_corpus("fuzz_run", run)


if __name__ == "__main__":
    main()
