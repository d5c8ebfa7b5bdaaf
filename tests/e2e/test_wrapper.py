"""The wrapper `./temvaro` as a new user meets it: a checkout with no build."""

import os
import shutil
import subprocess
import unittest

from harness import Case

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def fresh_checkout(into):
    """The source tree without any build, as a clone gives it."""
    shutil.copytree(TOP, into, symlinks=True,
                    ignore=shutil.ignore_patterns(".git", "build", "build-*"))


class FirstRuns(Case):
    """The Linux wrapper: skipped where the program under test is another
    host's."""

    def setUp(self):
        super().setUp()
        self.top = os.path.join(self.dir, "src")
        fresh_checkout(self.top)

    def run_in(self, d):
        with open(os.path.join(d, "DATA.TXT"), "wb") as f:
            f.write(b"a b c d e 45 x\r\n")
        return subprocess.Popen([os.path.join(self.top, "temvaro"), "data.txt"], cwd=d,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

    def assert_converted(self, d, run):
        out, _ = run.communicate(timeout=600)
        self.assertEqual(run.returncode, 0, out.decode(errors="replace")[-2000:])
        with open(os.path.join(d, "DATA.TXT"), "rb") as f:
            self.assertEqual(f.read(), b"a b c d e 2700 x\r\n")

    def test_a_lock_that_cannot_be_made_still_builds(self):
        # A build directory where the lock cannot be made (here a directory
        # stands in its place): the build goes on without it.
        os.makedirs(os.path.join(self.top, "build", ".temvaro-build.lock"))
        d = os.path.join(self.dir, "w")
        os.mkdir(d)
        self.assert_converted(d, self.run_in(d))

    def test_a_moved_checkout_builds_again(self):
        # Its build names the old place; the first run after the move builds
        # again there (CMake refuses a build made elsewhere).
        d = os.path.join(self.dir, "w")
        os.mkdir(d)
        self.assert_converted(d, self.run_in(d))
        moved = os.path.join(self.dir, "moved")
        os.rename(self.top, moved)
        self.top = moved
        self.assert_converted(d, self.run_in(d))

    def test_runs_at_once_build_in_turns(self):
        # Three first runs at once, each on its own file, as `xargs -P` starts
        # them: one builds, the others wait for it; none sees a build under way.
        dirs = [os.path.join(self.dir, "w%d" % i) for i in range(3)]
        for d in dirs:
            os.mkdir(d)
        runs = [self.run_in(d) for d in dirs]
        for d, run in zip(dirs, runs):
            self.assert_converted(d, run)


if __name__ == "__main__":
    unittest.main()
