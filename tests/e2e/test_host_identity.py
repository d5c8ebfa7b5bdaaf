"""One file from the read to the commit, as a busy machine meets it: other
programs rewrite, replace or move the file while a run reads and rewrites
it. No run that ends with status 0 leaves a line that neither version held,
and no run makes a file anew by the name it read.

The rounds are few by default; TEMVARO_SWAP_ROUNDS=n makes 2n pairs with each
other program, or with those TEMVARO_EDITORS names (comma-separated; CTest
`e2e_identity_long_*`, label `slow`)."""

import os
import random
import shutil
import stat
import subprocess
import sys
import time
import unittest

from harness import BIN, Case, environment

ROUNDS = int(os.environ.get("TEMVARO_SWAP_ROUNDS") or "40")
EDITORS = os.environ.get("TEMVARO_EDITORS")

NAME = "DATA.TXT"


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
