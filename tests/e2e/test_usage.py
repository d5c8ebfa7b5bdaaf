"""The usage path: no name, or a name that cannot be opened."""

import os

from harness import DOS, LINUX, WINDOWS, Case, hosts, usage


class Usage(Case):
    @hosts(LINUX, WINDOWS, DOS)
    def test_no_argument(self):
        r = self.run_tool()
        self.assertEqual(r.out, usage(b""))
        self.assertEqual(r.status, 1)

    @hosts(LINUX, WINDOWS, DOS)
    def test_missing_name_upper_cased(self):
        r = self.run_tool("missing.txt")
        self.assertEqual(r.out, usage(b"MISSING.TXT"))
        self.assertEqual(r.status, 1)
        self.assertEqual(os.listdir(self.dir), [])

    def test_name_holding_a_line_feed_and_a_tab(self):
        # Redirected, a line feed is written as CR LF and a tab as it is.
        r = self.run_tool("a\nb\tc")
        self.assertEqual(r.out, usage(b"A\r\nB\tC"))
        self.assertEqual(r.status, 1)


if __name__ == "__main__":
    import unittest
    unittest.main()
