"""The rewrite on the host never leaves a part of the file: faults, links,
permissions, and a kill at every system call of a rewrite."""

import collections
import concurrent.futures
import os
import pty
import pwd
import random
import re
import resource
import select
import shutil
import signal
import struct
import time
import subprocess
import sys
import tempfile
import unittest

from harness import (BIN, DOS, LINUX, NEW, OLD, WINDOWS, Case, Run, cost, have, hosts, report,
                     strace, strace_lines, usage)

PRIVATE = ".temvaro-rewrite-"


class Faults(Case):
    def first_write_out(self):
        # Which write call of a run on data.txt is the first of the line, of
        # 512 bytes or more (a run-time library may write before the program
        # does).
        log = self.dir + ".strace"
        try:
            self.run_tool("data.txt", prefix=strace("-e", "trace=write", log=log))
            writes = strace_lines(log)
        finally:
            if os.path.exists(log):
                os.remove(log)
        return next(i for i, l in enumerate(writes, 1)
                    if re.search(r", (\d{3,})\) = \1$", l) and int(l.rsplit(" ", 1)[1]) >= 512)

    @unittest.skipUnless(have("prlimit"), "needs prlimit")
    def test_file_size_limit_zero_keeps_the_old_bytes(self):
        self.write("data.txt", OLD)
        r = self.run_tool("data.txt", prefix=("prlimit", "--fsize=0"))
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Disk full"))
        self.assertEqual(self.snapshot(), {"data.txt": OLD})

    @unittest.skipUnless(have("prlimit"), "needs prlimit")
    def test_file_size_limit_the_new_line_passes_keeps_the_old_bytes(self):
        # The limit lies between the old size and the new one: the room for
        # the new line is refused before its first byte, on both paths.
        old, new = b"A B C D E 2 F\r\n", b"A B C D E 120 F\r\n"
        for link in (False, True):
            with self.subTest(in_place=link):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write("data.txt", old)
                if link:
                    os.link(self.path("data.txt"), self.path("link.txt"))
                r = self.run_tool("data.txt", prefix=("prlimit", "--fsize=%d" % (len(new) - 1)))
                self.assertEqual(r.status, 2)
                self.assertRegex(r.out, report(b"Disk full"))
                self.assertEqual(self.read("data.txt"), old)
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 ["data.txt", "link.txt"] if link else ["data.txt"])

    @unittest.skipUnless(have("prlimit"), "needs prlimit")
    def test_too_few_descriptors_leave_the_file_whole(self):
        # Under a descriptor limit the existence test, the open for reading
        # or the open for writing cannot open the file, and each says so as
        # DOS would: the usage block (1), "File not found" for the open for
        # reading, "Too many files" for the open for writing (2); the file
        # is whole after every one. The standard handles included, a run
        # converts in place from 6 (the directory the walk holds, the file
        # read, which holds the lock too, the open for writing) and through
        # a private file from 7.
        said = (usage(b"DATA.TXT"), report(b"File not found"), report(b"Too many files"),
                report(b"Path/File access error"))
        for link in (False, True):
            for limit in range(3, 11):
                with self.subTest(in_place=link, limit=limit):
                    for name in os.listdir(self.dir):
                        os.remove(self.path(name))
                    self.write("data.txt", OLD)
                    if link:
                        os.link(self.path("data.txt"), self.path("link.txt"))
                    r = self.run_tool("data.txt", prefix=("prlimit", "--nofile=%d" % limit))
                    if r.err:
                        # The program writes nothing there: a run-time
                        # library of the build's (a sanitizer's) spoke.
                        self.assertEqual(self.read("data.txt"), OLD)
                        self.skipTest("the build's run-time needs descriptors of its own")
                    if limit >= (6 if link else 7):
                        self.assertEqual((r.status, r.out, self.read("data.txt")), (0, b"", NEW))
                        continue
                    self.assertEqual(self.read("data.txt"), OLD if r.status else NEW)
                    if r.status == 1:
                        self.assertEqual(r.out, said[0])
                    elif r.status == 2:
                        self.assertTrue(any(p.match(r.out) for p in said[1:]), r.out)
                    else:
                        self.assertEqual(r.status, 0, r.out)

    # On DOS the session runs DOSBox as a user who may not write the file (run
    # as root, DOSBox would rewrite it).
    @hosts(LINUX, WINDOWS, DOS)
    def test_read_only_target_fails_at_the_open(self):
        self.write("data.txt", OLD, mode=0o444)
        r = self.run_tool("data.txt")
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Path/File access error"))
        self.assertEqual(self.snapshot(), {"data.txt": OLD})

    @unittest.skipUnless(have("strace"), "needs strace")
    def test_refused_write_out_inside_the_line_gives_the_channel_up(self):
        # A line longer than the 512-byte buffer, written in place (a second
        # hard link), where each write-out goes out as it comes: its first
        # write-out fails inside the writing of the line (an I/O error). The
        # channel is given up at once, so the ending writes no part of the
        # line: one report, and the file as it was.
        old = b"A B C D E 2 " + b"x" * 600 + b"\r\nsecond line\r\n"
        self.write("data.txt", old)
        os.link(self.path("data.txt"), self.path("link.txt"))
        when = self.first_write_out()
        self.write("data.txt", old)
        r = self.run_tool("data.txt", prefix=strace("-e", "inject=write:error=EIO:when=%d" % when))
        one = b"\r\nDevice I/O error in module TEMVARO  at address 1000:00F0\r\n"
        self.assertEqual((r.status, r.out), (2, one))
        self.assertEqual(self.snapshot(), {"data.txt": old, "link.txt": old})

    @unittest.skipUnless(have("strace"), "needs strace")
    def test_refused_gathered_write_is_reported_at_the_close(self):
        # Through the private file the line's write-outs are gathered and
        # written at once by the last of them, the close's: an I/O error
        # there is one report, at the close, and the file as it was.
        old = b"A B C D E 2 " + b"x" * 600 + b"\r\nsecond line\r\n"
        self.write("data.txt", old)
        when = self.first_write_out()
        self.write("data.txt", old)
        r = self.run_tool("data.txt", prefix=strace("-e", "inject=write:error=EIO:when=%d" % when))
        one = b"\r\nDevice I/O error in module TEMVARO  at address 1000:0100\r\n"
        self.assertEqual((r.status, r.out), (2, one))
        self.assertEqual(self.snapshot(), {"data.txt": old})

    @unittest.skipUnless(have("strace"), "needs strace")
    def test_a_refused_write_in_place_cuts_the_file_where_the_writing_stopped(self):
        # In place (a second hard link) the new bytes go over the old ones and
        # the cut waits for the close; a write-out refused part-way cuts the
        # file at once where the writing stopped, so no old byte follows the
        # new ones: the first 512 new bytes after the second write-out, the
        # file changed but not as the run meant, status 3; the first one
        # refused, nothing has changed yet and the file is as it was, status 2.
        old = b"A B C D E 2 " + b"x" * 600 + b"\r\nsecond line\r\n"
        new = b"A B C D E 120 " + b"x" * 600 + b"\r\n"
        self.write("data.txt", old)
        os.link(self.path("data.txt"), self.path("link.txt"))
        first = self.first_write_out()
        for when, left, status in ((first, old, 2), (first + 1, new[:512], 3)):
            with self.subTest(write_out=when - first + 1):
                self.write("data.txt", old)
                r = self.run_tool("data.txt", prefix=strace("-e", "inject=write:error=EIO:when=%d" % when))
                self.assertEqual(r.status, status)
                self.assertIn(b"Device I/O error", r.out)
                self.assertEqual(self.snapshot(), {"data.txt": left, "link.txt": left})

    @unittest.skipUnless(have("strace"), "needs strace")
    def test_a_catchable_signal_removes_the_private_file(self):
        # Each ends the run by itself once the private file is gone, strace
        # too (no core file is written for QUIT: the limit is 0).
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        rt = signal.SIGRTMIN + 2
        for name, status in (("TERM", -15), ("USR1", -10), ("QUIT", -3), (str(rt), -rt)):
            with self.subTest(signal=name):
                self.write("data.txt", OLD)
                # The first flush is the private file's, just before the rename.
                r = self.run_tool("data.txt", prefix=strace("-e", "inject=fsync:signal=%s:when=1" % name))
                self.assertEqual(r.status, status)
                self.assertEqual(self.snapshot(), {"data.txt": OLD})

    @unittest.skipUnless(have("strace"), "needs strace")
    def test_a_signal_ignored_by_the_caller_stays_ignored_while_the_private_file_exists(self):
        # Held with the private file, HUP is found waiting before the rename;
        # ignored when the program started (nohup), it ends nothing.
        was = signal.signal(signal.SIGHUP, signal.SIG_IGN)
        self.addCleanup(signal.signal, signal.SIGHUP, was)
        self.write("data.txt", OLD)
        r = self.run_tool("data.txt", prefix=strace("-e", "inject=fsync:signal=HUP:when=1"))
        self.assertEqual(r.status, 0)
        self.assertEqual(self.snapshot(), {"data.txt": NEW})


