"""The terminal given back on every path, on a pty driven directly."""

import os
import random
import re
import resource
import shutil
import signal
import termios
import time
import unittest

from harness import cost, strace, usage
from pty_term import (ASK, CAN_REFUSE_PUT_BACK, PROMPT, PtyCase, key_wait_modes, no_opost,
                      raw_modes, refuse_put_back, signal_name)

S = signal
# Every signal that ends the run, the kernel's first real-time signals (32
# and 33, below the C library's SIGRTMIN) among them.
ENDING = [S.SIGHUP, S.SIGINT, S.SIGQUIT, S.SIGILL, S.SIGTRAP, S.SIGABRT, S.SIGBUS, S.SIGFPE,
          S.SIGUSR1, S.SIGSEGV, S.SIGUSR2, S.SIGALRM, S.SIGTERM, S.SIGSTKFLT, S.SIGXCPU,
          S.SIGVTALRM, S.SIGPROF, S.SIGIO, S.SIGPWR, S.SIGSYS, 32, 33,
          S.SIGRTMIN, S.SIGRTMIN + 1, S.SIGRTMIN + 15, S.SIGRTMAX - 1, S.SIGRTMAX]
# A few of them, of each kind, where the phase rather than the signal is tried.
# Past the 0.2 s pause before the wait for a key.
PAUSE = 0.3
SOME = [S.SIGQUIT, S.SIGUSR1, S.SIGALRM, S.SIGTERM, S.SIGSEGV, S.SIGRTMIN + 3]


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


no_core_files()  # the children inherit it: a dumping signal leaves no file here


@cost(12)
class Signals(PtyCase):
    def setUp(self):
        super().setUp()
        self.write("EMPTY.TXT", b"")
        self.write("LINE.TXT", b"a b c d e 45 x\r\n")

    def end_with(self, p, number):
        p.signal(number)
        status = p.wait()
        self.assertEqual(status, 128 + number)
        # The signal itself ended it, by its default action.
        self.assertEqual(p.process.returncode, -number)
        self.assert_given_back(p)

    def test_every_ending_signal_during_the_key_wait(self):
        for number in ENDING:
            with self.subTest(signal=signal_name(number)):
                p = self.pty(["empty.txt"])
                p.wait_output(ASK)
                p.answer(1, 1)
                p.wait_output(PROMPT)
                p.wait_modes(key_wait_modes)
                time.sleep(PAUSE)
                self.end_with(p, number)
                # The prompt's line is ended for the shell (the terminal may
                # add a CR of its own to the line feed).
                self.assertRegex(p.output, rb"Hit any key to return to system\r+\n$")

    def test_a_signal_during_the_cursor_question(self):
        # Asked before the report is drawn.
        for number in SOME:
            with self.subTest(signal=signal_name(number)):
                p = self.pty(["empty.txt"])
                p.wait_output(ASK)
                self.end_with(p, number)
                self.assertEqual(self.read("EMPTY.TXT"), b"")

    def test_a_signal_while_the_console_device_is_read(self):
        # Nothing is drawn before CON is read: nothing is asked.
        for number in SOME:
            with self.subTest(signal=signal_name(number)):
                p = self.pty(["con"])
                p.wait_modes(raw_modes)
                self.end_with(p, number)
                self.assertNotIn(ASK, p.output)

    def test_ignored_signals_stay_ignored(self):
        # PIPE and XFSZ always; HUP and USR1 when the caller ignored them.
        for number in (S.SIGPIPE, S.SIGXFSZ, S.SIGHUP, S.SIGUSR1):
            with self.subTest(signal=signal_name(number)):
                inherited = number in (S.SIGHUP, S.SIGUSR1)
                if inherited:
                    was = signal.signal(number, signal.SIG_IGN)
                    self.addCleanup(signal.signal, number, was)
                p = self.pty(["empty.txt"])
                p.wait_output(ASK)
                p.answer(1, 1)
                p.wait_modes(key_wait_modes)
                time.sleep(PAUSE)
                p.signal(number)
                time.sleep(0.1)
                self.assertIsNone(p.process.poll(), "the signal ended the run")
                p.type(b"k")
                self.assertEqual(p.wait(), 2)
                self.assert_given_back(p)


