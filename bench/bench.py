#!/usr/bin/env python3
"""Whole runs of temvaro side by side with the floor and the peers.

Figures: user-space instructions (callgrind), peak resident memory
(/usr/bin/time -v), bytes read from a 64 MiB target (strace), wall time (the
median of paired runs against the durable floor), and instructions against
the size of the target's directory.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

LINE = b"a b c d e 1.5 x\r\n"
AWK = ("awk 'NR==1{$6=sprintf(\"%d\", $6*60); sub(/\\r$/, \"\"); printf \"%s\\r\\n\", $0 > \"t.new\"; exit}' "
       "TARGET && mv t.new TARGET")
PERL = ("perl -e 'open F, \"<\", $ARGV[0] or die; $_ = <F>; close F; s/\\r?\\n$//; "
        "@f = split / /, $_, -1; $f[5] = sprintf \"%.0f\", $f[5]*60; open F, \">\", $ARGV[0] or die; "
        "print F join(\" \", @f), \"\\r\\n\"; close F' TARGET")


def sh(cmd, cwd, **kw):
    return subprocess.run(cmd, cwd=cwd, shell=isinstance(cmd, str), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, **kw)


class Subject:
    def __init__(self, name, argv=None, shell=None, name_given=None):
        self.name, self.argv, self.shell, self.name_given = name, argv, shell, name_given

    def command(self, target):
        if self.name_given is not None:
            return self.argv + [self.name_given]
        if self.shell:
            return ["sh", "-c", self.shell.replace("TARGET", target)]
        return self.argv + [target]


def fresh(dir_, entries, content=None, target="T.TXT"):
    content = LINE if content is None else content
    shutil.rmtree(dir_, ignore_errors=True)
    os.makedirs(dir_)
    for i in range(entries - 1):
        open(os.path.join(dir_, "f%05d" % i), "wb").close()
    with open(os.path.join(dir_, target), "wb") as f:
        f.write(content)
    return target


def instructions(subject, dir_, entries):
    target = fresh(dir_, entries)
    out = os.path.join(dir_, "..", "cg.out")
    r = sh(["valgrind", "--tool=callgrind", "--trace-children=yes", "--callgrind-out-file=" + out + ".%p"]
           + subject.command(target), dir_)
    total = 0
    base = os.path.dirname(os.path.abspath(out))
    for name in os.listdir(base):
        if name.startswith("cg.out."):
            with open(os.path.join(base, name)) as f:
                for line in f:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        total += int(line.split()[1])
                        break
            os.remove(os.path.join(base, name))
    if r.returncode != 0 and subject.name_given is None:
        raise SystemExit("%s failed under valgrind: %s" % (subject.name, r.stderr.decode()[-400:]))
    return total


def instructions_on(subject, dir_, content):
    """Like instructions, for a target with the given bytes."""
    global LINE
    saved, LINE = LINE, content
    try:
        return instructions(subject, dir_, 20)
    finally:
        LINE = saved


def peak_rss(subject, dir_):
    target = fresh(dir_, 20)
    r = sh(["/usr/bin/time", "-v"] + subject.command(target), dir_)
    m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1))


def bytes_read(subject, dir_):
    big = LINE + b"x" * (64 * 1024 * 1024)
    target = fresh(dir_, 20, big)
    log = os.path.join(dir_, "..", "strace.log")
    sh(["strace", "-f", "-y", "-e", "trace=read,pread64,readv,mmap", "-o", log]
       + subject.command(target), dir_)
    total = 0
    with open(log) as f:
        for line in f:
            if target in line and "read" in line:
                m = re.search(r"= (\d+)$", line.strip())
                if m:
                    total += int(m.group(1))
    os.remove(log)
    return total


def wall(subject, floor, dir_, runs):
    a, b = [], []
    for _ in range(runs):
        for s, into in ((subject, a), (floor, b)):
            target = fresh(dir_, 20)
            t0 = time.perf_counter()
            sh(s.command(target), dir_)
            into.append(time.perf_counter() - t0)
    return statistics.median(a), statistics.median(b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--floor", help="the floor program; built from floor.c when not given")
    ap.add_argument("--runs", type=int, default=41)
    args = ap.parse_args()
    if not args.floor:
        args.floor = os.path.join(tempfile.mkdtemp(prefix="temvaro-floor-"), "floor")
        subprocess.run(["cc", "-O2", "-static", "-o", args.floor,
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor.c")],
                       check=True)
    tool = Subject("temvaro", [os.path.abspath(args.bin)])
    floor = Subject("floor", [os.path.abspath(args.floor)])
    durable = Subject("durable floor", [os.path.abspath(args.floor), "-d"])
    peers = [Subject("awk", shell=AWK), Subject("perl", shell=PERL)]
    work = tempfile.mkdtemp(prefix="temvaro-bench-")
    d = os.path.join(work, "d")
    try:
        print("| subject | instructions (20 entries) | peak RSS KB | bytes read of 64 MiB |")
        print("|---|---|---|---|")
        figures = {}
        for s in [tool, floor, durable] + peers:
            figures[s.name] = (instructions(s, d, 20), peak_rss(s, d), bytes_read(s, d))
            print("| %s | %d | %d | %d |" % ((s.name,) + figures[s.name]))
        t, f = figures["temvaro"], figures["floor"]
        print()
        print("instructions: %.2f x floor, %.2f x awk, %.2f x perl" % (
            t[0] / f[0], t[0] / figures["awk"][0], t[0] / figures["perl"][0]))
        print("peak RSS: %.2f x floor" % (t[1] / f[1]))
        print()
        print("| directory entries | temvaro instructions | floor instructions |")
        print("|---|---|---|")
        for n in (20, 1000, 10000):
            print("| %d | %d | %d |" % (n, instructions(tool, d, n), instructions(floor, d, n)))
        tw, dw = wall(tool, durable, d, args.runs)
        print()
        print("wall time (median of %d paired runs): temvaro %.3f ms, durable floor %.3f ms, %.2f x" % (
            args.runs, tw * 1e3, dw * 1e3, tw / dw))
        # The usage path (a name that does not exist) and the error path (an
        # empty target).
        usage = Subject("usage path", [os.path.abspath(args.bin)], name_given="NOPE.TXT")
        print("usage path instructions: %d" % instructions(usage, d, 20))
        empty = Subject("error path", [os.path.abspath(args.bin)], name_given="T.TXT")
        print("error path instructions: %d" % instructions_on(empty, d, b""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
