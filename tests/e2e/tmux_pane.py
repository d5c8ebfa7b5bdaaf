"""Runs the built program on a real terminal: a tmux pane of 80 by 25.

Each case gets its own tmux server (a private socket) and a shell script in
its temporary directory that notes the terminal's settings, runs the program,
writes its exit status to a file, notes the settings again and then sleeps, so
that the pane keeps what the program left on it.
"""

import os
import shutil
import subprocess
import time
import unittest

from harness import BIN, Case, command

HAVE_TMUX = shutil.which("tmux") is not None


def quote(b: bytes) -> bytes:
    """A shell word holding exactly these bytes."""
    return b"'" + b.replace(b"'", b"'\\''") + b"'"


@unittest.skipUnless(HAVE_TMUX, "tmux is not installed")
class PaneCase(Case):
    COLUMNS = 80
    ROWS = 25

    def setUp(self):
        super().setUp()
        self.socket = "temvaro-e2e-%d-%d" % (os.getpid(), id(self))
        self.addCleanup(self._kill_server)

    def _kill_server(self, socket=None):
        """Ends the tmux server on `socket` (the case's own by default)."""
        subprocess.run(["tmux", "-u", "-L", socket or self.socket, "kill-server"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tmux(self, *args):
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        return subprocess.run(["tmux", "-u", "-L", self.socket] + list(args), check=True,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout

    def start(self, args=(), before=b"", stdin=None, env=None, after=b"", note_pid=False):
        """Starts the program in a fresh pane; `before` is shell text run before
        it, `after` shell text run after it (before the status is shown). With
        `note_pid` its process id is written to pid.txt."""
        lines = [b"stty -g > before.tmp", b"mv before.tmp before.stty"]
        for k, v in (env or {}).items():
            lines.append(b"export " + k.encode() + b"=" + quote(v))
        if before:
            lines.append(before)
        run = b" ".join(quote(w.encode()) for w in command()) + b"".join(b" " + quote(a) for a in args)
        if stdin is not None:
            run += b" < " + quote(stdin.encode())
        if note_pid:
            run += b" < /dev/tty & echo $! > pid.tmp; mv pid.tmp pid.txt; wait $!"
        # Each file appears whole, by a rename.
        lines += [run, b"echo $? > status.tmp", b"stty -g > after.tmp"]
        if after:
            lines.append(after)
        lines += [b"mv after.tmp after.stty", b"mv status.tmp status.txt", b"exec sleep 1000"]
        self.write("run.sh", b"\n".join(lines) + b"\n")
        # exec: whatever the login shell that tmux runs the command with,
        # the script's shell is the pane's process, the program its child.
        self.open_pane("exec sh " + self.path("run.sh"))

    def open_pane(self, command):
        """A fresh pane of this size in the case's directory, running `command`."""
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(self.COLUMNS),
                  "-y", str(self.ROWS), "-c", self.dir, "-s", "t", command)

    def status(self):
        """The exit status, or None while the program runs."""
        try:
            with open(self.path("status.txt"), "rb") as f:
                text = f.read().strip()
        except FileNotFoundError:
            return None
        return int(text) if text else None

    def wait_status(self, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            s = self.status()
            if s is not None:
                return s
            time.sleep(0.02)
        self.fail("the program did not end; the pane shows:\n" + "\n".join(self.screen()))

    def wait_file(self, name, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if os.path.exists(self.path(name)):
                return
            time.sleep(0.02)
        self.fail(name + " did not appear")

    def wait_screen(self, text, timeout=10.0):
        """Waits until some row of the pane holds `text`; gives the rows."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            rows = self.screen()
            if any(text in r for r in rows):
                return rows
            time.sleep(0.02)
        self.fail("%r never appeared; the pane shows:\n%s" % (text, "\n".join(self.screen())))

    def screen(self):
        """The pane's rows, trailing blanks cut."""
        out = self.tmux("capture-pane", "-p", "-t", "t").decode("utf-8")
        rows = [r.rstrip(" ") for r in out.split("\n")][:self.ROWS]
        return rows + [""] * (self.ROWS - len(rows))

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)
