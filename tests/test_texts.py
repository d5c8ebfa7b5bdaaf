"""README.TXT beside the Windows and the MS-DOS programs, as packaging/texts.py
writes it: a text a user of that system can read on an 80-column screen,
with the usage block as the program writes it, every message of the manual
page, and no link into the source tree."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "e2e"))

from harness import VERSION  # noqa: E402


def manual_messages():
    with open(os.path.join(TOP, "doc", "temvaro.1.in"), encoding="utf-8") as f:
        page = f.read()
    part = page[page.index(".SS Messages"):page.index(".SS Addresses")]
    return re.findall(r"^\.TP\n\.B (.*)$", part, re.M)


class ReadmeTxt(unittest.TestCase):
    HOSTS = (("windows", "ascii"), ("dos", "cp437"))

    def test_each_host_s_text(self):
        messages = manual_messages()
        self.assertIn("Overflow", messages)
        for host, encoding in self.HOSTS:
            with self.subTest(host), tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "README.TXT")
                subprocess.run([sys.executable, os.path.join(TOP, "packaging", "texts.py"),
                                "readme", host, VERSION.decode(), out, encoding], check=True)
                with open(out, "rb") as f:
                    data = f.read()
                self.assertTrue(data.endswith(b"\r\n"))
                self.assertNotIn(b"\n", data.replace(b"\r\n", b""), "a line not ended by CR LF")
                text = data.decode(encoding)
                lines = text.split("\r\n")
                self.assertEqual([ln for ln in lines if len(ln) > 80], [])
                self.assertIsNone(re.search(r"\]\(|\.md\b|https?:|@[A-Z]+@|^#", text, re.M))
                for line in (b"Correct systax is: TEMVARO filename.ext",
                             b"TEMVARO " + VERSION + b": the sixth field of a file's first line,"
                             b" from minutes to seconds.",
                             b"More: README.TXT beside TEMVARO.EXE"):
                    self.assertIn(line.decode() + "\r\n", text)
                for message in messages:
                    self.assertIn("\r\n" + message + "\r\n    ", text, message)


if __name__ == "__main__":
    unittest.main()
