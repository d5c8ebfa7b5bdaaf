"""How many tests were skipped and why, one line per reason, from the JUnit
file that ctest --output-junit writes.

    skipped.py FILE
"""

import collections
import re
import sys
import xml.etree.ElementTree as ET


def reason(case):
    """The reason a case gave, without the details that vary from run to
    run (what follows the first ": ", such as a command's own words)."""
    out = case.findtext("system-out") or ""
    # An end-to-end case prints "skipped: REASON" (maybe after its own name
    # and a colon), unittest itself "... skipped 'REASON'"; GoogleTest
    # prints the reason on the line after "Skipped".
    found = (re.search(r"(?:^|: )skipped: (.*)$", out, re.M)
             or re.search(r"\.\.\. skipped '(.*)'$", out, re.M) or re.search(r"Skipped\n(.+)", out))
    if not found:
        return "no reason given"
    return found[1].split(": ")[0].strip()


def main(path):
    cases = [c for c in ET.parse(path).getroot().iter("testcase")
             if c.get("status") == "notrun" or c.find("skipped") is not None]
    if not cases:
        print("run-tests: no test skipped")
        return 0
    print("run-tests: %d test%s skipped:" % (len(cases), "" if len(cases) == 1 else "s"))
    for why, n in sorted(collections.Counter(reason(c) for c in cases).items(),
                         key=lambda kv: (-kv[1], kv[0])):
        print("  %4d  %s" % (n, why))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
