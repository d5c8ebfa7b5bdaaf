"""The wrapper `./temvaro` as a new user meets it: a checkout with no build."""

import os
import shutil
import subprocess
import unittest

from harness import Case, cost

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def fresh_checkout(into):
    """The source tree without any build, as a clone gives it."""
    shutil.copytree(TOP, into, symlinks=True,
                    ignore=shutil.ignore_patterns(".git", "build", "build-*"))


@cost(25)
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


# The commands that run-tests may use, beside the ones each case fakes.
BASICS = ("sh", "dirname", "sed", "awk", "grep", "mkdir", "cat", "rm", "nproc", "c++", "true",
          "env")


class RunTestsNamesWhatIsMissing(Case):
    """./run-tests where the packages cannot be installed: every missing
    package in one install line, status 125; where it tries, it says what
    it installs first."""

    DEBIAN_USER = {
        "id": "echo 1000",
        "dpkg-query": 'case "$3" in tmux|strace) echo "unknown ok not-installed";; '
                      '*) echo "install ok installed";; esac',
        "apt-get": 'echo "apt-get $*" >&2; exit 100',
    }
    # What the case fakes, the packages named in the last install line, and
    # whether apt-get was tried.
    CASES = (
        ("no package manager, CMake cannot find GoogleTest", {
            "cmake": "echo 'CMake Error: Could NOT find GTest (missing: GTEST_LIBRARY)' >&2\n"
                     "exit 1",
        }, {"libgtest-dev", "python3", "tmux", "strace", "valgrind", "xfsprogs",
            "btrfs-progs"},
         False),
        ("Debian, an ordinary user without sudo", DEBIAN_USER, {"tmux", "strace"}, False),
        ("Debian, an ordinary user with sudo, the install fails",
         dict(DEBIAN_USER, sudo='while [ "${1#-}" != "$1" ]; do shift; done; exec "$@"'),
         {"tmux", "strace"}, True),
    )

    def test_the_missing_packages_are_named(self):
        top = os.path.join(self.dir, "src")
        fresh_checkout(top)
        for n, (case, fakes, named, tried) in enumerate(self.CASES):
            with self.subTest(case):
                bin_dir = os.path.join(self.dir, "bin%d" % n)
                os.mkdir(bin_dir)
                for tool in BASICS:
                    os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
                for tool, body in fakes.items():
                    with open(os.path.join(bin_dir, tool), "w") as f:
                        f.write("#!/bin/sh\n%s\n" % body)
                    os.chmod(os.path.join(bin_dir, tool), 0o755)
                run = subprocess.run([os.path.join(top, "run-tests")], cwd=self.dir,
                                     env={"PATH": bin_dir}, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=60)
                said = run.stderr.decode(errors="replace")
                self.assertEqual(run.returncode, 125, said)
                lines = [ln.split() for ln in said.splitlines() if ln.startswith("  apt-get install")]
                self.assertEqual(len(lines), 1, said)
                self.assertEqual(set(lines[0][2:]), named, said)
                self.assertEqual("apt-get update" in said, tried, said)
                if tried:
                    self.assertLess(said.index("installing what the build and the tests need"),
                                    said.index("apt-get update"), said)


if __name__ == "__main__":
    unittest.main()
