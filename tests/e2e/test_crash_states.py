"""Power loss: every state the disk may hold after a crash at any point of a
rewrite, under the strict and the weak model of crash_states.py. Runs of the
program are recorded with strace; on the rename path no state is damaged; in
place, the damaged states are listed, and lie between the cut and the flush.
The explorer's own checks: the classic faults, put into a recorded trace by
editing it, are found."""

import ctypes
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import crash_states as cs
from harness import BIN, NEW, OLD, Case, environment, have

# A first line longer than a block: written out in pieces of 512 bytes, the
# last crossing into the second block.
FILLER = b"".join(b"%04d " % i for i in range(920))
LONG_OLD = b"a b c d e 3 " + FILLER + b"\r\nsecond line\r\n"
LONG_NEW = b"a b c d e 180 " + FILLER + b"\r\n"
MODELS = ("strict", "weak")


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


@unittest.skipUnless(have("strace"), "needs strace")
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

    def record(self, prefix=(), cwd=None, uid=0, gid=0, options=()):
        log = self.dir + ".strace"
        cwd = cwd or self.dir
        snapshot = cs.Snapshot(self.dir)
        try:
            status = cs.record(list(prefix) + [self.program, "data.txt"], log, cwd,
                               env=environment(), options=options)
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
                self.assertTrue(any(e.call.name.startswith("renameat") for e in trace.events))
                results = self.explore(trace, named, new)
                figures("rename path, a first line of %d bytes" % (len(new) - 2), trace, results)
                for model, r in results.items():
                    self.assertEqual(r.damaged, [], model)
                self.assert_durable(results, named, new)


def held(disk, named):
    return disk.files[disk.names[named]].data


class InPlace(Recorded):
    def check_in_place(self, title, trace, named, new):
        results = self.explore(trace, named, new)
        figures(title, trace, results)
        self.assertFalse(any(e.call.name.startswith("renameat") for e in trace.events))
        # Whole until the file first changes and after the last flush;
        # damaged only between.
        ino = trace.snapshot.names[named]
        first = next(i for i, e in enumerate(trace.events)
                     if e.kind in ("data", "size") and e.ino == ino)
        flush = max(i for i, e in enumerate(trace.events) if e.kind == "flush")
        for model, r in results.items():
            for k, what, _ in r.damaged:
                self.assertGreater(k, first, (model, what))
                self.assertLessEqual(k, flush, (model, what))
        self.assert_durable(results, named, new)
        return results

    def test_a_second_hard_link_the_damaged_states_exactly(self):
        named = self.fixture(OLD, links=("link.txt",))
        recorded = self.record()
        trace = self.trace(recorded)
        results = self.check_in_place("in place (a second hard link), a first line of 31 bytes",
                                      trace, named, NEW)
        # The new line over the old bytes, flushed; then the cut where it
        # ends, flushed.
        calls = [e.call.text.split("(")[0] for e in trace.events]
        self.assertEqual(calls, ["write", "fsync", "ftruncate", "fsync"])
        # What the file holds in each damaged state, and after which call:
        # always the whole new line, then bytes that were to be cut.
        after_write, after_cut = 1, 3
        damaged = {
            "strict": [(after_write, NEW + OLD[33:])],
            "weak": [(after_write, NEW + OLD[33:]),
                     (after_cut, NEW + bytes(11))],  # the cut reached the block, not the size
        }
        for model in MODELS:
            got = [(k, held(d, named)) for k, _, d in results[model].damaged]
            self.assertEqual(sorted(got), sorted(damaged[model]), model)

        # The same run with the cut made first, where the file is cut before
        # the new line is written (as it was once written): more damaged
        # states, and among them files without the new line.
        def cut_first(lines):
            first_write = next(l for l in lines if l.startswith("write(") and "A B C D E" in l)
            fd = re.match(r"write\((\d+),", first_write).group(1)
            out, done = [], False
            for line in lines:
                if line.startswith("write(%s," % fd) and not done:
                    out.append("ftruncate(%s, 0) = 0" % fd)
                    done = True
                if line.startswith("ftruncate(%s," % fd):
                    continue
                out.append(line)
            # One flush at the end.
            first = next(i for i, l in enumerate(out) if l.startswith("fsync(%s)" % fd))
            return out[:first] + out[first + 1:]
        edited = self.trace(recorded, cut_first)
        before = self.explore(edited, named, NEW)
        figures("edited: in place with the cut first", edited, before)
        self.assertEqual(len(before["strict"].damaged), 1)
        self.assertEqual(len(before["weak"].damaged), 5)
        self.assertIn(b"", [held(d, named) for _, _, d in before["weak"].damaged])

    def test_a_second_hard_link_a_line_longer_than_a_block(self):
        named = self.fixture(LONG_OLD, links=("link.txt",))
        trace = self.trace(self.record())
        results = self.check_in_place(
            "in place (a second hard link), a first line of %d bytes" % (len(LONG_NEW) - 2),
            trace, named, LONG_NEW)
        # The line is written out in pieces of 512 bytes over the old bytes:
        # in the strict model each piece that persisted before the next one
        # is a damaged state, the new bytes so far over the old ones.
        calls = [e.call.text.split("(")[0] for e in trace.events]
        self.assertEqual(calls, ["write"] * 10 + ["fsync", "ftruncate", "fsync"])
        want = {LONG_NEW[:n] + LONG_OLD[n:] for n in list(range(512, 4609, 512)) + [len(LONG_NEW)]}
        got = {held(d, named) for _, _, d in results["strict"].damaged}
        self.assertEqual(got, want)

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_odd_places(self):
        # A directory that only grows (chattr +a), and a file bind-mounted
        # over another (a container's single-file volume): in place is chosen
        # before anything is made. A rename refused as busy (a mount point
        # that could not be told beforehand): the private file, flushed, is
        # removed and copied over the file in place.
        cases = ["a rename refused as busy"]
        if shutil.which("chattr"):
            cases.append("an append-only directory")
        if shutil.which("mount") and own_mount_namespace():
            cases.append("a bind-mounted file")
        made = []
        for title in cases:
            with self.subTest(title):
                for n in os.listdir(self.dir):
                    p = self.path(n)
                    os.remove(p) if not os.path.isdir(p) else shutil.rmtree(p)
                if title == "a rename refused as busy":
                    named = self.fixture(OLD)
                    trace = self.trace(self.record(
                        options=("-e", "inject=renameat2:error=EBUSY:when=1")))
                    self.assertIn("unlinkat", [e.call.name for e in trace.events])
                    self.check_in_place("in place (%s)" % title, trace, named, NEW)
                    made.append(title)
                    continue
                if title == "a bind-mounted file":
                    named = self.fixture(OLD)
                    source = self.write("volume/data.txt", OLD, mode=0o640)
                    os.setxattr(source, "user.kept", b"kept")
                    subprocess.run(["mount", "--bind", source, named], check=True)
                    self.addCleanup(subprocess.run, ["umount", named], stderr=subprocess.DEVNULL)
                else:
                    named = self.fixture(OLD)
                    if subprocess.run(["chattr", "+a", self.dir],
                                      stderr=subprocess.DEVNULL).returncode != 0:
                        continue  # not on this file system
                trace = self.trace(self.record())
                if title == "an append-only directory":
                    subprocess.run(["chattr", "-a", self.dir], check=True)
                self.assertFalse(any(e.kind == "dir" for e in trace.events))
                self.check_in_place("in place (%s)" % title, trace, named, NEW)
                made.append(title)
                if title == "a bind-mounted file":
                    subprocess.run(["umount", named], check=True)
        if len(made) < 3:
            self.skipTest("not every odd place could be made here, only %s" % made)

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


