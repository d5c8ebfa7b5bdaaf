"""The key prompt after a run-time error report, on a real terminal."""

import os
import signal
import time
import unittest

from harness import LINUX, WINDOWS, cost, hosts
from tmux_pane import PaneCase

REPORT = "Input past end of file in module TEMVARO  at address 1000:0050"
PROMPT = "Hit any key to return to system"


@cost(5)
class KeyPrompt(PaneCase):
    def setUp(self):
        super().setUp()
        self.write("EMPTY.TXT", b"")

    def assert_still_waiting(self):
        # Well past the 200 ms pause.
        time.sleep(0.6)
        self.assertIsNone(self.status(), "the wait ended without a key")

    def assert_terminal_given_back(self):
        self.assertEqual(self.read("before.stty"), self.read("after.stty"))

    @hosts(LINUX, WINDOWS)
    def test_report_then_the_prompt_and_one_key_ends_the_wait(self):
        self.start([b"empty.txt"])
        rows = self.wait_screen(PROMPT)
        self.assertEqual(rows[:4], ["", REPORT, "", PROMPT])
        self.assert_still_waiting()
        self.keys("-l", "k")
        self.assertEqual(self.wait_status(), 2)
        rows = self.screen()
        self.assertEqual(rows[:5], ["", REPORT, "", PROMPT, ""])  # the key is not echoed
        self.assertEqual(self.read("EMPTY.TXT"), b"")
        self.assert_terminal_given_back()

    @hosts(LINUX, WINDOWS)
    def test_a_report_after_four_lines_starts_where_the_cursor_is(self):
        # As the DOS program draws it from the top (dos_screen.py), four rows
        # lower: the rows already on the screen stay as they are.
        self.start([b"empty.txt"], before=b"printf 'one\\ntwo\\nthree\\nfour\\n'")
        rows = self.wait_screen(PROMPT)
        self.assertEqual(rows[:9], ["one", "two", "three", "four", "", REPORT, "", PROMPT, ""])
        self.assert_still_waiting()
        self.keys("-l", "k")
        self.assertEqual(self.wait_status(), 2)

    # Linux only: under wine the pause can outlast the test's wait, so the
    # second key may land in the pause and be discarded as it should.
    @hosts(LINUX)
    def test_a_key_typed_before_the_start_does_not_end_the_wait(self):
        self.start([b"empty.txt"], before=b"sleep 1")
        self.wait_file("before.stty")
        self.keys("-l", "x")
        self.wait_screen(PROMPT)
        self.assert_still_waiting()
        self.keys("-l", "y")
        self.assertEqual(self.wait_status(), 2)
        self.assert_terminal_given_back()

    @hosts(LINUX, WINDOWS)
    def test_ctrl_c_is_a_key_like_any_other(self):
        # The key ends the wait, and the prompt's line. (The script's shell
        # outlives an interrupt that reaches it: under wine the terminal
        # still sends one to every process of the pane.)
        self.start([b"empty.txt"], before=b"trap : INT", after=b"printf NEXT")
        self.wait_screen(PROMPT)
        self.assert_still_waiting()
        self.keys("C-c")
        self.assertEqual(self.wait_status(), 2)
        self.assert_terminal_given_back()
        rows = self.wait_screen("NEXT")
        self.assertEqual(rows[3:5], [PROMPT, "NEXT"])

    @hosts(LINUX, WINDOWS)
    def test_a_multi_byte_key_is_taken_whole(self):
        # Nothing of an arrow key's sequence is left for the shell after the run.
        self.start([b"empty.txt"],
                   after=b"stty -icanon -echo min 0 time 3; dd bs=64 count=1 of=rest.bin 2>/dev/null")
        self.wait_screen(PROMPT)
        self.assert_still_waiting()
        self.keys("Up")
        self.assertEqual(self.wait_status(), 2)
        self.assert_terminal_given_back()
        self.assertEqual(self.read("rest.bin"), b"")

    def test_a_signal_during_the_wait_gives_the_terminal_back(self):
        # The prompt's line is ended: what the shell writes next (its notice
        # of the signal, then NEXT) starts a row. (Started in the background
        # by sh, the program has INT and QUIT ignored, and so they stay.)
        base = self.socket
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM,
                       signal.SIGRTMIN, 32):
            with self.subTest(signal=number):
                self.socket = "%s-%d" % (base, number)  # a server of its own
                self.addCleanup(self._kill_server, self.socket)
                for name in ("status.txt", "pid.txt", "before.stty", "after.stty"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                self.start([b"empty.txt"], note_pid=True, after=b"printf NEXT")
                self.wait_screen(PROMPT)
                self.assert_still_waiting()
                self.wait_file("pid.txt")
                os.kill(int(self.read("pid.txt")), number)
                self.assertEqual(self.wait_status(), 128 + number)
                self.assert_terminal_given_back()
                rows = self.wait_screen("NEXT")
                self.assertEqual(rows[3], PROMPT)
                self.assertIn("NEXT", rows[4:6])

    def test_ctrl_backslash_while_the_terminal_is_read(self):
        # QUIT from the keyboard while CON is read in raw mode. The shell that
        # runs the program catches QUIT (so it lives on), which leaves the
        # program's QUIT at its default.
        self.start([b"con"], before=b"trap : QUIT")
        self.wait_file("before.stty")
        time.sleep(0.5)
        self.keys("C-\\")
        self.assertEqual(self.wait_status(), 128 + signal.SIGQUIT)
        self.assert_terminal_given_back()

    def test_a_stop_gives_the_terminal_back_until_the_run_goes_on(self):
        # A shell with job control: the program stopped at the prompt leaves
        # the shell its own settings; brought back with fg, one key ends it.
        self.start([b"empty.txt"], before=b"set -m", after=b"mv after.tmp stopped.stty; fg; "
                   b"echo $? > again.txt; stty -g > after.tmp")
        self.wait_screen(PROMPT)
        self.assert_still_waiting()
        shell = self.tmux("list-panes", "-t", "t", "-F", "#{pane_pid}").decode().strip()
        with open("/proc/%s/task/%s/children" % (shell, shell)) as f:
            program = int(f.read().split()[0])
        os.kill(program, signal.SIGTSTP)
        self.wait_file("stopped.stty")
        self.assertEqual(self.read("before.stty"), self.read("stopped.stty"))
        time.sleep(0.5)  # fg has given it the terminal again
        self.keys("-l", "k")
        self.assertEqual(self.wait_status(), 128 + signal.SIGTSTP)
        self.assertEqual(self.read("again.txt"), b"2\n")
        self.assert_terminal_given_back()

    def test_a_dumb_terminal_gets_plain_lines(self):
        self.start([b"empty.txt"], env={"TERM": b"dumb"})
        rows = self.wait_screen(PROMPT)
        self.assertEqual(rows[:5], ["", REPORT, "", PROMPT, ""])
        self.assert_still_waiting()
        self.keys("-l", "k")
        self.assertEqual(self.wait_status(), 2)
        self.assert_terminal_given_back()

    @hosts(LINUX, WINDOWS)
    def test_standard_input_not_the_terminal_means_no_prompt_and_no_wait(self):
        self.start([b"empty.txt"], stdin="/dev/null")
        self.assertEqual(self.wait_status(timeout=3), 2)
        rows = self.screen()
        self.assertEqual(rows[:3], ["", REPORT, ""])
        self.assertNotIn(PROMPT, "\n".join(rows))


if __name__ == "__main__":
    unittest.main()
