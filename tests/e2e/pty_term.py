"""Runs the built program on a pseudo-terminal of its own, driven directly.

Where tmux cannot show it: the terminal's settings read back after the run,
the bytes left in its input queue, the exact bytes the program wrote, a
cursor answer given late or never, a signal at a chosen moment. The program
is a session leader with the pty as its controlling terminal, its parent is
this Python process (no shell to reset the terminal behind it), and its three
standard handles are the pty.
"""

import ctypes
import fcntl
import os
import platform
import select
import signal
import struct
import subprocess
import termios
import time

from harness import Case, command, environment

ASK = b"\x1b[6n"
PROMPT = b"Hit any key to return to system"


def _controlling_terminal():
    # Runs in the child after setsid(): the pty becomes its terminal.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def _filter(*program):
    return b"".join(struct.pack("HBBI", *op) for op in program)


# A system that lets no program put input back into a terminal (Linux with
# dev.tty.legacy_tiocsti off, for a user without CAP_SYS_ADMIN): a seccomp
# filter answers every TIOCSTI with EIO, as such a kernel does. x86_64 only.
_NO_PUT_BACK = _filter(
    (0x20, 0, 0, 4),            # the architecture
    (0x15, 0, 5, 0xC000003E),   # x86_64, or allow
    (0x20, 0, 0, 0),            # the system call
    (0x15, 0, 3, 16),           # ioctl, or allow
    (0x20, 0, 0, 24),           # its request (low word)
    (0x15, 0, 1, termios.TIOCSTI),
    (0x06, 0, 0, 0x00050000 | 5),  # EIO
    (0x06, 0, 0, 0x7FFF0000))   # allow
CAN_REFUSE_PUT_BACK = platform.machine() == "x86_64"


def refuse_put_back():
    """Runs in the child before exec: TIOCSTI is refused from now on."""
    libc = ctypes.CDLL(None, use_errno=True)
    program = ctypes.create_string_buffer(_NO_PUT_BACK)
    fprog = struct.pack("HxxxxxxQ", len(_NO_PUT_BACK) // 8, ctypes.addressof(program))
    if (libc.prctl(38, 1, 0, 0, 0) != 0 or  # PR_SET_NO_NEW_PRIVS
            libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) != 0):  # PR_SET_SECCOMP, filter
        os._exit(99)


class Pty:
    """One run of the program on a fresh pty."""

    def __init__(self, args, cwd, rows=25, columns=80, env=None, modes=None, then=None,
                 prefix=()):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        if modes is not None:
            termios.tcsetattr(self.slave, termios.TCSANOW, modes(termios.tcgetattr(self.slave)))
        self.modes_before = termios.tcgetattr(self.slave)
        self.output = b""
        self.asked_at = None
        e = environment({"TERM": "xterm"})
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        self.process = subprocess.Popen(
            list(prefix) + command(*args), cwd=cwd, env=e, stdin=self.slave, stdout=self.slave,
            stderr=self.slave, start_new_session=True,
            preexec_fn=_controlling_terminal if then is None else
            lambda: (_controlling_terminal(), then()))
        self.started_at = time.monotonic()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)

    # --- output ---

    def pump(self, seconds=0.0):
        """Takes what the program wrote, for up to `seconds`."""
        end = time.monotonic() + seconds
        while True:
            left = max(0.0, end - time.monotonic())
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                return
            try:
                got = os.read(self.master, 65536)
            except OSError:
                return
            if not got:
                return
            if self.asked_at is None and ASK in self.output + got:
                self.asked_at = time.monotonic()
            self.output += got

    def wait_output(self, text, timeout=5.0):
        end = time.monotonic() + timeout
        while text not in self.output:
            if time.monotonic() > end:
                raise AssertionError("%r never came; the program wrote %r" % (text, self.output))
            self.pump(0.02)

    def wait_modes(self, test, timeout=5.0):
        """Waits until the terminal's settings pass `test` (the program has
        borrowed them for what it does next)."""
        end = time.monotonic() + timeout
        while not test(termios.tcgetattr(self.slave)):
            if time.monotonic() > end:
                raise AssertionError("the settings never changed: %r" %
                                     (termios.tcgetattr(self.slave),))
            self.pump(0.005)

    # --- input ---

    def type(self, data: bytes):
        os.write(self.master, data)

    def answer(self, row, column):
        self.type(b"\x1b[%d;%dR" % (row, column))

    # --- the end ---

    def signal(self, number):
        os.kill(self.process.pid, number)

    def wait(self, timeout=10.0):
        """The status as the shell shows it (128 + n for signal n)."""
        end = time.monotonic() + timeout
        while self.process.poll() is None:
            if time.monotonic() > end:
                raise AssertionError("the program did not end; it wrote %r" % self.output)
            self.pump(0.01)
        self.pump(0.05)
        code = self.process.returncode
        return 128 - code if code < 0 else code

    def modes_after(self):
        return termios.tcgetattr(self.slave)

    def queued(self):
        """The bytes left in the terminal's input queue, for the shell."""
        modes = termios.tcgetattr(self.slave)
        raw = list(modes)
        raw[3] &= ~(termios.ICANON | termios.ECHO)
        raw[6] = list(raw[6])
        raw[6][termios.VMIN] = 0
        raw[6][termios.VTIME] = 0
        termios.tcsetattr(self.slave, termios.TCSANOW, raw)
        data = b""
        try:
            while True:
                ready, _, _ = select.select([self.slave], [], [], 0.05)
                if not ready:
                    break
                got = os.read(self.slave, 4096)
                if not got:
                    break
                data += got
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, modes)
        return data


def key_wait_modes(m):
    """The settings of the key wait: echo, line editing and signal keys off."""
    return not m[3] & (termios.ECHO | termios.ICANON | termios.ISIG)


def raw_modes(m):
    """CON's raw mode: also no CR translation."""
    return not m[3] & termios.ICANON and not m[0] & termios.ICRNL


def no_opost(m):
    m = list(m)
    m[1] &= ~termios.OPOST
    return m


class PtyCase(Case):
    """A case that runs the program on pseudo-terminals."""

    def pty(self, args=(), **kwargs):
        p = Pty(list(args), self.dir, **kwargs)
        self.addCleanup(p.close)
        return p

    def assert_given_back(self, p):
        self.assertEqual(p.modes_after(), p.modes_before)


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "SIG%d" % number
