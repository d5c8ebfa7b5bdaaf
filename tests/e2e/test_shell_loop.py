"""A shell loop on a real terminal stops on Ctrl-C: the program ends by the
signal, so the shell sees that it was interrupted, under bash and dash."""

import fcntl
import os
import shutil
import subprocess
import time
import unittest

from harness import BIN, OLD
from tmux_pane import PaneCase
FILES = ["ONE.TXT", "TWO.TXT", "THREE.TXT", "FOUR.TXT"]


class ShellLoop(PaneCase):
    def program_running(self):
        """Whether the program runs in the pane (as the shell's child)."""
        shell = self.tmux("list-panes", "-t", "t", "-F", "#{pane_pid}").decode().strip()
        try:
            with open("/proc/%s/task/%s/children" % (shell, shell)) as f:
                children = f.read().split()
        except FileNotFoundError:
            return False
        for child in children:
            try:
                if os.readlink("/proc/%s/exe" % child) == BIN:
                    return True
            except OSError:
                pass
        return False

    def test_ctrl_c_during_the_first_run_stops_the_loop(self):
        base = self.socket
        for shell in ("bash --norc", "dash"):
            if shutil.which(shell.split()[0]) is None:
                continue
            with self.subTest(shell=shell):
                self.socket = base + "-" + shell.split()[0]
                self.addCleanup(self._kill_server, self.socket)
                for name in FILES:
                    self.write(name, OLD)
                # The first file is locked by another program: the first run
                # waits for it, and Ctrl-C comes during that wait.
                held = os.open(self.path(FILES[0]), os.O_RDWR)
                fcntl.lockf(held, fcntl.LOCK_EX)
                try:
                    self.open_pane("exec env -i PATH=/usr/bin:/bin HOME=%s PS1='ready$ ' ENV= %s -i"
                                   % (self.dir, shell))
                    self.wait_screen("ready$")
                    self.keys("-l", "for f in %s; do %s \"$f\"; done; echo \"ended $?\""
                              % (" ".join(FILES), BIN))
                    self.keys("Enter")
                    end = time.monotonic() + 5
                    while not self.program_running() and time.monotonic() < end:
                        time.sleep(0.02)
                    self.assertTrue(self.program_running(), "the first run never started")
                    time.sleep(0.2)
                    self.keys("C-c")
                    time.sleep(0.5)
                    self.keys("-l", "echo after $?")
                    self.keys("Enter")
                    rows = self.wait_screen("after")
                finally:
                    os.close(held)
                # Interrupted, the loop runs no more (nor what follows it on
                # the line); the shell shows 130.
                self.assertEqual([self.read(n) for n in FILES], [OLD] * 4)
                self.assertFalse(any(r.startswith("ended") for r in rows), rows)
                self.assertIn("after 130", rows)
                self._kill_server(self.socket)


if __name__ == "__main__":
    unittest.main()