def own_mount_namespace():
    """Puts this process in a mount namespace of its own, whose mounts no
    other process sees; whether it could."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        return False
    return subprocess.run(["mount", "--make-rprivate", "/"],
                          stderr=subprocess.DEVNULL).returncode == 0


def drop(pattern):
    """An edit: the calls that match `pattern` taken out of the trace."""
    return lambda lines: [l for l in lines if not re.match(pattern, l)]


def replace(pattern, old, new):
    """An edit: `old` replaced by `new` in the calls that match `pattern`."""
    return lambda lines: [l.replace(old, new) if re.match(pattern, l) else l for l in lines]


def named_from_the_start(lines):
    """An edit: a private file made without a name and named at the commit
    made by that name from the start instead, so that what is written to it
    can be seen at every crash point."""
    link = next((l for l in lines if l.startswith("linkat(") and "AT_EMPTY_PATH" in l), None)
    if link is None:
        return lines
    name = re.match(r'linkat\((\d+), "", (\d+), ("[^"]*")', link)
    made = r'openat(%s, %s, O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600) = %s' % (
        name.group(2), name.group(3), name.group(1))
    return [made if "O_TMPFILE" in l and l.endswith(" = " + name.group(1)) else l
            for l in lines if l != link]


class Explorer(Recorded):
    """The explorer finds the classic faults of a rewrite, put into a
    recorded trace of the rename path by editing it."""

    def setUp(self):
        super().setUp()
        self.named = self.fixture(OLD)
        self.recorded = self.record()
        # The private file's descriptor, and so its flush.
        self.fd = next(re.search(r"\) = (\d+)$", l).group(1) for l in self.recorded[0]
                       if l.startswith("openat(") and ("O_CREAT" in l or "O_TMPFILE" in l))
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
                           r'write(\1, "%s", 4100) = 4100' % data, l)
                    for l in named_from_the_start(lines)]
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
