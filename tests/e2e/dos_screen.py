"""The usage block drawn on the DOS screen, for tests/e2e/dos_session.py.

Each case is one run of the DOS program with standard output on the console
(standard input from NUL, so no key is waited for), in the same DOSBox session
as the other runs. Before it, tests/e2e/dos/screen.asm (SCREEN.COM) clears the
screen with attribute 1Fh and puts the cursor where the case starts; after it,
SCREEN.COM writes the active page's video memory and the cursor to a file.
The lines expected are those the program writes when redirected
(harness.usage), laid out as the screen rules lay them out; cells the program
drew or scrolled in hold attribute 07h, the others still 1Fh.
"""

import os
import unittest

import harness

CLEARED = 0x1F      # the attribute SCREEN.COM clears with
DRAWN = 0x07        # the program's
COLUMNS, ROWS = 80, 25


class ScreenRun:
    """One run on the screen: SCREEN.COM's start (T, L or P), the arguments."""

    def __init__(self, key, start, args):
        self.key, self.start, self.args = key, start, list(args)
        self.name = None
        self.result = None      # (status, dump bytes)
        self.hung = False

    def batch_lines(self, ladder, home):
        tail = " ".join(self.args)
        return (["@ECHO OFF", f"CD \\{self.name}", f"C:\\SCREEN.COM {self.start}",
                 f"C:\\TEMVARO.EXE{' ' + tail if tail else ''} <NUL"]
                + ladder(f"C:\\OUT\\{self.name}.ST")
                + ["C:\\SCREEN.COM D", "CD \\"])

    def collect(self, drive):
        try:
            with open(os.path.join(drive, "OUT", self.name + ".ST"), "rb") as f:
                marks = [m for m in f.read().split(b"\r\n") if m.startswith(b"S")]
            with open(os.path.join(drive, self.name, "SCREEN.DMP"), "rb") as f:
                dump = f.read()
        except OSError:
            return
        if marks:
            self.result = (int(marks[-1][1:]), dump)


class ReportRun(ScreenRun):
    """A report on the console (standard input on NUL: no key is waited
    for), started after four lines of text."""

    def __init__(self, key):
        super().__init__(key, "F", ["EMPTY.TXT"])

    def batch_lines(self, ladder, home):
        open(os.path.join(home, "EMPTY.TXT"), "wb").close()
        return super().batch_lines(ladder, home)


class KeyRun(ScreenRun):
    """A report on the console with standard input on the console too: the
    prompt and the wait for a key, which KEYS.COM (tests/e2e/dos/keys.asm)
    ends. It stays resident, so this run comes last. With `typed` (C for
    Ctrl-C, B for Ctrl-Break), TYPE.COM (tests/e2e/dos/type.asm) types that
    one key instead and unhooks."""

    def __init__(self, key, typed=None):
        super().__init__(key, "T", ["EMPTY.TXT"])
        self.typed = typed

    def batch_lines(self, ladder, home):
        open(os.path.join(home, "EMPTY.TXT"), "wb").close()
        typist = f"C:\\TYPE.COM {self.typed}" if self.typed else "C:\\KEYS.COM"
        return (["@ECHO OFF", f"CD \\{self.name}", "C:\\SCREEN.COM T", typist,
                 "C:\\TEMVARO.EXE EMPTY.TXT"]
                + ladder(f"C:\\OUT\\{self.name}.ST")
                + ["C:\\SCREEN.COM D", "CD \\"]
                + (["C:\\TYPE.COM -"] if self.typed == "B" else []))


RUNS = {
    "no_argument": ScreenRun("no_argument", "T", []),
    "name_of_100_bytes": ScreenRun("name_of_100_bytes", "T", ["n" * 100]),
    "name_filling_a_row": ScreenRun("name_filling_a_row", "T", ["n" * 62]),
    "start_on_the_last_row": ScreenRun("start_on_the_last_row", "L", []),
    "start_inside_a_row": ScreenRun("start_inside_a_row", "P", ["x"]),
    "report_after_four_lines": ReportRun("report_after_four_lines"),
}
# After every other run: each typist leaves its few bytes of memory behind.
TYPED_RUNS = {
    "ctrl_c_at_the_prompt": KeyRun("ctrl_c_at_the_prompt", "C"),
    "ctrl_break_at_the_prompt": KeyRun("ctrl_break_at_the_prompt", "B"),
}
KEY_RUN = KeyRun("report_and_key_wait")


def usage_lines(name):
    return harness.usage(name.encode("ascii")).decode("ascii").split("\r\n")[:-1]


