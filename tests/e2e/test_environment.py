"""The "NO87=" entry among the others of the environment, in the forms that
both hosts can be given (DOSBox's shell drops blanks at the end of a value)."""

import unittest

from harness import DOS, LINUX, Case, hosts, usage

EMPTY_REPORT = b"\r\nInput past end of file in module TEMVARO  at address 1000:0050\r\n"


@hosts(LINUX, DOS)
class Environment(Case):
    def test_value_echoed_as_given_after_its_leading_blanks(self):
        self.write("EMPTY.TXT", b"")
        # A long value reaches the program in pieces (255 bytes at a time on
        # DOS): it is echoed whole.
        long = "".join(chr(ord("a") + i % 26) for i in range(600))
        for value, echoed in (("  Not 87", b"Not 87"), ("a=b c", b"a=b c"),
                              (long, long.encode("ascii"))):
            with self.subTest(value=value):
                r = self.run_tool("EMPTY.TXT", env={"XA": "1", "NO87": value, "ZB": "2"})
                self.assertEqual((r.status, r.out), (2, echoed + b"\r\n" + EMPTY_REPORT))

    def test_only_an_entry_named_exactly_no87(self):
        r = self.run_tool(env={"XNO87": "x", "NO87X": "y", "NO8": "z"})
        self.assertEqual((r.status, r.out), (1, usage(b"")))


if __name__ == "__main__":
    unittest.main()
