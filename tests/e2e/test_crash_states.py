"""Power loss: every state the disk may hold after a crash at any point of a
rewrite, under the strict and the weak model of crash_states.py. Runs of the
program are recorded with strace; on the rename path no state is damaged; in
place, the damaged states are listed, and lie between the cut and the flush.
The explorer's own checks: the classic faults, put into a recorded trace by
editing it, are found."""

import os
import pwd
import re
import shutil
import sys
import tempfile
import unittest

import crash_states as cs
from harness import BIN, Case, environment

OLD = b"A B C D E 2 F and an old tail\r\nsecond line\r\n"
NEW = b"A B C D E 120 F and an old tail\r\n"
# A first line longer than a block: written out in pieces of 512 bytes, the
# last crossing into the second block.
FILLER = b"".join(b"%04d " % i for i in range(920))
LONG_OLD = b"a b c d e 3 " + FILLER + b"\r\nsecond line\r\n"
LONG_NEW = b"a b c d e 180 " + FILLER + b"\r\n"
MODELS = ("strict", "weak")


def have_strace():
    return shutil.which("strace") is not None


def figures(title, trace, results):
    lines = ["%s: %d operations" % (title, len(trace.events))]
    for model, r in results.items():
        lines.append("  %s: %d crash points, %d states built, %d distinct, %d damaged" % (
            model, r.points, r.built, len(r.distinct), len(r.damaged)))
        # Alike states together: how many, and where the first arises.
        groups = {}
        for k, what, _ in r.damaged:
            groups.setdefault(what, [k, 0])[1] += 1
        listed = sorted(groups.items(), key=lambda x: x[1][0])
        for what, (k, n) in listed[:12]:
            lines.append("    %s%s -- first %s" % ("%d x " % n if n > 1 else "", what,
                                                   cs.point(trace, k)))
        if len(listed) > 12:
            lines.append("    ... and %d more" % sum(n for _, (_, n) in listed[12:]))
    print("\n" + "\n".join(lines), file=sys.stderr)


@unittest.skipUnless(have_strace(), "needs strace")
class Recorded(Case):
    """Records a run and explores it."""

    program = BIN

    def setUp(self):
        super().setUp()
        self.dir = os.path.realpath(self.dir)

    def fixture(self, old, links=(), mode=0o640):
        p = self.write("data.txt", old, mode=mode)
        os.setxattr(p, "user.kept", b"kept")
        self.write("other.txt", b"untouched\n")
        for name in links:
            os.link(p, self.path(name))
        return p

    def record(self, prefix=(), cwd=None, uid=0, gid=0):
        log = self.dir + ".strace"
        cwd = cwd or self.dir
        snapshot = cs.Snapshot(self.dir)
        try:
            status = cs.record(list(prefix) + [self.program, "data.txt"], log, cwd,
                               env=environment())
            with open(log) as f:
                lines = f.read().splitlines()
        finally:
            if os.path.exists(log):
                os.remove(log)
        self.assertEqual(status, 0)
        return lines, snapshot, cwd, uid, gid

    def trace(self, recorded, edit=None):
        lines, snapshot, cwd, uid, gid = recorded
        if edit:
            lines = edit(list(lines))
        umask = os.umask(0)
        os.umask(umask)
        return cs.Trace(lines, self.program, snapshot, cwd, uid=uid, gid=gid, umask=umask)

    def explore(self, trace, named, new):
        return {m: cs.explore(trace, named, new, m) for m in MODELS}

    def assert_durable(self, results, named, new):
        """After a run that ended with status 0, every state holds the new
        bytes."""
        for model, r in results.items():
            for disk in r.final:
                ino = disk.names[named]
                self.assertEqual(disk.files[ino].data, new, model)


class RenamePath(Recorded):
    def test_no_state_is_damaged(self):
        for old, new in ((OLD, NEW), (LONG_OLD, LONG_NEW)):
            with self.subTest(bytes=len(old)):
                for n in os.listdir(self.dir):
                    os.remove(self.path(n))
                named = self.fixture(old)
                trace = self.trace(self.record())
                self.assertIn("renameat", [e.call.name for e in trace.events])
                results = self.explore(trace, named, new)
                figures("rename path, a first line of %d bytes" % (len(new) - 2), trace, results)
                for model, r in results.items():
                    self.assertEqual(r.damaged, [], model)
                self.assert_durable(results, named, new)


