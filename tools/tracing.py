"""Running a program under strace or callgrind, and reading what they
write: the one place for it, used by the tests (tests/e2e/harness.py), the
benchmark (bench/) and tools/calls.

    strace(*options, log=..., follow=..., endings=...)   the command words
    strace_lines(log)                                    the trace's lines
    system_calls(log)                                    the calls in it
    callgrind(out, children=False)                       the command words
    callgrind_total(path)                                the instructions
"""

import os
import shutil

# By its full path, so that a caller may exec it without a search.
STRACE = shutil.which("strace") or "strace"


def strace(*options, log=os.devnull, follow=False, endings=False):
    """The command words that run a program under strace with `options`, its
    trace in `log`: quiet, without the lines that tell how each process ended
    unless `endings`; `follow` traces its children too."""
    return ((STRACE, "-q" if endings else "-qq") + (("-f",) if follow else ()) + ("-o", log)
            + tuple(options))


def strace_lines(log):
    with open(log, errors="replace") as f:
        return f.read().splitlines()


def system_calls(log):
    """The system calls in an strace log (of one process or, with -f, of
    several), each counted once: not the lines that tell of a signal, an
    ending or a call resumed."""
    n = 0
    for line in strace_lines(log):
        text = line.split(None, 1)[1] if line[:1].isdigit() else line
        if text.startswith(("+++", "---", "<...")):
            continue
        n += 1
    return n


def callgrind(out, children=False):
    """The command words that run a program under callgrind, its counts in
    `out` (with `children`, every process traced, `out` then a pattern such
    as DIR/%p)."""
    return (("valgrind", "--tool=callgrind") + (("--trace-children=yes",) if children else ())
            + ("--callgrind-out-file=" + out,))


def callgrind_total(path):
    """The instructions in a callgrind output file, or in every one of a
    directory; None where a file has no total."""
    files = ([os.path.join(path, n) for n in sorted(os.listdir(path))] if os.path.isdir(path)
             else [path])
    total = 0
    for name in files:
        found = None
        with open(name) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    found = int(line.split()[1])
                    break
        if found is None:
            return None
        total += found
    return total
