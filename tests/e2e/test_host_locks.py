"""The run's lock needs nothing but the file: another program's lock is found
however many locks the system holds, on Btrfs, and without /proc; runs at once
without /proc convert once each; editors that lock with flock(1) and the
program never lose each other's edits.

The rounds are few by default; TEMVARO_LOCK_ROUNDS=n makes n of each kind (CTest
`e2e_locks_*_long`, label `slow`)."""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import Case, command, cost, environment, report_text, runs_at_once
from harness import minutes_line as line

ROUNDS = int(os.environ.get("TEMVARO_LOCK_ROUNDS") or "20")


class Holder:
    """Another program, in a process of its own, holding `others` record locks
    on a scratch file (lines of the system's lock list that are not the
    target's) and a flock lock on `path`, released after `seconds`."""

    SCRIPT = r'''
import fcntl, os, struct, sys, time
path, scratch, others, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
s = open(scratch, "wb")
for i in range(others):
    # Every other byte: locks that touch would be merged into one.
    fcntl.fcntl(s, 37, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 2 * i, 1, 0))  # 37: F_OFD_SETLK
f = open(path, "rb")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(seconds)
'''

    def __init__(self, path, seconds, others=0):
        self.scratch = tempfile.mktemp(prefix="temvaro-locks-")
        self.p = subprocess.Popen([sys.executable, "-c", self.SCRIPT, path, self.scratch,
                                   str(others), str(seconds)], stdout=subprocess.PIPE)
        assert self.p.stdout.readline() == b"held\n"
        self.released = time.monotonic() + seconds

    def wait(self):
        self.p.wait(timeout=30)
        self.p.stdout.close()
        os.remove(self.scratch)


class HeldLocks:
    """Another program's flock lock on the file is found: held 0.5 s, the run
    waits for it and then converts; held 2.6 s, the open for reading fails
    with "Permission denied" after 2 s, the file whole."""

    def a_flock_lock_is_found(self, directory, others=0):
        path = os.path.join(directory, "data.txt")
        for seconds in (0.5, 2.6):
            with self.subTest(seconds=seconds):
                with open(path, "wb") as f:
                    f.write(line(1, 20))
                holder = Holder(path, seconds, others)
                start = time.monotonic()
                r = self.run_tool("data.txt", cwd=directory)
                end = time.monotonic()
                holder.wait()
                with open(path, "rb") as f:
                    data = f.read()
                if seconds < 2:
                    self.assertEqual((r.status, r.out, data), (0, b"", line(60, 20)))
                    self.assertGreater(end, holder.released - 0.05)
                else:
                    self.assertEqual((r.status, r.out, data),
                                     (2, report_text(b"Permission denied", b"1000:0040"), line(1, 20)))
                    self.assertGreater(end - start, 1.9)
                    self.assertLess(end - start, 3.5)


@cost(8)
class ManyLocks(Case, HeldLocks):
    def test_among_ten_thousand_other_locks(self):
        self.a_flock_lock_is_found(self.dir, others=10000)