class Links(Case):
    def test_symbolic_link_stays_a_link_and_its_target_is_rewritten(self):
        self.write("real/data.txt", OLD)
        os.symlink("real/data.txt", self.path("link.txt"))
        r = self.run_tool("link.txt")
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertTrue(os.path.islink(self.path("link.txt")))
        self.assertEqual(self.read("real/data.txt"), NEW)
        self.assertEqual(sorted(os.listdir(self.dir)), ["link.txt", "real"])
        self.assertEqual(os.listdir(self.path("real")), ["data.txt"])

    def test_second_hard_link_shows_the_new_bytes(self):
        self.write("data.txt", OLD)
        os.link(self.path("data.txt"), self.path("other.txt"))
        r = self.run_tool("data.txt")
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.snapshot(), {"data.txt": NEW, "other.txt": NEW})
        self.assertTrue(os.path.samefile(self.path("data.txt"), self.path("other.txt")))


@unittest.skipUnless(os.geteuid() == 0 and have("setpriv"), "needs root and setpriv")
class Unprivileged(Case):
    """Cases where a rename would take something from the user, so the file
    is written in place; run as an ordinary user."""

    @classmethod
    def setUpClass(cls):
        # A copy of the program that the user can reach wherever the build is.
        cls.bin_dir = tempfile.mkdtemp(prefix="temvaro-bin-")
        os.chmod(cls.bin_dir, 0o755)
        cls.bin = os.path.join(cls.bin_dir, "temvaro")
        shutil.copy(BIN, cls.bin)
        os.chmod(cls.bin, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.user = pwd.getpwnam("nobody")
        os.chmod(self.dir, 0o755)  # the user may enter the fixtures

    def run_as_user(self, *args, cwd):
        p = subprocess.run(
            ["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
             "--clear-groups", self.bin] + list(args),
            cwd=cwd, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        return Run(p.returncode, p.stdout, p.stderr)

    def test_directory_without_write_permission(self):
        p = self.write("locked/data.txt", OLD)
        os.chown(p, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.path("locked"), 0o755)  # root's: the user cannot make a file there
        r = self.run_as_user("data.txt", cwd=self.path("locked"))
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.snapshot(), {"locked/data.txt": NEW})
        self.assertEqual(os.stat(p).st_uid, self.user.pw_uid)

    def test_link_in_a_directory_that_cannot_be_listed(self):
        # The link's own directory cannot be opened for the rename; the file
        # it leads to lies in the user's own, where the rename goes.
        p = self.write("own/data.txt", OLD)
        for path in (self.path("own"), p):
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        os.mkdir(self.path("shut"))
        os.symlink("../own/data.txt", self.path("shut/link.txt"))
        os.chmod(self.path("shut"), 0o311)
        before = os.stat(p).st_ino
        r = self.run_as_user("link.txt", cwd=self.path("shut"))
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertTrue(os.path.islink(self.path("shut/link.txt")))
        self.assertEqual(self.read("own/data.txt"), NEW)
        self.assertEqual(os.listdir(self.path("own")), ["data.txt"])
        self.assertNotEqual(os.stat(p).st_ino, before, "renamed, not written in place")

    def test_set_id_bits_and_inode_flags_the_user_may_set_are_kept(self):
        # On both paths: the rename path (the user's own directory), and in
        # place (a second hard link), where a write clears the set-id bits.
        flags_here = have("lsattr") and have("chattr")
        for link in (False, True):
            for mode in (0o4755, 0o2755, 0o6750):
                with self.subTest(link=link, mode=oct(mode)):
                    d = "own-%d-%o" % (link, mode)
                    p = self.write(d + "/data.txt", OLD)
                    for path in (self.path(d), p):
                        os.chown(path, self.user.pw_uid, self.user.pw_gid)
                    os.chmod(p, mode)
                    if link:
                        os.link(p, self.path(d + "/link.txt"))
                    set_flags = flags_here and subprocess.run(
                        ["chattr", "+d", "+A", "+S", p], stderr=subprocess.DEVNULL).returncode == 0
                    r = self.run_as_user("data.txt", cwd=self.path(d))
                    self.assertEqual((r.status, r.out), (0, b""))
                    self.assertEqual(self.read(d + "/data.txt"), NEW)
                    st = os.stat(p)
                    self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid),
                                     (oct(mode), self.user.pw_uid))
                    if set_flags:
                        shown = subprocess.run(["lsattr", "-d", p], stdout=subprocess.PIPE,
                                               check=True).stdout.split()[0]
                        self.assertEqual([f for f in b"dAS" if f in shown], list(b"dAS"))
        if not flags_here:
            self.skipTest("inode flags not tried: no chattr here (the set-id bits were)")

    def test_owner_that_cannot_be_given(self):
        p = self.write("open/data.txt", OLD, mode=0o666)  # root's, writable by all
        os.chmod(self.path("open"), 0o777)
        ino = os.stat(p).st_ino
        r = self.run_as_user("data.txt", cwd=self.path("open"))
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.snapshot(), {"open/data.txt": NEW})
        st = os.stat(p)
        self.assertEqual((st.st_uid, st.st_ino), (0, ino))


