"""Long first lines: the text store decides which convert."""

from harness import DOS, LINUX, WINDOWS, Case, hosts, line, report_text

OUT_OF_STRING_SPACE = report_text(b"Out of string space", b"1000:00D2")


class LongLines(Case):
    @hosts(LINUX, WINDOWS, DOS)
    def test_ten_thousand_bytes_convert(self):
        first = line(10000, 9990)
        self.assertEqual(len(first), 10000)
        self.write("DATA.TXT", first + b"\r\nsecond line\r\n")
        r = self.run_tool("DATA.TXT")
        self.assertEqual(r.out, b"")
        self.assertEqual(r.status, 0)
        self.assertEqual(self.read("DATA.TXT"), first[:9990] + b"2700" + first[9992:] + b"\r\n")

    @hosts(LINUX, WINDOWS, DOS)
    def test_sixteen_thousand_five_hundred_bytes_run_out_of_string_space(self):
        first = line(16500, 16005)
        self.assertEqual(len(first), 16500)
        contents = first + b"\r\nsecond line\r\n"
        self.write("DATA.TXT", contents)
        r = self.run_tool("DATA.TXT")
        self.assertEqual(r.out, OUT_OF_STRING_SPACE)
        self.assertEqual(r.status, 2)
        self.assertEqual(self.snapshot(), {"DATA.TXT": contents})


if __name__ == "__main__":
    import unittest
    unittest.main()
