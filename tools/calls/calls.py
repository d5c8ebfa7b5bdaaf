#!/usr/bin/env python3
"""The system calls and instruction counts of representative runs, recorded
and compared, so that a change meant to keep the program's behaviour can show
it does: every run makes the same system calls in the same order, and none
of the measured runs costs more than 1 % more instructions.

    python3 tools/calls/calls.py record --bin build/temvaro --out before
    ... change the code, rebuild ...
    python3 tools/calls/calls.py record --bin build/temvaro --out after
    python3 tools/calls/calls.py compare before after

Each run takes place in a fresh directory at the same path, with the same
small environment, under `strace -f`. The trace is normalised for what
differs from run to run and not from build to build: process numbers (in the
private file's name too), addresses, random bytes, inode and directory
offsets, and the time left of a time limit. Standard output is a file, except
in the terminal runs, which go through a pseudo-terminal that answers the
cursor question and types a key at the prompt. Instruction counts come from
callgrind on the conversion, the usage path and an error path, each in a
directory of 20 entries like the benchmark's.
"""

import argparse
import difflib
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tracing import callgrind, callgrind_total, strace  # noqa: E402

WORK = "/tmp/temvaro-calls-work"
# The program is copied here first, so that its own path is the same in every
# recording.
BIN_COPY = "/tmp/temvaro-calls-bin/temvaro"
ENV = {"PATH": "/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
LINE = b"a b c d e 1.5 x\r\n"


def put(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


# Each run: its name, how its directory is set up, the arguments, extra
# environment, and whether it runs on a terminal ("usage" or "key": the
# terminal answers the cursor question; "key" also types a key at the prompt).
def setup_plain(d):
    put(os.path.join(d, "T.TXT"), LINE)


def setup_nested(d):
    put(os.path.join(d, "Sub", "Data.txt"), LINE)


def setup_empty(d):
    put(os.path.join(d, "T.TXT"), b"")


def setup_short(d):
    put(os.path.join(d, "T.TXT"), b"a b c\r\n")


def setup_overflow(d):
    put(os.path.join(d, "T.TXT"), b"a b c d e 1e40 x\r\n")


def setup_readonly(d):
    put(os.path.join(d, "T.TXT"), LINE, 0o444)


def setup_linked(d):
    setup_plain(d)
    os.link(os.path.join(d, "T.TXT"), os.path.join(d, "L.TXT"))


def setup_directory(d):
    os.makedirs(os.path.join(d, "T.TXT"))


def setup_fifo(d):
    os.mkfifo(os.path.join(d, "T.TXT"))


def setup_none(d):
    pass


RUNS = [
    ("convert", setup_plain, ["T.TXT"], {}, None),
    ("convert-nested", setup_nested, ["sub\\data.txt"], {}, None),
    ("convert-no87", setup_plain, ["T.TXT"], {"NO87": "  set by the user"}, None),
    ("in-place-hard-link", setup_linked, ["T.TXT"], {}, None),
    ("usage-no-name", setup_none, [], {}, None),
    ("usage-missing", setup_none, ["NOSUCH.TXT"], {}, None),
    ("usage-directory", setup_directory, ["T.TXT"], {}, None),
    ("usage-fifo", setup_fifo, ["T.TXT"], {}, None),
    ("error-empty", setup_empty, ["T.TXT"], {}, None),
    ("error-no-sixth-field", setup_short, ["T.TXT"], {}, None),
    ("error-overflow", setup_overflow, ["T.TXT"], {}, None),
    ("error-read-only", setup_readonly, ["T.TXT"], {}, None),
    ("error-bad-name", setup_plain, ["LONGNAME123.TXT"], {}, None),
    ("error-device-name", setup_plain, ["KYBD:"], {}, None),
    ("stdin-closed", setup_plain, ["T.TXT"], {}, "closed"),
    ("terminal-usage", setup_none, ["NOSUCH.TXT"], {"TERM": "xterm"}, "usage"),
    ("terminal-error-key", setup_empty, ["T.TXT"], {"TERM": "xterm"}, "key"),
    ("terminal-plain-usage", setup_none, ["NOSUCH.TXT"], {}, "usage"),
]

COSTS = [("convert", setup_plain, ["T.TXT"]),
         ("usage-missing", setup_none, ["NOSUCH.TXT"]),
         ("error-empty", setup_empty, ["T.TXT"])]


def fresh(name, setup, entries=0):
    d = os.path.join(WORK, name)
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(d)
    for i in range(entries):
        put(os.path.join(d, "f%05d" % i), b"")
    setup(d)
    # A listing made within the clock tick of a change to its directory is
    # read again at the next lookup: the run starts a few ticks later, so
    # that every run makes the same calls.
    time.sleep(0.05)
    return d


def on_terminal(argv, cwd, env, kind):
    """Runs argv on a new pseudo-terminal of 25 by 80 as its controlling
    terminal; answers the cursor question, and types a key at the prompt."""
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve(argv[0], argv, env)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    seen = b""
    typed = False
    status = None
    deadline = time.time() + 20
    while time.time() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
            if b"\x1b[6n" in chunk:
                os.write(master, b"\x1b[20;1R")
        if kind == "key" and not typed and b"Hit any key" in seen:
            time.sleep(0.6)
            os.write(master, b"x")
            typed = True
        done, got = os.waitpid(pid, os.WNOHANG)
        if done:
            status = got
            break
    if status is None:
        if time.time() >= deadline:
            os.kill(pid, 9)
        _, status = os.waitpid(pid, 0)
    os.close(master)
    return os.waitstatus_to_exitcode(status)


NORMALISE = [
    (re.compile(r"0x[0-9a-f]+"), "0xADDR"),
    (re.compile(r'getrandom\("[^"]*"'), 'getrandom("RANDOM"'),
    (re.compile(r"d_ino=\d+"), "d_ino=N"),
    (re.compile(r"d_off=-?\d+"), "d_off=N"),
    (re.compile(r"(tv_sec|tv_nsec)=\d+"), r"\1=N"),
    (re.compile(r"^(poll\(.*\], \d+, )\d+(\))"), r"\1TIME\2"),
    (re.compile(r"(ppoll\(.*\], \d+, )\{[^}]*\}"), r"\1TIME"),
    (re.compile(r"<unfinished \.\.\.>|<\.\.\. \w+ resumed>"), ""),
    (re.compile(r"(TIOCGPGRP, \[)\d+"), r"\1PGRP"),
    # The kernel's list of locks holds every process's.
    (re.compile(r'^(read\(\d+, )"\d+: [A-Z].*\) = \d+$'), r"\1LOCKS) = N"),
    (re.compile(r'"/dev/pts/\d+", (\d+)\) = \d+'), r'"/dev/pts/N", \1) = N'),
    (re.compile(r"/dev/pts/\d+"), "/dev/pts/N"),
    (re.compile(r"makedev\([^)]*\)"), "makedev(N)"),
    (re.compile(r"(getpgrp\(\) += )\d+"), r"\1PGRP"),
    (re.compile(r"(\.temvaro-rewrite-)[0-9A-Za-z]+"), r"\1RANDOM"),  # drawn anew by each run
    (re.compile(r" {2,}"), " "),
]


def normalise(text, pids):
    out = []
    for line in text.splitlines():
        m = re.match(r"^(\d+) +(.*)$", line)
        if m:
            line = m.group(2)
        for pid in pids:
            line = re.sub(r"\b%s\b" % pid, "PID", line)
        for pattern, repl in NORMALISE:
            line = pattern.sub(repl, line)
        out.append(line.rstrip())
    return "\n".join(out) + "\n"


def trace(binary, name, setup, args, extra, kind):
    d = fresh(name, setup)
    log = os.path.join(WORK, "strace.log")
    argv = list(strace("-s", "80", binary, log=log, follow=True)) + args
    env = dict(ENV, **extra)
    if kind in ("usage", "key"):
        status = on_terminal(argv, d, env, kind)
    else:
        out = os.path.join(WORK, "stdout")
        with open(out, "wb") as o:
            stdin = subprocess.DEVNULL if kind is None else None
            closed = () if kind is None else (0,)
            status = subprocess.run(
                argv, cwd=d, env=env, stdin=stdin, stdout=o, stderr=subprocess.STDOUT,
                preexec_fn=(lambda: [os.close(fd) for fd in closed]) if closed else None
            ).returncode
    with open(log) as f:
        text = f.read()
    pids = sorted(set(re.findall(r"^(\d+) ", text, re.M)), key=len, reverse=True)
    files = {}
    for root, _, names in os.walk(d):
        for n in names:
            p = os.path.join(root, n)
            if os.path.isfile(p) and not n.startswith("f0"):
                with open(p, "rb") as f:
                    files[os.path.relpath(p, d)] = f.read()
    head = "status %d\n" % status
    for k in sorted(files):
        head += "file %s %r\n" % (k, files[k])
    return head + normalise(text, pids)


def instructions(binary, name, setup, args, rounds=5):
    """The fewest instructions of several runs: the kernel's list of locks,
    which a run reads, holds every process's, and other processes' locks come
    and go."""
    best = None
    for _ in range(rounds):
        d = fresh(name, setup, entries=19)
        out = os.path.join(WORK, "cg.out")
        subprocess.run(list(callgrind(out)) + [binary] + args, cwd=d, env=ENV,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        count = callgrind_total(out)
        if count is None:
            raise SystemExit("no callgrind summary for " + name)
        best = count if best is None else min(best, count)
    return best


def record(args):
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(os.path.dirname(BIN_COPY), exist_ok=True)
    shutil.copy2(args.bin, BIN_COPY)
    binary = BIN_COPY
    for name, setup, argv, extra, kind in RUNS:
        with open(os.path.join(args.out, name + ".calls"), "w") as f:
            f.write(trace(binary, name, setup, argv, extra, kind))
    if not args.no_costs:
        with open(os.path.join(args.out, "instructions"), "w") as f:
            for name, setup, argv in COSTS:
                f.write("%s %d\n" % (name, instructions(binary, name, setup, argv)))
    shutil.rmtree(WORK, ignore_errors=True)
    shutil.rmtree(os.path.dirname(BIN_COPY), ignore_errors=True)
    print("recorded %s" % args.out)


def compare(args):
    failed = False
    for name, *_ in RUNS:
        with open(os.path.join(args.before, name + ".calls")) as f:
            a = f.read().splitlines()
        with open(os.path.join(args.after, name + ".calls")) as f:
            b = f.read().splitlines()
        if a == b:
            print("%-22s identical (%d calls)" % (name, len(a) - 1))
        else:
            failed = True
            print("%-22s DIFFERS" % name)
            sys.stdout.writelines(l + "\n" for l in difflib.unified_diff(a, b, "before", "after",
                                                                         lineterm="", n=2))
    costs = []
    for side in (args.before, args.after):
        p = os.path.join(side, "instructions")
        costs.append(dict(l.split() for l in open(p)) if os.path.exists(p) else {})
    for name in costs[0]:
        if name not in costs[1]:
            continue
        a, b = int(costs[0][name]), int(costs[1][name])
        change = 100.0 * (b - a) / a
        within = change <= 1.0
        failed |= not within
        print("%-22s instructions %d -> %d (%+.2f %%)%s" % (
            name, a, b, change, "" if within else "  MORE THAN 1 % ABOVE"))
    sys.exit(1 if failed else 0)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    r = sub.add_parser("record")
    r.add_argument("--bin", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--no-costs", action="store_true", help="skip the callgrind counts")
    c = sub.add_parser("compare")
    c.add_argument("before")
    c.add_argument("after")
    args = ap.parse_args()
    record(args) if args.what == "record" else compare(args)


if __name__ == "__main__":
    main()
