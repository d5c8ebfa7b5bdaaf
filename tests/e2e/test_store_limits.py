"""The longest first lines that convert, per host: the text store is 61,194
bytes on Linux; the DOS program's store is what its one 64 KB data segment
leaves beside the code's constants, variables and stack, less the copy of
the environment (57,936 bytes with DOSBox's own two entries)."""

import unittest

from harness import DOS, HOST, LINUX, Case, hosts
from test_text import line

LONGEST = {
    # host: (a short field at the end, a short field near the start)
    LINUX: (15290, 20170),
    DOS: (14476, 19084),
}
OUT_OF_STRING_SPACE = b"\r\nOut of string space in module TEMVARO  at address 1000:00D2\r\n"
NO_ROOM_FOR_THE_CHANNEL = b"\r\nOut of memory in module TEMVARO  at address 1000:00E0\r\n"


@hosts(LINUX, DOS)
class StoreLimits(Case):
    def test_longest_lines_that_convert(self):
        at_end, near_start = LONGEST[HOST]
        for longest, before_of, failure in (
                (at_end, lambda n: n - 2, OUT_OF_STRING_SPACE),
                (near_start, lambda n: 10, NO_ROOM_FOR_THE_CHANNEL)):
            for length in (longest, longest + 1):
                with self.subTest(length=length):
                    before = before_of(length)
                    first = line(length, before)
                    self.write("DATA.TXT", first + b"\r\n")
                    r = self.run_tool("DATA.TXT")
                    if length == longest:
                        self.assertEqual((r.status, r.out), (0, b""))
                        self.assertEqual(self.read("DATA.TXT"),
                                         first[:before] + b"2700" + first[before + 2:] + b"\r\n")
                    else:
                        self.assertEqual((r.status, r.out), (2, failure))
                        self.assertEqual(self.read("DATA.TXT"), first + b"\r\n")


if __name__ == "__main__":
    unittest.main()
