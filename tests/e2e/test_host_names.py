"""DOS names on the host, end to end: case, absolute paths, "..", the null
device, names as users type them (blanks, devices, deep working directories,
directories that cannot be listed, a directory that ignores case), and
Windows batch-file lines."""

import os
import re
import secrets
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (BIN, DOS, HOST, LINUX, NEW, OLD, WINDOWS, WINE, Case, cost, environment, have,
                     hosts, report, strace, strace_lines, usage)


class Names(Case):
    @hosts(LINUX, WINDOWS, DOS)
    def test_subdirectory_and_file_differing_in_case(self):
        self.write("Sub/Data.Txt", OLD)
        r = self.run_tool("sub\\data.txt")
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.read("Sub/Data.Txt"), NEW)
        self.assertEqual(sorted(os.listdir(self.path("Sub"))), ["Data.Txt"])

    @hosts(LINUX, WINDOWS, DOS)
    def test_dotdot_from_a_subdirectory(self):
        self.write("data.txt", OLD)
        os.mkdir(self.path("sub"))
        r = self.run_tool("..\\data.txt", cwd=self.path("sub"))
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.read("data.txt"), NEW)

    def test_absolute_path_from_the_root(self):
        # Every component of an absolute name was typed and is checked, so the
        # directories are made with 8.3 names from the root down.
        top = "/TV" + secrets.token_hex(3).upper()
        try:
            os.makedirs(top + "/Inner")
        except PermissionError:
            self.skipTest("cannot make a directory at the root")
        try:
            with open(top + "/Inner/data.txt", "wb") as f:
                f.write(OLD)
            for name in (top + "/INNER/DATA.TXT", "C:" + top.replace("/", "\\") + "\\inner\\data.txt"):
                with self.subTest(name=name):
                    with open(top + "/Inner/data.txt", "wb") as f:
                        f.write(OLD)
                    r = self.run_tool(name)
                    self.assertEqual((r.status, r.out), (0, b""))
                    with open(top + "/Inner/data.txt", "rb") as f:
                        self.assertEqual(f.read(), NEW)
                    self.assertEqual(os.listdir(top + "/Inner"), ["data.txt"])
        finally:
            shutil.rmtree(top, ignore_errors=True)

    # On DOS the session runs DOSBox as a user who may not write the file (run
    # as root, DOSBox would rewrite it).
    @hosts(LINUX, WINDOWS, DOS)
    def test_read_only_file_is_refused_at_the_rewrite(self):
        self.write("data.txt", OLD, mode=0o444)
        r = self.run_tool("data.txt")
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Path/File access error"))
        self.assertEqual(self.snapshot(), {"data.txt": OLD})

    @hosts(LINUX, WINDOWS)
    def test_long_base_or_extension_is_refused_not_shortened(self):
        # The host keeps long names, so the probe finds these files. Shortened
        # by the 8.3 rules they would name the files beside them, which the
        # rewrite would then replace; the open refuses them instead.
        for name, shortened in (("longfilename", "longfile.nam"), ("data.text", "data.tex"),
                                ("sub\\longfilename", "sub/longfile.nam")):
            with self.subTest(name=name):
                self.write(name.replace("\\", "/"), OLD)
                self.write(shortened, OLD)
                before = self.snapshot()
                r = self.run_tool(name)
                self.assertEqual(r.status, 2)
                self.assertRegex(r.out, report(b"Bad file name"))
                self.assertEqual(self.snapshot(), before)

    # Not on DOS: DOSBox's NUL device answers a read with zero bytes, without
    # end, where DOS answers the end of the data; the line never ends.
    @hosts(LINUX, WINDOWS)
    def test_nul_reads_nothing(self):
        for name in ("nul", "sub\\..\\NUL.TXT"):
            with self.subTest(name=name):
                r = self.run_tool(name)
                self.assertEqual(r.status, 2)
                self.assertRegex(r.out, report(b"Input past end of file"))
        self.assertEqual(os.listdir(self.dir), [])


