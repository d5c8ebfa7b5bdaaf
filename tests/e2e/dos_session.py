#!/usr/bin/env python3
"""Runs the end-to-end cases marked for DOS (harness.hosts(..., DOS)) against
the MS-DOS program, all of its runs in one DOSBox session, and judges them with the
cases' own assertions.

    python3 tests/e2e/dos_session.py --exe build/msdos/TEMVARO.EXE [--bin build/temvaro]

1. Record: the marked cases run with the Linux program (--bin), so that each
   case goes through all of its steps; every run of the program is noted with
   the files and directories of the case's directory before it, the
   arguments, the environment added and the working directory.
2. The session: each run gets a directory of its own on drive C: holding
   those files (C:\\T0001 and so on, since long host names reach DOS only as
   short aliases). One batch file calls a batch per run that sets the
   environment, goes to the directory, runs the program with standard input
   from NUL and standard output into a file, and reads its exit status with
   an ERRORLEVEL ladder into another file. DOSBox runs it headless (SDL's
   dummy drivers, fixed cycles, no sound) under `timeout`.
3. Replay: the marked cases run again; each run of the program now answers
   with what the DOS program did: its output, its exit status, and the files
   its directory held afterwards. The cases' assertions compare the same
   expected bytes as on Linux; harness.HOST is "dos" in both passes, for the
   expectations that differ per host, and the Linux program is run as on
   Linux.

4. The screen: after those runs the same session runs the cases of
   dos_screen.py, the program with standard output on the console; a small
   helper of our own (tests/e2e/dos/screen.asm, assembled with nasm) sets the
   screen up before each and writes its video memory to a file after it.
   Then the runs of dos_memory.py: the program with no more memory than its
   EXE header asks for; and those of dos_disk.py, on full FAT floppy images
   mounted as drive A:.
5. Critical errors: DOSBox raises none, so the runs of dos_critical.py come
   last, after a resident helper (tests/e2e/dos/crit.asm) that enters INT 24h
   as DOS would on an open of a file named CRIT?.TXT.

A run that DOS cannot be given as it is (a pipe or file on stdin, a long
directory name to run in, a blank at the end of the tail or of an
environment value, a byte the batch language would take) skips its case
with the reason. Exit status: 0 when every case passed, 1 otherwise.
"""

import argparse
import grp
import inspect
import itertools
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))

os.environ["TEMVARO_HOST"] = "dos"
sys.path.insert(0, HERE)
import harness  # noqa: E402  (after TEMVARO_HOST is set)
import dos_critical  # noqa: E402
import dos_disk  # noqa: E402
import dos_memory  # noqa: E402
import dos_screen  # noqa: E402

assert harness.HOST == harness.DOS
LINUX_MORE = b"More: man temvaro"

BATCH_LINE_LIMIT = 1000             # DOSBox's shell cuts a longer tail to 126 bytes, as DOS does
BATCH_UNSAFE = set('%<>|"')         # bytes the DOS shell would take for itself
LADDER_STEP = 16                    # the status ladder stops at the first 16 past the status
STALL = 30                          # seconds with no run ending: the run under way has hung

DOSBOX_CONF = """\
[sdl]
fullscreen=false
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=normal
cputype=386
cycles=fixed 20000
[mixer]
nosound=true
[sblaster]
sbtype=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
[midi]
mpu401=none
mididevice=none
[serial]
serial1=disabled
serial2=disabled
[dos]
xms=false
ems=false
umb=false
"""
# DOSBox mounts the staged directory; DOSBox-X (tests/e2e/dosx/run.js) is
# given its files and adds its own.
DOSBOX_AUTOEXEC = """\
[autoexec]
mount c "{drive}"
c:
call C:\\RUN.BAT
exit
"""
DOSX = os.path.join(HERE, "dosx")


def tree(root):
    """The files (relative name with "/" to bytes, None for anything but a
    regular file) and the directories below root."""
    files, dirs = {}, []
    for where, subdirs, names in os.walk(root):
        for d in subdirs:
            dirs.append(os.path.relpath(os.path.join(where, d), root).replace(os.sep, "/"))
        for n in names:
            p = os.path.join(where, n)
            rel = os.path.relpath(p, root).replace(os.sep, "/")
            if os.path.islink(p) or not os.path.isfile(p):
                files[rel] = None
            else:
                with open(p, "rb") as f:
                    files[rel] = f.read()
    return files, sorted(dirs)


