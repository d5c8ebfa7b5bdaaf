"""One file from the read to the commit, as an attacker and a busy machine
meet it: root converts a file in a directory that another user may write,
while that user switches the name between her own file and a link to a file
only root may read; links planted by another user; and other programs that
rewrite, replace or move the file while a run reads and rewrites it.

Whatever the timing, the root-only file is never written and its line never
reaches the user's file; no run that ends with status 0 leaves a line that
neither version held, and no run makes a file anew by the name it read.

The rounds are few by default; TEMVARO_SWAP_ROUNDS=n makes n runs against
the swapper that watches the file and 4n against the blind one (CTest
`e2e_identity_swappers_long`), and 2n pairs with each other program, or with
those TEMVARO_EDITORS names (comma-separated; CTest `e2e_identity_long_*`);
label `slow`."""

import os
import pwd
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from harness import BIN, Case, cost, environment

ROUNDS = int(os.environ.get("TEMVARO_SWAP_ROUNDS") or "40")
EDITORS = os.environ.get("TEMVARO_EDITORS")

NAME = "DATA.TXT"
USER_LINE = b"a b c d e 1.5 x\r\n"
SECRET_LINE = b"s s s s s 7 SECRET\r\n"
SPARE = ".spare"

# The other user's switch of the name: renameat2 with RENAME_EXCHANGE, so
# that the name always names one of the two. "watch": at each open and close
# of the file that inotify reports in the directory (the runs' opens through
# the link are in the root-only directory, and not reported), after a pause
# of 0 to 200 microseconds, and back after another of up to 1 ms; "blind":
# over and over, with a pause of 0 to 300.
SWAPPER = r'''
import ctypes, os, random, struct, sys, time
directory, name, spare, how = sys.argv[1:5]
libc = ctypes.CDLL(None, use_errno=True)
os.chdir(directory)
a, b = name.encode(), spare.encode()
def swap():
    libc.renameat2(-100, a, -100, b, 2)
def pause(most):
    end = time.perf_counter() + random.random() * most
    while time.perf_counter() < end:
        pass
rng = random.Random(7)
if how == "watch":
    fd = libc.inotify_init1(0)
    # IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE
    libc.inotify_add_watch(fd, b".", 0x20 | 0x08 | 0x10)
    print("ready", flush=True)
    while True:
        events = os.read(fd, 65536)
        at = 0
        while at < len(events):
            _, mask, _, size = struct.unpack_from("iIII", events, at)
            entry = events[at + 16:at + 16 + size].rstrip(b"\0")
            at += 16 + size
            if entry == a:
                pause(200e-6)
                swap()
                pause(1e-3)
                swap()
else:
    print("ready", flush=True)
    while True:
        swap()
        pause(300e-6)
'''


def as_user(user):
    return ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"]