class InPlace(Recorded):
    def cut_index(self, trace):
        return next(i for i, e in enumerate(trace.events) if e.kind == "size")

    def check_in_place(self, title, trace, named, new):
        results = self.explore(trace, named, new)
        figures(title, trace, results)
        self.assertNotIn("renameat", [e.call.name for e in trace.events])
        cut = self.cut_index(trace)
        flush = max(i for i, e in enumerate(trace.events) if e.kind == "flush")
        for model, r in results.items():
            # Whole up to the cut and after the flush; damaged only between.
            for k, what, _ in r.damaged:
                self.assertGreater(k, cut, (model, what))
                self.assertLessEqual(k, flush, (model, what))
        self.assert_durable(results, named, new)
        return results

    def test_a_second_hard_link_the_damaged_states_exactly(self):
        named = self.fixture(OLD, links=("link.txt",))
        trace = self.trace(self.record())
        results = self.check_in_place("in place (a second hard link), a first line of 31 bytes",
                                      trace, named, NEW)
        calls = [e.call.name for e in trace.events]
        self.assertEqual(calls, ["ftruncate", "write", "fsync"])
        # What the file holds in each damaged state, and after which call.
        after_cut, after_write = 1, 2
        damaged = {
            "strict": [(after_cut, b"")],
            "weak": [
                (after_cut, b""),
                (after_cut, bytes(44)),  # the cut reached the block, not the size
                (after_write, NEW + bytes(11)),  # the data, not the cut
                (after_write, OLD[:33]),  # the size, not the data
                (after_write, bytes(33)),  # the size, and the cut's block
            ],
        }
        for model in MODELS:
            got = [(k, d.files[d.names[named]].data) for k, _, d in results[model].damaged]
            self.assertEqual(sorted(got), sorted(damaged[model]), model)

    def test_a_second_hard_link_a_line_longer_than_a_block(self):
        named = self.fixture(LONG_OLD, links=("link.txt",))
        trace = self.trace(self.record())
        results = self.check_in_place(
            "in place (a second hard link), a first line of %d bytes" % (len(LONG_NEW) - 2),
            trace, named, LONG_NEW)
        # The line is written out in pieces of 512 bytes: in the strict
        # model each piece that persisted before the next one is a damaged
        # state, the empty file and every prefix of 512 bytes up to 4,608.
        calls = [e.call.name for e in trace.events]
        self.assertEqual(calls, ["ftruncate"] + ["write"] * 10 + ["fsync"])
        want = {0} | set(range(512, 4609, 512))
        got = {int(re.match(r"data\.txt holds (\d+) bytes", w).group(1))
               for _, w, _ in results["strict"].damaged}
        self.assertEqual(got, want)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root and setpriv")
    def test_as_an_ordinary_user(self):
        user = pwd.getpwnam("nobody")
        as_user = ("setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                   "--clear-groups")
        # The program where the user can reach it.
        bin_dir = tempfile.mkdtemp(prefix="temvaro-bin-")
        try:
            os.chmod(bin_dir, 0o755)
            self.program = os.path.join(bin_dir, "temvaro")
            shutil.copy(BIN, self.program)
            os.chmod(self.program, 0o755)
            os.chmod(self.dir, 0o755)
            cases = (
                # The directory is root's: no private file can be made.
                ("a directory the user may not write", 0o755, 0o640, True),
                # The file is root's, writable by all: its owner cannot be
                # given to a private file.
                ("an owner that cannot be given", 0o777, 0o666, False),
            )
            for title, dir_mode, file_mode, users_file in cases:
                with self.subTest(title):
                    for n in os.listdir(self.dir):
                        os.remove(self.path(n))
                    named = self.fixture(OLD, mode=file_mode)
                    if users_file:
                        os.chown(named, user.pw_uid, user.pw_gid)
                    os.chmod(self.dir, dir_mode)
                    trace = self.trace(self.record(prefix=as_user, uid=user.pw_uid,
                                                   gid=user.pw_gid))
                    self.check_in_place("in place (%s)" % title, trace, named, NEW)
                    os.chmod(self.dir, 0o755)
        finally:
            shutil.rmtree(bin_dir, ignore_errors=True)


def drop(pattern):
    """An edit: the calls that match `pattern` taken out of the trace."""
    return lambda lines: [l for l in lines if not re.match(pattern, l)]


def replace(pattern, old, new):
    """An edit: `old` replaced by `new` in the calls that match `pattern`."""
    return lambda lines: [l.replace(old, new) if re.match(pattern, l) else l for l in lines]


class Explorer(Recorded):
    """The explorer finds the classic faults of a rewrite, put into a
    recorded trace of the rename path by editing it."""

    def setUp(self):
        super().setUp()
        self.named = self.fixture(OLD)
        self.recorded = self.record()
        # The private file's descriptor, and so its flush.
        self.fd = next(re.search(r"\) = (\d+)$", l).group(1) for l in self.recorded[0]
                       if l.startswith("openat(") and "O_CREAT" in l)
        self.flush_private = r"fsync\(%s\)" % self.fd

    def test_the_faults_it_finds(self):
        cases = (
            # The rename without the flush of the private file before it: the
            # rename may reach the disk before the data (a file of zeros, or
            # empty, after a crash).
            ("rename without the flush before it", drop(self.flush_private), ("weak",)),
            # The target opened for writing with O_TRUNC: cut before the new
            # data is durable, it is empty until the rename.
            ("the target cut at the open", replace(r'openat\(.*"[^"]*data\.txt", O_WRONLY',
                                                   "O_WRONLY", "O_WRONLY|O_TRUNC"), MODELS),
        )
        for title, edit, models in cases:
            with self.subTest(title):
                trace = self.trace(self.recorded, edit)
                results = self.explore(trace, self.named, NEW)
                figures("edited: " + title, trace, results)
                for model in MODELS:
                    self.assertEqual(bool(results[model].damaged), model in models, model)

    def test_a_missing_directory_flush_is_not_durable(self):
        trace = self.trace(self.recorded, drop(r"fsync\((?!%s\))" % self.fd))
        results = self.explore(trace, self.named, NEW)
        self.assertEqual(results["weak"].damaged, [])
        held = {d.files[d.names[self.named]].data for d in results["weak"].final}
        self.assertEqual(held, {OLD, NEW})

    def test_a_write_across_blocks_may_tear(self):
        # No write of the program crosses a block (it writes pieces of 512
        # bytes at multiples of 512), so a trace is edited to make one: the
        # private file written in one call of 4,100 bytes.
        data = "y" * 4100

        def edit(lines):
            return [re.sub(r'^write\((\d+), ".*", 33\) += 33$',
                           r'write(\1, "%s", 4100) = 4100' % data, l) for l in lines]
        new = data.encode()
        trace = self.trace(self.recorded, edit)
        write = next(k for k, e in enumerate(trace.events) if e.kind == "data")
        disks = [d for k, d in cs.strict_states(trace) if k == write]
        private = {d.files[i].data for d in disks for p, i in d.names.items()
                   if os.path.basename(p).startswith(cs.PRIVATE)}
        # Cut at the write: neither block, the first alone (the file as long
        # as the block), or the second alone (a hole of zeros before it).
        self.assertEqual(private, {b"", new[:4096], bytes(4096) + new[4096:]})
        results = self.explore(trace, self.named, new)
        self.assertEqual(results["strict"].damaged, [])
        self.assertEqual(results["weak"].damaged, [])

    def test_a_call_it_does_not_model_stops_it(self):
        # Put in before the last three calls (the closes), where the target
        # is still open as descriptor 3.
        for line in ('fallocate(3, 0, 0, 4096) = 0',
                     'link("%s", "%s") = 0' % (self.named, self.path("copy.txt")),
                     'writev(3, [{iov_base="x", iov_len=1}], 1) = 1'):
            with self.subTest(line):
                edit = lambda lines: lines[:-3] + [line] + lines[-3:]  # noqa: E731
                with self.assertRaises(cs.Unmodelled):
                    self.trace(self.recorded, edit)


if __name__ == "__main__":
    unittest.main()