# A POSIX ACL as the kernel keeps it in an extended attribute: version 2,
# then (tag, permissions, id) entries.
def acl(*entries):
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


NO_ID = 0xFFFFFFFF
# A default ACL that gives nobody (65534) everything: user, user 65534, group,
# mask, other.
DEFAULT_ACL = acl((0x01, 6, NO_ID), (0x02, 7, 65534), (0x04, 4, NO_ID), (0x10, 7, NO_ID),
                  (0x20, 4, NO_ID))
# Version 2 file capabilities: cap_net_bind_service, permitted and effective.
CAPABILITY = struct.pack("<IIIII", 0x02000001, 1 << 10, 0, 0, 0)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class WhatTheFileHad(Case):
    """On the rename path the rewritten file has what the old one had, and
    nothing the private file was given by the directory or the kernel."""

    def test_the_private_file_is_never_open_to_group_or_others(self):
        # Its mode from its making to its last byte written, as the target's
        # (0644) would open it to them.
        if not have("strace"):
            self.skipTest("needs strace")
        self.write("data.txt", OLD, mode=0o644)
        log = self.dir + ".strace"
        try:
            r = self.run_tool("data.txt",
                              prefix=strace("-e", "trace=openat,fchmod,write,renameat", log=log))
            lines = strace_lines(log)
        finally:
            if os.path.exists(log):
                os.remove(log)
        self.assertEqual((r.status, self.read("data.txt")), (0, NEW))
        # Made by its name, or without one (named only at the commit).
        made = [(i, l) for i, l in enumerate(lines)
                if ((PRIVATE in l and "O_CREAT" in l) or "O_TMPFILE" in l)
                and l.endswith(tuple(" = %d" % n for n in range(3, 100)))]
        self.assertEqual(len(made), 1, lines)
        at, line = made[0]
        self.assertEqual(int(re.search(r", (0[0-7]+)\) = ", line).group(1), 8) & 0o077, 0, line)
        fd = line.rsplit(" = ", 1)[1]
        writes = [i for i, l in enumerate(lines) if l.startswith("write(%s," % fd)]
        self.assertTrue(writes, lines)
        for l in lines[at:writes[-1]]:
            m = re.match(r"fchmod\(%s, (0[0-7]+)\)" % fd, l)
            self.assertFalse(m and int(m.group(1), 8) & 0o077, l)

    def test_a_group_other_than_the_owners_comes_back(self):
        p = self.write("data.txt", OLD)
        os.chown(p, 0, 100)
        r = self.run_tool("data.txt")
        self.assertEqual((r.status, self.read("data.txt")), (0, NEW))
        self.assertEqual((os.stat(p).st_uid, os.stat(p).st_gid), (0, 100))

    def test_a_file_capability_survives(self):
        # The kernel takes it away from a file that is written or given an owner.
        p = self.write("data.txt", OLD)
        try:
            os.setxattr(p, "security.capability", CAPABILITY)
        except OSError as e:
            self.skipTest("cannot give a file capability here: %s" % e)
        ino = os.stat(p).st_ino
        r = self.run_tool("data.txt")
        self.assertEqual((r.status, self.read("data.txt")), (0, NEW))
        self.assertNotEqual(os.stat(p).st_ino, ino, "renamed, not written in place")
        self.assertIn("security.capability", os.listxattr(p))
        self.assertEqual(os.getxattr(p, "security.capability"), CAPABILITY)

    def test_the_directorys_default_acl_does_not_land_on_the_file(self):
        p = self.write("data.txt", OLD, mode=0o640)
        try:
            os.setxattr(self.dir, "system.posix_acl_default", DEFAULT_ACL)
        except OSError as e:
            self.skipTest("no ACLs here: %s" % e)
        r = self.run_tool("data.txt")
        self.assertEqual((r.status, self.read("data.txt")), (0, NEW))
        self.assertNotIn("system.posix_acl_access", os.listxattr(p))
        self.assertEqual(os.stat(p).st_mode & 0o7777, 0o640)


