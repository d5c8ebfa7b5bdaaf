"""The host's fault matrix, end to end: what the target holds after each fault.

Covered here: a read-only file system and a full one (a tmpfs in a user and
mount namespace; skipped, never passed, where one cannot be made), the target
removed, replaced (by a directory, a FIFO), renamed to another case or given
a twin between the existence test and the open (in a small directory and in
a large one), standard output closed during a run that reports while the
target is open for writing, and a full pipe on standard output during the
"NO87=" echo.

Covered elsewhere, not repeated here: a file-size limit, a read-only target,
a catchable signal and a kill at every system call of a rewrite
(test_host_rewrite.Faults, .KillAtEverySystemCall); a directory without write
permission as an unprivileged user (test_host_rewrite.Unprivileged); a FIFO,
a directory and a device named as the target, and a full pipe on standard
output during the usage block (test_host_usage).
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from harness import BIN, NEW, OLD, Case, Run, full_pipe, have, report, strace, strace_lines


# A tmpfs of its own, in a user and mount namespace: made, filled as the case
# needs, the program run in it, and what it then holds copied out before the
# namespace goes.
NAMESPACE_SCRIPT = r'''
set -e
mnt=$1 bin=$2 out=$3 kind=$4
mount -t tmpfs -o size=64k,mode=0755 temvaro-faults "$mnt"
cp "$out/old" "$mnt/data.txt"
case $kind in
  probe) mount -o remount,ro "$mnt"; exit 0 ;;
  ro) mount -o remount,ro "$mnt" ;;
  full) dd if=/dev/zero of="$mnt/filler" bs=4096 2>/dev/null || true ;;
esac
cd "$mnt"
set +e
"$bin" data.txt >"$out/stdout"
echo $? >"$out/status"
ls -A >"$out/names"
cat data.txt >"$out/data"
'''


@unittest.skipUnless(have("unshare"), "needs unshare")
class FileSystems(Case):
    def in_namespace(self, kind):
        mnt = self.path("mnt")
        out = self.path("out")
        os.makedirs(mnt)
        os.makedirs(out)
        with open(os.path.join(out, "old"), "wb") as f:
            f.write(OLD)
        p = subprocess.run(["unshare", "-rm", "sh", "-c", NAMESPACE_SCRIPT, "sh", mnt, BIN, out, kind],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=30)
        return p, out

    def setUp(self):
        super().setUp()
        p, _ = self.in_namespace("probe")
        if p.returncode != 0:
            self.skipTest("cannot make a read-only tmpfs here: "
                          + p.stderr.decode(errors="replace").strip())
        shutil.rmtree(self.path("mnt"))
        shutil.rmtree(self.path("out"))

    def outcome(self, kind):
        p, out = self.in_namespace(kind)
        self.assertEqual(p.returncode, 0, p.stderr)

        def read(name):
            with open(os.path.join(out, name), "rb") as f:
                return f.read()
        return (Run(int(read("status")), read("stdout"), b""), read("data"),
                sorted(read("names").decode().split()))

    def test_read_only_file_system(self):
        r, data, names = self.outcome("ro")
        self.assertEqual(r.status, 2)
        # A write-protected disk: the open for writing fails.
        self.assertRegex(r.out, report(b"Permission denied", b"1000:00E0"))
        self.assertEqual((data, names), (OLD, ["data.txt"]))

    def test_full_file_system(self):
        r, data, names = self.outcome("full")
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Disk full", rb"1000:[0-9A-F]{4}"))
        self.assertEqual((data, names), (OLD, ["data.txt", "filler"]))


@unittest.skipUnless(have("strace"), "needs strace")
class ChangedAfterTheExistenceTest(Case):
    """The target goes, or becomes something else, while the existence probe's
    close is held back: the probe saw the file, the open meets the change."""

    def probe_close(self):
        # Which close() is the probe's: the first after the first read-only
        # open of the target, counted in a traced run made the same way.
        self.write("data.txt", OLD)
        log = self.dir + ".strace"
        try:
            self.run_tool("data.txt", timeout=30, prefix=strace(log=log))
            lines = strace_lines(log)
        finally:
            os.remove(log)
        closes = 0
        opened = None
        for line in lines:
            m = re.match(r'openat\(.*data\.txt", O_RDONLY.*\) = (\d+)', line)
            if m and opened is None:
                opened = m.group(1)
            if line.startswith("close("):
                closes += 1
                if opened is not None and line.startswith("close(%s)" % opened):
                    return closes
        self.fail("no probe close in the trace")

    def run_with_change(self, change, settled=False):
        # The close is held back for a short while; where the change took
        # longer than that (a loaded machine), the case is made again with a
        # longer hold, so that the change always lands inside it.
        when = self.probe_close()
        for hold in (0.25, 1.0, 4.0):
            run = self.held_run(change, when, hold, settled)
            if run:
                return run
        self.fail("the change never landed while the probe's close was held back")

    def held_run(self, change, when, hold, settled):
        # What a run made too slowly left goes first.
        for name in os.listdir(self.dir):
            if name.lower() == "data.txt":
                p = self.path(name)
                os.rmdir(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)
        self.write("data.txt", OLD)
        if settled:
            # The directory left alone for a moment, so that the probe's
            # listing of it may be kept for the opens.
            time.sleep(0.1)
        log = self.dir + ".strace"
        p = subprocess.Popen(
            list(strace("-e", "inject=close:delay_exit=%d:when=%d" % (hold * 1e6, when),
                        log=log))
            + [BIN, "data.txt"],
            cwd=self.dir, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                # The hold began after the last look that did not see it.
                looked = time.monotonic()
                if os.path.exists(log) and any("(DELAYED)" in l for l in strace_lines(log)):
                    break
                time.sleep(0.02)
            else:
                self.fail("the probe's close was never held back")
            change(self.path("data.txt"))
            in_time = time.monotonic() - looked < hold * 0.8
            out, _ = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            if os.path.exists(log):
                os.remove(log)
        return Run(p.returncode, out, b"") if in_time else None

    def test_target_removed(self):
        r = self.run_with_change(os.remove)
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"File not found", b"1000:0040"))
        self.assertEqual(self.snapshot(), {})

    def test_twin_made_after_the_probe(self):
        # The probe's listing is kept, but the directory has changed since:
        # it is read again, and the twin refuses the name.
        r = self.run_with_change(lambda p: open(p.replace("data.txt", "DATA.TXT"), "wb").close(),
                                 settled=True)
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Path/File access error", b"1000:0040"))
        self.assertEqual(self.snapshot(), {"data.txt": OLD, "DATA.TXT": b""})

    def test_target_renamed_to_another_case_after_the_probe(self):
        r = self.run_with_change(lambda p: os.rename(p, p.replace("data.txt", "Data.Txt")),
                                 settled=True)
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.snapshot(), {"Data.Txt": NEW})

    def test_target_replaced_by_a_directory(self):
        def to_directory(p):
            os.remove(p)
            os.mkdir(p)
        r = self.run_with_change(to_directory)
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Path/File access error", b"1000:0040"))
        self.assertTrue(os.path.isdir(self.path("data.txt")))
        self.assertEqual(os.listdir(self.path("data.txt")), [])

    def test_target_replaced_by_a_fifo(self):
        def to_fifo(p):
            os.remove(p)
            os.mkfifo(p)
        began = time.monotonic()
        r = self.run_with_change(to_fifo)
        self.assertLess(time.monotonic() - began, 15, "the open of the FIFO held the run")
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Path/File access error", b"1000:0040"))
        self.assertEqual(self.snapshot(), {"data.txt": None})


class ChangedAfterTheExistenceTestInALargeDirectory(ChangedAfterTheExistenceTest):
    """The same changes beside 3,000 other entries, where the lookups ask for
    the name's spellings instead of reading the directory."""

    FILLER = ["f%04d" % i for i in range(3000)]

    def setUp(self):
        super().setUp()
        for name in self.FILLER:
            open(self.path(name), "wb").close()

    def snapshot(self):
        files = super().snapshot()
        for name in self.FILLER:
            self.assertEqual(files.pop(name), b"")
        return files


