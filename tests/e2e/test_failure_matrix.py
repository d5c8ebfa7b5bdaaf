"""Every system call of a rewrite made to fail, on both paths (through a
private file and a rename, and in place over a second hard link), with each
of a set of error numbers injected by strace: after each run the target holds
its old bytes with status 1 or 2, its new line with status 0 or 3, or, in
place after its first byte was written, anything with status 3; never
anything else. No private file is left beside it, but after status 3.

The fast run injects EIO and ENOSPC; TEMVARO_MATRIX_ERRORS=all (the "slow"
label) injects every error number of the table.
"""

import collections
import os
import re
import time
import unittest

from harness import NEW, OLD, Case, cost, have, strace, strace_lines

# Longer than the 512-byte buffer: the line goes out in two write-outs.
LONG_OLD = b"A B C D E 2 " + b"y" * 700 + b"\r\nsecond line\r\n"
LONG_NEW = b"A B C D E 120 " + b"y" * 700 + b"\r\n"
PRIVATE = ".temvaro-rewrite-"

ALL_ERRORS = ("ENOSPC", "EIO", "EDQUOT", "EFBIG", "EINTR", "EACCES", "EPERM", "EROFS", "ENOMEM",
              "EBADF", "EINVAL", "ENOENT", "EEXIST", "EBUSY", "ENOSYS", "EOPNOTSUPP", "EAGAIN",
              "EXDEV")
FAST_ERRORS = ("EIO", "ENOSPC")
# Calls that only a run-time library's own work makes (a sanitizer's at its
# exit, say): never the program's, so never failed here.
RUN_TIME_ONLY = frozenset(("sigaltstack", "mmap", "munmap", "madvise", "mprotect", "brk", "futex"))


def matrix_errors():
    return ALL_ERRORS if os.environ.get("TEMVARO_MATRIX_ERRORS") == "all" else FAST_ERRORS


@cost(7)
@unittest.skipUnless(have("strace"), "needs strace")
class FailureAtEverySystemCall(Case):
    def prepare(self, old, in_place):
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        self.write("data.txt", old)
        if in_place:
            os.link(self.path("data.txt"), self.path("link.txt"))
        # A listing is kept only when the directory is older than the clock's
        # tick: every run then makes the same calls as the recording.
        time.sleep(0.03)

    def traced(self, *options):
        log = self.dir + ".strace"
        try:
            r = self.run_tool("data.txt", timeout=30, prefix=strace(*options, log=log))
            lines = strace_lines(log)
        finally:
            if os.path.exists(log):
                os.remove(log)
        return r, lines

    def calls(self, old, in_place):
        """Each system call from the open for writing on, as (name, n-th of
        its name from the start of the run), and, in place, the index among
        them of the first write that reached the target."""
        self.prepare(old, in_place)
        r, lines = self.traced()
        self.assertEqual(r.status, 0, lines)
        begin = next(i for i, l in enumerate(lines) if "O_WRONLY" in l and "data.txt" in l)
        target_fd = re.search(r"= (\d+)$", lines[begin]).group(1)
        seen = collections.Counter()
        points = []
        first_write = None
        for i, line in enumerate(lines):
            m = re.match(r"(\w+)\(", line)
            if not m:
                continue
            name = m.group(1)
            seen[name] += 1
            if i < begin or name == "exit_group" or name in RUN_TIME_ONLY:
                continue
            if (in_place and first_write is None and name in ("write", "pwrite64")
                    and line.startswith(name + "(" + target_fd + ",")):
                first_write = len(points)
            points.append((name, seen[name]))
        return points, first_write

    def outcome(self, old, point, error):
        """The status, the target's bytes and the private files left, after
        a run with `error` injected at `point`."""
        name, n = point
        r, _ = self.traced("-e", "inject=%s:error=%s:when=%d" % (name, error, n))
        left = sorted(f for f in os.listdir(self.dir) if f.startswith(PRIVATE))
        return r.status, self.read("data.txt"), left

    def check(self, old, new, in_place):
        points, first_write = self.calls(old, in_place)
        wrong = []
        for error in matrix_errors():
            for i, point in enumerate(points):
                self.prepare(old, in_place)
                status, data, left = self.outcome(old, point, error)
                changed = in_place and first_write is not None and i > first_write
                if data == old:
                    true = status in (1, 2)
                elif data == new:
                    true = status in (0, 3)
                else:
                    true = changed and status == 3
                # Only a run that says the file is not as confirmed may leave
                # a private file (the old bytes, where they could not go).
                if not true or (left and status != 3):
                    wrong.append((point, error, status, data[:24], left))
        self.assertEqual(wrong, [], "%d of %d runs" % (len(wrong),
                                                         len(points) * len(matrix_errors())))

    def test_rename_path(self):
        self.check(OLD, NEW, False)

    def test_in_place(self):
        self.check(OLD, NEW, True)

    def test_in_place_in_two_write_outs(self):
        self.check(LONG_OLD, LONG_NEW, True)


if __name__ == "__main__":
    unittest.main()
