"""Each end-to-end case as a CTest test of its own.

    ctest_cases.py --list OUT.cmake PREFIX LABEL BIN PYTHON MODULE...
        writes the CTest entries for every case of the modules that holds on
        this host (see harness.hosts), one entry per case.
    ctest_cases.py --run CASE
        runs one case (module.Class.method); exits 0 when it passed, 77 when it
        was skipped (CTest then reports it as skipped, with the reason), 1
        otherwise.
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from harness import HOST, LINUX  # noqa: E402


def cases(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from cases(t)
        else:
            yield t


def holds_here(case):
    method = getattr(case, case._testMethodName, None)
    marked = (getattr(method, "temvaro_hosts", None)
              or getattr(type(case), "temvaro_hosts", None) or frozenset((LINUX,)))
    return HOST in marked


def cost(case):
    method = getattr(case, case._testMethodName, None)
    return getattr(method, "temvaro_cost", None) or getattr(type(case), "temvaro_cost", 0)


def cmake_quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def write_list(out, prefix, label, binary, python, modules):
    lines = []
    for name in modules:
        suite = unittest.defaultTestLoader.loadTestsFromName(name)
        for case in cases(suite):
            if isinstance(case, unittest.loader._FailedTest):
                raise SystemExit("cannot load %s: %s" % (name, case._exception))
            if not holds_here(case):
                continue
            test = prefix + case.id()
            lines.append("add_test(%s %s %s --run %s)" % (
                cmake_quote(test), cmake_quote(python), cmake_quote(os.path.abspath(__file__)),
                cmake_quote(case.id())))
            lines.append("set_tests_properties(%s PROPERTIES LABELS %s SKIP_RETURN_CODE 77 "
                         "WORKING_DIRECTORY %s ENVIRONMENT %s)" % (
                             cmake_quote(test), cmake_quote(label), cmake_quote(HERE),
                             cmake_quote("TEMVARO_BIN=" + binary)))
            if cost(case):
                lines.append("set_tests_properties(%s PROPERTIES COST %d)" % (
                    cmake_quote(test), cost(case)))
    with open(out + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out + ".new", out)


def run(case_id):
    suite = unittest.defaultTestLoader.loadTestsFromName(case_id)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    # A skip in setUpClass runs no test but is a skip all the same.
    if result.skipped:
        for _, reason in result.skipped:
            print("skipped: %s" % reason)
        return 77
    return 0 if result.testsRun else 1


def main(argv):
    if len(argv) >= 7 and argv[1] == "--list":
        write_list(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7:])
        return 0
    if len(argv) == 3 and argv[1] == "--run":
        return run(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
