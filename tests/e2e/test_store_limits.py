"""The longest first lines that convert: the same on every program, since
each has a text store of 61,194 bytes (the MS-DOS program's data segment
holds it beside its constants, variables and stack, and reads the
environment where DOS keeps it).

What the figures depend on is fixed here: the name typed is DATA.TXT
(8 bytes; the full name lies in the channel's record, whose size is fixed,
so the directory does not matter), and the environment is the one the
program is given, alone and with ENV_PADDING bytes more of SET."""

import unittest

from harness import DOS, LINUX, WINDOWS, Case, hosts, line, report_text

# (a short field at the end, a short field near the start)
LONGEST = (15290, 20170)
ENV_PADDING = 600
OUT_OF_STRING_SPACE = report_text(b"Out of string space", b"1000:00D2")
NO_ROOM_FOR_THE_CHANNEL = report_text(b"Out of memory", b"1000:00E0")


@hosts(LINUX, WINDOWS, DOS)
class StoreLimits(Case):
    def test_longest_lines_that_convert(self):
        at_end, near_start = LONGEST
        # SET's line: the name, "=" and the value.
        padding = {"PADDING": "p" * (ENV_PADDING - len("PADDING="))}
        for env in (None, padding):
            for longest, before_of, failure in (
                    (at_end, lambda n: n - 2, OUT_OF_STRING_SPACE),
                    (near_start, lambda n: 10, NO_ROOM_FOR_THE_CHANNEL)):
                for length in (longest, longest + 1):
                    with self.subTest(length=length, env=env is not None):
                        before = before_of(length)
                        first = line(length, before)
                        self.write("DATA.TXT", first + b"\r\n")
                        r = self.run_tool("DATA.TXT", env=env)
                        if length == longest:
                            self.assertEqual((r.status, r.out), (0, b""))
                            self.assertEqual(self.read("DATA.TXT"),
                                             first[:before] + b"2700" + first[before + 2:]
                                             + b"\r\n")
                        else:
                            self.assertEqual((r.status, r.out), (2, failure))
                            self.assertEqual(self.read("DATA.TXT"), first + b"\r\n")


if __name__ == "__main__":
    unittest.main()
