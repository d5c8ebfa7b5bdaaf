"""Long first lines: the text store decides which convert."""

from harness import DOS, LINUX, WINDOWS, Case, hosts

OUT_OF_STRING_SPACE = (b"\r\nOut of string space in module TEMVARO  at address 1000:00D2\r\n")


def line(length, before, field=b"45"):
    """Five fields of letters filling `before` bytes with their blanks, the
    sixth field, then a blank and a seventh field up to `length` bytes."""
    letters = before - 5
    s = b"".join(bytes([ord("a") + f]) * (letters // 5 + (1 if f < letters % 5 else 0)) + b" "
                 for f in range(5))
    s += field
    if len(s) < length:
        s += b" " + b"z" * (length - len(s) - 1)
    return s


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