# Names as typed, each with the hosts it holds on, its outcome (status, and
# the usage block's name or nothing on stdout) and the file it rewrites.
# DOS is not among them: DOSBox drops the blanks at the end of the tail
# itself, and there AUX, PRN, COMn and LPTn are DOS's own devices.
TYPED = (
    # Blanks that end a base name or an extension name nothing.
    (("data.txt ",), (LINUX,), 0, None, "data.txt"),  # Windows would quote it
    (("data", ".txt"), (LINUX, WINDOWS), 0, None, "data.txt"),
    (("sub", "\\x.txt"), (LINUX, WINDOWS), 0, None, "sub/x.txt"),
    (("da", "ta.txt"), (LINUX, WINDOWS), 1, b"DA TA.TXT", None),
    (("data.txt", "x"), (LINUX, WINDOWS), 1, b"DATA.TXT X", None),
    # Devices that are not opened, with or without an extension or a colon.
    (("aux",), (LINUX, WINDOWS), 1, b"AUX", None),
    (("prn.txt",), (LINUX, WINDOWS), 1, b"PRN.TXT", None),
    (("com1",), (LINUX, WINDOWS), 1, b"COM1", None),
    (("com9.dat",), (LINUX, WINDOWS), 1, b"COM9.DAT", None),
    (("lpt1:",), (LINUX, WINDOWS), 1, b"LPT1:", None),
    (("lpt9",), (LINUX, WINDOWS), 1, b"LPT9", None),
    (("sub\\aux:",), (LINUX, WINDOWS), 1, b"SUB\\AUX:", None),
    # NUL and CON with a colon are not opened either, as DOS answers them.
    (("nul:",), (LINUX, WINDOWS), 1, b"NUL:", None),
    (("con:",), (LINUX, WINDOWS), 1, b"CON:", None),
    (("\\\\.\\nul",), (WINDOWS,), 1, b"\\\\.\\NUL", None),
    (("//./com1",), (WINDOWS,), 1, b"//./COM1", None),
)


class TypedNames(Case):
    @hosts(LINUX, WINDOWS)
    def test_table_of_typed_names(self):
        for args, marked, status, shown, touched in TYPED:
            if HOST not in marked:
                continue
            with self.subTest(args=args):
                self.write("data.txt", OLD)
                self.write("sub/x.txt", OLD)
                r = self.run_tool(*args, timeout=5)  # a device that waits fails here
                self.assertEqual((r.status, r.out), (status, b"" if shown is None else usage(shown)))
                expected = {"data.txt": OLD, "sub/x.txt": OLD}
                if touched:
                    expected[touched] = NEW
                self.assertEqual(self.snapshot(), expected)

    @hosts(WINDOWS)
    def test_a_long_path_name_gives_the_usage(self):
        self.write("data.txt", OLD)
        name = "\\\\?\\z:" + self.path("data.txt").replace("/", "\\")
        r = self.run_tool(name, timeout=5)
        self.assertEqual((r.status, r.out), (1, usage(name.upper().encode())))
        self.assertEqual(self.snapshot(), {"data.txt": OLD})


@hosts(LINUX, WINDOWS)
class DeepWorkingDirectory(Case):
    """The full name C:\\, the directory, "\\" and the name must fit 129 bytes;
    the directory itself may be longer than DOS's 64."""

    def directory(self, length):
        deep = self.path("d" * (length - len(self.dir) - 1))
        self.assertEqual(len(deep), length)
        os.makedirs(deep, exist_ok=True)
        return deep

    def test_names_that_fit_and_one_that_does_not(self):
        # (working directory's bytes, name, rewritten): 3 + 99 + 1 + 8, then
        # 3 + 119 + 1 + 5 = 128 and 3 + 119 + 1 + 8 = 131.
        for length, name, fits in ((100, "data.txt", True), (120, "d.txt", True),
                                   (120, "data.txt", False), (200, "d.txt", False)):
            with self.subTest(length=length, name=name):
                deep = self.directory(length)
                with open(os.path.join(deep, name), "wb") as f:
                    f.write(OLD)
                r = self.run_tool(name, cwd=deep)
                with open(os.path.join(deep, name), "rb") as f:
                    held = f.read()
                if fits:
                    self.assertEqual((r.status, r.out, held), (0, b"", NEW))
                else:
                    self.assertEqual(r.status, 2)
                    self.assertRegex(r.out, report(b"Bad file name"))
                    self.assertEqual(held, OLD)


@hosts(WINDOWS)
class WorkingDirectoryOutsideTheCodePage(Case):
    def test_relative_names_are_unavailable(self):
        # The program's names are OEM bytes, and such a directory has none.
        deep = self.path("dir-\u65e5")
        os.mkdir(deep)
        with open(os.path.join(deep, "data.txt"), "wb") as f:
            f.write(OLD)
        # Wine maps such a directory only in a UTF-8 locale.
        r = self.run_tool("data.txt", cwd=deep, env={"LANG": "C.UTF-8"})
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, report(b"Device unavailable"))
        self.assertEqual(self.snapshot(), {"dir-\u65e5/data.txt": OLD})


