"""Conversions of real files: the first line's sixth field, minutes to seconds."""

import unittest

from harness import DOS, LINUX, WINDOWS, Case, hosts

REPORT_62_NO_FIELD = b"\r\nInput past end of file in module TEMVARO  at address 1000:0078\r\n"


class Convert(Case):
    @hosts(LINUX, WINDOWS, DOS)
    def test_table(self):
        cases = [
            (b"a b c d e 45 x\r\n", b"a b c d e 2700 x\r\n"),
            (b"a b c d e 45", b"a b c d e 2700\r\n"),
            (b"a b c d e 1.5 x\r\n", b"a b c d e 90 x\r\n"),
            (b"a b c d e -2 x\r\n", b"a b c d e -120 x\r\n"),
            (b"a b c d e abc x\r\n", b"a b c d e 0 x\r\n"),
            (b"a b c d e  x\r\n", b"a b c d e 0 x\r\n"),
            (b"a b c d e \r\n", b"a b c d e 0\r\n"),
            (b"a b c d e 45 x\r\nsecond\r\nthird\r\n", b"a b c d e 2700 x\r\n"),
        ]
        for before, after in cases:
            with self.subTest(before=before):
                self.write("DATA.TXT", before)
                r = self.run_tool("DATA.TXT")
                self.assertEqual((r.status, r.out), (0, b""))
                self.assertEqual(self.read("DATA.TXT"), after)

    @hosts(LINUX, WINDOWS, DOS)
    def test_no_sixth_field_changes_nothing(self):
        for before in [b"a b c\r\n", b"a b c \r\n", b"a b c d e\r\n", b"\r\n",
                       b"a\tb\tc\td\te\t45\tx\r\n"]:
            with self.subTest(before=before):
                self.write("DATA.TXT", before)
                r = self.run_tool("DATA.TXT")
                self.assertEqual((r.status, r.out), (2, REPORT_62_NO_FIELD))
                self.assertEqual(self.read("DATA.TXT"), before)


if __name__ == "__main__":
    unittest.main()
