#!/usr/bin/env python3
"""Runs a command (the test runner) as a subreaper: every process that its
tests start and leave behind is handed to this one instead of to init. Once
the command has ended, any such process still running after a short grace
is named, ended, and fails the run.

    no_survivors.py COMMAND [ARG...]
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE_S = 3.0


def children():
    """The living processes whose parent is this one."""
    me = str(os.getpid())
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    alive = []
    for pid in found:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] != "Z" and fields[1] == me:
                alive.append(pid)
        except OSError:
            pass
    return alive


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("no_survivors: cannot become a subreaper; running without the check",
              file=sys.stderr)
        return subprocess.call(sys.argv[1:])
    runner = subprocess.Popen(sys.argv[1:])
    # Every child is waited for, the runner and the orphans handed over alike.
    status = None
    while status is None:
        pid, st = os.wait()
        if pid == runner.pid:
            status = os.waitstatus_to_exitcode(st)
    end = time.monotonic() + GRACE_S
    while children() and time.monotonic() < end:
        reap()
        time.sleep(0.1)
    survivors = []
    while True:
        reap()
        left = children()
        if not left:
            break
        for pid in left:
            survivors.append("%d %s" % (pid, command_line(pid)))
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    if survivors:
        print("no_survivors: %d process(es) outlived the tests, ended now:" % len(survivors),
              file=sys.stderr)
        for s in survivors:
            print("  " + s, file=sys.stderr)
        return status or 1
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
