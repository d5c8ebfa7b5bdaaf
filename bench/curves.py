"""Growth curves: how a run's cost grows with the user's work, side by side
with the durable floor and the awk and perl peers measured in the same run.

Each curve is a table of points (entries in the target's directory, length
of the first line, depth of an absolute name, size of the environment, and a
batch of files converted one per run): at each point every subject's
user-space instructions (callgrind, all its processes) and wall time (the
median of interleaved rounds), and temvaro's ratio to each peer. With a
second build (--before), both builds are measured in the same rounds and
shown side by side.
"""

import os
import shutil
import statistics
import subprocess
import time

from common import AWK, PERL, TARGET, Subject, callgrind, callgrind_total, strace, system_calls


def line(length, before=10, field=b"45"):
    """Five fields of letters filling `before` bytes with their blanks, the
    sixth field, then a blank and a seventh field up to `length` bytes (the
    end-to-end tests' long lines)."""
    letters = before - 5
    s = b"".join(bytes([ord("a") + f]) * (letters // 5 + (1 if f < letters % 5 else 0)) + b" "
                 for f in range(5))
    s += field
    if len(s) < length:
        s += b" " + b"z" * (length - len(s) - 1)
    return s


def converted(first, before=10):
    return first[:before] + b"2700" + first[before + 2:] + b"\r\n"


def retarget(commands, target):
    """The commands with the target's name replaced."""
    return [[target if a == TARGET else a for a in argv] for argv in commands]


class Curves:
    def __init__(self, work, env, tools, rounds):
        self.work = work
        self.env = env
        self.tools = tools  # name -> binary: "temvaro", "before" (optional), "floor"
        self.rounds = rounds

    # --- the subjects ---

    def subjects(self, target, expect, read_back):
        """temvaro (and the build before), the durable floor, awk and perl on
        `target`: each with the contents it must leave."""
        out = []
        for name, key in (("before", "before"), ("temvaro", "temvaro")):
            if key in self.tools:
                out.append(Subject(name, [[self.tools[key], target]], expect))
        out.append(Subject("durable floor", [[self.tools["floor"], "-d", target]], read_back))
        out.append(Subject("awk", retarget(AWK, target), expect))
        out.append(Subject("perl", retarget(PERL, target), expect))
        return out

    # --- measuring ---

    def put(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def check(self, subject, path, what):
        with open(path, "rb") as f:
            got = f.read()
        if got != subject.expect:
            raise SystemExit("%s (%s): %s holds %r, not %r" % (
                subject.name, what, path, got[:80], subject.expect[:80]))

    def run(self, subject, cwd, env, wrap=lambda argv, i: argv):
        for i, argv in enumerate(subject.commands):
            subprocess.run(wrap(argv, i), cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def point(self, subjects, cwd, path, content, env=None):
        """Instructions and median wall time of each subject at one point."""
        env = env or self.env
        ins = {}
        out = os.path.join(self.work, "cg")
        for s in subjects:
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            self.put(path, content)
            self.run(s, cwd, env, lambda argv, i: list(
                callgrind("%s/%d.%%p" % (out, i), children=True)) + argv)
            self.check(s, path, "callgrind")
            ins[s.name] = callgrind_total(out)
        shutil.rmtree(out, ignore_errors=True)
        # The system calls of each subject (all its processes).
        log = os.path.join(self.work, "strace.log")
        calls = {}
        for s in subjects:
            self.put(path, content)
            total = 0
            for i, argv in enumerate(s.commands):
                subprocess.run(list(strace(log=log, follow=True, endings=True)) + argv,
                               cwd=cwd, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                total += system_calls(log)
            os.remove(log)
            self.check(s, path, "strace")
            calls[s.name] = total
        ins["calls"] = calls
        times = {s.name: [] for s in subjects}
        for _ in range(self.rounds):
            for s in subjects:
                self.put(path, content)
                t0 = time.perf_counter()
                self.run(s, cwd, env)
                times[s.name].append(time.perf_counter() - t0)
                self.check(s, path, "wall")
        wall = {k: statistics.median(v) * 1e3 for k, v in times.items()}
        return ins, wall

    # --- the tables ---

    def builds(self):
        return [b for b in ("before", "temvaro") if b in self.tools]

    def table(self, title, label, rows, names):
        """rows: (point, ins, wall). Two tables: instructions, wall time."""
        builds = self.builds()
        peers = ["durable floor", "awk", "perl"]
        for figure, index, fmt in (("instructions", 1, "{:,}"), ("wall ms", 2, "{:.2f}"),
                                   ("system calls", 3, "{:,}")):
            print()
            print("%s: %s" % (title, figure))
            print()
            head = [label] + names + ["%s ÷ %s" % (b, p) for p in peers for b in builds]
            print("| " + " | ".join(head) + " |")
            print("|---" * len(head) + "|")
            for row in rows:
                values = row[1]["calls"] if index == 3 else row[index]
                cells = [row[0]] + [fmt.format(values[n]) for n in names]
                cells += ["%.2f" % (values[b] / values[p]) for p in peers for b in builds]
                print("| " + " | ".join(cells) + " |")

    def directory_entries(self, counts):
        d = os.path.join(self.work, "entries")
        rows = []
        first = b"a b c d e 45 x"
        made = 0
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for n in counts:
            # The target and n - 1 other entries, none of which matches it.
            while made < n - 1:
                open(os.path.join(d, "f%06d" % made), "wb").close()
                made += 1
            subjects = self.subjects(TARGET, converted(first), first + b"\r\n")
            ins, wall = self.point(subjects, d, os.path.join(d, TARGET), first + b"\r\n")
            rows.append(("{:,}".format(n), ins, wall))
        shutil.rmtree(d, ignore_errors=True)
        self.table("Entries in the target's directory", "entries", rows,
                   [s.name for s in subjects])
        return rows

    def line_length(self, lengths):
        d = os.path.join(self.work, "lines")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        rows = []
        for n in lengths:
            first = line(n)
            subjects = self.subjects(TARGET, converted(first), first + b"\r\n")
            ins, wall = self.point(subjects, d, os.path.join(d, TARGET), first + b"\r\n")
            rows.append(("{:,}".format(n), ins, wall))
        shutil.rmtree(d, ignore_errors=True)
        self.table("Length of the first line (the field near its start)", "bytes", rows,
                   [s.name for s in subjects])
        return rows

    def path_depth(self, depths):
        # Every component of the name a short 8.3 one, so that temvaro takes
        # the same absolute name as the peers.
        # At the root where it may be made: /tmp's entries come and go with
        # other work, and each change has it listed again.
        root = None
        for top in ("/", "/tmp"):
            candidate = os.path.join(top, "tvb%05d" % (os.getpid() % 100000))
            try:
                shutil.rmtree(candidate, ignore_errors=True)
                os.makedirs(candidate)
                root = candidate
                break
            except OSError:
                continue
        if root is None:
            raise SystemExit("no directory for the depth curve")
        first = b"a b c d e 45 x"
        rows = []
        try:
            for depth in depths:
                d = root
                for i in range(depth - (2 if root.startswith("/tmp/") else 1)):
                    d = os.path.join(d, "d%d" % (i + 1))
                os.makedirs(d, exist_ok=True)
                target = os.path.join(d, TARGET)
                subjects = self.subjects(target, converted(first), first + b"\r\n")
                ins, wall = self.point(subjects, self.work, target, first + b"\r\n")
                rows.append((str(depth), ins, wall))
        finally:
            shutil.rmtree(root, ignore_errors=True)
        first = os.path.dirname(root)
        self.table("Depth of an absolute name (%s, with %d entries, is its first directory)" %
                   (first, len(os.listdir(first))), "components", rows, [s.name for s in subjects])
        return rows

    def environment(self, sizes):
        d = os.path.join(self.work, "environment")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        first = b"a b c d e 45 x"
        rows = []
        base = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
        for n in sizes:
            env = dict(base)
            for i in range(n - len(base)):
                env["BENCH_%04d" % i] = "x" * 32
            subjects = self.subjects(TARGET, converted(first), first + b"\r\n")
            ins, wall = self.point(subjects, d, os.path.join(d, TARGET), first + b"\r\n", env)
            size = sum(len(k) + len(v) + 2 for k, v in env.items())
            rows.append(("%d (%s bytes)" % (len(env), "{:,}".format(size)), ins, wall))
        shutil.rmtree(d, ignore_errors=True)
        self.table("Size of the environment", "entries", rows, [s.name for s in subjects])
        return rows

    def batch(self, files, spread):
        """`files` files converted one per run by find -exec, in one
        directory or spread over `spread` directories: wall time of the whole
        batch (no callgrind: the per-run instructions are the curves above)."""
        d = os.path.join(self.work, "batch")
        first = b"a b c d e 45 x"
        content = first + b"\r\n"
        rows = []
        for dirs in (1, spread):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            paths = []
            for i in range(files):
                sub = d if dirs == 1 else os.path.join(d, "d%02d" % (i % dirs))
                os.makedirs(sub, exist_ok=True)
                paths.append(os.path.join(sub, "f%05d.txt" % i))
            find = ["find", ".", "-name", "*.txt"]
            subjects = []
            for name in self.builds():
                subjects.append(Subject(name, [find + ["-exec", self.tools[name], "{}", ";"]],
                                        converted(first)))
            subjects.append(Subject("durable floor",
                                    [find + ["-exec", self.tools["floor"], "-d", "{}", ";"]],
                                    content))
            awk = AWK[0][:-1] + ["{}", ";", "-exec", "mv", "t.new", "{}", ";"]
            subjects.append(Subject("awk", [find + ["-exec"] + awk], converted(first)))
            perl = PERL[0][:-1] + ["{}", ";"]
            subjects.append(Subject("perl", [find + ["-exec"] + perl], converted(first)))
            wall = {}
            for s in subjects:
                for p in paths:
                    self.put(p, content)
                t0 = time.perf_counter()
                self.run(s, d, self.env)
                wall[s.name] = (time.perf_counter() - t0)
                for p in paths:
                    self.check(s, p, "batch")
            rows.append(("{:,} files in {}".format(files, "one directory" if dirs == 1 else
                                                   "%d directories" % dirs), wall))
        shutil.rmtree(d, ignore_errors=True)
        builds = self.builds()
        peers = ["durable floor", "awk", "perl"]
        names = [s.name for s in subjects]
        print()
        print("A batch converted one file per run (find -exec): wall seconds")
        print()
        head = ["batch"] + names + ["%s ÷ %s" % (b, p) for p in peers for b in builds]
        print("| " + " | ".join(head) + " |")
        print("|---" * len(head) + "|")
        for label, wall in rows:
            cells = [label] + ["%.1f" % wall[n] for n in names]
            cells += ["%.2f" % (wall[b] / wall[p]) for p in peers for b in builds]
            print("| " + " | ".join(cells) + " |")
        return rows