@cost(5)
class KeyWait(PtyCase):
    def setUp(self):
        super().setUp()
        self.write("EMPTY.TXT", b"")

    def test_only_the_key_that_ends_the_wait_is_read(self):
        # Typed in one burst: the first key ends the wait, all of its bytes
        # taken; what follows stays for the shell.
        cases = [
            (b"x", b"yz"),
            (b"\x1b[A", b"q"),           # an arrow key
            (b"\x1b[1;5C", b"ls"),       # Ctrl+Right
            (b"\x1bOP", b"w"),           # F1
            (b"\x1b[[A", b"1"),          # F1 on the Linux console
            (b"\x1bx", b"y"),            # Alt+x
            ("\u00e9".encode(), b"r"),   # a two-byte character
            ("\u20ac".encode(), b"\x1b[B"),  # a three-byte one, then an arrow
            (b"\x03", b"\x03"),          # Ctrl-C is a key
        ]
        for key, rest in cases:
            with self.subTest(key=key, rest=rest):
                p = self.pty(["empty.txt"])
                p.wait_output(ASK)
                p.answer(1, 1)
                p.wait_output(PROMPT)
                p.wait_modes(key_wait_modes)
                time.sleep(PAUSE)
                p.type(key + rest)
                self.assertEqual(p.wait(), 2)
                self.assert_given_back(p)
                self.assertEqual(p.queued(), rest)

    def test_a_lone_escape_is_a_key(self):
        p = self.pty(["empty.txt"])
        p.wait_output(ASK)
        p.answer(1, 1)
        p.wait_modes(key_wait_modes)
        time.sleep(PAUSE)
        p.type(b"\x1b")
        self.assertEqual(p.wait(), 2)
        self.assert_given_back(p)