@unittest.skipUnless(os.geteuid() == 0 and have("unshare"), "needs root and unshare")
class SquattedNames(Case):
    """Private names no other user can guess: a run as the first process of
    a PID namespace (as a container's is) converts the file in a directory
    where every name made from its process number waits already."""

    def test_a_run_as_process_one(self):
        self.write("data.txt", OLD)
        squatted = ["%s1-%d" % (PRIVATE, n) for n in range(100)]
        for name in squatted:
            self.write(name, b"")
        probe = subprocess.run(["unshare", "-pf", "--mount-proc", "sh", "-c", "echo $$"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        if probe.returncode != 0 or probe.stdout != b"1\n":
            self.skipTest("cannot make a PID namespace here: "
                          + probe.stderr.decode(errors="replace"))
        r = self.run_tool("data.txt", prefix=("unshare", "-pf", "--mount-proc"))
        self.assertEqual((r.status, r.out, self.read("data.txt")), (0, b"", NEW))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(squatted + ["data.txt"]))


@unittest.skipUnless(have("strace"), "needs strace")
class KillAtEverySystemCall(Case):
    """A kill that cannot be caught, at each system call of a rewrite on the
    rename path in turn: the target holds its old or its new bytes, whole,
    and nothing else is left but possibly the private file; where the file
    system makes it without a name, only a kill from its naming to the end
    of the exchange leaves it."""

    def test_old_or_new_whole(self):
        # Counted in a run traced exactly as the runs below are made, so that
        # each system call occurs as often.
        points = strace_calls(self, ["data.txt"], OLD, False)
        self.assertEqual(self.read("data.txt"), NEW)
        self.assertIn(("renameat2", 1), points)
        # Where it is named at the commit: the calls from its naming (a kill
        # at a call comes before the call) to the removal of what the
        # exchange left under the private name.
        named = ([i for i, (n, _) in enumerate(points) if n == "linkat"]
                 and (points.index(next(p for p in points if p[0] == "linkat")) + 1,
                      max(i for i, (n, _) in enumerate(points) if n == "unlinkat")))
        try:
            os.close(os.open(self.dir, os.O_TMPFILE | os.O_RDWR, 0o600))
            self.assertTrue(named, "a file system that makes files without a name, and the"
                            " private file was not made so")
        except OSError:
            pass
        outcomes = collections.Counter()
        for k, (name, when) in enumerate(points):
            with self.subTest(syscall=name, when=when):
                self.write("data.txt", OLD)
                r = self.run_tool("data.txt", timeout=30, prefix=strace(
                    "-e", "inject=%s:signal=KILL:when=%d" % (name, when)))
                self.assertIn(r.status, (-9, 128 + 9, 137))
                data = self.read("data.txt")
                self.assertIn(data, (OLD, NEW))
                outcomes[data] += 1
                left = [n for n in os.listdir(self.dir) if n != "data.txt"]
                self.assertTrue(all(n.startswith(PRIVATE) for n in left), left)
                if named and not named[0] <= k <= named[1]:
                    self.assertEqual(left, [])
                for n in left:
                    os.remove(self.path(n))
        self.assertGreater(outcomes[OLD], 0)
        self.assertGreater(outcomes[NEW], 0)
        # The figure for docs/reliability.md.
        print("\nkill points tried: %d; the target held its old bytes after %d, the new after %d,"
              " anything else after 0" % (len(points), outcomes[OLD], outcomes[NEW]), file=sys.stderr)


# A file bind-mounted over another in a user and mount namespace (as a
# container's single-file volume is); the program run on the mount point,
# with `prefix` before it, and what the directory then holds written out.
BIND_SCRIPT = r'''
set -e
dir=$1 out=$2; shift 2
mount --bind "$dir/volume.txt" "$dir/data.txt"
cd "$dir"
set +e
"$@" data.txt >"$out/stdout"
echo $? >"$out/status"
cat data.txt >"$out/data"
'''


@unittest.skipUnless(have("unshare") and have("mount"), "needs unshare and mount")
class OddPlaces(Case):
    """Where a rename cannot replace the file or a private file could not go
    again, the file is written in place, and no private file is left."""

    def bind_mounted(self, prefix=()):
        self.write("dir/volume.txt", OLD)
        self.write("dir/data.txt", b"under the mount\r\n")
        os.makedirs(self.path("out"))
        p = subprocess.run(["unshare", "-rm", "sh", "-c", BIND_SCRIPT, "sh", self.path("dir"),
                            self.path("out")] + list(prefix) + [BIN],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        if p.returncode != 0:
            self.skipTest("cannot bind-mount a file here: " + p.stderr.decode(errors="replace"))
        with open(self.path("out/status")) as f:
            status = int(f.read())
        return status, self.read("out/data"), self.read("dir/volume.txt")

    def test_a_bind_mounted_file_is_written_in_place(self):
        status, seen, volume = self.bind_mounted()
        self.assertEqual((status, seen, volume), (0, NEW, NEW))
        self.assertEqual(sorted(os.listdir(self.path("dir"))), ["data.txt", "volume.txt"])
        self.assertEqual(self.read("dir/data.txt"), b"under the mount\r\n")

    @unittest.skipUnless(have("strace"), "needs strace")
    def test_a_rename_refused_as_busy_goes_in_place(self):
        # Where the mount ids cannot be asked, the rename tells.
        status, seen, volume = self.bind_mounted(
            prefix=strace("-e", "inject=statx:error=ENOSYS", follow=True))
        self.assertEqual((status, seen, volume), (0, NEW, NEW))
        self.assertEqual(sorted(os.listdir(self.path("dir"))), ["data.txt", "volume.txt"])

    @unittest.skipUnless(have("chattr") and os.geteuid() == 0, "needs chattr and root")
    def test_an_append_only_directory(self):
        self.write("dir/data.txt", OLD)
        if subprocess.run(["chattr", "+a", self.path("dir")], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("the file system here has no append-only directories")
        try:
            r = self.run_tool("data.txt", cwd=self.path("dir"))
            names = sorted(os.listdir(self.path("dir")))
        finally:
            subprocess.run(["chattr", "-a", self.path("dir")])
        self.assertEqual((r.status, r.out, names), (0, b"", ["data.txt"]))
        self.assertEqual(self.read("dir/data.txt"), NEW)


def settle_directory():
    """Lets a clock tick pass after the test directory changed: a listing
    made within the tick of a change is read again by the next lookup, so
    a run made at once could make more calls than the run counted."""
    time.sleep(0.03)


def strace_calls(case, args, old, link):
    """The system calls of a run as strace sees them, from the open for
    writing on (exit_group left out): each (name, n-th of its name)."""
    case.write("data.txt", old)
    if link:
        os.link(case.path("data.txt"), case.path("link.txt"))
    settle_directory()
    log = case.dir + ".strace"
    try:
        r = case.run_tool(*args, timeout=30, prefix=strace(log=log))
        lines = strace_lines(log)
    finally:
        if os.path.exists(log):
            os.remove(log)
    case.assertEqual(r.status, 0)
    names = [m.group(1) for m in (re.match(r"(\w+)\(", l) for l in lines) if m]
    begin = next(i for i, l in enumerate(lines) if "O_WRONLY" in l and "data.txt" in l)
    seen = collections.Counter()
    points = []
    for i, name in enumerate(names):
        seen[name] += 1
        if i >= begin and name != "exit_group":
            points.append((name, seen[name]))
    return points


# A first line longer than the 512-byte buffer: in place it is written out in
# two blocks over the old bytes.
LONG_OLD = b"A B C D E 2 " + b"y" * 700 + b"\r\nsecond line\r\n"
LONG_NEW = b"A B C D E 120 " + b"y" * 700 + b"\r\n"


def strace_name(number):
    """The name strace gives signal `number`: the kernel's real-time signals
    from 32 on are counted from its first."""
    if number == 32:
        return "SIGRTMIN"
    if number > 32:
        return "SIGRT_%d" % (number - 32)
    return signal.Signals(number).name


def traced_end(lines):
    """How a traced run ended, from strace's last line: ("exited", status)
    or ("killed", signal name). strace's own status cannot tell a death by a
    signal it cannot raise itself (32 and 33) from an exit with 128 + n."""
    m = re.match(r"\+\+\+ (exited with|killed by) (\w+)", lines[-1] if lines else "")
    if not m:
        return ("unknown", lines[-1] if lines else "")
    return ("exited", int(m.group(2))) if m.group(1) == "exited with" else ("killed", m.group(2))


def point_signals():
    """The signals sent at every system call: TEMVARO_POINT_SIGNALS names
    them (TERM, 32, ...), or is "real-time" for the kernel's real-time
    signals after 33 (CTest `e2e_signal_points_long`, label `slow`)."""
    spec = os.environ.get("TEMVARO_POINT_SIGNALS") or "TERM 32 33"
    if spec == "real-time":
        return list(range(34, signal.SIGRTMAX + 1))
    return [int(x) if x.isdigit() else signal.Signals["SIG" + x].value for x in spec.split()]


@cost(6)
@unittest.skipUnless(have("strace"), "needs strace")
class SignalAtEverySystemCall(Case):
    """A catchable signal at each system call of a rewrite, in place and on
    the rename path (TERM, and the real-time signals the C library keeps
    for itself): before the file starts to change the run ends by the
    signal, no private file left, and the old bytes stay; from the first
    write-out in place, or the rename, the signal is held and the run ends
    with 0 and the new bytes."""

    def traced(self, where, inject):
        """A run in `where` traced with `inject`; its system calls, and the
        line that says how it ended."""
        log = where + ".strace"
        try:
            self.run_tool("data.txt", cwd=where, timeout=30,
                          prefix=strace("-e", inject, log=log, endings=True))
            return strace_lines(log)
        finally:
            if os.path.exists(log):
                os.remove(log)

    def one_signal(self, number, points, link, old, new, commit_call):
        """Signal `number` at each of `points`, in a directory of its own:
        what went wrong, and how many runs were held."""
        where = os.path.join(self.dir, "s%d" % number)
        os.mkdir(where)
        data = os.path.join(where, "data.txt")
        wrong, held_runs = [], 0
        for name, when in points:
            with open(data, "wb") as f:
                f.write(old)
            if link:
                os.link(data, os.path.join(where, "link.txt"))
            settle_directory()
            lines = self.traced(where, "inject=%s:signal=%d:when=%d" % (name, number, when))
            # Where the signal came and where the window opened, in this
            # run's own calls (a run-time library's calls before the rewrite
            # can vary in number from run to run).
            at = [i for i, l in enumerate(lines) if l.startswith(name + "(")][when - 1]
            # The window opens just before the commit's first call (at most a
            # seek, the last look at the file, the file-size limit's look and
            # the reservation of room between them, none of which changes the
            # file): with the mask
            # change, or, where the signals are held already, with the look
            # for one that came meanwhile; nothing changes the file before it.
            window = next((i for i, l in enumerate(lines)
                           if l.startswith(commit_call[0] + "(") and commit_call[1] in l), None)
            if window is not None:
                window -= 1
                while lines[window].startswith(("lseek(", "newfstatat(", "prlimit64(",
                                                "fallocate(")):
                    window -= 1
                opening = lines[window]
                if not opening.startswith(("rt_sigprocmask(SIG_BLOCK,", "rt_sigpending(")):
                    wrong.append("%s #%d: the window opened with %s" % (name, when, opening))
                if opening.startswith("rt_sigpending("):
                    window += 1
            held = window is not None and at >= window
            held_runs += held
            with open(data, "rb") as f:
                got = (traced_end(lines), f.read())
            want = (("exited", 0), new) if held else (("killed", strace_name(number)), old)
            if got != want:
                wrong.append("signal %d at %s #%d: %r, %r..., not %r, %r..." % (
                    number, name, when, got[0], got[1][:16], want[0], want[1][:16]))
            names = ["data.txt", "link.txt"] if link else ["data.txt"]
            if sorted(os.listdir(where)) != names:
                wrong.append("signal %d at %s #%d left %r" % (number, name, when,
                                                            os.listdir(where)))
            if link:
                os.remove(os.path.join(where, "link.txt"))
        shutil.rmtree(where)
        return wrong, held_runs

    def test_in_place_and_rename_path(self):
        signals = point_signals()
        tried = []
        for link, old, new, commit_call in (
                (True, LONG_OLD, LONG_NEW, ("write", "A B C D E 120")),
                (False, OLD, NEW, ("renameat2", ""))):
            points = strace_calls(self, ["data.txt"], old, link)
            if link:
                os.remove(self.path("link.txt"))
            self.assertIn(commit_call[0], [name for name, _ in points])
            with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
                results = list(pool.map(
                    lambda n: self.one_signal(n, points, link, old, new, commit_call), signals))
            wrong = [w for ws, _ in results for w in ws]
            self.assertEqual(wrong[:10], [], "%d wrong" % len(wrong))
            held = results[0][1]
            tried.append("%s %d (ended by the signal, the old bytes, after %d; 0 and the new "
                         "after %d)" % ("in place" if link else "rename path", len(points),
                                        len(points) - held, held))
        print("\nsignals %s at every call: %s" % (" ".join(map(str, signals)), "; ".join(tried)),
              file=sys.stderr)

    def test_a_held_signal_ends_the_run_only_while_the_file_is_as_it_was(self):
        # A refused rename leaves the file as it was: the signal held through
        # it ends the run. A write in place that fails after the first block
        # has changed the file: the status that says so wins (3, changed but
        # not as the run meant).
        for link, old, inject, want, left in (
                (False, OLD, "inject=renameat2:error=EPERM:signal=33", ("killed", "SIGRT_1"), OLD),
                (True, LONG_OLD, "inject=write:error=EIO:signal=32:when=%d", ("exited", 3), None)):
            with self.subTest(link=link):
                where = self.path("w%d" % link)
                os.mkdir(where)
                data = os.path.join(where, "data.txt")
                with open(data, "wb") as f:
                    f.write(old)
                if link:
                    os.link(data, os.path.join(where, "link.txt"))
                if "%d" in inject:
                    # The second block of the line, after the first written in place.
                    log = self.traced(where, "trace=write")
                    blocks = [i for i, l in enumerate(l for l in log if l.startswith("write("))
                              if ", 512) = 512" in l]
                    inject %= blocks[0] + 2
                    with open(data, "wb") as f:
                        f.write(old)
                lines = self.traced(where, inject)
                self.assertEqual(traced_end(lines), want)
                with open(data, "rb") as f:
                    got = f.read()
                if left is not None:
                    self.assertEqual(got, left)
                else:
                    self.assertTrue(got.startswith(LONG_NEW[:512]) and got != old, got[:40])
                self.assertEqual(sorted(os.listdir(where)),
                                 ["data.txt", "link.txt"] if link else ["data.txt"])


ROUNDS = int(os.environ.get("TEMVARO_TERM_ROUNDS") or "40")


@cost(3)
class RandomSignals(Case):
    """TERM or a real-time signal (those the C library keeps for itself
    among them) at a random moment of a run, on each path: the file whole,
    no private file left, the status what it holds. TEMVARO_TERM_ROUNDS=n
    makes n on each path (CTest `e2e_random_signals_long`, label `slow`)."""

    def test_signals_at_random_moments(self):
        rng = random.Random(19)
        choices = [signal.SIGTERM] + list(range(32, signal.SIGRTMAX + 1))
        figures = []
        for link, old, new in ((False, LONG_OLD, LONG_NEW), (True, LONG_OLD, LONG_NEW)):
            seen = collections.Counter()
            for _ in range(ROUNDS):
                self.write("data.txt", old)
                if link:
                    os.link(self.path("data.txt"), self.path("link.txt"))
                number = rng.choice(choices)
                p = subprocess.Popen([BIN, "data.txt"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0, 0.003))
                os.kill(p.pid, number)
                status = p.wait(timeout=10)
                data = self.read("data.txt")
                # Ended by the signal: the old bytes; otherwise the new.
                self.assertIn(status, (0, -number), number)
                self.assertEqual(data, old if status else new, number)
                names = ["data.txt", "link.txt"] if link else ["data.txt"]
                self.assertEqual(sorted(os.listdir(self.dir)), names, number)
                if link:
                    os.remove(self.path("link.txt"))
                seen["new" if status == 0 else "old"] += 1
            figures.append("%s %d (old %d, new %d)" % ("in place" if link else "rename path",
                                                       ROUNDS, seen["old"], seen["new"]))
        print("\nrandom signals: " + "; ".join(figures) + "; damaged 0", file=sys.stderr)


@unittest.skipUnless(have("strace"), "needs strace")
class Unconfirmed(Case):
    """A flush that fails after the file holds the new line (the directory's
    after the rename, the file's in place): reported, status 3."""

    def test_failed_flush_after_the_new_line_is_status_3(self):
        # The rename path flushes the private file (1) then the directory (2);
        # in place the file's flush is the only one.
        for link, when in ((False, 2), (True, 1)):
            with self.subTest(link=link):
                self.write("data.txt", OLD)
                if link:
                    os.link(self.path("data.txt"), self.path("link.txt"))
                r = self.run_tool("data.txt",
                                  prefix=strace("-e", "inject=fsync:error=EIO:when=%d" % when))
                self.assertEqual((r.status, r.out), (3, b"\r\nDevice I/O error in module TEMVARO "
                                                         b" at address 1000:0100\r\n"))
                self.assertEqual(self.read("data.txt"), NEW)
                if link:
                    os.remove(self.path("link.txt"))
                self.assertEqual(os.listdir(self.dir), ["data.txt"])

    def test_the_private_files_flush_failing_leaves_the_old_bytes_status_2(self):
        self.write("data.txt", OLD)
        r = self.run_tool("data.txt", prefix=strace("-e", "inject=fsync:error=EIO:when=1"))
        self.assertEqual(r.status, 2)
        self.assertEqual(self.snapshot(), {"data.txt": OLD})

    def on_a_terminal(self, inject):
        """A run in place on a terminal (standard input and output), traced
        with `inject`; the process ids of strace and the program."""
        self.write("data.txt", OLD)
        os.link(self.path("data.txt"), self.path("link.txt"))
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(self.dir)
            os.execvp("strace", list(strace("-e", inject)) + [BIN, "data.txt"])
        return pid, fd

    def screen_until(self, fd, text, timeout=10):
        got = b""
        end = time.monotonic() + timeout
        while text not in got and time.monotonic() < end:
            if select.select([fd], [], [], 0.1)[0]:
                try:
                    got += os.read(fd, 4096)
                except OSError:
                    break
        return got

    def test_a_held_signal_ends_the_run_at_the_prompt_without_the_wait(self):
        pid, fd = self.on_a_terminal("inject=fsync:error=EIO:signal=TERM:when=1")
        # Well within the time a wait for a key would take: it ends alone.
        end = time.monotonic() + 5
        done, status = 0, 0
        while done == 0 and time.monotonic() < end:
            self.screen_until(fd, b"never", timeout=0.2)
            done, status = os.waitpid(pid, os.WNOHANG)
        os.close(fd)
        if done == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        self.assertEqual(done, pid, "the run waited at the prompt")
        self.assertEqual(os.waitstatus_to_exitcode(status), 3)
        self.assertEqual(self.read("data.txt"), NEW)

    def test_signals_are_not_held_at_the_prompt(self):
        pid, fd = self.on_a_terminal("inject=fsync:error=EIO:when=1")
        seen = self.screen_until(fd, b"Hit any key")
        self.assertIn(b"Hit any key", seen)
        time.sleep(0.5)  # into the wait, past the pause before it
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            child = int(f.read().split()[0])
        os.kill(child, signal.SIGTERM)
        self.screen_until(fd, b"never", timeout=1)
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), -signal.SIGTERM)
        self.assertEqual(self.read("data.txt"), NEW)


if __name__ == "__main__":
    unittest.main()