class DosScreen(unittest.TestCase):
    def screen(self, key, status=1):
        run = RUNS.get(key) or TYPED_RUNS.get(key) or KEY_RUN
        result = harness.dos_result(self, run)
        dump = result[1]
        self.assertEqual(result[0], status)
        self.assertEqual(len(dump), ROWS * COLUMNS * 2 + 2, "the dump of the screen")
        cells = [dump[(r * COLUMNS) * 2:(r * COLUMNS + COLUMNS) * 2] for r in range(ROWS)]
        rows = [bytes(c[0::2]).decode("cp437").rstrip(" ") for c in cells]
        attributes = [list(c[1::2]) for c in cells]
        return rows, attributes, (dump[-2], dump[-1])

    def assert_drawn(self, attributes, row, start, count):
        """Attribute 07h on the count cells from start, 1Fh on the rest of the row."""
        expected = ([CLEARED] * start + [DRAWN] * count
                    + [CLEARED] * (COLUMNS - start - count))
        self.assertEqual(attributes[row], expected, f"the attributes of row {row}")

    def test_usage_block_from_the_top(self):
        rows, attributes, cursor = self.screen("no_argument")
        lines = usage_lines("")
        self.assertEqual(rows[:5], lines)
        self.assertEqual(rows[5:], [""] * 20)
        for r, line in enumerate(lines):
            self.assert_drawn(attributes, r, 0, len(line))
        for r in range(5, ROWS):
            self.assert_drawn(attributes, r, 0, 0)
        self.assertEqual(cursor, (5, 0))

    def test_long_names_wrap(self):
        # 100 bytes take two rows; 62 and the 18 of " File NOT Found..."
        # fill one row exactly, and the next line starts on the row below.
        for key, name, first_rows in (
                ("name_of_100_bytes", "N" * 100, ["N" * 80, "N" * 20 + usage_lines("")[0]]),
                ("name_filling_a_row", "N" * 62, ["N" * 62 + usage_lines("")[0]])):
            with self.subTest(key):
                rows, attributes, cursor = self.screen(key)
                lines = usage_lines(name)
                n = len(first_rows)
                self.assertEqual(rows[:n + 4], first_rows + lines[1:])
                self.assertEqual(rows[n + 4:], [""] * (ROWS - n - 4))
                for r, text in enumerate(first_rows):
                    self.assert_drawn(attributes, r, 0, len(text))
                self.assertEqual(cursor, (n + 4, 0))

    def test_start_on_the_last_row_leaves_it_untouched(self):
        rows, attributes, cursor = self.screen("start_on_the_last_row")
        self.assertEqual(rows[24], "LAST ROW")
        self.assertEqual(attributes[24], [CLEARED] * COLUMNS)
        # The window (rows 1 to 24) scrolled once before the first line and
        # once for each of the five line ends; what it scrolled in is 07h.
        self.assertEqual(rows[18:24], usage_lines("") + [""])
        self.assertEqual(rows[:18], [""] * 18)
        for r in range(18):
            self.assertEqual(attributes[r], [CLEARED] * COLUMNS, f"the attributes of row {r}")
        for r in range(18, 24):
            self.assertEqual(attributes[r], [DRAWN] * COLUMNS, f"the attributes of row {r}")
        self.assertEqual(cursor, (23, 0))

    def test_start_inside_a_row(self):
        rows, attributes, cursor = self.screen("start_inside_a_row")
        lines = usage_lines("X")
        self.assertEqual(rows[:5], ["prompt> " + lines[0]] + lines[1:])
        self.assert_drawn(attributes, 0, len("prompt> "), len(lines[0]))
        self.assertEqual(cursor, (5, 0))

    def test_report_after_four_lines_starts_where_the_cursor_is(self):
        # The rows above stay; the report's first line end leaves one empty
        # (the hosts' panes show the same, test_screen_prompt).
        rows, attributes, cursor = self.screen("report_after_four_lines", status=2)
        self.assertEqual(rows[:7], ["one", "two", "three", "four", "",
                                    "Input past end of file in module TEMVARO  at address 1000:0050",
                                    ""])
        self.assertEqual(cursor, (6, 0))

    def test_report_then_prompt_and_key_wait(self):
        # Both standard handles on the console: the report through DOS, an
        # empty line, the prompt, and after the key a line end.
        rows, attributes, cursor = self.screen(KEY_RUN.key, status=2)
        self.assertEqual(rows[:5], [
            "", "Input past end of file in module TEMVARO  at address 1000:0050", "",
            "Hit any key to return to system", ""])
        self.assertEqual(cursor, (4, 0))

    def test_ctrl_c_and_ctrl_break_at_the_prompt_are_the_key(self):
        # Typed in the wait, either ends it as any key does: the prompt's
        # line ended, status 2, nothing after it (the Windows program's pane
        # shows the same, test_screen_prompt).
        for key in TYPED_RUNS:
            with self.subTest(key):
                rows, attributes, cursor = self.screen(key, status=2)
                self.assertEqual(rows[:6], [
                    "", "Input past end of file in module TEMVARO  at address 1000:0050", "",
                    "Hit any key to return to system", "", ""])
                self.assertEqual(cursor, (4, 0))


def suite():
    return unittest.TestLoader().loadTestsFromTestCase(DosScreen)