def read_only(root):
    """The regular files below root that no one may write (relative names
    with "/"): DOS's read-only attribute."""
    found = []
    for where, _, names in os.walk(root):
        for n in names:
            p = os.path.join(where, n)
            if os.path.isfile(p) and not os.path.islink(p) and not os.stat(p).st_mode & 0o222:
                found.append(os.path.relpath(p, root).replace(os.sep, "/"))
    return sorted(found)


# DOSBox keeps a file's read-only attribute only as far as the host refuses
# it a write: run as root it rewrites a file of mode 0444. As root the session
# therefore runs DOSBox as this user, once it has seen the user refused.
UNPRIVILEGED = ("nobody", "nogroup")


def as_unprivileged(argv):
    user, group = UNPRIVILEGED
    return ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups"] + argv


def read_only_refused():
    """Whether the user DOSBox runs as is refused a write to a file of mode
    0444, as DOS refuses a read-only file; None when it is, else why not."""
    if os.geteuid() != 0:
        return None
    root = tempfile.mkdtemp(prefix="temvaro-dos-ro-")
    try:
        p = os.path.join(root, "R.TXT")
        with open(p, "wb") as f:
            f.write(b"kept")
        shutil.chown(root, *UNPRIVILEGED)
        shutil.chown(p, *UNPRIVILEGED)
        os.chmod(p, 0o444)
        try:
            r = subprocess.run(as_unprivileged(["sh", "-c", 'printf x >> "$0"', p]),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=10)
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"DOSBox cannot be run as {UNPRIVILEGED[0]} ({e})"
        with open(p, "rb") as f:
            if r.returncode == 0 or f.read() != b"kept":
                return f"{UNPRIVILEGED[0]} may write a read-only file here"
        return None
    finally:
        shutil.rmtree(root, ignore_errors=True)


def is_short_name(name):
    """A name DOS sees as it is: 8.3, no blanks, none of the bytes DOS refuses."""
    base, dot, ext = name.partition(".")
    bad = set(' "*+,./:;<=>?[\\]|')
    return (0 < len(base) <= 8 and len(ext) <= 3 and not (dot and not ext)
            and all(0x20 < ord(c) < 0x7F and c not in bad for c in base + ext))


class Run:
    """One run of the program, as recorded."""

    def __init__(self, key, index, files, dirs, args, env, cwd, why, readonly=()):
        self.key, self.index = key, index
        self.files, self.dirs = files, dirs
        self.readonly = list(readonly)   # the files staged read-only
        self.args, self.env, self.cwd = args, env, cwd
        self.why = why          # why DOS cannot be given this run, or None
        self.name = None        # its directory and files on drive C:
        self.result = None      # (status, out, files, dirs) from DOS
        self.hung = False       # the program did not end, and its session was stopped
        self.stack = None       # the stack's depth, from a measuring build

    def same(self, other):
        return (self.files, self.dirs, self.readonly, self.args, self.env, self.cwd) == (
            other.files, other.dirs, other.readonly, other.args, other.env, other.cwd)


def unsupported(args, env, stdin, prefix, cwd, files):
    if prefix:
        return "the program is run under another program"
    if stdin is not subprocess.DEVNULL:
        return "standard input is not the null device"
    if any(v is None for v in files.values()):
        return "the directory holds something other than files and directories"
    tail = " ".join(args)
    if len(tail) > BATCH_LINE_LIMIT:
        return "the tail is too long for a line of a batch file"
    if tail != tail.rstrip(" "):
        return "the tail ends with a blank"
    if any(not 0x20 <= ord(c) < 0x7F or c in BATCH_UNSAFE for c in tail):
        return "the tail holds a byte the batch language would take"
    for name, value in (env or {}).items():
        if not name or any(c in BATCH_UNSAFE or c in "= " or not 0x20 < ord(c) < 0x7F for c in name):
            return "an environment name the batch language cannot set"
        if value != value.rstrip(" ") or value.strip(" ") == "":
            return "an environment value that ends with blanks (DOSBox's SET drops them)"
        if any(not 0x20 <= ord(c) < 0x7F or c in BATCH_UNSAFE for c in value):
            return "an environment value the batch language would take"
    if cwd.startswith("..") or os.path.isabs(cwd):
        return "the program runs outside the case's directory"
    if cwd != "." and not all(is_short_name(part) for part in cwd.split(os.sep)):
        return "a directory to run in whose host name is not an 8.3 name"
    return None


