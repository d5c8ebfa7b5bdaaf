"""The usage block drawn on a real terminal's screen."""

import unittest

from harness import LINUX, NOT_FOUND, USAGE_REST, WINDOWS, hosts
from tmux_pane import PaneCase

class Screen(PaneCase):
    def run_pane(self, args=(), before=b"", env=None):
        self.start(args, before=before, env=env)
        status = self.wait_status()
        return status, self.screen()

    @hosts(LINUX, WINDOWS)
    def test_no_argument(self):
        status, rows = self.run_pane()
        self.assertEqual(status, 1)
        self.assertEqual(rows[:6], [NOT_FOUND] + USAGE_REST + [""])
        self.assertEqual(rows[6:], [""] * 19)

    def test_name_holding_a_tab(self):
        status, rows = self.run_pane([b"a\tb"])
        self.assertEqual(status, 1)
        self.assertEqual(rows[0], "A       B" + NOT_FOUND)
        self.assertEqual(rows[1], USAGE_REST[0])

    @hosts(LINUX, WINDOWS)
    def test_name_of_100_bytes_takes_two_rows(self):
        status, rows = self.run_pane([b"n" * 100])
        self.assertEqual(status, 1)
        self.assertEqual(rows[0], "N" * 80)
        self.assertEqual(rows[1], "N" * 20 + NOT_FOUND)
        self.assertEqual(rows[2:6], USAGE_REST)

    @hosts(LINUX, WINDOWS)
    def test_control_bytes_drawn_as_their_glyphs(self):
        status, rows = self.run_pane([b"a\x01b\x7fc\x18"])
        self.assertEqual(status, 1)
        self.assertEqual(rows[0], "A\u263aB\u2302C\u2191" + NOT_FOUND)

    def test_start_on_the_last_row_leaves_it_untouched(self):
        status, rows = self.run_pane(before=b"printf 'top\\n\\033[25;1HLAST ROW\\r'")
        self.assertEqual(status, 1)
        self.assertEqual(rows[24], "LAST ROW")
        self.assertEqual(rows[18:24], [NOT_FOUND] + USAGE_REST + [""])
        self.assertEqual(rows[:18], [""] * 18)  # the window scrolled six times

    @hosts(LINUX, WINDOWS)
    def test_escape_byte_drawn_with_no_effect_on_the_terminal(self):
        status, rows = self.run_pane([b"a\x1b[2J\x1b[31mb\x1bc"], before=b"printf 'keep\\n'")
        self.assertEqual(status, 1)
        self.assertEqual(rows[0], "keep")
        self.assertEqual(rows[1], "A\u2190[2J\u2190[31MB\u2190C" + NOT_FOUND)
        self.assertEqual(rows[2:6], USAGE_REST)

    def test_start_inside_a_row(self):
        # The shell left the cursor after "prompt> "; the first line still fits.
        status, rows = self.run_pane([b"x"], before=b"printf 'prompt> '")
        self.assertEqual(status, 1)
        self.assertEqual(rows[0], "prompt> X" + NOT_FOUND)
        self.assertEqual(rows[1:5], USAGE_REST)

    def test_keys_typed_ahead_are_left_for_the_shell(self):
        # With keys waiting the cursor is not asked (the answer would mix with
        # them); it is taken to be on the last row, and the keys stay queued.
        self.start(before=b"sleep 1",
                   after=b"stty -icanon min 0 time 3; dd bs=64 count=1 of=rest.bin 2>/dev/null")
        self.wait_file("before.stty")
        self.keys("-l", "ls")
        self.assertEqual(self.wait_status(), 1)
        self.assertEqual(self.read("rest.bin"), b"ls")
        rows = self.screen()
        self.assertEqual(rows[18:24], [NOT_FOUND] + USAGE_REST + [""])

    @hosts(LINUX, WINDOWS)
    def test_dos_output_goes_through_the_screen_model(self):
        status, rows = self.run_pane(before=b"printf 'keep\\n'", env={"NO87": b"\x1b[2Jx"})
        self.assertEqual(status, 1)
        self.assertEqual(rows[0], "keep")
        self.assertEqual(rows[1], "\u2190[2Jx")
        self.assertEqual(rows[2], NOT_FOUND)


if __name__ == "__main__":
    unittest.main()
