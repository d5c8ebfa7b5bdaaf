"""Behaviour at the edges that a user can meet on Linux, as docs/edges.md
states it."""

import os
import unittest

from harness import NEW, OLD, Case, usage


class Edges(Case):
    def test_the_existence_test_sees_the_first_79_bytes_of_a_name(self):
        # Nine directories deep, the name has 86 bytes; the existence test
        # opens its first 79, which end inside the ninth directory's name.
        dirs = "/".join("D000000%d" % i for i in range(1, 10))
        name = dirs + "/F.TXT"
        seen = name[:79]
        self.assertTrue(seen.endswith("/D000000"))
        for what, prefix_file, status, out, after in (
                ("nothing is named by the first 79 bytes", False, 1, usage(name.encode()), OLD),
                ("a file is named by the first 79 bytes", True, 0, b"", NEW)):
            with self.subTest(what):
                self.write(name, OLD)
                if prefix_file:
                    self.write(seen, b"x")
                r = self.run_tool(name)
                self.assertEqual((r.status, r.out), (status, out))
                self.assertEqual(self.read(name), after)
                if prefix_file:
                    os.remove(self.path(seen))

    def test_no87_is_seen_only_within_the_first_32_kb_of_the_environment(self):
        big = "b" * 33000
        for what, env, echoed in (
                ("before a long entry", {"NO87": "early", "BIG": big}, b"early\r\n"),
                ("after a long entry", {"BIG": big, "NO87": "late"}, b""),
                ("itself too long", {"NO87": "n" * 33000}, b""),
                ("within the first 32 KB", {"FILL": "f" * 32000, "NO87": "in"}, b"in\r\n")):
            with self.subTest(what):
                r = self.run_tool(env=env)
                self.assertEqual((r.status, r.out), (1, echoed + usage(b"")))


if __name__ == "__main__":
    unittest.main()