@unittest.skipUnless(have("strace"), "needs strace")
class StandardOutputClosed(Case):
    """Standard output closed, and the write of the new line refused as a
    full disk would: the report goes to the null device that the host put on
    descriptor 1, never into the target."""

    def traced(self, *options):
        log = self.dir + ".strace"
        try:
            p = subprocess.run(
                list(strace("-e", "trace=openat,write", *options, log=log, follow=True))
                + ["sh", "-c", 'exec "$0" data.txt >&-', BIN],
                cwd=self.dir, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            lines = strace_lines(log)
        finally:
            if os.path.exists(log):
                os.remove(log)
        return p.returncode, [re.sub(r"^\d+\s+", "", l) for l in lines]

    def run_closed(self):
        # Which write() carries the new line, counted in a run traced the
        # same way (a run-time library may write before the program does).
        saved = self.snapshot()
        _, lines = self.traced()
        writes = [l for l in lines if l.startswith("write(")]
        when = next(i for i, l in enumerate(writes, 1) if "A B C D E 120 F" in l)
        for name, data in saved.items():
            self.write(name, data)
        status, lines = self.traced("-e", "inject=write:error=ENOSPC:when=%d" % when)
        # The host gave descriptor 1 to the null device, the injected failure
        # struck the write of the new line, and the report was written on 1.
        self.assertTrue(any(re.match(r'openat\(.*"/dev/null".*\) = 1$', l) for l in lines), lines)
        refused = [l for l in lines if "(INJECTED)" in l]
        self.assertEqual(len(refused), 1, lines)
        self.assertIn("A B C D E 120 F", refused[0])
        fd = re.match(r"write\((\d+),", refused[0]).group(1)
        self.assertNotEqual(fd, "1")
        reports = [l for l in lines if l.startswith('write(1, "\\r\\nDisk full in module TEMVARO ')]
        self.assertEqual(len(reports), 1, lines)
        return status

    def test_rename_path_keeps_the_old_bytes(self):
        self.write("data.txt", OLD)
        self.assertEqual(self.run_closed(), 2)
        self.assertEqual(self.snapshot(), {"data.txt": OLD})

    def test_in_place_leaves_no_report_in_the_file(self):
        # A second hard link makes the host write in place: the refused write
        # is the first, so no new byte has reached the file and it is left
        # whole, with no byte of the report in it.
        self.write("data.txt", OLD)
        os.link(self.path("data.txt"), self.path("link.txt"))
        self.assertEqual(self.run_closed(), 2)
        self.assertEqual(self.snapshot(), {"data.txt": OLD, "link.txt": OLD})


class FullPipe(Case):
    def test_full_pipe_during_the_no87_echo(self):
        self.write("data.txt", OLD)
        with full_pipe() as out:
            began = time.monotonic()
            p = subprocess.run([BIN, "data.txt"], cwd=self.dir,
                               env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                    "NO87": "coprocessor off"},
                               stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.DEVNULL, timeout=10)
            took = time.monotonic() - began
        self.assertLess(took, 5)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.snapshot(), {"data.txt": NEW})


if __name__ == "__main__":
    # Run as a script (a single class, say), the exit status is 77 when every
    # test was skipped, so that CTest reports the case as skipped.
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