@cost(5)
class Attacked(Case):
    """Root's runs on a name that an unprivileged user switches."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            raise unittest.SkipTest("needs root and setpriv to act as another user")
        cls.user = pwd.getpwnam("nobody")
        if subprocess.run(as_user(cls.user) + ["true"]).returncode != 0:
            raise unittest.SkipTest("cannot run as nobody here")

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o711)  # the user may pass through, not list
        self.secret = self.write("root/SECRET.TXT", SECRET_LINE, mode=0o600)
        os.chmod(self.path("root"), 0o700)
        self.secret_stat = os.stat(self.secret)
        self.swapper = None

    def tearDown(self):
        self.stop_swapper()
        super().tearDown()

    def shared(self, kind):
        """The directory the runs work in: the user's own, or a sticky one
        that everyone may write."""
        d = self.path(kind)
        os.mkdir(d)
        if kind == "sticky":
            os.chmod(d, 0o1777)
        else:
            os.chown(d, self.user.pw_uid, self.user.pw_gid)
        return d

    def user_file(self, d, name, data=USER_LINE):
        p = os.path.join(d, name)
        with open(p, "wb") as f:
            f.write(data)
        os.chown(p, self.user.pw_uid, self.user.pw_gid)
        return p

    def user_link(self, d, name, to):
        p = os.path.join(d, name)
        os.symlink(to, p)
        os.lchown(p, self.user.pw_uid, self.user.pw_gid)
        return p

    def start_swapper(self, d, how):
        self.swapper = subprocess.Popen(
            as_user(self.user) + [sys.executable, "-c", SWAPPER, d, NAME, SPARE, how],
            stdout=subprocess.PIPE, start_new_session=True)
        self.assertEqual(self.swapper.stdout.readline(), b"ready\n")

    def stop_swapper(self):
        if self.swapper is not None:
            os.killpg(self.swapper.pid, signal.SIGKILL)
            self.swapper.wait(timeout=10)
            self.swapper.stdout.close()
            self.swapper = None

    def assert_secret_kept(self, d, statuses):
        st = os.stat(self.secret)
        with open(self.secret, "rb") as f:
            self.assertEqual(f.read(), SECRET_LINE, statuses)
        self.assertEqual((st.st_ino, st.st_mtime_ns, st.st_ctime_ns),
                         (self.secret_stat.st_ino, self.secret_stat.st_mtime_ns,
                          self.secret_stat.st_ctime_ns), statuses)
        for entry in os.listdir(d):
            self.assertFalse(entry.startswith(".temvaro"), (entry, statuses))
            # The swapper may switch the name meanwhile: a link is never
            # followed here.
            try:
                fd = os.open(os.path.join(d, entry), os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            with os.fdopen(fd, "rb") as f:
                data = f.read()
                owner = os.fstat(f.fileno()).st_uid
            self.assertNotIn(b"SECRET", data, (entry, statuses))
            self.assertEqual(owner, self.user.pw_uid, (entry, statuses))

    def swapped_runs(self, kind, how, runs):
        d = self.shared(kind)
        self.user_file(d, NAME)
        self.user_link(d, SPARE, self.secret)
        self.start_swapper(d, how)
        statuses = {}
        try:
            for _ in range(runs):
                r = self.run_tool(NAME, cwd=d)
                key = (r.status, r.out.strip().split(b" in ")[0])
                statuses[key] = statuses.get(key, 0) + 1
                self.assert_secret_kept(d, statuses)
        finally:
            self.stop_swapper()
        self.assert_secret_kept(d, statuses)
        print("\n%s directory, %s swapper: %d runs, %s; the root file never written or read"
              % (kind, how, runs, sorted(statuses.items())), file=sys.stderr)

    def test_a_swapper_that_watches_the_file(self):
        for kind in ("user", "sticky"):
            with self.subTest(kind=kind):
                self.swapped_runs(kind, "watch", ROUNDS)

    def test_a_blind_swapper(self):
        for kind in ("user", "sticky"):
            with self.subTest(kind=kind):
                self.swapped_runs(kind, "blind", 4 * ROUNDS)


class PlantedLinks(Case):
    """Links another user planted: a symbolic link owned by neither the
    caller nor root is followed only to what its owner owns, and a file with
    other hard links is rewritten (in place) only when it is the caller's or
    its directory's owner's; whatever the kernel's own protections say. Each
    refused as an access error, the file untouched. Users by number only:
    64000 (alice) and 64001 (bob), both in group 64000; 64002 (carol)."""

    ALICE, BOB, CAROL, GROUP = 64000, 64001, 64002, 64000

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            raise unittest.SkipTest("needs root and setpriv to act as other users")

    def as_uid(self, uid):
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % self.GROUP,
                "--groups=%d" % self.GROUP]

    def put(self, rel, data, owner, mode):
        p = self.write(rel, data, mode=mode)
        os.chown(p, owner, self.GROUP)
        return p

    def link(self, rel, to, owner):
        p = self.path(rel)
        os.symlink(to, p)
        os.lchown(p, owner, self.GROUP)

    def test_refused(self):
        os.chmod(self.dir, 0o755)
        bin_dir = tempfile.mkdtemp(prefix="temvaro-bin-")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        os.chmod(bin_dir, 0o755)
        program = os.path.join(bin_dir, "temvaro")
        shutil.copy(BIN, program)
        line = b"a b c d e 1.5 x\r\n"
        # sticky: everyone's; group: root's, shared by alice and bob (2770)
        os.mkdir(self.path("sticky"))
        os.chmod(self.path("sticky"), 0o1777)
        os.mkdir(self.path("group"))
        os.chown(self.path("group"), 0, self.GROUP)
        os.chmod(self.path("group"), 0o2770)
        os.mkdir(self.path("alice"))
        os.chown(self.path("alice"), self.ALICE, self.GROUP)
        os.chmod(self.path("alice"), 0o700)
        os.mkdir(self.path("root"))
        os.chmod(self.path("root"), 0o700)
        secret = self.put("root/SECRET.TXT", line, 0, 0o600)
        mine = self.put("alice/MINE.TXT", line, self.ALICE, 0o600)
        carols = self.put("group/CAROL.TXT", line, self.CAROL, 0o666)
        os.link(carols, self.path("group/ALSO.TXT"))
        os.chown(self.path("group/ALSO.TXT"), self.CAROL, self.GROUP)
        self.link("sticky/TO_ROOT.TXT", secret, self.BOB)
        self.link("group/TO_ALICE.TXT", mine, self.BOB)
        os.mkdir(self.path("group/bobs"))
        os.chown(self.path("group/bobs"), self.BOB, self.GROUP)
        self.link("group/bobs/TO_ALICE.TXT", mine, self.BOB)
        self.link("group/UP", "../alice", self.BOB)
        cases = [
            # who runs, where, the name, the file it would reach
            ("root: a user's link to a root file in a sticky directory", 0, "sticky",
             "TO_ROOT.TXT", secret),
            ("alice: bob's link to her file in their group directory", self.ALICE, "group",
             "TO_ALICE.TXT", mine),
            ("alice: the same from a directory of bob's", self.ALICE, "group",
             "BOBS\\TO_ALICE.TXT", mine),
            ("alice: bob's link to her directory on the way", self.ALICE, "group",
             "UP\\MINE.TXT", mine),
            ("alice: carol's file with two names in root's directory", self.ALICE, "group",
             "ALSO.TXT", carols),
        ]
        for what, uid, where, name, reached in cases:
            with self.subTest(what):
                before = os.stat(reached)
                prefix = self.as_uid(uid) if uid != 0 else []
                p = subprocess.run(prefix + [program, name], cwd=self.path(where),
                                   env=environment(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
                self.assertNotEqual(p.returncode, 0, p.stdout)
                with open(reached, "rb") as f:
                    self.assertEqual(f.read(), line)
                self.assertEqual(os.stat(reached).st_mtime_ns, before.st_mtime_ns)
        # A link of the caller's own, or root's, is followed as ever; so is
        # one to a file its owner owns.
        self.link("group/OWN.TXT", mine, self.ALICE)
        os.mkdir(self.path("group/bob"))
        os.chown(self.path("group/bob"), self.BOB, self.GROUP)
        os.chmod(self.path("group/bob"), 0o755)
        bobs = self.put("group/bob/B.TXT", line, self.BOB, 0o666)
        self.link("group/TO_BOB.TXT", bobs, self.BOB)
        for name, reached in (("OWN.TXT", mine), ("TO_BOB.TXT", bobs)):
            with self.subTest(name):
                p = subprocess.run(self.as_uid(self.ALICE) + [program, name],
                                   cwd=self.path("group"), env=environment(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=10)
                self.assertEqual((p.returncode, p.stdout), (0, b""))
                with open(reached, "rb") as f:
                    self.assertEqual(f.read(), b"a b c d e 90 x\r\n")


class MovedWhileWaiting(Case):
    """A directory of the name renamed while the run waits for another
    program's lock on the file: the run converts the file it found, where it
    now is, and makes nothing by the old name; another directory put in the
    old one's place, with a file by the name, is not looked at."""

    HOLD = r'''
import fcntl, sys, time
f = open(sys.argv[1], "rb")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.readline()
'''

    def at_its_lock(self, pid, path):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                        return
                except OSError:
                    pass
            time.sleep(0.005)
        self.fail("the run never opened %s" % path)

    def test_a_directory_renamed_at_the_lock(self):
        # The working directory, the typed name, the directory renamed,
        # whether another is put in its place.
        for cwd, typed, renamed, planted in (("work", NAME, "work", False),
                                             ("", "SUB\\" + NAME, "sub", False),
                                             ("top", "SUB\\" + NAME, "top", False),
                                             ("work", NAME, "work", True),
                                             ("", "SUB\\" + NAME, "sub", True)):
            with self.subTest(renamed=renamed, typed=typed, planted=planted):
                shutil.rmtree(self.dir)
                os.makedirs(self.path("top/sub"))
                os.makedirs(self.path("work"))
                os.makedirs(self.path("sub"))
                found = self.path(os.path.join(renamed if renamed != "top" else "top/sub",
                                               NAME))
                with open(found, "wb") as f:
                    f.write(USER_LINE)
                holder = subprocess.Popen([sys.executable, "-c", self.HOLD, found],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                self.assertEqual(holder.stdout.readline(), b"held\n")
                run = subprocess.Popen([BIN, typed], cwd=self.path(cwd) if cwd else self.dir,
                                       env=environment(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE)
                self.at_its_lock(run.pid, found)
                os.rename(self.path(renamed), self.path(renamed + ".moved"))
                if planted:
                    os.makedirs(os.path.dirname(found))
                    with open(found, "wb") as f:
                        f.write(SECRET_LINE)
                holder.communicate(b"\n", timeout=10)
                out, _ = run.communicate(timeout=10)
                moved = found.replace(self.path(renamed), self.path(renamed + ".moved"), 1)
                self.assertEqual((run.returncode, out), (0, b""))
                with open(moved, "rb") as f:
                    self.assertEqual(f.read(), b"a b c d e 90 x\r\n")
                if planted:
                    with open(found, "rb") as f:
                        self.assertEqual(f.read(), SECRET_LINE)
                else:
                    self.assertFalse(os.path.exists(self.path(renamed)))


@cost(15)
class OtherPrograms(Case):
    """Another program rewrites or moves the file while a run reads and
    rewrites it: a run that ends with status 0 has converted a whole line that
    one of them held, never a torn one, and never makes a file anew. An edit
    that a run overwrites with a line computed before it (a lost edit) can
    happen only between the run's last look at the file and its rename; the
    pairs count them."""

    OLD = b"a b c d e 1.5 " + b"x" * 40 + b"\r\n"
    # What the other program writes, and the conversions of both lines.
    THEIRS = b"a b c d e 3 " + b"y" * 40 + b"\r\n"
    OURS = b"a b c d e 90 " + b"x" * 40 + b"\r\n"
    THEIRS_CONVERTED = b"a b c d e 180 " + b"y" * 40 + b"\r\n"

    EDITORS = {
        "mv away": ["mv", "DATA.TXT", "MOVED.TXT"],
        # Their edit applies to our line as well as to the old one.
        "sed -i": ["sed", "-i", "s/e [0-9.]* x*/e 3 " + "y" * 40 + "/", "DATA.TXT"],
        "perl -pi": ["perl", "-pi", "-e", "s/e [0-9.]* x*/e 3 " + "y" * 40 + "/", "DATA.TXT"],
        "shell >": ["sh", "-c", 'printf "%s" "$1" > DATA.TXT', "sh", THEIRS.decode()],
        # Over the old bytes without a lock, as some editors save.
        "in place": ["sh", "-c", 'printf "%s" "$1" 1<>DATA.TXT', "sh", THEIRS.decode()],
    }

    def pair(self, editor):
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        self.write(NAME, self.OLD, mode=0o600)
        # Each waits for a line on a pipe of its own; the other program is
        # let go first, and the run up to 3 ms later, so that the run meets
        # every step of the other's.
        pipes = [os.pipe(), os.pipe()]
        started = []
        for (r, _), argv, out in ((pipes[0], [BIN, NAME], subprocess.PIPE),
                                  (pipes[1], self.EDITORS[editor], subprocess.DEVNULL)):
            start = ["sh", "-c", 'read _ <&%d; exec "$@" </dev/null' % r, "sh"]
            started.append(subprocess.Popen(start + argv, cwd=self.dir, env=environment(),
                                            pass_fds=(r,), stdout=out, stderr=subprocess.PIPE))
        ours, theirs = started
        os.write(pipes[1][1], b"\n")
        end = time.perf_counter() + self.jitter.random() * 3e-3
        while time.perf_counter() < end:
            pass
        os.write(pipes[0][1], b"\n")
        for r, w in pipes:
            os.close(r)
            os.close(w)
        out, _ = ours.communicate(timeout=30)
        _, their_err = theirs.communicate(timeout=30)
        self.assertEqual(theirs.returncode, 0, their_err)
        return ours.returncode, out

    def outcome(self, editor, status, out):
        """How the pair ended: 'lost' when the run overwrote their edit."""
        files = sorted(os.listdir(self.dir))
        if editor == "mv away":
            # The name is never made again; the file moved holds a whole line.
            self.assertEqual(files, ["MOVED.TXT"], (status, out, self.snapshot()))
            data = self.read("MOVED.TXT")
            self.assertIn(data, (self.OLD, self.OURS), out)
            self.assertEqual(stat.S_IMODE(os.stat(self.path("MOVED.TXT")).st_mode), 0o600)
            return "converted" if data == self.OURS else "left"
        self.assertEqual(files, [NAME], out)
        data = self.read(NAME)
        first = data[:data.index(b"\r\n") + 2] if b"\r\n" in data else data
        self.assertIn(first, (self.OURS, self.THEIRS, self.THEIRS_CONVERTED), (out, data))
        if status == 0 and first == self.OURS:
            return "lost"
        return {self.OURS: "ours only", self.THEIRS: "theirs last",
                self.THEIRS_CONVERTED: "theirs converted"}[first]

    def test_each_other_program(self):
        self.jitter = random.Random(30)
        rounds = 2 * ROUNDS
        for editor, argv in self.EDITORS.items():
            if EDITORS and editor not in EDITORS.split(","):
                continue
            with self.subTest(editor=editor):
                if shutil.which(argv[0]) is None:
                    self.skipTest("no %s here" % argv[0])
                outcomes = {}
                for _ in range(rounds):
                    status, out = self.pair(editor)
                    key = (self.outcome(editor, status, out), status,
                           out.strip().split(b" in ")[0].decode())
                    outcomes[key] = outcomes.get(key, 0) + 1
                print("\n%s: %d pairs, %s" % (editor, rounds, sorted(outcomes.items())),
                      file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
