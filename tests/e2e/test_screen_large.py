"""A terminal larger than 255 rows or columns: the screen is its bottom-left
255 by 255 corner, on a real terminal of 300 by 300."""

import unittest

from harness import NOT_FOUND, USAGE_REST
from tmux_pane import PaneCase


class LargeTerminal(PaneCase):
    COLUMNS = 300
    ROWS = 300

    def run_pane(self, args=(), before=b"", env=None):
        self.start(args, before=before, env=env)
        self.assertEqual(self.wait_status(), 1)
        return self.screen()

    def test_output_lands_where_the_cursor_is(self):
        rows = self.run_pane(before=b"printf '\\033[290;1H'")
        self.assertEqual(rows[289:295], [NOT_FOUND] + USAGE_REST + [""])
        self.assertEqual(rows[:289], [""] * 289)

    def test_a_long_line_wraps_at_the_255th_column(self):
        # The echo of NO87 at start-up: one line of 300 bytes.
        rows = self.run_pane(before=b"printf '\\033[280;1H'", env={"NO87": b"x" * 300})
        self.assertEqual(rows[279:282], ["x" * 255, "x" * 45, NOT_FOUND])

    def test_a_cursor_above_the_corner_is_taken_at_its_first_row(self):
        rows = self.run_pane(before=b"printf '\\033[10;1H'")
        self.assertEqual(rows[45:50], [NOT_FOUND] + USAGE_REST)
        self.assertEqual(rows[:45], [""] * 45)

    def test_started_on_the_last_row(self):
        rows = self.run_pane(before=b"printf '\\033[300;1HLAST ROW\\r'")
        self.assertEqual(rows[299], "LAST ROW")
        self.assertEqual(rows[293:299], [NOT_FOUND] + USAGE_REST + [""])


if __name__ == "__main__":
    unittest.main()
