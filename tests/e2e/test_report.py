"""The run-time error report on redirected standard output, and the "NO87=" echo."""

import unittest

from harness import DOS, LINUX, WINDOWS, Case, hosts, usage

EMPTY_REPORT = b"\r\nInput past end of file in module TEMVARO  at address 1000:0050\r\n"


class Report(Case):
    @hosts(LINUX, WINDOWS, DOS)
    def test_empty_target_reported_without_prompt(self):
        self.write("EMPTY.TXT", b"")
        before = self.snapshot()
        r = self.run_tool("EMPTY.TXT")
        self.assertEqual(r.out, EMPTY_REPORT)
        self.assertEqual(r.status, 2)
        self.assertEqual(self.snapshot(), before)

    @hosts(LINUX, WINDOWS, DOS)
    def test_no87_echoed_before_everything_else(self):
        self.write("EMPTY.TXT", b"")
        r = self.run_tool("EMPTY.TXT", env={"NO87": "  off  "})
        self.assertEqual(r.out, b"off  \r\n" + EMPTY_REPORT)
        self.assertEqual(r.status, 2)
        r = self.run_tool(env={"NO87": "   ", "XNO87": "x"})
        self.assertEqual(r.out, usage(b""))
        self.assertEqual(r.status, 1)


if __name__ == "__main__":
    unittest.main()