class Session:
    def __init__(self, bin_path, dos="dosbox"):
        self.bin = bin_path
        # None, or why the DOS would write a read-only file.
        self.read_only_refused = (DOSBOX_X_READ_ONLY if dos == "dosbox-x" else
                                  read_only_refused())
        self.runs = {}          # test id -> [Run]
        self.counts = {}
        self.replaying = False
        self.original = harness.Case.run_tool

    def install(self):
        session = self
        signature = inspect.signature(self.original)

        def run_tool(case, *args, **kwargs):
            # The harness's own defaults, whatever they are; an option the
            # session does not know is taken as one DOS cannot be given.
            bound = signature.bind(case, *args, **kwargs)
            bound.apply_defaults()
            given = dict(bound.arguments)
            given.pop("self", None)
            words = given.pop("args", ())
            known = {k: given.pop(k, None) for k in ("cwd", "env", "stdin", "prefix")}
            given.pop("timeout", None)
            defaults = {k: p.default for k, p in signature.parameters.items()}
            other = sorted(k for k, v in given.items() if v != defaults.get(k))
            return session.run_tool(case, words, known, other, args, kwargs)

        harness.Case.run_tool = run_tool
        harness.BIN = self.bin

    def uninstall(self):
        harness.Case.run_tool = self.original

    def all_runs(self):
        return [r for runs in self.runs.values() for r in runs]

    def run_tool(self, case, args, known, other, call_args, call_kwargs):
        key = case.id()
        index = self.counts.get(key, 0)
        self.counts[key] = index + 1
        files, dirs = tree(case.dir)
        readonly = read_only(case.dir)
        env = known["env"]
        rel_cwd = os.path.relpath(known["cwd"] or case.dir, case.dir)
        why = ("the run uses options the DOS session does not know: " + ", ".join(other)
               if other else
               unsupported(args, env, known["stdin"], known["prefix"], rel_cwd, files))
        if why is None and readonly and self.read_only_refused:
            why = "a read-only file: " + self.read_only_refused
        run = Run(key, index, files, dirs, list(args), dict(env or {}), rel_cwd, why, readonly)
        if not self.replaying:
            self.runs.setdefault(key, []).append(run)
            done = self.original(case, *call_args, **call_kwargs)
            # The Linux program's usage block points to the manual page, the
            # DOS program's to README.TXT: the record pass takes the DOS line,
            # so that the case goes on through the same steps.
            done.out = done.out.replace(LINUX_MORE, harness.MORE)
            return done
        recorded = self.runs.get(key, [])
        if index >= len(recorded):
            case.fail("this run was not recorded: the case went further than with the Linux program")
        done = recorded[index]
        if done.why:
            raise unittest.SkipTest("not on DOS: " + done.why)
        if not done.same(run):
            case.fail("the case did not repeat the run it recorded (its files, arguments, "
                      "environment or directory differ)")
        if done.hung:
            case.fail(f"the DOS program did not end: no run ended for {STALL} s")
        if done.result is None:
            case.fail("the DOS session ended before this run (see the DOSBox log)")
        status, out, after_files, after_dirs = done.result
        # The directory as DOS left it.
        for entry in os.listdir(case.dir):
            p = os.path.join(case.dir, entry)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.remove(p)
        for d in after_dirs:
            os.makedirs(os.path.join(case.dir, d), exist_ok=True)
        for rel, data in after_files.items():
            p = os.path.join(case.dir, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        return harness.Run(status, out, b"")


def marked_cases():
    """The test cases marked for DOS, from every test_*.py beside this file."""
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for file in sorted(os.listdir(HERE)):
        if not (file.startswith("test_") and file.endswith(".py")):
            continue
        module = __import__(file[:-3])
        for test in iterate(loader.loadTestsFromModule(module)):
            method = getattr(type(test), test._testMethodName, None)
            marked = (getattr(method, "temvaro_hosts", None)
                      or getattr(type(test), "temvaro_hosts", None) or ())
            if harness.DOS in marked:
                suite.addTest(test)
    return suite


def iterate(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from iterate(t)
        else:
            yield t


def ladder(status_file):
    """Batch lines that write the last exit status into status_file: "S"
    and the status on the file's last line."""
    lines = [f"ECHO S0>{status_file}"]
    for n in range(1, 256):
        if n % LADDER_STEP == 0:
            lines.append(f"IF NOT ERRORLEVEL {n} GOTO END")
        lines.append(f"IF ERRORLEVEL {n} ECHO S{n}>>{status_file}")
    lines.append(":END")
    return lines


def batch(lines):
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def stage(drive, runs, exe):
    os.makedirs(os.path.join(drive, "OUT"))
    os.makedirs(os.path.join(drive, "B"))
    shutil.copyfile(exe, os.path.join(drive, "TEMVARO.EXE"))
    for helper in ("screen", "crit", "keys", "type"):
        subprocess.run(["nasm", "-f", "bin", "-o", os.path.join(drive, helper.upper() + ".COM"),
                        os.path.join(HERE, "dos", helper + ".asm")], check=True)
    calls = ["@ECHO OFF"]
    for run in runs:
        home = os.path.join(drive, run.name)
        os.makedirs(home)
        if hasattr(run, "batch_lines"):
            with open(os.path.join(drive, "B", run.name + ".BAT"), "wb") as f:
                f.write(batch(run.batch_lines(ladder, home)))
            calls.append(f"CALL C:\\B\\{run.name}.BAT")
            continue
        for d in run.dirs:
            os.makedirs(os.path.join(home, d), exist_ok=True)
        for rel, data in run.files.items():
            p = os.path.join(home, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        for rel in run.readonly:
            os.chmod(os.path.join(home, rel), 0o444)
        where = "\\" + run.name
        if run.cwd != ".":
            where += "\\" + run.cwd.replace(os.sep, "\\")
        lines = ["@ECHO OFF"]
        lines += [f"SET {name}={value}" for name, value in run.env.items()]
        lines += [f"CD {where}"]
        tail = " ".join(run.args)
        lines += [f"C:\\TEMVARO.EXE{' ' + tail if tail else ''} <NUL >C:\\OUT\\{run.name}.OUT"]
        lines += ladder(f"C:\\OUT\\{run.name}.ST")
        lines += [f"SET {name}=" for name in run.env]
        lines += ["CD \\"]
        with open(os.path.join(drive, "B", run.name + ".BAT"), "wb") as f:
            f.write(batch(lines))
        calls.append(f"CALL C:\\B\\{run.name}.BAT")
    calls.append("ECHO DONE>C:\\OUT\\DONE")
    with open(os.path.join(drive, "RUN.BAT"), "wb") as f:
        f.write(batch(calls))


def collect(drive, runs):
    for run in runs:
        if hasattr(run, "collect"):
            run.collect(drive)
            continue
        try:
            with open(os.path.join(drive, "OUT", run.name + ".ST"), "rb") as f:
                last = f.read().split(b"\r\n")
            with open(os.path.join(drive, "OUT", run.name + ".OUT"), "rb") as f:
                out = f.read()
        except OSError:
            continue
        marks = [line for line in last if line.startswith(b"S")]
        if not marks:
            continue
        files, dirs = tree(os.path.join(drive, run.name))
        run.result = (int(marks[-1][1:]), out, files, dirs)


def stop(process):
    """Ends DOSBox and whatever it started (it may not heed SIGTERM while its
    emulation is busy)."""
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            pass


def give_to_unprivileged(root):
    """The session's directory and everything in it, to the user DOSBox runs
    as (modes kept: a read-only file stays one)."""
    uid, gid = pwd.getpwnam(UNPRIVILEGED[0]).pw_uid, grp.getgrnam(UNPRIVILEGED[1]).gr_gid
    os.chown(os.path.dirname(root), uid, gid)
    for where, dirs, names in os.walk(root):
        os.chown(where, uid, gid)
        for n in dirs + names:
            os.lchown(os.path.join(where, n), uid, gid)


def one_session(root, runs, exe, deadline, stall, unprivileged=False, dos="dosbox"):
    """One DOSBox session over the runs. Stopped when no run has ended for
    `stall` seconds or at the deadline; gives whether DOSBox was stopped."""
    drive = os.path.join(root, "c")
    stage(drive, runs, exe)
    conf = os.path.join(root, "dosbox.conf")
    if dos == "dosbox-x":
        with open(conf, "w") as f:
            f.write(DOSBOX_CONF)
        return one_dosbox_x_session(root, drive, conf, runs, deadline, stall)
    with open(conf, "w") as f:
        f.write(DOSBOX_CONF + DOSBOX_AUTOEXEC.format(drive=drive))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=root)
    out_dir = os.path.join(drive, "OUT")
    stopped = False
    with open(os.path.join(root, "dosbox.log"), "wb") as log:
        argv = ["dosbox", "-conf", conf]
        if unprivileged:
            give_to_unprivileged(root)
            argv = as_unprivileged(argv)
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, env=env, cwd=root, start_new_session=True)
        ended, progress = 0, time.monotonic()
        while True:
            try:
                p.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                pass
            now = time.monotonic()
            n = sum(1 for e in os.listdir(out_dir) if e.endswith(".ST"))
            if n != ended:
                ended, progress = n, now
            if now - progress > stall or now > deadline:
                stop(p)
                stopped = True
                break
    collect(drive, runs)
    try:
        with open(os.path.join(drive, "STACK.TXT"), "rb") as f:
            depths = [int(line.split()[1]) for line in f.read().split(b"\r\n") if line]
    except OSError:
        depths = []
    ran = [r for r in runs if r.result is not None and not getattr(r, "unmeasured", False)]
    if len(depths) == len(ran):
        for run, depth in zip(ran, depths):
            run.stack = depth
    return stopped


def one_dosbox_x_session(root, drive, conf, runs, deadline, stall):
    """The same in DOSBox-X, which tests/e2e/dosx/run.js runs in Node and
    stops itself when no run has ended for `stall` seconds."""
    left = max(1, int(deadline - time.monotonic()))
    with open(os.path.join(root, "dosbox.log"), "wb") as log:
        try:
            r = subprocess.run(["node", os.path.join(DOSX, "run.js"), drive, conf, str(stall),
                                str(left)], stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, cwd=DOSX, timeout=left + 60)
            stopped = EMULATOR_BROKE if r.returncode in (1, 2) else r.returncode != 0
        except subprocess.TimeoutExpired:
            stopped = True
    collect(drive, runs)
    return stopped


# An emulator that stops with an error of its own (the WebAssembly DOSBox-X
# traps with "RuntimeError: ..." and Node ends with status 1 or 2) fails the
# run: nothing is given to a new session, and the trap is shown.
EMULATOR_BROKE = "the emulator broke"
# Its drive C: lies in the emulator's memory: a file given DOS's read-only
# attribute there (ATTRIB +R) is rewritten all the same.
DOSBOX_X_READ_ONLY = "DOSBox-X's drive in memory rewrites a file marked read-only"


def run_dosbox(runs, exe, timeout, stall, keep, unprivileged=False, dos="dosbox"):
    """Runs every run in one DOS session and retries none. When a run does
    not end (no run has ended for `stall` seconds), the emulator is stopped,
    that run is taken as hung, and a new session goes on with the runs after
    it. Gives whether the emulator broke (its log's end is printed then)."""
    for n, run in enumerate(runs, 1):
        run.name = f"T{n:04d}"
    root = tempfile.mkdtemp(prefix="temvaro-dos-")
    deadline = time.monotonic() + timeout
    pending = runs
    try:
        for session in itertools.count(1):
            where = os.path.join(root, f"session{session}")
            began = time.monotonic()
            stopped = one_session(where, pending, exe, deadline, stall, unprivileged, dos)
            missing = [r for r in pending if r.result is None]
            ran = len(pending) - len(missing)
            print(f"{dos} session {session}: {ran} of {len(pending)} "
                  f"runs in {time.monotonic() - began:.1f} s"
                  + (f", {stopped}" if stopped == EMULATOR_BROKE else
                     ", stopped" if stopped else "") + "; no run retried", flush=True)
            if not missing:
                return False
            with open(os.path.join(where, "dosbox.log"), "rb") as f:
                sys.stdout.write(f.read()[-1500:].decode("latin-1") + "\n")
            if stopped == EMULATOR_BROKE:
                return True
            if not stopped or time.monotonic() > deadline:
                return False
            missing[0].hung = True
            print(f"the run {missing[0].name} of {missing[0].key} did not end", flush=True)
            pending = missing[1:]
            if not pending:
                return False
    finally:
        if keep:
            print(f"the sessions are kept in {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


def report_stack(*groups):
    """The deepest stack of each group of runs (redirected, on the screen,
    with critical errors), from a measuring build's C:\\STACK.TXT."""
    for title, runs in zip(("redirected", "on the screen, with the least memory or a full disk",
                            "critical errors"), groups):
        runs = [r for r in runs if not getattr(r, "unmeasured", False)]
        measured = [(r.stack, getattr(r, "key", "")) for r in runs
                    if getattr(r, "stack", None) is not None]
        if len(measured) != len(runs):
            print(f"stack, {title}: not measured for every run")
        if measured:
            depth, key = max(measured)
            print(f"stack, {title}: {depth} bytes at most ({key})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "msdos", "TEMVARO.EXE"))
    parser.add_argument("--bin", default=harness.BIN, help="the Linux program, for the record pass")
    parser.add_argument("--timeout", type=int, default=300,
                        help="seconds for all DOSBox sessions together")
    parser.add_argument("--keep", action="store_true", help="keep the session's drive C:")
    parser.add_argument("--dos", choices=("dosbox", "dosbox-x"), default="dosbox",
                        help="DOSBox, or DOSBox-X in Node (tests/e2e/dosx: npm install there)")
    parser.add_argument("--stack", action="store_true",
                        help="the program is a measuring build (make STACK_REPORT=1): "
                             "print the deepest stack of its runs")
    opts = parser.parse_args()
    opts.exe, opts.bin = os.path.abspath(opts.exe), os.path.abspath(opts.bin)
    for path in (opts.exe, opts.bin):
        if not os.path.isfile(path):
            sys.exit(f"missing: {path}")

    os.chdir(HERE)
    if opts.dos == "dosbox":
        dos_disk.CUT_IGNORED = "DOSBox's FAT image driver ignores the write of zero bytes that cuts"
    session = Session(opts.bin, opts.dos)
    session.install()
    try:
        quiet = unittest.TextTestRunner(stream=open(os.devnull, "w"), verbosity=0)
        quiet.run(marked_cases())
        runs = session.all_runs()
        staged = [r for r in runs if r.why is None]
        if not staged:
            sys.exit("no case is marked for DOS")
        # The critical errors' runs and the key wait come last: their helpers
        # stay resident.
        unprivileged = (opts.dos == "dosbox" and os.geteuid() == 0
                        and session.read_only_refused is None)
        if unprivileged:
            print(f"DOSBox runs as {UNPRIVILEGED[0]}, who is refused a write to a read-only file",
                  flush=True)
        elif session.read_only_refused:
            print(f"the read-only cases are skipped: {session.read_only_refused}", flush=True)
        broke = run_dosbox(staged + list(dos_screen.RUNS.values())
                           + list(dos_memory.RUNS.values()) + list(dos_disk.RUNS.values())
                           + list(dos_critical.RUNS.values())
                           + list(dos_screen.TYPED_RUNS.values()) + [dos_screen.KEY_RUN],
                           opts.exe, opts.timeout, STALL, opts.keep, unprivileged, opts.dos)
        session.replaying = True
        session.counts = {}
        cases = marked_cases()
        cases.addTests(dos_screen.suite())
        cases.addTests(dos_memory.suite())
        cases.addTests(dos_disk.suite())
        cases.addTests(dos_critical.suite())
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(cases)
        if opts.stack:
            report_stack(staged, list(dos_screen.RUNS.values()) + [dos_screen.KEY_RUN]
                         + list(dos_memory.RUNS.values()) + list(dos_disk.RUNS.values()),
                         list(dos_critical.RUNS.values()))
    finally:
        session.uninstall()
    def case_of(test):
        return getattr(test, "test_case", test).id()

    failed = len({case_of(t) for t, _ in result.failures + result.errors}
                 | {case_of(t) for t in result.unexpectedSuccesses})
    skipped = {case_of(t) for t, _ in result.skipped}
    passed = result.testsRun - failed - len(skipped)
    print(f"DOS: {passed} passed, {failed} failed, {len(skipped)} skipped")
    if broke:
        print(f"{opts.dos} broke (its trap above): the run fails")
    sys.exit(0 if result.wasSuccessful() and not broke else 1)


if __name__ == "__main__":
    main()