def btrfs_missing():
    """Why no Btrfs can be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to mount a loop file"
    if shutil.which("mkfs.btrfs") is None or shutil.which("btrfs") is None:
        return "needs btrfs-progs (mkfs.btrfs, btrfs)"
    return None


class Btrfs(Case, HeldLocks):
    """A file in a Btrfs subvolume, whose device number as stat gives it is
    not the file system's."""

    @classmethod
    def setUpClass(cls):
        cls.top, cls.why = None, None
        why = btrfs_missing()
        if why:
            return
        top = tempfile.mkdtemp(prefix="temvaro-btrfs-")
        image, mount = os.path.join(top, "image"), os.path.join(top, "mnt")
        os.mkdir(mount)
        with open(image, "wb") as f:
            f.truncate(256 << 20)
        steps = [["mkfs.btrfs", "-q", image], ["mount", "-o", "loop", image, mount],
                 ["btrfs", "-q", "subvolume", "create", os.path.join(mount, "sub")]]
        for step in steps:
            p = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if p.returncode != 0:
                cls.why = "cannot make a Btrfs here (%s): %s" % (
                    step[0], p.stdout.decode(errors="replace").strip())
                if step[0] != "mkfs.btrfs" and os.path.ismount(mount):
                    subprocess.run(["umount", mount])
                shutil.rmtree(top, ignore_errors=True)
                return
        cls.top, cls.mount = top, mount

    @classmethod
    def tearDownClass(cls):
        if cls.top:
            subprocess.run(["umount", cls.mount])
            shutil.rmtree(cls.top, ignore_errors=True)

    def setUp(self):
        super().setUp()
        if not self.top:
            self.skipTest(btrfs_missing() or self.why)
        self.sub = tempfile.mkdtemp(dir=os.path.join(self.mount, "sub"))

    def tearDown(self):
        shutil.rmtree(self.sub, ignore_errors=True)
        super().tearDown()

    def test_a_lock_in_a_subvolume(self):
        self.assertNotEqual(os.stat(self.sub).st_dev, os.stat(self.mount).st_dev)
        self.a_flock_lock_is_found(self.sub)

    def test_runs_at_once_in_a_subvolume(self):
        self.dir, kept = self.sub, self.dir
        try:
            for in_place in (False, True):
                with self.subTest(in_place=in_place):
                    for _ in range(max(1, ROUNDS // 4)):
                        runs_at_once(self, 2, 20, in_place)
        finally:
            self.dir = kept


_libc = ctypes.CDLL(None, use_errno=True)


def without_proc():
    """In a run's process: a mount namespace of its own, without /proc."""
    ms_rec, ms_private, mnt_detach = 0x4000, 1 << 18, 2
    if (_libc.unshare(0x20000) != 0  # CLONE_NEWNS
            or _libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0
            or _libc.umount2(b"/proc", mnt_detach) != 0):
        os._exit(125)


class NoProc(Case):
    """Without /proc, as in a chroot or a small container."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to make a mount namespace")
        probe = subprocess.run(["sh", "-c", "test ! -e /proc/self"], preexec_fn=without_proc)
        if probe.returncode != 0:
            self.skipTest("cannot take /proc away here (status %d)" % probe.returncode)

    def pairs(self, in_place):
        for tail in (20, 900):
            with self.subTest(tail=tail):
                for _ in range(ROUNDS):
                    runs_at_once(self, 2, tail, in_place, preexec=without_proc)
        print("\nno /proc, %s: %d pairs of each of 2 lines, every conversion counted once"
              % ("in place" if in_place else "rename path", ROUNDS), file=sys.stderr)

    def test_pairs_on_the_rename_path(self):
        self.pairs(False)

    def test_pairs_in_place(self):
        self.pairs(True)

    def test_another_programs_lock_is_found(self):
        self.write("data.txt", line(1, 20))
        holder = Holder(self.path("data.txt"), 2.6)
        p = subprocess.run(command("data.txt"), cwd=self.dir, env=environment(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           preexec_fn=without_proc, timeout=10)
        holder.wait()
        self.assertEqual((p.returncode, p.stdout, self.read("data.txt")),
                         (2, report_text(b"Permission denied", b"1000:0040"), line(1, 20)))


class LockAfterAnotherRun(Case):
    """A run that opened the file, and whose lock comes only after a whole
    other run changed it (the lock held back by strace), takes the file as
    it is under its lock: it converts the other run's line, in place too."""

    def descriptors_of(self, pid):
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            return 0
        named = 0
        for fd in fds:
            try:
                named += os.readlink("/proc/%d/fd/%s" % (pid, fd)) == self.path("data.txt")
            except OSError:
                pass
        return named

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_the_file_is_looked_at_again_under_the_lock(self):
        for in_place in (False, True):
            with self.subTest(in_place=in_place):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write("data.txt", line(1, 20))
                if in_place:
                    os.link(self.path("data.txt"), self.path("link.txt"))
                late = subprocess.Popen(
                    ["strace", "-qq", "-o", "/dev/null", "-e", "inject=flock:delay_enter=1000000"]
                    + command("data.txt"), cwd=self.dir, env=environment(),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
                # Its open for reading and the lock's own descriptor: it is
                # at its lock.
                end = time.monotonic() + 10
                while time.monotonic() < end:
                    children = open("/proc/%d/task/%d/children" % (late.pid, late.pid)).read()
                    if children.split() and self.descriptors_of(int(children.split()[0])) >= 2:
                        break
                    time.sleep(0.005)
                first = self.run_tool("data.txt")
                out, _ = late.communicate(timeout=10)
                self.assertEqual((first.status, first.out, late.returncode, out), (0, b"", 0, b""))
                self.assertEqual(self.read("data.txt"), line(3600, 20))


class FlockEditors(Case):
    """An editor that takes flock(1) on the file and the program, started at
    the same moment: each finds the other's edit, both in place and where the
    editor replaces the file by a rename."""

    EDITORS = {
        # The seventh field grows by a "y", the file written over in place.
        "in place": 'l=$(cat data.txt); printf "%sy\\r\\n" "${l%?}" > data.txt',
        # The same edit by sed, which renames a new file over the old.
        "rename": "sed -i 's/\\r$/y\\r/' data.txt",
    }

    def pair(self, editor):
        self.write("data.txt", line(1, 20))
        r, w = os.pipe()
        wait = 'read _ <&%d; exec "$@" </dev/null' % r
        starts = [["sh", "-c", wait, "sh"] + command("data.txt"),
                  ["sh", "-c", wait, "sh", "flock", "-w", "10", "data.txt", "sh", "-c", editor]]
        procs = [subprocess.Popen(s, cwd=self.dir, env=environment(), pass_fds=(r,),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for s in starts]
        os.write(w, b"\n\n")
        os.close(r)
        os.close(w)
        ends = [p.communicate(timeout=30) for p in procs]
        self.assertEqual([(p.returncode, out) for p, (out, _) in zip(procs, ends)],
                         [(0, b"")] * 2, [err for _, err in ends])
        self.assertEqual(self.read("data.txt"), line(60, 20)[:-2] + b"y\r\n")
        self.assertEqual(os.listdir(self.dir), ["data.txt"])

    def test_no_edit_is_lost(self):
        for name, editor in self.EDITORS.items():
            with self.subTest(editor=name):
                for _ in range(ROUNDS):
                    self.pair(editor)
        print("\nflock(1) editors: %d pairs with each of %d, no edit lost"
              % (ROUNDS, len(self.EDITORS)), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
