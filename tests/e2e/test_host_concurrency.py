"""Runs at once on one file: each waits for the one before it, none fails
another, and the line is converted exactly as many times as runs ended with
status 0; a lock of another program is waited for, at most 2 s.

The rounds are few by default; TEMVARO_RACE_ROUNDS=n makes n pairs and n/2
triples of each kind (CTest `e2e_concurrency_long`, label `slow`). On
Windows (under wine) the same pairs and triples run, and another program's
sharing is tried in test_host_windows."""

import fcntl
import os
import re
import subprocess
import sys
import time
import unittest

from harness import (HOST, LINUX, WINDOWS, Case, command, cost, environment, hosts, report_text,
                     runs_at_once)
from harness import minutes_line as line

# Under wine a run takes far longer: fewer rounds there.
ROUNDS = int(os.environ.get("TEMVARO_RACE_ROUNDS") or ("20" if HOST == LINUX else "3"))


class Holder:
    """Another program holding a lock on a file, in a process of its own:
    `kind` is "flock", "posix" or "ofd"; released after `seconds`."""

    SCRIPT = r'''
import fcntl, os, struct, sys, time
path, kind, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
f = open(path, "r+b")
if kind == "flock":
    fcntl.flock(f, fcntl.LOCK_EX)
else:
    lock = struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0)
    fcntl.fcntl(f, 37 if kind == "ofd" else fcntl.F_SETLK, lock)  # 37: F_OFD_SETLK
print("held", flush=True)
time.sleep(seconds)
'''

    def __init__(self, path, kind, seconds):
        self.p = subprocess.Popen([sys.executable, "-c", self.SCRIPT, path, kind, str(seconds)],
                                  stdout=subprocess.PIPE)
        assert self.p.stdout.readline() == b"held\n"

    def wait(self):
        self.p.wait(timeout=30)
        self.p.stdout.close()


@cost(10)
@hosts(LINUX, WINDOWS)
class RunsAtOnce(Case):
    def test_pairs_and_triples(self):
        tried = 0
        for runs, rounds in ((2, ROUNDS), (3, max(1, ROUNDS // 2))):
            for in_place in (False, True):
                for tail in (20, 900):
                    with self.subTest(runs=runs, in_place=in_place, tail=tail):
                        for _ in range(rounds):
                            runs_at_once(self, runs, tail, in_place)
                            tried += 1
        # The figure for docs/reliability.md.
        print("\nruns at once: %d rounds of pairs and %d of triples on each of 4 kinds, %d in all;"
              " every file one whole outcome" % (ROUNDS, max(1, ROUNDS // 2), tried),
              file=sys.stderr)


@cost(8)
class OtherHolders(Case):
    def test_a_lock_held_for_a_moment_is_waited_for(self):
        for kind in ("flock", "posix", "ofd"):
            with self.subTest(kind=kind):
                self.write("data.txt", line(1, 20))
                holder = Holder(self.path("data.txt"), kind, 0.5)
                r = self.run_tool("data.txt")
                holder.wait()
                self.assertEqual((r.status, r.out, self.read("data.txt")), (0, b"", line(60, 20)))

    def test_a_lock_held_longer_than_the_wait_is_permission_denied(self):
        for kind in ("flock", "posix", "ofd"):
            with self.subTest(kind=kind):
                self.write("data.txt", line(1, 20))
                holder = Holder(self.path("data.txt"), kind, 2.6)
                start = time.monotonic()
                r = self.run_tool("data.txt")
                waited = time.monotonic() - start
                holder.wait()
                # At the open for reading.
                self.assertEqual((r.status, r.out),
                                 (2, report_text(b"Permission denied", b"1000:0040")))
                self.assertEqual(self.read("data.txt"), line(1, 20))
                self.assertGreater(waited, 1.9)
                self.assertLess(waited, 3.5)

    def test_a_run_takes_no_lock_another_program_could_meet_before_its_own(self):
        # While a run waits for a flock lock of another program, a third
        # program's own non-blocking shared flock still succeeds: the run
        # tests for the lock without taking one.
        self.write("data.txt", line(1, 20))
        with open(self.path("data.txt"), "rb") as mine:
            fcntl.flock(mine, fcntl.LOCK_SH)
            p = subprocess.Popen(command("data.txt"), cwd=self.dir, env=environment(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            failures = 0
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                with open(self.path("data.txt"), "rb") as other:
                    try:
                        fcntl.flock(other, fcntl.LOCK_SH | fcntl.LOCK_NB)
                    except BlockingIOError:
                        failures += 1
            fcntl.flock(mine, fcntl.LOCK_UN)
            status = p.wait(timeout=10)
            p.stdout.close()
        self.assertEqual((failures, status, self.read("data.txt")), (0, 0, line(60, 20)))


if __name__ == "__main__":
    unittest.main()
