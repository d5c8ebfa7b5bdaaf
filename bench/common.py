"""What the benchmark's parts share: the target, the peers' commands, a
subject; and, from tools/tracing.py, strace's and callgrind's figures."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tracing import callgrind, callgrind_total, strace, system_calls  # noqa: E402,F401

LINE = b"a b c d e 1.5 x\r\n"
CONVERTED = b"a b c d e 90 x\r\n"
TARGET = "T.TXT"

# The peers, as a user would type them: each a list of commands run in turn.
AWK = [
    ["awk", "-F", "[ ]", "-v", "OFS= ",
     'NR==1{sub(/\\r$/, ""); $6=sprintf("%.0f", $6*60); printf "%s\\r\\n", $0 > "t.new"; exit}',
     TARGET],
    ["mv", "t.new", TARGET],
]
PERL = [
    ["perl", "-e",
     'open F, "<", $ARGV[0] or die; $_ = <F>; close F; s/\\r?\\n$//; '
     '@f = split / /, $_, -1; $f[5] = sprintf "%.0f", $f[5]*60; '
     'open F, ">", $ARGV[0] or die; print F join(" ", @f), "\\r\\n"; close F or die',
     TARGET],
]


class Subject:
    def __init__(self, name, commands, expect, content=LINE):
        self.name = name
        self.commands = commands  # argv lists, run one after the other
        self.expect = expect      # what the target holds after a run
        self.content = content    # what the target holds before it