@cost(4)
class DirectoryThatCannotBeListed(Case):
    """A directory of mode 0711, entered by a user who may not list it: a part
    is found by its upper-case and lower-case spellings (the name is upper-cased
    before it is looked up), a mixed-case entry not even when typed so."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run as nobody")
        # The program where nobody may run it, outside the case's directory.
        bindir = tempfile.mkdtemp(prefix="temvaro-bin-")
        self.addCleanup(shutil.rmtree, bindir, True)
        os.chmod(bindir, 0o755)
        self.bin = os.path.join(bindir, "temvaro")
        shutil.copy(BIN, self.bin)
        self.as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        probe = subprocess.run(self.as_nobody + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot run as nobody: " + probe.stderr.decode(errors="replace"))
        os.chmod(self.dir, 0o755)
        for name in ("DATA.TXT", "low.txt", "Mixed.Txt", "twin.txt", "TWIN.TXT", "sub/in.txt"):
            self.write("locked/" + name, OLD, mode=0o666)
        os.chmod(self.path("locked"), 0o711)

    def run_as_nobody(self, name, cwd):
        p = subprocess.run(self.as_nobody + [self.bin, name], cwd=cwd, env=environment(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        if p.returncode == 0 or p.returncode == 1:
            # Listing the directory must really be refused to that user.
            listing = subprocess.run(self.as_nobody + ["ls", self.path("locked")],
                                     capture_output=True)
            self.assertNotEqual(listing.returncode, 0, "nobody may list the directory")
        return p

    def test_spellings_found_twins_refused_mixed_case_not_found(self):
        rows = (
            ("locked\\data.txt", self.dir, 0, None, "DATA.TXT"),
            ("locked\\LOW.TXT", self.dir, 0, None, "low.txt"),
            ("locked\\sub\\in.txt", self.dir, 0, None, "sub/in.txt"),
            ("low.txt", self.path("locked"), 0, None, "low.txt"),  # entered, then typed
            ("locked\\mixed.txt", self.dir, 1, b"LOCKED\\MIXED.TXT", None),
            ("locked\\Mixed.Txt", self.dir, 1, b"LOCKED\\MIXED.TXT", None),
            ("locked\\twin.txt", self.dir, 1, b"LOCKED\\TWIN.TXT", None),
        )
        # In a small directory, then beside 3,000 other entries (where a
        # directory that can be listed would be asked for each spelling).
        for filler in (0, 3000):
            for i in range(filler):
                open(self.path("locked/f%04d" % i), "wb").close()
            self.check_rows(rows, filler)

    def check_rows(self, rows, filler):
        for name, cwd, status, shown, touched in rows:
            with self.subTest(name=name, cwd=cwd, filler=filler):
                for f in ("DATA.TXT", "low.txt", "Mixed.Txt", "twin.txt", "TWIN.TXT", "sub/in.txt"):
                    with open(self.path("locked/" + f), "wb") as out:
                        out.write(OLD)
                before = self.snapshot()
                r = self.run_as_nobody(name, cwd)
                self.assertEqual((r.returncode, r.stdout),
                                 (status, b"" if shown is None else usage(shown)))
                if touched:
                    before["locked/" + touched] = NEW
                self.assertEqual(self.snapshot(), before)


@hosts(WINDOWS)
class BatchFiles(Case):
    """Lines of a batch file run by Windows' command interpreter: the tail
    keeps the blank before ">" or "&"."""

    def run_batch(self, line):
        exe = '"Z:' + BIN.replace("/", "\\") + '"'
        with open(self.path("run.bat"), "wb") as f:
            f.write(b"@echo off\r\n" + line.replace("EXE", exe).encode() + b"\r\n")
        p = subprocess.run([WINE, "cmd", "/c", "run.bat"], cwd=self.dir, env=environment(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return p

    def test_redirection_and_a_second_command(self):
        rows = (
            ("EXE data.txt > out.txt", b"", {"out.txt": b"", "data.txt": NEW}),
            ("EXE data.txt >> out.txt", b"", {"out.txt": b"", "data.txt": NEW}),
            ("EXE data.txt & type data.txt", NEW, {"data.txt": NEW}),
            ("EXE missing.txt > out.txt", b"", {"out.txt": usage(b"MISSING.TXT "),
                                                "data.txt": OLD}),
        )
        for line, out, files in rows:
            with self.subTest(line=line):
                for f in os.listdir(self.dir):
                    os.remove(self.path(f))
                self.write("data.txt", OLD)
                p = self.run_batch(line)
                self.assertEqual(p.stdout, out)
                files = dict(files, **{"run.bat": self.read("run.bat")})
                self.assertEqual(self.snapshot(), files)


@unittest.skipUnless(have("strace"), "needs strace")
class ListedOnce(Case):
    """The existence test, the open for reading and the open for writing share
    one walk of the name: each directory on the way is opened once, from the
    one before it, and listed once, while the directory stays as it was."""

    def listings(self, name):
        log = self.dir + ".strace"
        try:
            r = self.run_tool(name, prefix=strace("-e", "trace=openat,getdents64", log=log))
            lines = strace_lines(log)
        finally:
            os.remove(log)
        opened, listed, names = {}, {}, {}
        for line in lines:
            m = re.match(r'openat\((AT_FDCWD|\d+), "([^"]*)", O_RDONLY\|[A-Z_|]*O_DIRECTORY'
                         r'[A-Z_|]*\) = (\d+)', line)
            if m:
                opened[m.group(2)] = opened.get(m.group(2), 0) + 1
                names[m.group(3)] = m.group(2)
            m = re.match(r'getdents64\((\d+), .*\) = [1-9]', line)
            if m:
                listed[names[m.group(1)]] = listed.get(names[m.group(1)], 0) + 1
        return r, opened, listed

    def test_each_directory_on_the_way_once(self):
        self.write("Sub/Inner/data.txt", OLD)
        time.sleep(0.1)  # older than the listing by more than the times' granularity
        r, opened, listed = self.listings("sub\\inner\\data.txt")
        self.assertEqual((r.status, r.out), (0, b""))
        self.assertEqual(self.read("Sub/Inner/data.txt"), NEW)
        real = os.path.realpath(self.dir)
        self.assertEqual(opened, {real: 1, "Sub": 1, "Inner": 1})
        self.assertEqual(listed, {real: 1, "Sub": 1, "Inner": 1})


# A tmpfs that ignores case, in a user and mount namespace: a directory of it
# flagged so, holding 3,000 entries beside the target (where a lookup asks for
# the name's spellings), the program run there.
CASEFOLD_SCRIPT = r'''
set -e
mnt=$1 bin=$2 out=$3 kind=$4
mount -t tmpfs -o casefold=utf8 temvaro-names "$mnt"
mkdir "$mnt/d"
chattr +F "$mnt/d"
[ "$kind" = probe ] && exit 0
cd "$mnt/d"
i=0
while [ $i -lt 3000 ]; do : >f$i; i=$((i + 1)); done
cp "$out/old" Data.Txt
set +e
"$bin" data.txt >"$out/stdout"
echo $? >"$out/status"
ls -A | grep -v '^f[0-9]' >"$out/names"
cat Data.Txt >"$out/data"
'''


@unittest.skipUnless(shutil.which("unshare") and shutil.which("chattr"), "needs unshare, chattr")
class DirectoryThatIgnoresCase(Case):
    """Every spelling of the name finds the one entry there: the directory is
    read, and the entry's own name is the one rewritten."""

    def in_namespace(self, kind):
        mnt, out = self.path("mnt"), self.path("out")
        os.makedirs(mnt, exist_ok=True)
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "old"), "wb") as f:
            f.write(OLD)
        return subprocess.run(["unshare", "-rm", "sh", "-c", CASEFOLD_SCRIPT, "sh", mnt, BIN, out,
                               kind], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def test_the_entry_found_keeps_its_name(self):
        p = self.in_namespace("probe")
        if p.returncode != 0:
            self.skipTest("cannot make a tmpfs that ignores case here (a kernel without "
                          "Unicode support, or no mount namespace): "
                          + p.stderr.decode(errors="replace").strip())
        p = self.in_namespace("run")
        self.assertEqual(p.returncode, 0, p.stderr)
        out = self.path("out")
        for name, expected in (("status", b"0\n"), ("stdout", b""), ("names", b"Data.Txt\n"),
                               ("data", NEW)):
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(), expected, name)


if __name__ == "__main__":
    unittest.main()
