"""The wrapper `./temvaro` as a new user meets it: a checkout with no build."""

import os
import shutil
import subprocess
import tempfile
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def fresh_checkout(into):
    """The source tree without any build, as a clone gives it."""
    shutil.copytree(TOP, into, symlinks=True,
                    ignore=shutil.ignore_patterns(".git", "build", "build-*"))


class FirstRuns(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="temvaro-wrapper-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.top = os.path.join(self.dir, "src")
        fresh_checkout(self.top)

    def test_runs_at_once_build_in_turns(self):
        # Three first runs at once, each on its own file, as `xargs -P` starts
        # them: one builds, the others wait for it; none sees a build under way.
        files = []
        for i in range(3):
            d = os.path.join(self.dir, "w%d" % i)
            os.mkdir(d)
            with open(os.path.join(d, "DATA.TXT"), "wb") as f:
                f.write(b"a b c d e 45 x\r\n")
            files.append(d)
        runs = [subprocess.Popen([os.path.join(self.top, "temvaro"), "data.txt"], cwd=d,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT) for d in files]
        for d, run in zip(files, runs):
            out, _ = run.communicate(timeout=600)
            self.assertEqual(run.returncode, 0, out.decode(errors="replace")[-2000:])
            with open(os.path.join(d, "DATA.TXT"), "rb") as f:
                self.assertEqual(f.read(), b"a b c d e 2700 x\r\n")


if __name__ == "__main__":
    unittest.main()