class CursorAnswer(PtyCase):
    """An answer later than the quarter-second wait, but within half a second
    of the question, is removed; keys are not."""

    LATE = 0.4  # seconds after the question

    def setUp(self):
        super().setUp()
        self.write("EMPTY.TXT", b"")

    def answer_late(self, p, before=b"", after=b""):
        p.wait_output(ASK)
        if before:
            p.type(before)
        p.pump(max(0.0, p.asked_at + self.LATE - time.monotonic()))
        self.assertIsNone(p.process.poll(), "the run did not wait for the answer")
        p.type(b"\x1b[5;1R" + after)

    def test_a_late_answer_is_removed_and_keys_stay(self):
        for before, after in ((b"", b""), (b"", b"ls"), (b"ab", b""), (b"\x1b[A", b"cd")):
            with self.subTest(before=before, after=after):
                p = self.pty()
                self.answer_late(p, before, after)
                self.assertEqual(p.wait(), 1)
                self.assert_given_back(p)
                self.assertEqual(p.queued(), before + after)
                # Nothing of it was echoed.
                self.assertNotIn(b"5;1R", p.output)

    def test_keys_typed_during_the_question_come_back_whole_and_in_order(self):
        # A paste of 4,000 bytes (printable text, line ends, an arrow key's
        # sequence) with the answer in its middle, up to what the terminal's
        # queue takes back: every byte comes back, in order, the answer gone.
        rng = random.Random(32)
        text = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789 ;[-\n") for _ in range(3990))
        before, after = text[:1995] + b"\x1b[A", text[1995:] + b"\x1b[B"
        p = self.pty()
        p.wait_output(ASK)
        p.type(before + b"\x1b[5;1R" + after)
        self.assertEqual(p.wait(), 1)
        self.assert_given_back(p)
        got = p.queued()
        self.assertEqual((len(got), got), (len(before + after), before + after))

    def test_a_late_answer_is_no_key_at_the_prompt(self):
        # The answer comes a second after the question, while "Hit any key"
        # waits: it is removed there too, and only the key typed after it
        # ends the wait.
        p = self.pty(["empty.txt"])
        p.wait_output(ASK)
        p.wait_output(PROMPT)
        p.wait_modes(key_wait_modes)
        p.pump(max(0.0, p.asked_at + 1.0 - time.monotonic()))
        p.type(b"\x1b[5;1R")
        p.pump(0.5)
        self.assertIsNone(p.process.poll(), "the late answer ended the wait")
        p.type(b"k")
        self.assertEqual(p.wait(), 2)
        self.assert_given_back(p)
        self.assertEqual(p.queued(), b"")

    def test_no_answer_at_all(self):
        p = self.pty()
        p.wait_output(ASK)
        self.assertEqual(p.wait(), 1)
        ended = time.monotonic() - p.asked_at
        self.assertGreaterEqual(ended, 0.45)
        self.assert_given_back(p)
        self.assertEqual(p.queued(), b"")

    def test_a_late_answer_is_not_read_from_the_console_device(self):
        # The first line read from CON is the one typed, not the answer (the
        # echo of NO87 is drawn first, so the cursor is asked).
        p = self.pty(["con"], env={"NO87": "no coprocessor"})
        self.answer_late(p)
        p.wait_modes(raw_modes)
        p.type(b"a b c d e 2 f\r\n")
        self.assertEqual(p.wait(), 0)
        self.assertIn(b"a b c d e 120 f", p.output)
        self.assertNotIn(b"5;1R", p.output)
        self.assert_given_back(p)

    @unittest.skipUnless(CAN_REFUSE_PUT_BACK, "the seccomp filter is for x86_64")
    def test_nothing_is_asked_where_keys_cannot_be_put_back(self):
        # Keys typed while the answer is awaited would be lost: the program
        # asks nothing, and reads no key.
        p = self.pty(then=refuse_put_back)
        while p.process.poll() is None and ASK not in p.output:
            p.pump(0.01)
        p.type(b"ab")
        if ASK in p.output:
            p.answer(5, 1)
        self.assertEqual(p.wait(), 1)
        self.assert_given_back(p)
        self.assertNotIn(ASK, p.output)
        self.assertEqual(p.queued(), b"ab")

    def test_a_signal_while_the_answer_is_outstanding(self):
        p = self.pty(["empty.txt"])
        p.wait_output(ASK)
        p.pump(0.3)
        p.signal(signal.SIGTERM)
        p.pump(0.1)
        p.type(b"\x1b[5;1R")
        self.assertEqual(p.wait(), 128 + signal.SIGTERM)
        self.assert_given_back(p)
        self.assertEqual(p.queued(), b"")


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class NothingDrawn(PtyCase):
    """A run that draws nothing on the terminal (a conversion) leaves it
    alone: no question, no read, no change of its modes."""

    def test_a_conversion_neither_reads_the_terminal_nor_changes_its_modes(self):
        self.write("LINE.TXT", b"a b c d e 45 x\r\n")
        log = self.dir + ".calls"
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        p = self.pty(["line.txt"], prefix=strace("-e", "trace=read,write,ioctl,open,openat",
                                                 log=log, follow=True, endings=True))
        self.assertEqual(p.wait(), 0)
        self.assertEqual(self.read("LINE.TXT"), b"a b c d e 2700 x\r\n")
        self.assertNotIn(ASK, p.output)
        with open(log) as f:
            calls = f.read().splitlines()
        touching = [c for c in calls
                    if re.search(r"^\d+ +read\([012],|TCSETS|TCFLSH|TIOCSTI|/dev/(pts|tty)", c)]
        self.assertEqual(touching, [])


class PlainTerminal(PtyCase):
    """A terminal that understands no control sequences is asked nothing and
    sent none: each row drawn is a plain line."""

    TERMS = [None, "", "dumb", "unknown"]
    REPORT = b"Input past end of file in module TEMVARO  at address 1000:0050"

    def test_the_usage_block_as_plain_lines(self):
        for term in self.TERMS:
            for name, out in ((b"", usage(b"")),
                              (b"n" * 100, b"N" * 80 + b"\r\n" + usage(b"N" * 20)),
                              (b"a\x01\x1bb", usage("A\u263a\u2190B".encode()))):
                with self.subTest(term=term, name=name):
                    p = self.pty([name] if name else [], env={"TERM": term}, modes=no_opost)
                    self.assertEqual(p.wait(), 1)
                    self.assertEqual(p.output, out)
                    self.assert_given_back(p)

    def test_the_report_and_the_prompt_as_plain_lines(self):
        for term in self.TERMS:
            with self.subTest(term=term):
                self.write("EMPTY.TXT", b"")
                p = self.pty(["empty.txt"], env={"TERM": term}, modes=no_opost)
                shown = b"\r\n" + self.REPORT + b"\r\n\r\n" + PROMPT + b"\r\n"
                # The prompt's line is out before the wait.
                p.wait_output(shown)
                p.wait_modes(key_wait_modes)
                time.sleep(PAUSE)
                self.assertIsNone(p.process.poll())
                p.type(b"k")
                self.assertEqual(p.wait(), 2)
                self.assertEqual(p.output, shown)
                self.assert_given_back(p)


if __name__ == "__main__":
    unittest.main()
