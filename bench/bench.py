#!/usr/bin/env python3
"""Whole runs of temvaro side by side with the floor and the peers.

Subjects: temvaro; the floor (a static C program making only the system
calls of one rewrite); the durable floor (the same, through a new file that is
flushed, renamed over the target, and the directory flushed); the calls floor
(a static C program making exactly the system calls temvaro makes, and
nothing else: what the behaviour itself costs); and the peers a user would
write instead: an awk one-liner and a perl one-liner that convert the sixth
field and rewrite the file. Every run is checked: the target must hold what
the subject is meant to leave there.

Figures, each as a ratio to the floor and to the peers: user-space
instructions (callgrind, all processes of a subject), peak resident memory
(/usr/bin/time -v, the largest process of a subject), bytes read from a 64 MiB
target (strace), wall time (interleaved runs; the median, and the median of
the ratios to the durable floor run in the same round), and instructions
against the size of the target's directory. Then the usage path (a name that
does not exist) and the error path (an empty target) against the floor.

Every subject runs with the same environment: the caller's, or with
--clean-env a small fixed one. Static start-up (the C library's tunables)
reads the environment, so the instruction counts of temvaro and the floor
both grow with it; the difference between them does not.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from common import (AWK, CONVERTED, LINE, PERL, TARGET, Subject, callgrind, callgrind_total,
                    strace, system_calls)
from curves import Curves

TARGETS = {
    "instructions": 1.5,  # times the floor's
    "rss": 1.3,           # times the floor's
    "wall": 1.2,          # times the durable floor's
    "wall no C library": 1.2,  # times the durable floor's without the C library
}


class Bench:
    def __init__(self, work, env):
        self.dir = os.path.join(work, "d")
        self.scratch = work
        self.env = env

    def fresh(self, subject, entries):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        for i in range(entries - 1):
            open(os.path.join(self.dir, "f%05d" % i), "wb").close()
        with open(os.path.join(self.dir, TARGET), "wb") as f:
            f.write(subject.content)

    def check(self, subject, what):
        with open(os.path.join(self.dir, TARGET), "rb") as f:
            got = f.read()
        expect = subject.expect
        if got != expect:
            raise SystemExit("%s (%s): the target holds %r, not %r" % (
                subject.name, what, got[:80], expect[:80]))

    def run(self, subject, wrap=lambda argv, i: argv):
        """Runs the subject's commands in turn, each wrapped; their results."""
        results = []
        for i, argv in enumerate(subject.commands):
            r = subprocess.run(wrap(argv, i), cwd=self.dir, env=self.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            results.append(r)
        return results

    def instructions(self, subject, entries=20):
        self.fresh(subject, entries)
        out = os.path.join(self.scratch, "cg")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        self.run(subject, lambda argv, i: list(
            callgrind("%s/%d.%%p" % (out, i), children=True)) + argv)
        self.check(subject, "callgrind")
        total = callgrind_total(out)
        shutil.rmtree(out)
        return total

    def system_calls(self, subject):
        self.fresh(subject, 20)
        log = os.path.join(self.scratch, "calls.log")
        total = 0
        for argv in subject.commands:
            subprocess.run(list(strace(log=log, follow=True, endings=True)) + argv,
                           cwd=self.dir, env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            total += system_calls(log)
        os.remove(log)
        self.check(subject, "strace")
        return total

    def peak_rss(self, subject):
        self.fresh(subject, 20)
        results = self.run(subject, lambda argv, i: ["/usr/bin/time", "-v"] + argv)
        self.check(subject, "time")
        peak = 0
        for r in results:
            m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
            peak = max(peak, int(m.group(1)))
        return peak

    def bytes_read(self, subject):
        big = Subject(subject.name, subject.commands,
                      None, subject.content + b"x" * (64 * 1024 * 1024))
        self.fresh(big, 20)
        log = os.path.join(self.scratch, "strace.log")
        total = 0
        for i, argv in enumerate(subject.commands):
            subprocess.run(["strace", "-f", "-y", "-e", "trace=read,pread64,readv,preadv",
                            "-o", log] + argv, cwd=self.dir, env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(log) as f:
                for line in f:
                    # Reads of the target, by its name or by the file that
                    # took its place.
                    if ("/" + TARGET + ">") in line:
                        m = re.search(r"= (\d+)$", line.strip())
                        if m:
                            total += int(m.group(1))
            os.remove(log)
        return total

    def wall(self, subjects, rounds, pair_with):
        """Interleaved runs: each round runs every subject once, in turn."""
        times = {s.name: [] for s in subjects}
        ratios = {s.name: [] for s in subjects}
        for _ in range(rounds):
            this_round = {}
            for s in subjects:
                self.fresh(s, 20)
                t0 = time.perf_counter()
                self.run(s)
                this_round[s.name] = time.perf_counter() - t0
                self.check(s, "wall")
            for s in subjects:
                times[s.name].append(this_round[s.name])
                ratios[s.name].append(this_round[s.name] / this_round[pair_with])
        return ({k: statistics.median(v) for k, v in times.items()},
                {k: statistics.median(v) for k, v in ratios.items()})


def ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


def verdict(value, limit):
    return "met" if value <= limit else "MISSED"


CURVES = ["entries", "lines", "depth", "environment", "batch"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--floor", help="the floor program; built from floor.c when not given")
    ap.add_argument("--calls", help="the calls floor; built from calls.c when not given")
    ap.add_argument("--runs", type=int, default=41, help="rounds of the wall-time runs")
    ap.add_argument("--clean-env", action="store_true",
                    help="run every subject with a small fixed environment")
    ap.add_argument("--before", help="a second build, measured beside --bin in the curves")
    ap.add_argument("--curves", choices=["all", "none", "only"], default="all",
                    help="the growth curves: after the figures above (all), not at all, or alone")
    ap.add_argument("--curve-runs", type=int, default=11, help="rounds of each curve point")
    ap.add_argument("--batch", type=int, default=10000, help="files in the batch curve")
    ap.add_argument("--curve", action="append", choices=CURVES,
                    help="only this curve (again for more); all of them when not given")
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    built = tempfile.mkdtemp(prefix="temvaro-floor-")
    for attr, source in (("floor", "floor.c"), ("calls", "calls.c")):
        if not getattr(args, attr):
            setattr(args, attr, os.path.join(built, attr))
            subprocess.run(["cc", "-O2", "-static", "-o", getattr(args, attr),
                            os.path.join(here, source)], check=True)
    # The durable floor without the C library, from a start of its own.
    raw_floor = os.path.join(built, "floor_raw")
    subprocess.run(["cc", "-O2", "-static", "-nostdlib", "-fno-stack-protector", "-fno-builtin",
                    "-o", raw_floor, os.path.join(here, "floor_raw.c")], check=True)
    env = dict(os.environ)
    if args.clean_env:
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
    binary = os.path.abspath(args.bin)
    floor_bin = os.path.abspath(args.floor)

    tool = Subject("temvaro", [[binary, TARGET]], CONVERTED)
    # The floor writes the line back as it read it: what it measures is the
    # system calls, not the arithmetic.
    floor = Subject("floor", [[floor_bin, TARGET]], LINE)
    durable = Subject("durable floor", [[floor_bin, "-d", TARGET]], LINE)
    raw = Subject("durable floor, no C library", [[raw_floor, TARGET]], LINE)
    calls = Subject("calls floor", [[os.path.abspath(args.calls), TARGET]], LINE)
    awk = Subject("awk", AWK, CONVERTED)
    perl = Subject("perl", PERL, CONVERTED)
    subjects = [tool, floor, durable, raw, calls, awk, perl]
    usage = Subject("usage path", [[binary, "NOPE.TXT"]], LINE)
    error = Subject("error path", [[binary, TARGET]], b"", content=b"")

    work = tempfile.mkdtemp(prefix="temvaro-bench-")
    bench = Bench(work, env)
    try:
        if args.curves != "only":
            figures(args, bench, env, subjects, tool, floor, usage, error)
        if args.curves != "none":
            tools = {"temvaro": binary, "floor": floor_bin}
            if args.before:
                tools["before"] = os.path.abspath(args.before)
            curves = Curves(work, env, tools, args.curve_runs)
            chosen = args.curve or CURVES
            if "entries" in chosen:
                curves.directory_entries([10, 100, 1000, 10000, 100000])
            if "lines" in chosen:
                curves.line_length([100, 1000, 5000, 10000, 15000, 20000, 20170])
            if "depth" in chosen:
                curves.path_depth([2, 4, 8, 16])
            if "environment" in chosen:
                curves.environment([3, 30, 100, 300, 1000])
            if "batch" in chosen:
                curves.batch(args.batch, 100)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(built, ignore_errors=True)


def figures(args, bench, env, subjects, tool, floor, usage, error):
    """The figures of a small conversion, and the usage and error paths."""
    env_bytes = sum(len(k) + len(v) + 2 for k, v in env.items())
    print("environment: %d entries, %d bytes%s" % (
        len(env), env_bytes, " (--clean-env)" if args.clean_env else ""))
    print()
    ins = {s.name: bench.instructions(s) for s in subjects}
    rss = {s.name: bench.peak_rss(s) for s in subjects}
    calls = {s.name: bench.system_calls(s) for s in subjects}
    read = {s.name: bench.bytes_read(s) for s in subjects}
    wall, paired = bench.wall(subjects, args.runs, "durable floor")

    def row(label, values, fmt, target=None):
        t = values["temvaro"]
        cells = [label] + [fmt % values[s.name] for s in subjects]
        cells += [ratio(t, values[s.name]) for s in subjects[1:]]
        cells.append(target or "")
        print("| " + " | ".join(cells) + " |")

    print("| figure | " + " | ".join(s.name for s in subjects) + " | " +
          " | ".join("temvaro ÷ " + s.name for s in subjects[1:]) + " | target |")
    print("|---" * (2 * len(subjects) + 1) + "|")
    row("instructions", ins, "%d",
        "≤ %.1f × floor: %s" % (TARGETS["instructions"],
                                verdict(ins["temvaro"] / ins["floor"], TARGETS["instructions"])))
    row("peak RSS (KB)", rss, "%d",
        "≤ %.1f × floor: %s" % (TARGETS["rss"],
                                verdict(rss["temvaro"] / rss["floor"], TARGETS["rss"])))
    row("system calls", calls, "%d")
    line_blocks = (len(LINE) + 511) // 512 * 512
    row("bytes read of 64 MiB", read, "%d",
        "≤ %d + 512: %s" % (line_blocks, verdict(read["temvaro"], line_blocks + 512)))
    wall_ms = {k: v * 1e3 for k, v in wall.items()}
    row("wall (ms, median)", wall_ms, "%.3f",
        "≤ %.1f × durable floor: %s (paired: %.2f)" % (
            TARGETS["wall"], verdict(paired["temvaro"], TARGETS["wall"]), paired["temvaro"]))
    print()
    print("Targets: instructions and memory against the floor, wall time against the "
          "durable floor; paired: the median of the ratios within one round, of %d." %
          args.runs)
    print("temvaro's instructions above the floor's: %d" % (ins["temvaro"] - ins["floor"]))
    raw = "durable floor, no C library"
    print("wall against the durable floor without the C library: %.2f (≤ %.1f: %s)" % (
        wall["temvaro"] / wall[raw], TARGETS["wall no C library"],
        verdict(wall["temvaro"] / wall[raw], TARGETS["wall no C library"])))

    print()
    print("| directory entries | temvaro instructions | floor instructions | temvaro − floor |")
    print("|---|---|---|---|")
    growth = {}
    for n in (20, 1000, 10000):
        growth[n] = (bench.instructions(tool, n), bench.instructions(floor, n))
        print("| %d | %d | %d | %d |" % (n, growth[n][0], growth[n][1],
                                         growth[n][0] - growth[n][1]))
    print()
    print("per directory entry: %.1f instructions (20 to 1,000), %.1f (1,000 to 10,000)" % (
        (growth[1000][0] - growth[20][0]) / 980.0,
        (growth[10000][0] - growth[1000][0]) / 9000.0))

    print()
    print("| path | instructions | ÷ floor | peak RSS (KB) | ÷ floor | wall (ms, median) | ÷ floor |")
    print("|---|---|---|---|---|---|---|")
    paths = [usage, error]
    path_wall, _ = bench.wall(paths + [floor], max(args.runs // 2, 5), "floor")
    for s in paths:
        i = bench.instructions(s)
        r = bench.peak_rss(s)
        print("| %s | %d | %s | %d | %s | %.3f | %s |" % (
            s.name, i, ratio(i, ins["floor"]), r, ratio(r, rss["floor"]),
            path_wall[s.name] * 1e3, ratio(path_wall[s.name], path_wall["floor"])))


if __name__ == "__main__":
    main()
